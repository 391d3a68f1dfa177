// Interpolation at scattered points, with the bits that the grid scan
// (interp.cpp) gives the same coordinates as a target: each point is
// located on both axes by the same rules and evaluated with the same method
// expressions.
#include "interp/interp.h"

#include <algorithm>

#include "interp/interp_axis.h"
#include "interp/interp_internal.h"
#include "interp/interp_methods.h"

namespace nuro {
namespace {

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

}  // namespace

bool interp_method_known(int method) {
  return method >= kBilinear && method <= kCubic;
}

bool interp_reads_grid(int method, std::ptrdiff_t nx, std::ptrdiff_t ny) {
  return (method == kBilinear || method == kHermite || method == kLagrange) &&
         nx >= 2 && ny >= 2;
}

std::size_t interp_points_index_scratch(std::ptrdiff_t nx, std::ptrdiff_t ny) {
  return AxisLocator::table_size(nx) + AxisLocator::table_size(ny);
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

}  // namespace nuro
