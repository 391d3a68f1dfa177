// Interpolation of a field sampled on a rectangular grid onto every node of a
// new grid, or at scattered points.
//
// Methods. Bilinear; bicubic Hermite with slopes per grid step ("hermite")
// and bicubic Lagrange through nodes counted one cell apart ("lagrange"),
// both exact only on grids of unit (Hermite) or even (Lagrange) spacing;
// and two methods that follow the real node spacing: bicubic Hermite with
// divided-difference slopes ("bicubic") and the tensor product of Lagrange
// cubics through the four nearest real nodes of each axis ("cubic").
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
// cell, prepares each cell that holds a target once per stretch of target
// columns, and evaluates each target once, with every floating-point
// expression of the plain scan kept as it is (preparing a cell has no effect
// besides its coefficients, so skipping the cells without targets changes
// nothing). A scattered point is located the same way and evaluated with
// the same expressions, so it gets the bits of the same target on a grid.
//
// Bicubic Hermite weights: W. H. Press, S. A. Teukolsky, W. T. Vetterling
// and B. P. Flannery (2007), Numerical Recipes, 3rd ed., Section 3.6.3
// ("bcucof"), Cambridge University Press. Lagrange's formula for the
// polynomial through given nodes: ibid., Section 3.2.
#include "interp.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "parallel.h"

