// Interpolation of a field sampled on a rectangular grid onto every node of a
// new grid: bilinear, bicubic Hermite with finite-difference slopes, and
// bicubic Lagrange through the 4 x 4 neighbourhood of each cell.
//
// The reference behaviour is a plain scan: visit every cell (row interval i
// ascending, then column interval j ascending), test every target against
// the cell's closed bounds, and store the cell's value at every target it
// holds, later cells overwriting earlier ones. That scan costs
// cells x targets tests. The target rows and columns are independent, so the
// store that stands for target (k, l) is the one from the cell (imax(k),
// jmax(l)), where imax(k) is the last row interval that holds ynew[k] and
// jmax(l) the last column interval that holds xnew[l]. This file locates
// those intervals once per target row and column, groups the targets by
// cell, prepares each cell that holds a target once, and evaluates each
// target once, with every floating-point expression of the plain scan kept
// as it is (preparing a cell has no effect besides its coefficients, so
// skipping the cells without targets changes nothing).
//
// Bicubic Hermite weights: W. H. Press, S. A. Teukolsky, W. T. Vetterling
// and B. P. Flannery (2007), Numerical Recipes, 3rd ed., Section 3.6.3
// ("bcucof"), Cambridge University Press.
#include "interp.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace nuro {
namespace {

typedef std::ptrdiff_t index_t;

// The grid as the methods see it.
struct Grid {
  const double* z;
  const double* x;
  const double* y;
  index_t nx;
  index_t ny;
  double at(index_t row, index_t col) const { return z[row + col * ny]; }
};

// ---------------------------------------------------------------------------
// Neighbourhood stencil of cell (i, j): s[4 * r + c] stands for grid row
// i - 1 + r and column j - 1 + c. A ring entry whose node lies outside the
// grid takes the nearest of the cell's own four corners (the ring index
// clamped to 1..2 along each axis), never another ring entry.

void fill_stencil(const Grid& g, index_t i, index_t j, double* s) {
  const bool below = (i == 0);           // ring row 0 lies outside
  const bool above = (i == g.ny - 2);    // ring row 3 lies outside
  const bool left = (j == 0);            // ring column 0 lies outside
  const bool right = (j == g.nx - 2);    // ring column 3 lies outside
  const double s11 = g.at(i, j), s12 = g.at(i, j + 1);
  const double s21 = g.at(i + 1, j), s22 = g.at(i + 1, j + 1);

  s[0] = (below || left) ? s11 : g.at(i - 1, j - 1);
  s[1] = below ? s11 : g.at(i - 1, j);
  s[2] = below ? s12 : g.at(i - 1, j + 1);
  s[3] = (below || right) ? s12 : g.at(i - 1, j + 2);

  s[4] = left ? s11 : g.at(i, j - 1);
  s[5] = s11;
  s[6] = s12;
  s[7] = right ? s12 : g.at(i, j + 2);

  s[8] = left ? s21 : g.at(i + 1, j - 1);
  s[9] = s21;
  s[10] = s22;
  s[11] = right ? s22 : g.at(i + 1, j + 2);

  s[12] = (above || left) ? s21 : g.at(i + 2, j - 1);
  s[13] = above ? s21 : g.at(i + 2, j);
  s[14] = above ? s22 : g.at(i + 2, j + 1);
  s[15] = (above || right) ? s22 : g.at(i + 2, j + 2);
}

// ---------------------------------------------------------------------------
// Each method is a per-cell preparation into coef[0..15], and an evaluation
// at (t, u) split in two stages: `column` holds the part that depends on t
// only, computed once per target column of the cell, and `value` finishes it
// for one target row. The split only moves where an expression is computed,
// never what it is, so the value is the one of the unsplit formula.

// Bilinear: coef holds the corners zLL, zLR, zUL, zUR.
struct Bilinear {
  struct Column {
    double t;
    double one_minus_t;
  };
  static void prepare(const Grid& g, index_t i, index_t j, double* coef) {
    coef[0] = g.at(i, j);
    coef[1] = g.at(i, j + 1);
    coef[2] = g.at(i + 1, j);
    coef[3] = g.at(i + 1, j + 1);
  }
  static Column column(const double*, double t) { return {t, 1 - t}; }
  static double value(const double* coef, const Column& col, double u) {
    const double wLL = col.one_minus_t * (1 - u);
    const double wLR = (1 - u) * col.t;
    const double wUL = col.one_minus_t * u;
    const double wUR = col.t * u;
    return ((wLL * coef[0] + wLR * coef[1]) + wUL * coef[2]) + wUR * coef[3];
  }
};

// Bicubic Hermite. Row l of the weight table yields coefficient l of
// p(t, u) = sum of cl[4a + b] t^a u^b from the input vector X: the values,
// the x slopes, the y slopes and the cross slopes at the corners (0, 0),
// (1, 0), (1, 1), (0, 1), in that order.
constexpr int kHermiteWeights[16][16] = {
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

// The table by columns, as doubles, so that the product below runs over
// contiguous rows of 16 independent sums.
struct WeightColumns {
  double w[16][16];
};
constexpr WeightColumns transpose_weights() {
  WeightColumns t{};
  for (int m = 0; m < 16; ++m)
    for (int l = 0; l < 16; ++l) t.w[m][l] = kHermiteWeights[l][m];
  return t;
}
constexpr WeightColumns kWeightColumns = transpose_weights();

// cl = W X as sixteen sums, each from 0.0 in increasing m over all sixteen
// inputs, zero weights included, so that a non-finite input reaches every
// sum with the NaN that 0 * Inf or 0 * NaN gives.
void hermite_product_dense(const double* X, double* cl) {
  for (int l = 0; l < 16; ++l) cl[l] = 0.0;
  for (int m = 0; m < 16; ++m)
    for (int l = 0; l < 16; ++l)
      cl[l] = cl[l] + kWeightColumns.w[m][l] * X[m];
}

// The same sums with the zero-weight terms left out, unrolled at compile
// time (100 of the 256 weights are not zero, and 1 * X and -1 * X cost no
// multiplication). Bit for bit the dense sums when every input is finite:
// a term 0 * X is then a zero, adding a zero leaves a nonzero sum as it is,
// and a zero sum stays +0 (it starts at +0.0, and a rounded sum is -0 only
// when both addends are -0).
template <int L, int M>
inline void hermite_term(const double* X, double& sum) {
  if constexpr (kHermiteWeights[L][M] != 0) {
    sum = sum + static_cast<double>(kHermiteWeights[L][M]) * X[M];
  }
}
template <int L, int... M>
inline double hermite_sum(const double* X, std::integer_sequence<int, M...>) {
  double sum = 0.0;
  (hermite_term<L, M>(X, sum), ...);
  return sum;
}
template <int... L>
inline void hermite_product_sparse(const double* X, double* cl,
                                   std::integer_sequence<int, L...>) {
  ((cl[L] = hermite_sum<L>(X, std::make_integer_sequence<int, 16>())), ...);
}

bool all_finite(const double* v, int n) {
  bool finite = true;
  for (int m = 0; m < n; ++m) finite = finite && std::isfinite(v[m]);
  return finite;
}

struct Hermite {
  // P[b] = ((C[b][3] t + C[b][2]) t + C[b][1]) t, the inner Horner
  // polynomial of row b.
  struct Column {
    double P[4];
  };
  // coef[4 * b + a] is the coefficient of u^b t^a.
  static void prepare(const Grid& g, index_t i, index_t j, double* coef) {
    double s[16];
    fill_stencil(g, i, j, s);
    // Corners counter-clockwise from the lower left, as stencil positions.
    static const int corner_r[4] = {1, 1, 2, 2};
    static const int corner_c[4] = {1, 2, 2, 1};
    const double dx = g.x[j + 1] - g.x[j];
    const double dy = g.y[i + 1] - g.y[i];
    const double dxdy = dx * dy;
    double X[16];
    for (int k = 0; k < 4; ++k) {
      const int r = corner_r[k], c = corner_c[k];
      const double* row = s + 4 * r;
      const double* up = row + 4;
      const double* down = row - 4;
      X[k] = row[c];
      X[4 + k] = (0.5 * (row[c + 1] - row[c - 1])) * dx;
      X[8 + k] = (0.5 * (up[c] - down[c])) * dy;
      X[12 + k] =
          (0.25 * (((up[c + 1] - up[c - 1]) - down[c + 1]) + down[c - 1])) *
          dxdy;
    }
    double cl[16];
    if (all_finite(X, 16)) {
      hermite_product_sparse(X, cl, std::make_integer_sequence<int, 16>());
    } else {
      hermite_product_dense(X, cl);
    }
    for (int a = 0; a < 4; ++a)
      for (int b = 0; b < 4; ++b) coef[4 * b + a] = cl[4 * a + b];
  }
  static Column column(const double* coef, double t) {
    Column col;
    for (int b = 0; b < 4; ++b) {
      const double* C = coef + 4 * b;
      col.P[b] = ((C[3] * t + C[2]) * t + C[1]) * t;
    }
    return col;
  }
  static double value(const double* coef, const Column& col, double u) {
    double acc = 0.0;
    for (int b = 3; b >= 0; --b) acc = (acc * u + col.P[b]) + coef[4 * b];
    return acc;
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
  // The t powers and the four terms of row q = 0, which depend on t only.
  struct Column {
    double t, t2, t3;
    double row0;
  };
  static void prepare(const Grid& g, index_t i, index_t j, double* c) {
    double s[16];
    fill_stencil(g, i, j, s);
    if (quotients_scale_exactly(s)) {
      lagrange_coefficients<ScaledQuotients>(s, c);
    } else {
      lagrange_coefficients<DirectQuotients>(s, c);
    }
  }
  static Column column(const double* c, double t) {
    Column col;
    col.t = t;
    col.t2 = t * t;
    col.t3 = col.t2 * t;
    col.row0 = ((c[0] + c[1] * t) + c[2] * col.t2) + c[3] * col.t3;
    return col;
  }
  // The sixteen terms (C[q][p] u^q) t^p added left to right, q major.
  static double value(const double* c, const Column& col, double u) {
    const double t = col.t, t2 = col.t2, t3 = col.t3;
    const double u2 = u * u;
    const double u3 = u2 * u;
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
    return v;
  }
};

// ---------------------------------------------------------------------------
// Locating targets along one axis.

// Targets along one axis with the last grid interval that holds each one.
struct TargetAxis {
  index_t* cell;   // per target: the last interval holding it, or -1
  double* frac;    // per target with an interval: its fraction in it
  index_t* order;  // the targets that have an interval, by (cell, index)
  index_t count;   // how many targets have an interval
};

// With every g[i] <= g[i + 1] (which also rules out NaN), the intervals
// holding v are the ones from the last i with g[i] <= v, so a binary search
// finds the last of them. Repeated coordinates keep this true: v equal to a
// repeated value lies in the zero-width interval and in the one after it,
// and the search returns the one after it.
bool is_nondecreasing(const double* g, index_t n) {
  for (index_t i = 0; i + 1 < n; ++i)
    if (!(g[i] <= g[i + 1])) return false;
  return true;
}

index_t last_interval_sorted(const double* g, index_t n, double v) {
  if (!(g[0] <= v && v <= g[n - 1])) return -1;
  const index_t i = (std::upper_bound(g, g + n, v) - g) - 1;
  return std::min(i, n - 2);
}

// Any other coordinates (unsorted, NaN): the intervals holding v need not be
// contiguous, so test them from the last one down.
index_t last_interval_any(const double* g, index_t n, double v) {
  for (index_t i = n - 2; i >= 0; --i)
    if (g[i] <= v && v <= g[i + 1]) return i;
  return -1;
}

// Finds each target's last interval and its fraction there, with the same
// expression for the fraction as the plain scan, and lists the targets that
// have an interval in (cell, index) order, so that each cell's targets are
// adjacent. A binary search counts as a few dozen steps of work, a linear
// pass as one step per interval.
void locate_targets(const double* g, index_t n, const double* v, index_t nv,
                    TargetAxis* axis, WorkPoll* poll) {
  const bool sorted = is_nondecreasing(g, n);
  const double steps_per_target = sorted ? 64.0 : static_cast<double>(n);
  index_t count = 0;
  bool in_order = true;
  for (index_t l = 0; l < nv; ++l) {
    poll->add(steps_per_target);
    const index_t c =
        sorted ? last_interval_sorted(g, n, v[l]) : last_interval_any(g, n, v[l]);
    axis->cell[l] = c;
    if (c < 0) continue;
    axis->frac[l] = (v[l] - g[c]) / (g[c + 1] - g[c]);
    if (count > 0 && axis->cell[axis->order[count - 1]] > c) in_order = false;
    axis->order[count++] = l;
  }
  axis->count = count;
  if (!in_order) {
    const index_t* cell = axis->cell;
    std::sort(axis->order, axis->order + count, [cell](index_t a, index_t b) {
      return cell[a] < cell[b] || (cell[a] == cell[b] && a < b);
    });
  }
}

// The end of the run of targets in the same cell as axis.order[start].
index_t group_end(const TargetAxis& axis, index_t start) {
  const index_t c = axis.cell[axis.order[start]];
  index_t end = start + 1;
  while (end < axis.count && axis.cell[axis.order[end]] == c) ++end;
  return end;
}

// ---------------------------------------------------------------------------
// The scan over the cells that hold targets: column groups outer and row
// groups inner, so that the result is written down its columns and the grid
// is read down its columns. Every target is written once, by its own cell,
// so the order of the stores is free: the cells of a few row groups are
// prepared first and their targets evaluated after, which keeps several
// independent evaluations in flight when cells hold one target each (an
// evaluation is a chain of dependent operations).
constexpr int kCellBatch = 4;

template <class Method>
void scan_cells(const Grid& g, const TargetAxis& cols, const TargetAxis& rows,
                index_t nynew, double* out, WorkPoll* poll) {
  double coef[kCellBatch][16];
  index_t first[kCellBatch + 1];  // row-group bounds in rows.order
  for (index_t c0 = 0, c1; c0 < cols.count; c0 = c1) {
    const index_t j = cols.cell[cols.order[c0]];
    c1 = group_end(cols, c0);
    poll->add(static_cast<double>(c1 - c0) * rows.count);
    for (index_t r0 = 0; r0 < rows.count;) {
      int cells = 0;
      for (; cells < kCellBatch && r0 < rows.count; ++cells) {
        first[cells] = r0;
        Method::prepare(g, rows.cell[rows.order[r0]], j, coef[cells]);
        r0 = group_end(rows, r0);
      }
      first[cells] = r0;
      for (index_t a = c0; a < c1; ++a) {
        const index_t l = cols.order[a];
        double* dst = out + l * nynew;
        for (int q = 0; q < cells; ++q) {
          const typename Method::Column col =
              Method::column(coef[q], cols.frac[l]);
          for (index_t b = first[q]; b < first[q + 1]; ++b) {
            const index_t k = rows.order[b];
            dst[k] = Method::value(coef[q], col, rows.frac[k]);
          }
        }
      }
    }
  }
}

}  // namespace

bool interp_reads_grid(int method, std::ptrdiff_t nx, std::ptrdiff_t ny) {
  return (method == kBilinear || method == kHermite || method == kLagrange) &&
         nx >= 2 && ny >= 2;
}

void interp_prepare_cell(int method, const double* z, std::ptrdiff_t nx,
                         std::ptrdiff_t ny, const double* x, const double* y,
                         std::ptrdiff_t i, std::ptrdiff_t j, double* coef) {
  const Grid g = {z, x, y, nx, ny};
  switch (method) {
    case kBilinear: Bilinear::prepare(g, i, j, coef); break;
    case kHermite: Hermite::prepare(g, i, j, coef); break;
    case kLagrange: Lagrange::prepare(g, i, j, coef); break;
  }
}

double interp_evaluate(int method, const double* coef, double t, double u) {
  switch (method) {
    case kBilinear: return Bilinear::value(coef, Bilinear::column(coef, t), u);
    case kHermite: return Hermite::value(coef, Hermite::column(coef, t), u);
    case kLagrange: return Lagrange::value(coef, Lagrange::column(coef, t), u);
  }
  return 0.0;
}

void interp_grid(const double* z, const double* x, std::ptrdiff_t nx,
                 const double* y, std::ptrdiff_t ny, const double* xnew,
                 std::ptrdiff_t nxnew, const double* ynew,
                 std::ptrdiff_t nynew, int method, double* out,
                 std::ptrdiff_t* index_scratch, double* real_scratch,
                 InterruptCheck check) {
  if (!interp_reads_grid(method, nx, ny) || nxnew == 0 || nynew == 0) return;
  WorkPoll poll(check);
  TargetAxis cols = {index_scratch, real_scratch, index_scratch + nxnew, 0};
  TargetAxis rows = {index_scratch + 2 * nxnew, real_scratch + nxnew,
                     index_scratch + 2 * nxnew + nynew, 0};
  locate_targets(x, nx, xnew, nxnew, &cols, &poll);
  locate_targets(y, ny, ynew, nynew, &rows, &poll);
  const Grid g = {z, x, y, nx, ny};
  switch (method) {
    case kBilinear: scan_cells<Bilinear>(g, cols, rows, nynew, out, &poll); break;
    case kHermite: scan_cells<Hermite>(g, cols, rows, nynew, out, &poll); break;
    case kLagrange: scan_cells<Lagrange>(g, cols, rows, nynew, out, &poll); break;
  }
}

}  // namespace nuro
