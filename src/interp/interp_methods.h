// The cell methods: each one's per-cell preparation (corners, or the
// coefficients of its cubic from the cell's stencil) and its staged
// evaluation, the NA rule "omit" over any of them, and the dispatch from a
// method code. Shared by the grid scan, the points scan and the per-cell
// entries, which must all evaluate the same expressions to give the same
// bits.
//
// The methods: bilinear; bicubic Hermite with slopes per grid step
// ("hermite") and bicubic Lagrange through nodes counted one cell apart
// ("lagrange"), both exact only on grids of unit (Hermite) or even
// (Lagrange) spacing; and two methods that follow the real node spacing:
// bicubic Hermite with divided-difference slopes ("bicubic") and the tensor
// product of Lagrange cubics through the four nearest real nodes of each
// axis ("cubic").
//
// The two bicubic Hermite methods are in interp_hermite.h. Lagrange's
// formula for the polynomial through given nodes: W. H. Press,
// S. A. Teukolsky, W. T. Vetterling and B. P. Flannery (2007), Numerical
// Recipes, 3rd ed., Section 3.2, Cambridge University Press.
#ifndef NURO_INTERP_METHODS_H
#define NURO_INTERP_METHODS_H

#include <algorithm>
#include <cmath>

#include "interp/interp_hermite.h"
#include "interp/interp_internal.h"