namespace nuro {
namespace {

typedef std::ptrdiff_t index_t;

// Small helpers of the per-cell work, and the loop bodies that the scans
// hand to their batch loops as lambdas, must be inlined into the scan to
// keep its pointers and counters in registers.
#if defined(__GNUC__) || defined(__clang__)
#define NURO_INLINE __attribute__((always_inline))
#else
#define NURO_INLINE
#endif

// One axis of the grid: n nodes g[0..n-1], increasing. A periodic axis
// (longitude over 360 degrees) continues past its ends, node c + n lying
// one period beyond node c, and has n cells, the last one across the seam
// from g[n-1] to g[0] + period; otherwise it has the n - 1 cells between
// its nodes.
struct Axis {
  const double* g;
  index_t n;
  bool periodic;
  double period;
  index_t cells() const { return periodic ? n : n - 1; }
  // The coordinate of node c, for -n <= c < 2n on a periodic axis and
  // 0 <= c < n otherwise.
  double node(index_t c) const {
    if (!periodic) return g[c];
    if (c < 0) return g[c + n] - period;
    if (c >= n) return g[c - n] + period;
    return g[c];
  }
  // The stored node that node c stands for.
  index_t wrap(index_t c) const {
    return c < 0 ? c + n : (c >= n ? c - n : c);
  }
};

// The grid as the methods see it: its axes, and its values, the one at
// row r (y) and column c (x) at z[base + r * row_step + c * col_step], so
// that a matrix with rows along y, a surface with x fastest, a mirrored
// axis or a window of rows are all read in place. Columns beyond the ends
// of a periodic x wrap around.
struct Grid {
  const double* z;
  index_t base;
  index_t row_step;
  index_t col_step;
  Axis ax;
  Axis ay;
  bool full_range;  // scale huge stencils (see scale_stencil)
  // The offsets of column c (wrapped) and of row r: the value at (r, c)
  // is z[column(c) + row(r)].
  index_t column(index_t c) const { return base + ax.wrap(c) * col_step; }
  index_t row(index_t r) const { return r * row_step; }
};

// The offsets of the columns j - 1 .. j + 2 and rows i - 1 .. i + 2 around
// cell (i, j), each index clamped to the grid (wrapped on a periodic x),
// worked out once per cell: the 4 x 4 neighbourhood's value (r, c) is
// g.z[col[c] + row[r]].
struct Neighbourhood {
  index_t col[4];
  index_t row[4];
  double at(const Grid& g, int r, int c) const { return g.z[col[c] + row[r]]; }
};

inline Neighbourhood neighbourhood(const Grid& g, index_t i, index_t j) {
  Neighbourhood n;
  if (i >= 1 && i + 2 < g.ay.n && j >= 1 && j + 2 < g.ax.n) {
    // An interior cell: no index to clamp or wrap.
    for (index_t k = 0; k < 4; ++k) {
      n.col[k] = g.base + (j - 1 + k) * g.col_step;
      n.row[k] = (i - 1 + k) * g.row_step;
    }
    return n;
  }
  for (index_t k = 0; k < 4; ++k) {
    const index_t c = j - 1 + k;
    n.col[k] = g.column(g.ax.periodic ? c
                                      : std::min(std::max<index_t>(c, 0),
                                                 g.ax.n - 1));
    n.row[k] = g.row(std::min(std::max<index_t>(i - 1 + k, 0), g.ay.n - 1));
  }
  return n;
}

// Huge grid values: a stencil whose largest magnitude reaches kHugeValue
// is scaled by kScaleDown before the method's arithmetic and its value by
// kScaleUp after it, so that no weighted sum overflows where the
// interpolant itself is finite. Scaling by a power of two changes no bit of
// a sum, product or quotient that neither overflows nor leaves the normal
// range, and stencils below the threshold are not scaled at all.
constexpr double kHugeValue = 0x1p960;
constexpr double kScaleDown = 0x1p-64;
constexpr double kScaleUp = 0x1p64;

// The factor that restores the values of a stencil s[0..15] after it is
// scaled in place when `full_range` asks for it and it is huge and finite;
// 1 otherwise. Also tells whether any value is NaN (NA), in *nan.
double scale_stencil_slowly(double* s, int n, bool full_range, bool* nan);

// The usual stencil, finite and far below the threshold, is told by one
// sum of magnitudes (NaN fails the comparison), in four running sums.
inline NURO_INLINE double scale_stencil(double* s, bool full_range,
                                        bool* nan) {
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  for (int m = 0; m < 16; m += 4) {
    a0 = a0 + std::fabs(s[m]);
    a1 = a1 + std::fabs(s[m + 1]);
    a2 = a2 + std::fabs(s[m + 2]);
    a3 = a3 + std::fabs(s[m + 3]);
  }
  if ((a0 + a1) + (a2 + a3) < kHugeValue) {
    *nan = false;
    return 1.0;
  }
  return scale_stencil_slowly(s, 16, full_range, nan);
}

double scale_stencil_slowly(double* s, int n, bool full_range, bool* nan) {
  bool finite = true, any_nan = false;
  double big = 0.0;
  for (int m = 0; m < n; ++m) {
    finite = finite && std::isfinite(s[m]);
    any_nan = any_nan || std::isnan(s[m]);
    big = std::max(big, std::fabs(s[m]));
  }
  *nan = any_nan;
  if (!full_range || !finite || big < kHugeValue) return 1.0;
  for (int m = 0; m < n; ++m) s[m] = s[m] * kScaleDown;
  return kScaleUp;
}

// ---------------------------------------------------------------------------
// Neighbourhood stencil of cell (i, j): s[4 * r + c] stands for grid row
// i - 1 + r and column j - 1 + c. A ring entry whose node lies outside the
// grid takes the nearest of the cell's own four corners (the ring index
// clamped to 1..2 along each axis), never another ring entry. A periodic
// x has no outside: its ring columns wrap around.

void fill_stencil(const Grid& g, index_t i, index_t j, double* s) {
  const bool below = (i == 0);              // ring row 0 lies outside
  const bool above = (i == g.ay.n - 2);     // ring row 3 lies outside
  const bool left = !g.ax.periodic && j == 0;            // ring column 0
  const bool right = !g.ax.periodic && j == g.ax.n - 2;  // ring column 3
  const Neighbourhood n = neighbourhood(g, i, j);
  const double s11 = n.at(g, 1, 1), s12 = n.at(g, 1, 2);
  const double s21 = n.at(g, 2, 1), s22 = n.at(g, 2, 2);

  s[0] = (below || left) ? s11 : n.at(g, 0, 0);
  s[1] = below ? s11 : n.at(g, 0, 1);
  s[2] = below ? s12 : n.at(g, 0, 2);
  s[3] = (below || right) ? s12 : n.at(g, 0, 3);

  s[4] = left ? s11 : n.at(g, 1, 0);
  s[5] = s11;
  s[6] = s12;
  s[7] = right ? s12 : n.at(g, 1, 3);

  s[8] = left ? s21 : n.at(g, 2, 0);
  s[9] = s21;
  s[10] = s22;
  s[11] = right ? s22 : n.at(g, 2, 3);

  s[12] = (above || left) ? s21 : n.at(g, 3, 0);
  s[13] = above ? s21 : n.at(g, 3, 1);
  s[14] = above ? s22 : n.at(g, 3, 2);
  s[15] = (above || right) ? s22 : n.at(g, 3, 3);
}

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

// The fraction of v across interval c of an axis.
inline double fraction(const Axis& a, index_t c, double v) {
  return (v - a.node(c)) / (a.node(c + 1) - a.node(c));
}

// Rows i - 1 .. i + 2 of the 4 x 4 neighbourhood, clamped to the grid.
inline void neighbourhood_rows(index_t ny, index_t i, index_t* lo,
                               index_t* hi) {
  *lo = std::max<index_t>(i - 1, 0);
  *hi = std::min<index_t>(i + 2, ny - 1);
}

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

// The sixteen coefficients from the Hermite input vector X (values, x
// slopes, y slopes and cross slopes at the corners, each scaled to the
// cell): coef[4 * b + a] is the coefficient of u^b t^a.
void hermite_coefficients(const double* X, double* coef) {
  double cl[16];
  if (all_finite(X, 16)) {
    hermite_product_sparse(X, cl, std::make_integer_sequence<int, 16>());
  } else {
    hermite_product_dense(X, cl);
  }
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) coef[4 * b + a] = cl[4 * a + b];
}

// The cell's corners counter-clockwise from the lower left, as positions
// (row, column) of a 4 x 4 neighbourhood.
constexpr int kCornerRow[4] = {1, 1, 2, 2};
constexpr int kCornerCol[4] = {1, 2, 2, 1};

// The width of interval c of an axis.
inline double cell_width(const Axis& a, index_t c) {
  return a.node(c + 1) - a.node(c);
}

// Bicubic Hermite with slopes per grid step: half the difference of the two
// stencil neighbours, times the cell's width, height or both. On a grid of
// unit spacing these are central-difference derivatives scaled to the cell.
// coef[16] is the factor that undoes the scaling of a huge stencil.
struct Hermite {
  static constexpr bool kStencil = true;  // reads the 4 x 4 neighbourhood
  static constexpr int kCoefs = 17;
  struct Along {
    double t;
  };
  // P[b] = ((C[b][3] t + C[b][2]) t + C[b][1]) t, the inner Horner
  // polynomial of row b.
  struct Column {
    double P[4];
  };
  static Along along(const Axis&, index_t, double t) { return {t}; }
  static bool prepare(const Grid& g, index_t i, index_t j, double* coef) {
    double s[16];
    fill_stencil(g, i, j, s);
    bool nan;
    coef[16] = scale_stencil(s, g.full_range, &nan);
    const double dx = cell_width(g.ax, j), dy = cell_width(g.ay, i);
    const double dxdy = dx * dy;
    double X[16];
    for (int k = 0; k < 4; ++k) {
      const int r = kCornerRow[k], c = kCornerCol[k];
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
    hermite_coefficients(X, coef);
    return nan;
  }
  static Column column(const double* coef, const Along& x) {
    const double t = x.t;
    Column col;
    for (int b = 0; b < 4; ++b) {
      const double* C = coef + 4 * b;
      col.P[b] = ((C[3] * t + C[2]) * t + C[1]) * t;
    }
    return col;
  }
  static double value(const double* coef, const Column& col, const Along& y) {
    const double u = y.t;
    double acc = 0.0;
    for (int b = 3; b >= 0; --b) acc = (acc * u + col.P[b]) + coef[4 * b];
    return acc * coef[16];
  }
  static void rows_read(index_t ny, index_t i, index_t* lo, index_t* hi) {
    neighbourhood_rows(ny, i, lo, hi);
  }
};

// The neighbours of node c along an axis of n nodes that its slope is taken
// from: c - 1 and c + 1, or the node itself at an end of the axis (a full
// one-sided difference there).
inline index_t lower_neighbour(index_t c) { return c > 0 ? c - 1 : c; }
inline index_t upper_neighbour(index_t c, index_t n) {
  return c < n - 1 ? c + 1 : c;
}

// Bicubic Hermite with divided-difference slopes over the real node
// spacing: at node (r, c) the slope along x is
// (z(r, c+) - z(r, c-)) / (x[c+] - x[c-]), c- and c+ being the neighbours
// that lower_neighbour() and upper_neighbour() give (c - 1 and c + 1 on a
// periodic axis), and the Hermite input is that slope times the cell width
// dx, computed as (z(r, c+) - z(r, c-)) * (dx / (x[c+] - x[c-])) so that no
// product of coordinate differences can overflow; likewise along y, and the
// cross slope is the mixed divided difference times dx dy. Each node's
// slopes are the same in every cell around it, so the surface is C1 across
// interior cell edges, and the slopes of a plane are exact, so planes are
// reproduced on any grid. On a grid of unit spacing, dx / (x[c+] - x[c-])
// is 1/2 at interior nodes and every input, and so every value of an
// interior cell, equals the Hermite method's bit for bit.
//
// The nodes are read first into the box b[4 * r + c] of grid rows i - 1 + r
// and columns j - 1 + c, each index clamped to the grid (wrapped on a
// periodic x): box entry r - i holds row lower_neighbour(r) of a corner
// row r, and r - i + 2 its upper_neighbour(r), and likewise for columns.
inline index_t neighbour_below(const Axis& a, index_t c) {
  return a.periodic ? c - 1 : lower_neighbour(c);
}
inline index_t neighbour_above(const Axis& a, index_t c) {
  return a.periodic ? c + 1 : upper_neighbour(c, a.n);
}

struct Bicubic : Hermite {
  static bool prepare(const Grid& g, index_t i, index_t j, double* coef) {
    double box[16];
    const Neighbourhood n = neighbourhood(g, i, j);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) box[4 * r + c] = n.at(g, r, c);
    bool nan;
    coef[16] = scale_stencil(box, g.full_range, &nan);
    const double dx = cell_width(g.ax, j), dy = cell_width(g.ay, i);
    // The scales of the cell's two columns j + e and two rows i + e.
    double xs[2], ys[2];
    for (int e = 0; e < 2; ++e) {
      xs[e] = dx / (g.ax.node(neighbour_above(g.ax, j + e)) -
                    g.ax.node(neighbour_below(g.ax, j + e)));
      ys[e] = dy / (g.ay.node(neighbour_above(g.ay, i + e)) -
                    g.ay.node(neighbour_below(g.ay, i + e)));
    }
    double X[16];
    for (int k = 0; k < 4; ++k) {
      const int r = kCornerRow[k], c = kCornerCol[k];
      const double* row = box + 4 * r;
      const double* up = row + 4;
      const double* down = row - 4;
      const double sx = xs[c - 1];
      const double sy = ys[r - 1];
      X[k] = row[c];
      X[4 + k] = (row[c + 1] - row[c - 1]) * sx;
      X[8 + k] = (up[c] - down[c]) * sy;
      X[12 + k] =
          (((up[c + 1] - up[c - 1]) - down[c + 1]) + down[c - 1]) * (sx * sy);
    }
    hermite_coefficients(X, coef);
    return nan;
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

// The widest coefficient block of any method.
constexpr int kMostCoefs = OmitNA<Hermite>::kCoefs;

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

// ---------------------------------------------------------------------------
// Locating values along one axis.

bool is_nondecreasing(const double* g, index_t n) {
  for (index_t i = 0; i + 1 < n; ++i)
    if (!(g[i] <= g[i + 1])) return false;
  return true;
}

// Any coordinates (unsorted, NaN): the intervals holding v need not be
// contiguous, so test them from the last one down.
index_t last_interval_any(const double* g, index_t n, double v) {
  for (index_t i = n - 2; i >= 0; --i)
    if (g[i] <= v && v <= g[i + 1]) return i;
  return -1;
}

// The last interval i (0 <= i <= n - 2) with g[i] <= v <= g[i + 1], or -1.
//
// With every g[i] <= g[i + 1] (which also rules out NaN), the intervals
// holding v are the ones from the last i with g[i] <= v, so a search for
// the first node above v finds the last of them. Repeated coordinates keep
// this true: v equal to a repeated value lies in the zero-width interval and
// in the one after it, and the search returns the one after it.
//
// The search is narrowed by a table over n equal buckets of the axis's
// range: bucket(v) = floor((v - g[0]) * n / (g[n-1] - g[0])), capped at n,
// and start[b] = the number of nodes whose bucket is below b. The bucket is
// a nondecreasing function of v whatever the rounding, so every node below
// start[bucket(v)] is below v and every node from start[bucket(v) + 1] on is
// above it: the answer lies between them, and there the search is exact.
// Evenly spaced grids put about one node in each bucket; when no bucket
// holds more than a few, the nodes of v's bucket are counted with a fixed
// number of comparisons (no branch to mispredict), otherwise searched.
class AxisLocator {
 public:
  // Scratch for the table: table_size(n) entries.
  static std::size_t table_size(index_t n) {
    return static_cast<std::size_t>(n) + 2;
  }

