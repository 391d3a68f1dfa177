// Test oracle: the plain cell scan of the two interpolation methods that
// follow the real node spacing, "bicubic" (code 4) and "cubic" (code 5),
// written out from their definitions and sharing no code with the package:
// every cell in order (row interval i, then column interval j), its
// preparation, every target row and column tested against the cell's
// closed bounds, later cells overwriting earlier ones. The arithmetic is
// the one the package documents, operation by operation, so the results
// must agree bit for bit. Same arguments and layout as nuro::interp_grid;
// entries that no cell holds are left as they are.
#ifndef NURO_PLAIN_SPACING_H
#define NURO_PLAIN_SPACING_H

#include <cstddef>

namespace plain {

typedef std::ptrdiff_t index_t;

// Row l gives coefficient l of sum cl[4a + b] t^a u^b from the values, the
// x slopes, the y slopes and the cross slopes at the corners (0, 0),
// (1, 0), (1, 1), (0, 1).
const int kWeights[16][16] = {
    {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
    {-3, 0, 0, 3, 0, 0, 0, 0, -2, 0, 0, -1, 0, 0, 0, 0},
    {2, 0, 0, -2, 0, 0, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0},
    {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0},
    {0, 0, 0, 0, -3, 0, 0, 3, 0, 0, 0, 0, -2, 0, 0, -1},
    {0, 0, 0, 0, 2, 0, 0, -2, 0, 0, 0, 0, 1, 0, 0, 1},
    {-3, 3, 0, 0, -2, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, -3, 3, 0, 0, -2, -1, 0, 0},
    {9, -9, 9, -9, 6, 3, -3, -6, 6, -6, -3, 3, 4, 2, 1, 2},
    {-6, 6, -6, 6, -4, -2, 2, 4, -3, 3, 3, -3, -2, -1, -1, -2},
    {2, -2, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 2, -2, 0, 0, 1, 1, 0, 0},
    {-6, 6, -6, 6, -3, -3, 3, 3, -4, 4, 2, -2, -2, -2, -1, -1},
    {4, -4, 4, -4, 2, 2, -2, -2, 2, -2, -2, 2, 1, 1, 1, 1}};

inline index_t at_least(index_t a, index_t b) { return a > b ? a : b; }
inline index_t at_most(index_t a, index_t b) { return a < b ? a : b; }

// "bicubic": C[b][a], the coefficient of u^b t^a, of cell (i, j). At node
// (r, c) the slopes are differences between the neighbours r - 1, r + 1
// and c - 1, c + 1 (the node itself at an end of its axis), times the cell
// width over the neighbours' distance; then cl = W X, each sum from 0 over
// all sixteen terms.
inline void bicubic_cell(const double* z, const double* x, index_t nx,
                         const double* y, index_t ny, index_t i, index_t j,
                         double C[4][4]) {
  const index_t row[4] = {i, i, i + 1, i + 1};
  const index_t col[4] = {j, j + 1, j + 1, j};
  const double dx = x[j + 1] - x[j];
  const double dy = y[i + 1] - y[i];
  double X[16];
  for (int k = 0; k < 4; ++k) {
    const index_t r = row[k], c = col[k];
    const index_t cl = at_least(c - 1, 0), ch = at_most(c + 1, nx - 1);
    const index_t rl = at_least(r - 1, 0), rh = at_most(r + 1, ny - 1);
    const double sx = dx / (x[ch] - x[cl]);
    const double sy = dy / (y[rh] - y[rl]);
    X[k] = z[r + c * ny];
    X[4 + k] = (z[r + ch * ny] - z[r + cl * ny]) * sx;
    X[8 + k] = (z[rh + c * ny] - z[rl + c * ny]) * sy;
    X[12 + k] = (((z[rh + ch * ny] - z[rh + cl * ny]) - z[rl + ch * ny]) +
                 z[rl + cl * ny]) *
                (sx * sy);
  }
  for (int l = 0; l < 16; ++l) {
    double sum = 0.0;
    for (int m = 0; m < 16; ++m) sum = sum + kWeights[l][m] * X[m];
    C[l % 4][l / 4] = sum;
  }
}

// Horner's scheme, u outer and t inner.
inline double bicubic_value(const double C[4][4], double t, double u) {
  double acc = 0.0;
  for (int b = 3; b >= 0; --b)
    acc = (acc * u + ((C[b][3] * t + C[b][2]) * t + C[b][1]) * t) + C[b][0];
  return acc;
}

// "cubic": along an axis of n nodes, interval c uses the m = min(n, 4)
// nodes from s = c - 1, moved inward at the ends; w[a] is the weight of
// node s + a at fraction t, the product over the other window nodes b of
// (t - tau[b]) / (tau[a] - tau[b]) from 1, tau the nodes' places in units
// of the interval; weights past the window are 0.
inline index_t window_size(index_t n) { return n < 4 ? n : 4; }
inline index_t window_start(index_t n, index_t c) {
  return at_most(at_least(c - 1, 0), n - window_size(n));
}

inline void cubic_weights(const double* g, index_t n, index_t c, double t,
                          double w[4]) {
  const index_t m = window_size(n), s = window_start(n, c);
  double tau[4];
  for (index_t a = 0; a < m; ++a) tau[a] = (g[s + a] - g[c]) / (g[c + 1] - g[c]);
  for (index_t a = 0; a < 4; ++a) {
    w[a] = 0.0;
    if (a >= m) continue;
    double p = 1.0;
    for (index_t b = 0; b < m; ++b)
      if (b != a) p = p * ((t - tau[b]) / (tau[a] - tau[b]));
    w[a] = p;
  }
}

// sum over window rows b of wy[b] (sum over window columns a of
// wx[a] z(sy + b, sx + a)), each sum from its first term, 0 past a short
// window.
inline double cubic_value(const double* z, const double* x, index_t nx,
                          const double* y, index_t ny, index_t i, index_t j,
                          double t, double u) {
  double wx[4], wy[4];
  cubic_weights(x, nx, j, t, wx);
  cubic_weights(y, ny, i, u, wy);
  const index_t sx = window_start(nx, j), sy = window_start(ny, i);
  double row[4];
  for (index_t b = 0; b < 4; ++b) {
    double v[4];
    for (index_t a = 0; a < 4; ++a) {
      v[a] = (a < window_size(nx) && b < window_size(ny))
                 ? z[(sy + b) + (sx + a) * ny]
                 : 0.0;
    }
    row[b] = ((wx[0] * v[0] + wx[1] * v[1]) + wx[2] * v[2]) + wx[3] * v[3];
  }
  return ((wy[0] * row[0] + wy[1] * row[1]) + wy[2] * row[2]) + wy[3] * row[3];
}

// The plain scan for code 4 or 5 (any other code: nothing is written).
inline void spacing_scan(const double* z, const double* x, index_t nx,
                         const double* y, index_t ny, const double* xnew,
                         index_t nxnew, const double* ynew, index_t nynew,
                         int code, double* out) {
  if ((code != 4 && code != 5) || nx < 2 || ny < 2) return;
  for (index_t i = 0; i < ny - 1; ++i) {
    for (index_t j = 0; j < nx - 1; ++j) {
      double C[4][4];
      if (code == 4) bicubic_cell(z, x, nx, y, ny, i, j, C);
      for (index_t k = 0; k < nynew; ++k) {
        if (!(y[i] <= ynew[k] && ynew[k] <= y[i + 1])) continue;
        for (index_t l = 0; l < nxnew; ++l) {
          if (!(x[j] <= xnew[l] && xnew[l] <= x[j + 1])) continue;
          const double t = (xnew[l] - x[j]) / (x[j + 1] - x[j]);
          const double u = (ynew[k] - y[i]) / (y[i + 1] - y[i]);
          out[k + l * nynew] = code == 4
                                   ? bicubic_value(C, t, u)
                                   : cubic_value(z, x, nx, y, ny, i, j, t, u);
        }
      }
    }
  }
}

}  // namespace plain

#endif  // NURO_PLAIN_SPACING_H
