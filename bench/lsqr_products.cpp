// Lower bounds of one LSQR iteration, built by bench/lsqr.R with R CMD
// SHLIB (no fused multiply-add, like the package):
//  - products_loop: one product with A and one with A' over the row-packed
//    arrays, written as the plain loops (y += A x row by row, x += A' y by
//    scattering), with no vector work around them;
//  - stream_loop: one read of every byte of A's arrays (values, indices,
//    row offsets) by the simplest loop that uses them all, the memory
//    system's limit for a pass over A.
#include <chrono>
#include <cstdint>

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

// Sums the values (in four running sums, so that no addition waits for
// the one before) and the indices and offsets as integers: every byte is
// read once, sequentially.
extern "C" void stream_loop(const int* reps, const int* nnz, const int* idx,
                            const double* val, const int* lines,
                            const int* ptr, double* sink, double* seconds) {
  const auto start = std::chrono::steady_clock::now();
  double total = 0.0;
  for (int r = 0; r < *reps; ++r) {
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    std::uint32_t i0 = 0, i1 = 0, i2 = 0, i3 = 0, ps = 0;
    int l = 0;
    for (; l + 4 <= *nnz; l += 4) {
      a0 += val[l];
      a1 += val[l + 1];
      a2 += val[l + 2];
      a3 += val[l + 3];
      i0 += static_cast<std::uint32_t>(idx[l]);
      i1 += static_cast<std::uint32_t>(idx[l + 1]);
      i2 += static_cast<std::uint32_t>(idx[l + 2]);
      i3 += static_cast<std::uint32_t>(idx[l + 3]);
    }
    for (; l < *nnz; ++l) a0 += val[l] + idx[l];
    for (int k = 0; k <= *lines; ++k) ps += static_cast<std::uint32_t>(ptr[k]);
    total += a0 + a1 + a2 + a3 + i0 + i1 + i2 + i3 + ps;
  }
  *sink = total;
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  *seconds = took.count();
}
