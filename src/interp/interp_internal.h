// What the pieces of the grid interpolation core share: how the grid is read
// (its axes, the storage of its values, a cell's 4 x 4 neighbourhood and its
// stencil, the scaling of huge values, a target's fraction across its cell)
// and how the work is spread over threads. The cell methods
// (interp_methods.h, interp_hermite.h), the axis search (interp_axis.h), the
// grid scan (interp.cpp) and the points scan (interp_points.cpp) all build on
// it. Internal to those files: everything here has internal linkage, and
// only interp.h is the core's interface.
#ifndef NURO_INTERP_INTERNAL_H
#define NURO_INTERP_INTERNAL_H

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "interp/interp.h"
#include "base/parallel.h"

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
}  // namespace nuro

#endif  // NURO_INTERP_INTERNAL_H
