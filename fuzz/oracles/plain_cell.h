// Test access to the per-cell code of the interp2grid entry's methods (1 to
// 3): the preparation of one cell and the value of a prepared cell at given
// fractions. Built only into the fuzzing harness and the benchmark, beside
// the interpolation core, never into the package's library. Used by the
// plain cell scan (plain_scan.h).
#ifndef NURO_PLAIN_CELL_H
#define NURO_PLAIN_CELL_H

#include <algorithm>
#include <cstddef>

#include "interp/interp_methods.h"

namespace plain_cell {

// The doubles that prepare() writes: the most any of the methods keeps.
constexpr int kCellSize =
    std::max({nuro::Bilinear::kCoefs, nuro::Hermite::kCoefs,
              nuro::Lagrange::kCoefs});

// The grid of the interp2grid entry: values at z[r + c * ny], no option.
inline nuro::Grid plain_grid(const double* z, const double* x,
                             std::ptrdiff_t nx, const double* y,
                             std::ptrdiff_t ny) {
  return {z, 0, 1, ny, {x, nx, false, 0.0}, {y, ny, false, 0.0}, false};
}

// The per-cell preparation of cell (i, j), a cell of the grid, into
// coef[0..kCellSize-1].
inline void prepare(int method, const double* z, std::ptrdiff_t nx,
                    std::ptrdiff_t ny, const double* x, const double* y,
                    std::ptrdiff_t i, std::ptrdiff_t j, double* coef) {
  const nuro::Grid g = plain_grid(z, x, nx, y, ny);
  switch (method) {
    case nuro::kBilinear: nuro::Bilinear::prepare(g, i, j, coef); break;
    case nuro::kHermite: nuro::Hermite::prepare(g, i, j, coef); break;
    case nuro::kLagrange: nuro::Lagrange::prepare(g, i, j, coef); break;
  }
}

template <class Method>
double evaluate_at(const double* coef, double t, double u) {
  const nuro::Axis none = {nullptr, 0, false, 0.0};
  return Method::value(coef,
                       Method::column(coef, Method::along(none, 0, t)),
                       Method::along(none, 0, u));
}

// The value of a prepared cell at the fractions t (along x) and u (along y).
inline double evaluate(int method, const double* coef, double t, double u) {
  switch (method) {
    case nuro::kBilinear: return evaluate_at<nuro::Bilinear>(coef, t, u);
    case nuro::kHermite: return evaluate_at<nuro::Hermite>(coef, t, u);
    case nuro::kLagrange: return evaluate_at<nuro::Lagrange>(coef, t, u);
  }
  return 0.0;
}

}  // namespace plain_cell

#endif  // NURO_PLAIN_CELL_H
