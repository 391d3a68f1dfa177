// Test oracle: the plain cell scan of the two interpolation methods that
// follow the real node spacing, "bicubic" (code 4) and "cubic" (code 5),
// written out from their definitions and sharing no code with the package
// (the Hermite weights too are derived here from their defining conditions):
// every cell in order (row interval i, then column interval j), its
// preparation, every target row and column tested against the cell's
// closed bounds, later cells overwriting earlier ones. The arithmetic is
// the one the package documents, operation by operation, so the results
// must agree bit for bit. Same arguments and layout as nuro::interp_grid;
// entries that no cell holds are left as they are.
#ifndef NURO_PLAIN_SPACING_H
#define NURO_PLAIN_SPACING_H

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <utility>

namespace plain {

typedef std::ptrdiff_t index_t;

// The bicubic Hermite weights, derived from the conditions that define
// them rather than copied from a table. Along one axis the cubic
// p(t) = sum of h[a] t^a on [0, 1] is fixed by four conditions: its value
// at 0 and at 1 and its slope at 0 and at 1. The 4 x 4 system of those
// conditions on the monomials 1, t, t^2, t^3 is solved here by Gauss-Jordan
// elimination; its inverse has small integer entries, which the elimination
// reaches exactly (every pivot is 1 or divides exactly), and any other
// outcome stops the program. Column c of the inverse holds the monomial
// coefficients of the basis cubic that meets condition c alone.
enum HermiteCondition { kValueAt0, kValueAt1, kSlopeAt0, kSlopeAt1 };

struct HermiteBasis {
  double h[4][4];  // h[a][c]: coefficient of t^a in the basis cubic of c
};

inline HermiteBasis hermite_basis() {
  // conditions[c][a]: condition c applied to t^a (value or slope at 0 or 1).
  double m[4][8] = {{1, 0, 0, 0}, {1, 1, 1, 1}, {0, 1, 0, 0}, {0, 1, 2, 3}};
  for (int c = 0; c < 4; ++c)
    for (int k = 0; k < 4; ++k) m[c][4 + k] = c == k ? 1.0 : 0.0;
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int r = col; r < 4; ++r)
      if (std::fabs(m[r][col]) > std::fabs(m[pivot][col])) pivot = r;
    for (int k = 0; k < 8; ++k) std::swap(m[col][k], m[pivot][k]);
    const double d = m[col][col];
    for (int k = 0; k < 8; ++k) m[col][k] /= d;
    for (int r = 0; r < 4; ++r) {
      if (r == col) continue;
      const double f = m[r][col];
      for (int k = 0; k < 8; ++k) m[r][k] -= f * m[col][k];
    }
  }
  HermiteBasis basis;
  for (int a = 0; a < 4; ++a) {
    for (int c = 0; c < 4; ++c) {
      const double w = m[a][4 + c];
      if (w != std::nearbyint(w)) std::abort();
      basis.h[a][c] = w;
    }
  }
  return basis;
}

// The bicubic p(t, u) = sum of cl[4a + b] t^a u^b through the tensor
// product of the two axes' bases: row l = 4a + b of the weights gives cl[l]
// from the inputs X, which hold the values, the x slopes, the y slopes and
// the cross slopes (groups 0 to 3) at the corners (t, u) = (0, 0), (1, 0),
// (1, 1), (0, 1), in that order. Input m = 4 * group + corner is, along
// each axis, the value or the slope (by its group) at that axis's end (by
// its corner).
struct HermiteWeights {
  double w[16][16];
};

inline HermiteWeights hermite_weights() {
  const HermiteBasis b = hermite_basis();
  const int corner_t[4] = {0, 1, 1, 0};
  const int corner_u[4] = {0, 0, 1, 1};
  HermiteWeights out;
  for (int m = 0; m < 16; ++m) {
    const int group = m / 4, corner = m % 4;
    const bool slope_t = group == 1 || group == 3;
    const bool slope_u = group == 2 || group == 3;
    const int ct = (slope_t ? kSlopeAt0 : kValueAt0) + corner_t[corner];
    const int cu = (slope_u ? kSlopeAt0 : kValueAt0) + corner_u[corner];
    for (int a = 0; a < 4; ++a)
      for (int bb = 0; bb < 4; ++bb)
        out.w[4 * a + bb][m] = b.h[a][ct] * b.h[bb][cu];
  }
  return out;
}

inline const HermiteWeights& weights() {
  static const HermiteWeights table = hermite_weights();
  return table;
}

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
    for (int m = 0; m < 16; ++m) sum = sum + weights().w[l][m] * X[m];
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