namespace nuro {
namespace {

// ---------------------------------------------------------------------------
// Each method is a per-cell preparation into coef[0..kCoefs-1], and an
// evaluation at (t, u) in three stages: `along` turns a target's fraction
// along one axis into what the method needs of it (its powers, say), once
// per target row or column; `column` holds the part of a cell's value that
// depends on t only, once per target column of the cell; and `value`
// finishes it for one target row. The stages only move where an expression
// is computed, never what it is, so the value is the one of the unstaged
// formula. prepare() says whether the nodes it read hold a NaN (NA). rows_read() gives the grid rows lo..hi that cell row i
// reads.

// Bilinear: coef holds the corners zLL, zLR, zUL, zUR, and the value is
// ((wLL zLL + wLR zLR) + wUL zUL) + wUR zUR with wLL = (1 - t)(1 - u),
// wLR = (1 - u) t, wUL = (1 - t) u, wUR = t u.
struct Bilinear {
  static constexpr bool kStencil = false;  // reads the cell's corners only
  static constexpr int kCoefs = 4;
  struct Along {
    double t;
    double one_minus_t;
  };
  typedef Along Column;
  static Along along(const Axis&, index_t, double t) { return {t, 1 - t}; }
  static bool prepare(const Grid& g, index_t i, index_t j, double* coef) {
    const index_t left = g.column(j), right = g.column(j + 1);
    const index_t low = g.row(i), high = g.row(i + 1);
    coef[0] = g.z[left + low];
    coef[1] = g.z[right + low];
    coef[2] = g.z[left + high];
    coef[3] = g.z[right + high];
    return std::isnan(coef[0]) || std::isnan(coef[1]) ||
           std::isnan(coef[2]) || std::isnan(coef[3]);
  }
  static Column column(const double*, const Along& x) { return x; }
  static double value(const double* coef, const Column& col, const Along& y) {
    const double wLL = col.one_minus_t * y.one_minus_t;
    const double wLR = y.one_minus_t * col.t;
    const double wUL = col.one_minus_t * y.t;
    const double wUR = col.t * y.t;
    return ((wLL * coef[0] + wLR * coef[1]) + wUL * coef[2]) + wUR * coef[3];
  }
  static void rows_read(index_t, index_t i, index_t* lo, index_t* hi) {
    *lo = i;
    *hi = i + 1;
  }
};

// Quotients s / d for the divisors d = 3, 6, 9, 12, 18, 36 of the Lagrange
// weights. Divisions dominate the cost of a Lagrange cell, and s / (d * 2^k)
// is exactly (s / d) * 2^-k, correctly rounded both ways, unless a result
// falls below the normal range: for values with |s| >= 2^-1016 (or zero,
// infinite, NaN) the quotients by 6, 12, 18 and 36 are taken from those by
// 3 and 9, which halves the divisions; any other value divides directly.
struct DirectQuotients {
  static double over(double s, int d) { return s / d; }
};
struct ScaledQuotients {
  static double over(double s, int d) {
    switch (d) {
      case 6: return (s / 3) * 0.5;
      case 12: return (s / 3) * 0.25;
      case 18: return (s / 9) * 0.5;
      case 36: return (s / 9) * 0.25;
      default: return s / d;
    }
  }
};
bool quotients_scale_exactly(const double* s) {
  bool exact = true;
  for (int m = 0; m < 16; ++m)
    exact = exact && !(s[m] != 0 && std::fabs(s[m]) < 0x1p-1016);
  return exact;
}

// Bicubic Lagrange: the tensor product of the cubics through the nodes at
// -1, 0, 1, 2 cell widths. c[4 * q + p] is the coefficient of u^q t^p,
// the sum over the stencil of L[q][r] L[p][c] s[r][c] with
// L = ((0, 1, 0, 0), (-1/3, -1/2, 1, -1/6), (1/2, -1, 1/2, 0),
//      (-1/6, 1/2, -1/2, 1/6)),
// written out term by term in stencil order, each weight applied as a
// product with 1, 1/2 or 1/4 or as a division by 3, 6, 9, 12, 18 or 36.
template <class Q>
inline void lagrange_coefficients(const double* s, double* c) {
  const double s00 = s[0], s01 = s[1], s02 = s[2], s03 = s[3];
  const double s10 = s[4], s11 = s[5], s12 = s[6], s13 = s[7];
  const double s20 = s[8], s21 = s[9], s22 = s[10], s23 = s[11];
  const double s30 = s[12], s31 = s[13], s32 = s[14], s33 = s[15];
  c[0] = s11;
  c[1] = -Q::over(s10, 3) - s11 * 0.5 + s12 - Q::over(s13, 6);
  c[2] = s10 * 0.5 - s11 + s12 * 0.5;
  c[3] = -Q::over(s10, 6) + s11 * 0.5 - s12 * 0.5 + Q::over(s13, 6);
  c[4] = -Q::over(s01, 3) - s11 * 0.5 + s21 - Q::over(s31, 6);
  c[5] = Q::over(s00, 9) + Q::over(s01, 6) - Q::over(s02, 3) +
         Q::over(s03, 18) + Q::over(s10, 6) + s11 * 0.25 - s12 * 0.5 +
         Q::over(s13, 12) - Q::over(s20, 3) - s21 * 0.5 + s22 -
         Q::over(s23, 6) + Q::over(s30, 18) + Q::over(s31, 12) -
         Q::over(s32, 6) + Q::over(s33, 36);
  c[6] = -Q::over(s00, 6) + Q::over(s01, 3) - Q::over(s02, 6) - s10 * 0.25 +
         s11 * 0.5 - s12 * 0.25 + s20 * 0.5 - s21 + s22 * 0.5 -
         Q::over(s30, 12) + Q::over(s31, 6) - Q::over(s32, 12);
  c[7] = Q::over(s00, 18) - Q::over(s01, 6) + Q::over(s02, 6) -
         Q::over(s03, 18) + Q::over(s10, 12) - s11 * 0.25 + s12 * 0.25 -
         Q::over(s13, 12) - Q::over(s20, 6) + s21 * 0.5 - s22 * 0.5 +
         Q::over(s23, 6) + Q::over(s30, 36) - Q::over(s31, 12) +
         Q::over(s32, 12) - Q::over(s33, 36);
  c[8] = s01 * 0.5 - s11 + s21 * 0.5;
  c[9] = -Q::over(s00, 6) - s01 * 0.25 + s02 * 0.5 - Q::over(s03, 12) +
         Q::over(s10, 3) + s11 * 0.5 - s12 + Q::over(s13, 6) - Q::over(s20, 6) -
         s21 * 0.25 + s22 * 0.5 - Q::over(s23, 12);
  c[10] = s00 * 0.25 - s01 * 0.5 + s02 * 0.25 - s10 * 0.5 + s11 - s12 * 0.5 +
          s20 * 0.25 - s21 * 0.5 + s22 * 0.25;
  c[11] = -Q::over(s00, 12) + s01 * 0.25 - s02 * 0.25 + Q::over(s03, 12) +
          Q::over(s10, 6) - s11 * 0.5 + s12 * 0.5 - Q::over(s13, 6) -
          Q::over(s20, 12) + s21 * 0.25 - s22 * 0.25 + Q::over(s23, 12);
  c[12] = -Q::over(s01, 6) + s11 * 0.5 - s21 * 0.5 + Q::over(s31, 6);
  c[13] = Q::over(s00, 18) + Q::over(s01, 12) - Q::over(s02, 6) +
          Q::over(s03, 36) - Q::over(s10, 6) - s11 * 0.25 + s12 * 0.5 -
          Q::over(s13, 12) + Q::over(s20, 6) + s21 * 0.25 - s22 * 0.5 +
          Q::over(s23, 12) - Q::over(s30, 18) - Q::over(s31, 12) +
          Q::over(s32, 6) - Q::over(s33, 36);
  c[14] = -Q::over(s00, 12) + Q::over(s01, 6) - Q::over(s02, 12) + s10 * 0.25 -
          s11 * 0.5 + s12 * 0.25 - s20 * 0.25 + s21 * 0.5 - s22 * 0.25 +
          Q::over(s30, 12) - Q::over(s31, 6) + Q::over(s32, 12);
  c[15] = Q::over(s00, 36) - Q::over(s01, 12) + Q::over(s02, 12) -
          Q::over(s03, 36) - Q::over(s10, 12) + s11 * 0.25 - s12 * 0.25 +
          Q::over(s13, 12) + Q::over(s20, 12) - s21 * 0.25 + s22 * 0.25 -
          Q::over(s23, 12) - Q::over(s30, 36) + Q::over(s31, 12) -
          Q::over(s32, 12) + Q::over(s33, 36);
}

struct Lagrange {
  static constexpr bool kStencil = true;
  static constexpr int kCoefs = 17;  // coef[16] undoes a huge stencil's scale
  // A fraction and its powers.
  struct Along {
    double t, t2, t3;
  };
  // The t powers and the four terms of row q = 0, which depend on t only.
  struct Column {
    Along x;
    double row0;
  };
  static Along along(const Axis&, index_t, double t) {
    const double t2 = t * t;
    return {t, t2, t2 * t};
  }
  static bool prepare(const Grid& g, index_t i, index_t j, double* c) {
    double s[16];
    fill_stencil(g, i, j, s);
    bool nan;
    c[16] = scale_stencil(s, g.full_range, &nan);
    if (quotients_scale_exactly(s)) {
      lagrange_coefficients<ScaledQuotients>(s, c);
    } else {
      lagrange_coefficients<DirectQuotients>(s, c);
    }
    return nan;
  }
  static Column column(const double* c, const Along& x) {
    return {x, ((c[0] + c[1] * x.t) + c[2] * x.t2) + c[3] * x.t3};
  }
  // The sixteen terms (C[q][p] u^q) t^p added left to right, q major.
  static double value(const double* c, const Column& col, const Along& y) {
    const double t = col.x.t, t2 = col.x.t2, t3 = col.x.t3;
    const double u = y.t, u2 = y.t2, u3 = y.t3;
    double v = col.row0;
    v = v + c[4] * u;
    v = v + (c[5] * u) * t;
    v = v + (c[6] * u) * t2;
    v = v + (c[7] * u) * t3;
    v = v + c[8] * u2;
    v = v + (c[9] * u2) * t;
    v = v + (c[10] * u2) * t2;
    v = v + (c[11] * u2) * t3;
    v = v + c[12] * u3;
    v = v + (c[13] * u3) * t;
    v = v + (c[14] * u3) * t2;
    v = v + (c[15] * u3) * t3;
    return v * c[16];
  }
  static void rows_read(index_t ny, index_t i, index_t* lo, index_t* hi) {
    neighbourhood_rows(ny, i, lo, hi);
  }
};

// Lagrange interpolation through real node positions. Along an axis of n
// nodes, the cell (interval) c uses the window of the m = min(n, 4) nodes
// s, ..., s + m - 1 nearest to it: s = c - 1, moved inward at the ends of
// the axis, so that 4 nodes give cubics, 3 quadratics and 2 straight lines.
inline index_t window_size(index_t n) { return n < 4 ? n : 4; }
inline index_t window_start(index_t n, index_t c) {
  return std::min(std::max<index_t>(c - 1, 0), n - window_size(n));
}

// The window of interval c on axis a: its first node and its size. A
// periodic axis always has the four nodes c - 1 .. c + 2.
inline void window_of(const Axis& a, index_t c, index_t* start,
                      index_t* size) {
  *size = a.periodic ? 4 : window_size(a.n);
  *start = a.periodic ? c - 1 : window_start(a.n, c);
}

// The weights w[0..3] of the window nodes of interval c at the fraction t
// across it. In units of the interval, node s + a lies at
// tau[a] = (g[s + a] - g[c]) / (g[c + 1] - g[c]) (exactly 0 and 1 for the
// interval's own nodes), and its weight is the product, over the other
// window nodes b in increasing order, of (t - tau[b]) / (tau[a] - tau[b]),
// starting from 1. A product of ratios of lengths in interval units cannot
// overflow the way products of coordinate differences can; at a node the
// weights are exactly 1 and 0. Weights past the window (a >= m) are 0.
void cubic_weights(const Axis& g, index_t c, double t, double* w) {
  index_t s, m;
  window_of(g, c, &s, &m);
  const double width = g.node(c + 1) - g.node(c);
  double tau[4];
  for (index_t a = 0; a < m; ++a) tau[a] = (g.node(s + a) - g.node(c)) / width;
  for (index_t a = 0; a < 4; ++a) w[a] = 0.0;
  for (index_t a = 0; a < m; ++a) {
    double p = 1.0;
    for (index_t b = 0; b < m; ++b)
      if (b != a) p = p * ((t - tau[b]) / (tau[a] - tau[b]));
    w[a] = p;
  }
}

// Tensor-product Lagrange through the window nodes of both axes:
// v[4 * b + a] holds the grid value at window row b and column a (0 past a
// short window), and the value is
//   sum over b of wy[b] * (sum over a of wx[a] * v[4 * b + a]),
// each sum added left to right from its first term, x inside, times v[16]
// (the factor that undoes a huge window's scale).
struct Cubic {
  static constexpr bool kStencil = true;  // reads a window of up to 4 x 4
  static constexpr int kCoefs = 17;
  struct Along {
    double w[4];
  };
  struct Column {
    double row[4];  // the sums along x of the four window rows
  };
  static Along along(const Axis& g, index_t c, double t) {
    Along a;
    cubic_weights(g, c, t, a.w);
    return a;
  }
  static bool prepare(const Grid& g, index_t i, index_t j, double* v) {
    index_t sx, mx, sy, my;
    window_of(g.ax, j, &sx, &mx);
    window_of(g.ay, i, &sy, &my);
    index_t col[4], row[4];
    for (int k = 0; k < 4; ++k) {
      col[k] = k < mx ? g.column(sx + k) : 0;
      row[k] = k < my ? g.row(sy + k) : 0;
    }
    if (mx == 4 && my == 4) {
      for (int b = 0; b < 4; ++b) {
        v[4 * b] = g.z[col[0] + row[b]];
        v[4 * b + 1] = g.z[col[1] + row[b]];
        v[4 * b + 2] = g.z[col[2] + row[b]];
        v[4 * b + 3] = g.z[col[3] + row[b]];
      }
    } else {
      for (index_t b = 0; b < 4; ++b)
        for (index_t a = 0; a < 4; ++a)
          v[4 * b + a] = (a < mx && b < my) ? g.z[col[a] + row[b]] : 0.0;
    }
    bool nan;
    v[16] = scale_stencil(v, g.full_range, &nan);
    return nan;
  }
  static Column column(const double* v, const Along& x) {
    const double* wx = x.w;
    Column col;
    for (int b = 0; b < 4; ++b) {
      const double* r = v + 4 * b;
      col.row[b] = ((wx[0] * r[0] + wx[1] * r[1]) + wx[2] * r[2]) + wx[3] * r[3];
    }
    return col;
  }
  static double value(const double* v, const Column& col, const Along& y) {
    const double* wy = y.w;
    return (((wy[0] * col.row[0] + wy[1] * col.row[1]) + wy[2] * col.row[2]) +
            wy[3] * col.row[3]) * v[16];
  }
  static void rows_read(index_t ny, index_t i, index_t* lo, index_t* hi) {
    *lo = window_start(ny, i);
    *hi = *lo + window_size(ny) - 1;
  }
};

// The bilinear value at (t, u) from the corners that are not NaN (NA), in
// the order and with the weights of the bilinear method, divided by the
// sum of their weights; the first NaN corner where no valid corner carries
// weight (the target sits on NA nodes).
double bilinear_omitting_nan(const double* corner, double t, double u) {
  const double w[4] = {(1 - t) * (1 - u), (1 - u) * t, (1 - t) * u, t * u};
  double sum = 0.0, weight = 0.0, missing = 0.0;
  bool any = false, missing_seen = false;
  for (int k = 0; k < 4; ++k) {
    if (std::isnan(corner[k])) {
      if (!missing_seen) missing = corner[k];
      missing_seen = true;
      continue;
    }
    sum = any ? sum + w[k] * corner[k] : w[k] * corner[k];
    weight = any ? weight + w[k] : w[k];
    any = true;
  }
  return weight > 0 ? sum / weight : missing;
}

// Method M with the rule na = "omit": a cell whose nodes hold a NaN (NA)
// takes, at every target, the bilinear value over its valid corners; every
// other cell is M's, bit for bit. coef[M::kCoefs] flags the fallback and
// the four corners follow it.
template <class M>
struct OmitNA {
  static constexpr bool kStencil = M::kStencil;
  static constexpr int kCoefs = M::kCoefs + 5;
  // M's place and the fraction itself.
  struct Along {
    typename M::Along of_method;
    double t;
  };
  struct Column {
    typename M::Column of_method;
    double t;
  };
  static Along along(const Axis& a, index_t c, double t) {
    return {M::along(a, c, t), t};
  }
  static bool prepare(const Grid& g, index_t i, index_t j, double* coef) {
    const bool nan = M::prepare(g, i, j, coef);
    double* fallback = coef + M::kCoefs;
    fallback[0] = nan ? 1.0 : 0.0;
    if (nan) Bilinear::prepare(g, i, j, fallback + 1);
    return nan;
  }
  static Column column(const double* coef, const Along& x) {
    return {M::column(coef, x.of_method), x.t};
  }
  static double value(const double* coef, const Column& col, const Along& y) {
    const double* fallback = coef + M::kCoefs;
    if (fallback[0] == 0.0) return M::value(coef, col.of_method, y.of_method);
    return bilinear_omitting_nan(fallback + 1, col.t, y.t);
  }
  static void rows_read(index_t ny, index_t i, index_t* lo, index_t* hi) {
    M::rows_read(ny, i, lo, hi);
  }
};

// Calls f(Method()) with the method of code `method` (a known code),
// under the NA rule "omit" when `omit_na` is set.
template <class M, class F>
void with_na_rule(bool omit_na, const F& f) {
  if (omit_na) {
    f(OmitNA<M>());
  } else {
    f(M());
  }
}
template <class F>
void with_method(int method, bool omit_na, const F& f) {
  switch (method) {
    case kBilinear: with_na_rule<Bilinear>(omit_na, f); break;
    case kHermite: with_na_rule<Hermite>(omit_na, f); break;
    case kLagrange: with_na_rule<Lagrange>(omit_na, f); break;
    case kBicubic: with_na_rule<Bicubic>(omit_na, f); break;
    case kCubic: with_na_rule<Cubic>(omit_na, f); break;
  }
}

}  // namespace
}  // namespace nuro

#endif  // NURO_INTERP_METHODS_H
