// Interpolation of a field sampled on a rectangular grid onto every node of a
// new grid, or at scattered points.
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
// This file holds that grid scan and its entries; the cell methods are in
// interp_methods.h, the axis search in interp_axis.h, scattered points in
// interp_points.cpp.
#include "interp/interp.h"

#include <algorithm>
#include <cmath>

#include "interp/interp_axis.h"
#include "interp/interp_internal.h"
#include "interp/interp_methods.h"

namespace nuro {
namespace {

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

}  // namespace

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