  AxisLocator(const double* g, index_t n, index_t* table)
      : g_(g), n_(n), sorted_(is_nondecreasing(g, n)), start_(nullptr) {
    if (!sorted_ || n < 2) return;
    const double span = g[n - 1] - g[0];
    scale_ = static_cast<double>(n) / span;
    if (!(span > 0 && std::isfinite(span) && std::isfinite(scale_))) return;
    start_ = table;
    index_t b = 0;
    for (index_t i = 0; i < n; ++i) {
      const index_t bi = bucket(g[i]);
      while (b <= bi) start_[b++] = i;
    }
    while (b <= n + 1) start_[b++] = n;
    most_in_bucket_ = 0;
    for (b = 0; b <= n; ++b)
      most_in_bucket_ = std::max(most_in_bucket_, start_[b + 1] - start_[b]);
  }

  index_t find(double v) const {
    if (!sorted_) return last_interval_any(g_, n_, v);
    if (n_ < 2 || !(g_[0] <= v && v <= g_[n_ - 1])) return -1;
    index_t lo = 0, hi = n_;
    if (start_ != nullptr) {
      const index_t b = bucket(v);
      lo = start_[b];
      hi = start_[b + 1];
    }
    index_t above = lo;  // becomes the first node above v
    if (most_in_bucket_ <= kFewInBucket) {
      for (index_t s = 0; s < most_in_bucket_; ++s) {
        above += static_cast<index_t>((above < hi) &
                                      (g_[std::min(above, n_ - 1)] <= v));
      }
    } else {
      above = std::upper_bound(g_ + lo, g_ + hi, v) - g_;
    }
    return std::min(above - 1, n_ - 2);
  }

