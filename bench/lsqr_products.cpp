// Lower bound of one LSQR iteration: one product with A and one with A'
// over the row-packed arrays that lsqr_ reads, written as the plain loops
// (y += A x row by row, x += A' y by scattering), with no vector work around
// them. Built by bench/lsqr.R with R CMD SHLIB.
#include <chrono>

extern "C" void products_loop(const int* reps, const int* m, const int* iw,
                              const double* rw, const double* x0,
                              const double* y0, double* x, double* y,
                              double* seconds) {
  const int* counts = iw;
  const int* cols = iw + *m;
  const auto start = std::chrono::steady_clock::now();
  for (int r = 0; r < *reps; ++r) {
    int k = 0;
    for (int i = 0; i < *m; ++i) {  // y += A x0
      double s = 0.0;
      for (int l = k; l < k + counts[i]; ++l) s = s + rw[l] * x0[cols[l] - 1];
      y[i] = s + y[i];
      k += counts[i];
    }
    k = 0;
    for (int i = 0; i < *m; ++i) {  // x += A' y0
      const double yi = y0[i];
      for (int l = k; l < k + counts[i]; ++l) {
        x[cols[l] - 1] = rw[l] * yi + x[cols[l] - 1];
      }
      k += counts[i];
    }
  }
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  *seconds = took.count();
}
