// Test oracle: the plain cell scan of grid interpolation: every cell in order (row
// interval i, then column interval j), the method's preparation for every
// cell, every target row and column tested against the cell's closed
// bounds, later cells overwriting earlier ones. It shares the per-cell
// preparation and the evaluation with the package and differs from it only
// in the scan, so comparing the two results checks the located scan bit for
// bit. Used by the fuzzing harness (fuzz/interp_fuzz.cpp) and by the
// benchmark (bench/literal_scan.cpp). Same arguments and layout as
// nuro::interp_grid.
#ifndef NURO_PLAIN_SCAN_H
#define NURO_PLAIN_SCAN_H

#include <cstddef>

#include "interp/interp.h"
#include "plain_cell.h"

inline void literal_scan(const double* z, const double* x, std::ptrdiff_t nx,
                         const double* y, std::ptrdiff_t ny,
                         const double* xnew, std::ptrdiff_t nxnew,
                         const double* ynew, std::ptrdiff_t nynew, int code,
                         double* out) {
  if (!nuro::interp_reads_grid(code, nx, ny)) return;
  double coef[plain_cell::kCellSize];
  for (std::ptrdiff_t i = 0; i < ny - 1; ++i) {
    for (std::ptrdiff_t j = 0; j < nx - 1; ++j) {
      plain_cell::prepare(code, z, nx, ny, x, y, i, j, coef);
      for (std::ptrdiff_t k = 0; k < nynew; ++k) {
        if (!(y[i] <= ynew[k] && ynew[k] <= y[i + 1])) continue;
        for (std::ptrdiff_t l = 0; l < nxnew; ++l) {
          if (!(x[j] <= xnew[l] && xnew[l] <= x[j + 1])) continue;
          const double t = (xnew[l] - x[j]) / (x[j + 1] - x[j]);
          const double u = (ynew[k] - y[i]) / (y[i + 1] - y[i]);
          out[k + l * nynew] = plain_cell::evaluate(code, coef, t, u);
        }
      }
    }
  }
}

#endif  // NURO_PLAIN_SCAN_H
