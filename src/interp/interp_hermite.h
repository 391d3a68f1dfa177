// The two bicubic Hermite methods: "hermite", with slopes per grid step,
// and "bicubic", with divided-difference slopes over the real node spacing.
// Both turn the values and slopes at a cell's corners into the sixteen
// coefficients of its bicubic through the one weight table, so they share
// this file; interp_methods.h ties them to the other methods.
//
// Bicubic Hermite weights: W. H. Press, S. A. Teukolsky, W. T. Vetterling
// and B. P. Flannery (2007), Numerical Recipes, 3rd ed., Section 3.6.3
// ("bcucof"), Cambridge University Press.
#ifndef NURO_INTERP_HERMITE_H
#define NURO_INTERP_HERMITE_H

#include <cmath>
#include <utility>

#include "interp/interp_internal.h"

namespace nuro {
namespace {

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

// The Hermite input vector X of a cell from the 4 x 4 box of node values
// around it (b[4 * r + c], the cell's corners at rows and columns 1 and 2):
// at each corner its value, then the differences of its neighbours along
// x, along y and across (each in this order of operations), which `slopes`
// turns into slopes scaled to the cell. The two Hermite methods differ only
// in that last step.
template <class Slopes>
inline void corner_inputs(const double* box, const Slopes& slopes, double* X) {
  for (int k = 0; k < 4; ++k) {
    const int r = kCornerRow[k], c = kCornerCol[k];
    const double* row = box + 4 * r;
    const double* up = row + 4;
    const double* down = row - 4;
    X[k] = row[c];
    X[4 + k] = slopes.along_x(row[c + 1] - row[c - 1], c);
    X[8 + k] = slopes.along_y(up[c] - down[c], r);
    X[12 + k] = slopes.across(
        ((up[c + 1] - up[c - 1]) - down[c + 1]) + down[c - 1], r, c);
  }
}

// The width of interval c of an axis.
inline double cell_width(const Axis& a, index_t c) {
  return a.node(c + 1) - a.node(c);
}

// Slopes per grid step: half the difference of the two neighbours (a
// quarter of the cross difference), times the cell's width dx, height dy
// or both.
struct StepSlopes {
  double dx, dy, dxdy;
  StepSlopes(double width, double height)
      : dx(width), dy(height), dxdy(width * height) {}
  double along_x(double d, int) const { return (0.5 * d) * dx; }
  double along_y(double d, int) const { return (0.5 * d) * dy; }
  double across(double d, int, int) const { return (0.25 * d) * dxdy; }
};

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
    const StepSlopes slopes(cell_width(g.ax, j), cell_width(g.ay, i));
    double X[16];
    corner_inputs(s, slopes, X);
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

// Divided-difference slopes: the difference times the scale of the
// corner's column (xs[c - 1]) or row (ys[r - 1]), or both.
struct SpacingSlopes {
  const double* xs;
  const double* ys;
  double along_x(double d, int c) const { return d * xs[c - 1]; }
  double along_y(double d, int r) const { return d * ys[r - 1]; }
  double across(double d, int r, int c) const {
    return d * (xs[c - 1] * ys[r - 1]);
  }
};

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
    const SpacingSlopes slopes = {xs, ys};
    double X[16];
    corner_inputs(box, slopes, X);
    hermite_coefficients(X, coef);
    return nan;
  }
};

}  // namespace
}  // namespace nuro

#endif  // NURO_INTERP_HERMITE_H