  // Work of one find, in the steps that interrupt checks are rationed by:
  // a search counts as a few dozen steps, a linear pass one per interval.
  double steps() const { return sorted_ ? 64.0 : static_cast<double>(n_); }

 private:
  // For g[0] <= v <= g[n-1] only.
  index_t bucket(double v) const {
    const double d = (v - g_[0]) * scale_;
    return d < static_cast<double>(n_) ? static_cast<index_t>(d) : n_;
  }

  static constexpr index_t kFewInBucket = 4;

  const double* g_;
  index_t n_;
  bool sorted_;
  index_t* start_;  // the bucket table, or nullptr to search the whole axis
  double scale_ = 0.0;
  index_t most_in_bucket_ = kFewInBucket + 1;  // the most nodes in a bucket
};

// How targets meet one axis: each target is held by the last cell that
// holds it, after the axis's rule has moved it. With the edge rule
// "nearest", a target beyond an end node by at most half the outermost
// spacing is moved onto that node (so the stencil is clamped to the edge
// nodes); a periodic axis reduces targets into [g[0], g[0] + period),
// where the seam cell n - 1 holds [g[n-1], g[0] + period).
class AxisRule {
 public:
  AxisRule(const Axis& a, EdgeRule edge, index_t* table)
      : axis_(a), locator_(a.g, a.n, table),
        nearest_(edge == kEdgeNearest && !a.periodic && a.n >= 2) {
    if (nearest_) {
      low_ = a.g[0] - 0.5 * (a.g[1] - a.g[0]);
      high_ = a.g[a.n - 1] + 0.5 * (a.g[a.n - 1] - a.g[a.n - 2]);
    }
  }

  // The cell of v, or -1, and in *at the coordinate that its fraction is
  // taken at.
  index_t find(double v, double* at) const {
    if (axis_.periodic) return find_periodic(v, at);
    if (nearest_) {
      const double first = axis_.g[0], last = axis_.g[axis_.n - 1];
      if (v < first && v >= low_) v = first;
      if (v > last && v <= high_) v = last;
    }
    *at = v;
    return locator_.find(v);
  }

  double steps() const { return locator_.steps(); }

 private:
  index_t find_periodic(double v, double* at) const {
    if (!std::isfinite(v)) return -1;
    const double first = axis_.g[0], end = first + axis_.period;
    if (!(v >= first && v < end)) {
      double r = std::fmod(v - first, axis_.period);
      if (r < 0) r = r + axis_.period;
      v = first + r;
      if (!(v < end)) v = first;  // a remainder that rounds up to the period
    }
    *at = v;
    return v >= axis_.g[axis_.n - 1] ? axis_.n - 1 : locator_.find(v);
  }

  Axis axis_;
  AxisLocator locator_;
  bool nearest_;
  double low_ = 0.0, high_ = 0.0;
};

// Targets along one axis with the last grid interval that holds each one.
template <class Along>
struct TargetAxis {
  index_t* cell;   // per target: the last interval holding it, or -1
  Along* place;    // per target with an interval: its place in it
  index_t* order;  // the targets with an interval by (cell, index), then
                   // the others by index
  index_t count;   // how many targets have an interval
};

// Locates every target, with the same expression for the fraction as the
// plain scan, and lists the targets that have an interval in (cell, index)
// order, so that each cell's targets are adjacent, then the others.
template <class Method>
void locate_targets(const AxisRule& rule, const Axis& a, const double* v,
                    index_t nv, TargetAxis<typename Method::Along>* axis,
                    WorkPoll* poll) {
  index_t count = 0;
  bool in_order = true;
  for (index_t l = 0; l < nv; ++l) {
    poll->add(rule.steps());
    double at;
    const index_t c = rule.find(v[l], &at);
    axis->cell[l] = c;
    if (c < 0) continue;
    axis->place[l] = Method::along(a, c, fraction(a, c, at));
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
  for (index_t l = 0; l < nv; ++l)
    if (axis->cell[l] < 0) axis->order[count++] = l;
}

// The end of the run of targets in the same cell as axis.order[start],
// looked for up to `limit`.
template <class Targets>
index_t group_end(const Targets& axis, index_t start, index_t limit) {
  const index_t c = axis.cell[axis.order[start]];
  index_t end = start + 1;
  while (end < limit && axis.cell[axis.order[end]] == c) ++end;
  return end;
}

// ---------------------------------------------------------------------------
// Work spread over threads, with interrupt checks in between.

// Blocks hold about kBlockResults results, or fewer when results cost more
// than kBlockSteps / kBlockResults steps each (a block is a millisecond of
// work or less), so that the threads share the work evenly. Their bounds
// depend on the problem only, never on the thread count.
constexpr index_t kBlockResults = 16384;
constexpr double kBlockSteps = 1048576.0;

// A grid result, in the steps of work that interrupt checks are rationed
// by: a few dozen operations.
constexpr double kResultSteps = 8.0;

// Runs body(begin, end) over the blocks [b * block, (b + 1) * block) of
// [0, n), `block_steps` steps of work each, on up to `threads` threads. The
// blocks go out in stretches of about kPollWork steps per thread; between
// stretches the calling thread counts the work on `poll`, which checks for
// an interrupt, so checks come about as often as on one thread, however the
// work is grouped, and never from a worker.
template <class Body>
void polled_blocks(index_t n, index_t block, double block_steps, int threads,
                   WorkPoll* poll, const Body& body) {
  const double stretch_steps = kPollWork * std::max(threads, 1);
  const index_t stretch_blocks = static_cast<index_t>(
      std::max(1.0, std::floor(stretch_steps / std::max(block_steps, 1.0))));
  const index_t stretch = stretch_blocks * block;
  for (index_t s0 = 0; s0 < n; s0 += stretch) {
    const index_t len = std::min(stretch, n - s0);
    parallel_blocks(len, block, threads, [&](index_t b, index_t e) {
      body(s0 + b, s0 + e);
    });
    poll->add(block_steps * static_cast<double>((len + block - 1) / block));
  }
}

// ---------------------------------------------------------------------------
// The grid scan over the target columns at positions [p0, p1) of
// cols.order: column groups outer and row groups inner, so that the result
// is written down its columns and the grid is read down its columns. Every
// target is written once, by its own cell, so the order of the stores is
// free: a batch of row groups is prepared first, then for each column of
// the group the column stage of every cell in the batch, and then the
// batch's rows in one flat loop (rows of neighbouring cells are
// independent evaluations, which keep the processor busy, and a flat loop
// has no short inner loops to mispredict). A column group split between two
// stretches of columns is prepared in both, with the same bits.
constexpr int kCellBatch = 32;

// The runs of targets that share a cell, along the rows: run[b] is the run
// of the target at position b of rows.order, first[r] the position where
// run r starts (first[runs] = rows.count).
struct Runs {
  index_t* run;
  index_t* first;
  index_t runs;
};

template <class Targets>
void find_runs(const Targets& axis, Runs* runs) {
  index_t r = 0;
  for (index_t b = 0; b < axis.count; b = group_end(axis, b, axis.count)) {
    runs->first[r] = b;
    const index_t end = group_end(axis, b, axis.count);
    for (index_t a = b; a < end; ++a) runs->run[a] = r;
    ++r;
  }
  runs->first[r] = axis.count;
  runs->runs = r;
}

// In the result lines (columns, or rows for a result stored x fastest) of
// the outer targets at positions [a0, a1) of outer.order, `missing` at the
// inner targets that no cell holds; each line holds `line` values.
template <class Targets>
void fill_unheld(const Targets& outer, index_t a0, index_t a1,
                 const Targets& inner, index_t line, double missing,
                 double* out) {
  for (index_t a = a0; a < a1; ++a) {
    double* dst = out + outer.order[a] * line;
    for (index_t b = inner.count; b < line; ++b) dst[inner.order[b]] = missing;
  }
}

// `missing` in the whole lines of the outer targets at positions [p0, p1)
// of outer.order that no cell holds.
template <class Targets>
void fill_unheld_lines(const Targets& outer, index_t p0, index_t p1,
                       index_t line, double missing, double* out) {
  for (index_t a = std::max(p0, outer.count); a < p1; ++a) {
    double* dst = out + outer.order[a] * line;
    std::fill(dst, dst + line, missing);
  }
}

// Visits the outer targets at positions [p0, p1) of outer.order cell by
// cell, and for each outer cell c the runs of inner targets in batches of
// up to kCellBatch cells: prepare(c, inner cell, slot) for each cell of the
// batch, then batch(a0, a1, q0, cells) for the outer positions [a0, a1)
// and the runs q0 .. q0 + cells - 1. `missing` goes wherever no cell holds
// a target.
template <class Targets, class Prepare, class Batch>
inline NURO_INLINE void for_cell_batches(const Targets& outer, const Targets& inner,
                      const Runs& runs, index_t line, double missing,
                      double* out, index_t p0, index_t p1,
                      const Prepare& prepare, const Batch& batch) {
  const index_t located = std::min(p1, outer.count);
  for (index_t a0 = p0, a1; a0 < located; a0 = a1) {
    const index_t c = outer.cell[outer.order[a0]];
    a1 = group_end(outer, a0, located);
    fill_unheld(outer, a0, a1, inner, line, missing, out);
    for (index_t q0 = 0; q0 < runs.runs; q0 += kCellBatch) {
      const index_t cells = std::min<index_t>(kCellBatch, runs.runs - q0);
      for (index_t q = 0; q < cells; ++q) {
        prepare(c, inner.cell[inner.order[runs.first[q0 + q]]], q);
      }
      batch(a0, a1, q0, cells);
    }
  }
  fill_unheld_lines(outer, p0, p1, line, missing, out);
}

template <class Method>
void scan_columns(const Grid& g,
                  const TargetAxis<typename Method::Along>& cols,
                  const TargetAxis<typename Method::Along>& rows,
                  const Runs& runs, index_t nynew, double missing,
                  double* out, index_t p0, index_t p1) {
  double coef[kCellBatch][Method::kCoefs];
  typename Method::Column col[kCellBatch], col2[kCellBatch];
  auto prepare = [&](index_t j, index_t i, index_t q) {
    Method::prepare(g, i, j, coef[q]);
  };
  auto batch = [&](index_t c0, index_t c1, index_t r0,
                   index_t cells) NURO_INLINE {
    const index_t b0 = runs.first[r0], b1 = runs.first[r0 + cells];
    // Calls f(q, k, place of row k) for the batch's rows, k at position b
    // of rows.order, q the batch slot of its cell.
    auto for_rows = [&](const auto& f) {
      for (index_t b = b0; b < b1; ++b) {
        const index_t k = rows.order[b];
        f(runs.run[b] - r0, k, rows.place[k]);
      }
    };
    typedef typename Method::Along Along;
    // Two target columns at a time share the loads of each row's cell
    // and place.
    index_t a = c0;
    for (; a + 1 < c1; a += 2) {
      const index_t l0 = cols.order[a], l1 = cols.order[a + 1];
      for (index_t q = 0; q < cells; ++q) {
        col[q] = Method::column(coef[q], cols.place[l0]);
        col2[q] = Method::column(coef[q], cols.place[l1]);
      }
      double* dst0 = out + l0 * nynew;
      double* dst1 = out + l1 * nynew;
      for_rows([&](index_t q, index_t k, const Along& y) {
        dst0[k] = Method::value(coef[q], col[q], y);
        dst1[k] = Method::value(coef[q], col2[q], y);
      });
    }
    if (a < c1) {
      const index_t l = cols.order[a];
      for (index_t q = 0; q < cells; ++q) {
        col[q] = Method::column(coef[q], cols.place[l]);
      }
      double* dst = out + l * nynew;
      for_rows([&](index_t q, index_t k, const Along& y) {
        dst[k] = Method::value(coef[q], col[q], y);
      });
    }
  };
  for_cell_batches(cols, rows, runs, nynew, missing, out, p0, p1, prepare,
                   batch);
}

// The grid scan for a result stored x fastest (row k of the targets at
// out + k * nxnew), over the target rows at positions [p0, p1) of
// rows.order: the scan above with the axes' roles in the loops swapped,
// row groups outer and the runs of columns inner, so that the result is
// written along its rows. The column stages of up to kStageBatch target
// columns are formed once per row group and batch of cells; every value is
// the same expression of the same cell, column stage and row place as in
// scan_columns, so both layouts hold the same bits.
constexpr index_t kStageBatch = 256;

template <class Method>
void scan_rows(const Grid& g, const TargetAxis<typename Method::Along>& cols,
               const TargetAxis<typename Method::Along>& rows,
               const Runs& runs, index_t nxnew, double missing, double* out,
               index_t p0, index_t p1) {
  double coef[kCellBatch][Method::kCoefs];
  typename Method::Column stage[kStageBatch];
  auto prepare = [&](index_t i, index_t j, index_t q) {
    Method::prepare(g, i, j, coef[q]);
  };
  auto batch = [&](index_t r0, index_t r1, index_t q0,
                   index_t cells) NURO_INLINE {
    const index_t b1 = runs.first[q0 + cells];
    for (index_t s0 = runs.first[q0]; s0 < b1; s0 += kStageBatch) {
      const index_t s1 = std::min(s0 + kStageBatch, b1);
      for (index_t b = s0; b < s1; ++b) {
        stage[b - s0] = Method::column(coef[runs.run[b] - q0],
                                       cols.place[cols.order[b]]);
      }
      for (index_t a = r0; a < r1; ++a) {
        const index_t k = rows.order[a];
        double* dst = out + k * nxnew;
        const typename Method::Along& y = rows.place[k];
        for (index_t b = s0; b < s1; ++b) {
          dst[cols.order[b]] =
              Method::value(coef[runs.run[b] - q0], stage[b - s0], y);
        }
      }
    }
  };
  for_cell_batches(rows, cols, runs, nxnew, missing, out, p0, p1, prepare,
                   batch);
}

// Asks the processor to start loading the grid nodes that cell (i, j)
// reads (its corners, or its 4 x 4 neighbourhood when `reach` is 1), so
// that the loads of several scattered points overlap instead of waiting
// one after the other. A hint only: it changes no value.
inline void prefetch_cell(const Grid& g, index_t i, index_t j, int reach) {
#if defined(__GNUC__) || defined(__clang__)
  const index_t low = std::max<index_t>(i - reach, 0);
  const index_t high = std::min<index_t>(i + 1 + reach, g.ay.n - 1);
  const index_t last = std::min<index_t>(j + 1 + reach, g.ax.n - 1);
  for (index_t c = std::max<index_t>(j - reach, 0); c <= last; ++c) {
    __builtin_prefetch(g.z + (g.base + low * g.row_step + c * g.col_step));
    __builtin_prefetch(g.z + (g.base + high * g.row_step + c * g.col_step));
  }
#else
  (void)g; (void)i; (void)j; (void)reach;
#endif
}

// Scattered points [p0, p1): each located on both axes and evaluated with
// the expressions of the grid scan. Points go in batches: all of a batch
// are located first (with their cells' nodes requested from memory), then
// evaluated. A cell is prepared again only when a point falls in another
// cell than the point before it.
constexpr index_t kPointBatch = 16;

template <class Method>
void scan_points(const Grid& g, const AxisRule& along_x,
                 const AxisRule& along_y, const double* xp,
                 const double* yp, double missing, double* out, index_t p0,
                 index_t p1) {
  const int reach = Method::kStencil ? 1 : 0;
  index_t cell_i[kPointBatch], cell_j[kPointBatch];
  typename Method::Along x[kPointBatch], y[kPointBatch];
  double coef[Method::kCoefs] = {};
  index_t prepared_i = -1, prepared_j = -1;
  for (index_t start = p0; start < p1; start += kPointBatch) {
    const index_t n = std::min(kPointBatch, p1 - start);
    for (index_t b = 0; b < n; ++b) {
      const index_t p = start + b;
      double at_x, at_y;
      const index_t j = along_x.find(xp[p], &at_x);
      const index_t i = along_y.find(yp[p], &at_y);
      cell_i[b] = (i < 0 || j < 0) ? -1 : i;
      cell_j[b] = j;
      if (cell_i[b] < 0) continue;
      x[b] = Method::along(g.ax, j, fraction(g.ax, j, at_x));
      y[b] = Method::along(g.ay, i, fraction(g.ay, i, at_y));
      prefetch_cell(g, i, j, reach);
    }
    for (index_t b = 0; b < n; ++b) {
      const index_t i = cell_i[b], j = cell_j[b];
      if (i < 0) {
        out[start + b] = missing;
        continue;
      }
      if (i != prepared_i || j != prepared_j) {
        Method::prepare(g, i, j, coef);
        prepared_i = i;
        prepared_j = j;
      }
      out[start + b] = Method::value(coef, Method::column(coef, x[b]), y[b]);
    }
  }
}

// The grid of the interp2grid entry: values at z[r + c * ny], no option.
Grid plain_grid(const double* z, const double* x, index_t nx,
                const double* y, index_t ny) {
  return {z, 0, 1, ny, {x, nx, false, 0.0}, {y, ny, false, 0.0}, false};
}

Grid options_grid(const GridValues& v, const double* x, index_t nx,
                  const double* y, index_t ny, const InterpOptions& o) {
  return {v.z, v.base, v.row_step, v.col_step,
          {x, nx, o.periodic, kLongitudePeriod}, {y, ny, false, 0.0},
          o.full_range};
}

// The interp2grid entry's options: the plain scan's behaviour.
InterpOptions plain_options(int method) {
  return {method, kEdgeNA, false, false, false};
}

GridValues column_major(const double* z, index_t ny) {
  return {z, 0, 1, ny, 0, 1};
}

}  // namespace

bool interp_method_known(int method) {
  return method >= kBilinear && method <= kCubic;
}

bool interp_reads_grid(int method, std::ptrdiff_t nx, std::ptrdiff_t ny) {
  return (method == kBilinear || method == kHermite || method == kLagrange) &&
         nx >= 2 && ny >= 2;
}

void interp_prepare_cell(int method, const double* z, std::ptrdiff_t nx,
                         std::ptrdiff_t ny, const double* x, const double* y,
                         std::ptrdiff_t i, std::ptrdiff_t j, double* coef) {
  const Grid g = plain_grid(z, x, nx, y, ny);
  switch (method) {
    case kBilinear: Bilinear::prepare(g, i, j, coef); break;
    case kHermite: Hermite::prepare(g, i, j, coef); break;
    case kLagrange: Lagrange::prepare(g, i, j, coef); break;
  }
}

template <class Method>
double evaluate_at(const double* coef, double t, double u) {
  const Axis none = {nullptr, 0, false, 0.0};
  return Method::value(coef,
                       Method::column(coef, Method::along(none, 0, t)),
                       Method::along(none, 0, u));
}

double interp_evaluate(int method, const double* coef, double t, double u) {
  switch (method) {
    case kBilinear: return evaluate_at<Bilinear>(coef, t, u);
    case kHermite: return evaluate_at<Hermite>(coef, t, u);
    case kLagrange: return evaluate_at<Lagrange>(coef, t, u);
  }
  return 0.0;
}

std::size_t interp_grid_index_scratch(std::ptrdiff_t nx, std::ptrdiff_t ny,
                                      std::ptrdiff_t nxnew,
                                      std::ptrdiff_t nynew) {
  return 4 * static_cast<std::size_t>(nxnew + nynew) + 1 +
         interp_points_index_scratch(nx, ny);
}

std::size_t interp_grid_real_scratch(int method, std::ptrdiff_t nxnew,
                                     std::ptrdiff_t nynew) {
  std::size_t per_target = 0;
  // The places of the NA rule "omit", the larger.
  with_method(method, true, [&](auto m) {
    per_target = sizeof(typename decltype(m)::Along) / sizeof(double);
  });
  return per_target * static_cast<std::size_t>(nxnew + nynew);
}

std::size_t interp_points_index_scratch(std::ptrdiff_t nx, std::ptrdiff_t ny) {
  return AxisLocator::table_size(nx) + AxisLocator::table_size(ny);
}

void interp_grid(const GridValues& values, const double* x, std::ptrdiff_t nx,
                 const double* y, std::ptrdiff_t ny, const double* xnew,
                 std::ptrdiff_t nxnew, const double* ynew,
                 std::ptrdiff_t nynew, const InterpOptions& options,
                 ResultLayout layout, double missing, double* out,
                 std::ptrdiff_t* index_scratch, double* real_scratch,
                 int threads, InterruptCheck check) {
  const index_t results = nxnew * nynew;
  if (results == 0) return;
  if (!interp_method_known(options.method) || nx < 2 || ny < 2) {
    std::fill(out, out + results * values.layers, missing);
    return;
  }
  WorkPoll poll(check);
  Grid g = options_grid(values, x, nx, y, ny, options);
  index_t* next = index_scratch;
  const AxisRule along_x(g.ax, options.edge, next);
  next += AxisLocator::table_size(nx);
  const AxisRule along_y(g.ay, options.edge, next);
  next += AxisLocator::table_size(ny);
  poll.add(static_cast<double>(nx + ny));
  index_t* col_index = next;
  index_t* row_index = next + 2 * nxnew;
  index_t* run_index = row_index + 2 * nynew;
  const bool by_rows = layout == kXFastest;
  // The runs of the inner axis: rows for a result stored y fastest,
  // columns for one stored x fastest.
  const index_t inner = by_rows ? nxnew : nynew;
  Runs runs = {run_index, run_index + inner, 0};
  const index_t outer = by_rows ? nynew : nxnew;
  const index_t block = std::max<index_t>(1, kBlockResults / inner);
  with_method(options.method, options.omit_na, [&](auto m) {
    typedef decltype(m) Method;
    typedef typename Method::Along Along;
    // Places are plain doubles, so the real scratch holds them as they are.
    Along* places = reinterpret_cast<Along*>(real_scratch);
    TargetAxis<Along> cols = {col_index, places, col_index + nxnew, 0};
    TargetAxis<Along> rows = {row_index, places + nxnew, row_index + nynew, 0};
    locate_targets<Method>(along_x, g.ax, xnew, nxnew, &cols, &poll);
    locate_targets<Method>(along_y, g.ay, ynew, nynew, &rows, &poll);
    find_runs(by_rows ? cols : rows, &runs);
    for (index_t layer = 0; layer < values.layers; ++layer) {
      double* layer_out = out + layer * results;
      g.base = values.base + layer * values.layer_step;
      polled_blocks(outer, block, kResultSteps * block * inner, threads,
                    &poll, [&](index_t p0, index_t p1) {
                      if (by_rows) {
                        scan_rows<Method>(g, cols, rows, runs, nxnew, missing,
                                          layer_out, p0, p1);
                      } else {
                        scan_columns<Method>(g, cols, rows, runs, nynew,
                                             missing, layer_out, p0, p1);
                      }
                    });
    }
  });
}

void interp_grid(const double* z, const double* x, std::ptrdiff_t nx,
                 const double* y, std::ptrdiff_t ny, const double* xnew,
                 std::ptrdiff_t nxnew, const double* ynew,
                 std::ptrdiff_t nynew, int method, double missing,
                 double* out, std::ptrdiff_t* index_scratch,
                 double* real_scratch, int threads, InterruptCheck check) {
  interp_grid(column_major(z, ny), x, nx, y, ny, xnew, nxnew, ynew, nynew,
              plain_options(method), kYFastest, missing, out, index_scratch,
              real_scratch, threads, check);
}

void interp_points(const GridValues& values, const double* x,
                   std::ptrdiff_t nx, const double* y, std::ptrdiff_t ny,
                   const double* xp, const double* yp, std::ptrdiff_t np,
                   const InterpOptions& options, double missing, double* out,
                   std::ptrdiff_t* index_scratch, int threads,
                   InterruptCheck check) {
  if (np == 0) return;
  if (!interp_method_known(options.method) || nx < 2 || ny < 2) {
    std::fill(out, out + np * values.layers, missing);
    return;
  }
  WorkPoll poll(check);
  Grid g = options_grid(values, x, nx, y, ny, options);
  const AxisRule along_x(g.ax, options.edge, index_scratch);
  const AxisRule along_y(g.ay, options.edge,
                         index_scratch + AxisLocator::table_size(nx));
  poll.add(static_cast<double>(nx + ny));
  // A point costs its two searches and, at most, a cell preparation; a
  // block holds up to kBlockResults / 4 points, fewer when the searches are
  // linear passes.
  const double point_steps = along_x.steps() + along_y.steps() + 64.0;
  const index_t block = static_cast<index_t>(std::max(
      1.0, std::min(kBlockResults / 4.0, kBlockSteps / point_steps)));
  with_method(options.method, options.omit_na, [&](auto m) {
    typedef decltype(m) Method;
    for (index_t layer = 0; layer < values.layers; ++layer) {
      double* layer_out = out + layer * np;
      g.base = values.base + layer * values.layer_step;
      polled_blocks(np, block, point_steps * block, threads, &poll,
                    [&](index_t p0, index_t p1) {
                      scan_points<Method>(g, along_x, along_y, xp, yp,
                                          missing, layer_out, p0, p1);
                    });
    }
  });
}

void interp_points(const double* z, const double* x, std::ptrdiff_t nx,
                   const double* y, std::ptrdiff_t ny, const double* xp,
                   const double* yp, std::ptrdiff_t np, int method,
                   double missing, double* out, std::ptrdiff_t* index_scratch,
                   int threads, InterruptCheck check) {
  interp_points(column_major(z, ny), x, nx, y, ny, xp, yp, np,
                plain_options(method), missing, out, index_scratch, threads,
                check);
}

bool interp_rows_needed(const double* y, std::ptrdiff_t ny, const double* yt,
                        std::ptrdiff_t nyt, int method, EdgeRule edge,
                        std::ptrdiff_t* index_scratch, std::ptrdiff_t* first,
                        std::ptrdiff_t* last) {
  if (!interp_method_known(method) || ny < 2) return false;
  const Axis axis = {y, ny, false, 0.0};
  const AxisRule rule(axis, edge, index_scratch);
  index_t low = ny, high = -1;
  for (index_t k = 0; k < nyt; ++k) {
    double at;
    const index_t i = rule.find(yt[k], &at);
    if (i < 0) continue;
    low = std::min(low, i);
    high = std::max(high, i);
  }
  if (high < 0) return false;
  with_method(method, false, [&](auto m) {
    typedef decltype(m) Method;
    index_t lo, hi;
    Method::rows_read(ny, low, &lo, &hi);
    *first = lo;
    Method::rows_read(ny, high, &lo, &hi);
    *last = hi;
  });
  return true;
}

}  // namespace nuro
