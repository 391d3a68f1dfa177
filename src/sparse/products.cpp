// Products with a sparse or dense matrix, on plain pointers and sizes.
//
// The row-packed products of aprod_ and lsqr_ come first: rows in
// ascending order, each row sum from +0.0 in entry order. Then the products
// on a matrix read in place, by column, by row or dense, which keep for
// every output element the order of additions that one thread would use,
// whatever the number of threads. Floating-point expressions keep their
// written order, one rounding per operation.
#include "sparse/products.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

#include "base/block_norm.h"
#include "base/parallel.h"
#include "sparse/line_walks.h"
#include "sparse/products_lanes.h"

namespace nuro {

namespace {

// What a product does with y(i) before using it. The exported products
// take y(i) as it is; the solver first scales it by a factor (a dscal of
// y, fused into the product's pass over the rows, which costs almost
// nothing there). Each y(i) gets the same operations as in separate passes,
// so the results are the same to the bit.
struct AsIs {
  double enter(double& yi) const { return yi; }
};

struct Scaled {
  double da;
  double enter(double& yi) const {
    yi = yi * da;
    return yi;
  }
};

// y := A x + y, rows in ascending order: each row's products summed in
// entry order into a row sum that starts at +0.0 and reaches y(i) once,
// after the row's last entry (an empty row so adds +0.0 to y(i)).
template <class Hooks>
void add_row_products(int m, const double* x, double* y, const int* rowcnt,
                      const int* colind, const double* vals, Hooks hooks) {
  int offset = 0;
  for (int i = 0; i < m; ++i) {
    const int count = rowcnt[i];
    y[i] = row_sum(count, colind + offset, vals + offset, x) +
           hooks.enter(y[i]);
    offset += count;
  }
}

// x := A' y + x: y(i) read once per row, x(j) := vals(l) * y(i) + x(j) for
// the row's entries in order, rows in ascending order, so each x(j) receives
// its column's contributions in storage order. An empty row adds nothing.
template <class Hooks>
void add_column_products(int m, double* x, double* y, const int* rowcnt,
                         const int* colind, const double* vals, Hooks hooks) {
  int offset = 0;
  for (int i = 0; i < m; ++i) {
    const int count = rowcnt[i];
    scatter_row(count, colind + offset, vals + offset, hooks.enter(y[i]), x);
    offset += count;
  }
}

}  // namespace

// Products with an m-row matrix given by its row counts, the column indices
// (from 1) of its entries row by row, and their values: mode 1 adds A x to
// y; any other mode adds A' y to x. Rows are visited in ascending order,
// their boundaries found from a running 32-bit offset.
void aprod1(int mode, int m, double* x, double* y, const int* rowcnt,
            const int* colind, const double* vals) {
  if (m <= 0) return;
  if (mode == 1) {
    add_row_products(m, x, y, rowcnt, colind, vals, AsIs{});
  } else {
    add_column_products(m, x, y, rowcnt, colind, vals, AsIs{});
  }
}

// The same products with the matrix in row-packed form: iw holds the m row
// counts followed by the column indices, rw the values.
void aprod(int mode, int m, double* x, double* y, const int* iw,
           const double* rw) {
  if (m <= 0) return;  // no rows: nothing to do, and no column section
  aprod1(mode, m, x, y, iw, iw + m, rw);
}

void PackedRows::forward(double da, const double* v, double* u,
                         const ProductScratch&) const {
  add_row_products(m_, v, u, iw_, iw_ + m_, rw_, Scaled{da});
}

void PackedRows::adjoint(double du, bool scale_v, double dv, double* u,
                         double* v, const ProductScratch&) const {
  if (scale_v) dscal(n_, dv, v, 1);
  add_column_products(m_, v, u, iw_, iw_ + m_, rw_, Scaled{du});
}

// One iteration touches every entry of A twice and the vectors a few times.
double PackedRows::work() const {
  double entries = 0.0;
  for (int i = 0; i < m_; ++i) entries += iw_[i];
  return 2.0 * entries + 4.0 * (m_ + n_);
}

// ---------------------------------------------------------------------------
// Products on a matrix read in place.

namespace {

// out[k] := (sum from +0.0 over line k of val * g[idx]) + (out[k] du) da
// for the lines [begin, end): the row sums of a matrix held by row, with
// the scaling of u by du that the adjoint before left pending (du = 1:
// none, the product with 1 being exact).
template <int kBase>
void gather_lines(const Lines& a, std::ptrdiff_t begin, std::ptrdiff_t end,
                  double du, double da, const double* g, double* out) {
  line_sums<kBase>(a, begin, end, g, [=](std::ptrdiff_t k, double s) {
    out[k] = s + (out[k] * du) * da;
  });
}

// acc := val * (g[idx] du) + acc along line k from acc = out[k] (times dv
// when kScale), for the lines [begin, end): A' u on a matrix held by
// column, each out[k] receiving its contributions in ascending row order,
// u read as du u (its scaling left to the next forward product). Four
// entries per loop turn, in order.
// (Walking two columns side by side was measured slower here: a column's
// products gather from the long vector u, and the second stream of
// gathers costs more than the shorter chain saves.)
template <int kBase, bool kScale>
void chain_lines(const Lines& a, std::ptrdiff_t begin, std::ptrdiff_t end,
                 double dv, double du, const double* g, double* out) {
  const int* idx = a.idx;
  const double* val = a.val;
  for (std::ptrdiff_t k = begin; k < end; ++k) {
    double acc = kScale ? out[k] * dv : out[k];
    int l = a.ptr[k];
    const int last = a.ptr[k + 1];
    for (; l + 4 <= last; l += 4) {
      acc = val[l] * (g[at<kBase>(idx[l])] * du) + acc;
      acc = val[l + 1] * (g[at<kBase>(idx[l + 1])] * du) + acc;
      acc = val[l + 2] * (g[at<kBase>(idx[l + 2])] * du) + acc;
      acc = val[l + 3] * (g[at<kBase>(idx[l + 3])] * du) + acc;
    }
    for (; l < last; ++l) acc = val[l] * (g[at<kBase>(idx[l])] * du) + acc;
    out[k] = acc;
  }
}

template <int kBase>
void chain_lines(const Lines& a, std::ptrdiff_t begin, std::ptrdiff_t end,
                 bool scale, double dv, double du, const double* g,
                 double* out) {
  if (scale) {
    chain_lines<kBase, true>(a, begin, end, dv, du, g, out);
  } else {
    chain_lines<kBase, false>(a, begin, end, dv, du, g, out);
  }
}

// t[i] := t[i] + val * x[j] over the columns j = 0..n-1 in ascending order,
// entries start[j] .. end[j] - 1 of each: the row sums of a matrix held by
// column, accumulated in ascending column order for every row.
void scatter_columns(const Lines& a, const int* start, const int* end,
                     const double* x, double* t) {
  const int* idx = a.idx;
  const double* val = a.val;
  for (int j = 0; j < a.lines; ++j) {
    const double xj = x[j];
    int l = start[j];
    const int last = end[j];
    for (; l + 4 <= last; l += 4) {
      double* t0 = t + idx[l];
      *t0 = *t0 + val[l] * xj;
      double* t1 = t + idx[l + 1];
      *t1 = *t1 + val[l + 1] * xj;
      double* t2 = t + idx[l + 2];
      *t2 = *t2 + val[l + 2] * xj;
      double* t3 = t + idx[l + 3];
      *t3 = *t3 + val[l + 3] * xj;
    }
    for (; l < last; ++l) {
      double* ti = t + idx[l];
      *ti = *ti + val[l] * xj;
    }
  }
}

// u[i] := t[i] + (u[i] du) da and t[i] := +0.0 for rows [begin, end), so
// that t is zero again for the next product.
void add_row_sums(std::ptrdiff_t begin, std::ptrdiff_t end, double du,
                  double da, double* t, double* u) {
  for (std::ptrdiff_t i = begin; i < end; ++i) {
    u[i] = t[i] + (u[i] * du) * da;
    t[i] = 0.0;
  }
}

// x(j) := val * yi + x(j) for the rows [0, m) in ascending order, with
// yi := u[i] * du stored back first: A' u on a matrix held by row, on one
// thread.
template <int kBase>
void scatter_rows(const Lines& a, double du, double* u, double* x) {
  for (int i = 0; i < a.lines; ++i) {
    const double yi = u[i] * du;
    u[i] = yi;
    const int first = a.ptr[i];
    scatter_row<kBase>(a.ptr[i + 1] - first, a.idx + first, a.val + first, yi,
                       x);
  }
}

// A dense column-major matrix, its zeros skipped as in the row-packed
// form of it (which stores only nonzeros). Rows per block of A v.
constexpr std::ptrdiff_t kDenseRows = 256;

// Row sums for the rows [begin, end) (at most kDenseRows) of every task:
// each from +0.0 over the nonzero entries in ascending column order, the
// tasks side by side on each column's piece of A. Adding +0.0 in place of
// a skipped entry leaves a sum that started at +0.0 unchanged (such a sum
// is never -0.0), and the product with a skipped zero is not formed.
template <class T>
void dense_row_sums(const T* a, std::ptrdiff_t m, int n, std::ptrdiff_t begin,
                    std::ptrdiff_t end, const ForwardTask* t,
                    const double* const* x, int count) {
  double s[LinearOperator::kMostTasks][kDenseRows];
  const std::ptrdiff_t len = end - begin;
  for (int c = 0; c < count; ++c) {
    for (std::ptrdiff_t k = 0; k < len; ++k) s[c][k] = 0.0;
  }
  for (int j = 0; j < n; ++j) {
    const T* col = a + begin + static_cast<std::ptrdiff_t>(j) * m;
    for (int c = 0; c < count; ++c) {
      const double xj = x[c][j];
      double* sc = s[c];
      for (std::ptrdiff_t k = 0; k < len; ++k) {
        const double aij = static_cast<double>(col[k]);
        const double p = aij != 0.0 ? aij * xj : 0.0;
        sc[k] = sc[k] + p;
      }
    }
  }
  for (int c = 0; c < count; ++c) {
    double* u = t[c].u;
    const double du = t[c].du, da = t[c].da;
    for (std::ptrdiff_t k = 0; k < len; ++k) {
      u[begin + k] = s[c][k] + (u[begin + k] * du) * da;
    }
  }
}

// acc := a(i, j) * (u(i) du) + acc over the nonzero a(i, j) of column j
// in ascending row order, from acc = v(j) (times dv when scale), for the
// columns [begin, end).
template <class T>
void dense_column_chains(const T* a, std::ptrdiff_t m, std::ptrdiff_t begin,
                         std::ptrdiff_t end, bool scale, double dv, double du,
                         const double* u, double* v) {
  for (std::ptrdiff_t j = begin; j < end; ++j) {
    const T* col = a + j * m;
    double acc = scale ? v[j] * dv : v[j];
    for (std::ptrdiff_t i = 0; i < m; ++i) {
      const double aij = static_cast<double>(col[i]);
      const double next = aij * (u[i] * du) + acc;
      acc = aij != 0.0 ? next : acc;
    }
    v[j] = acc;
  }
}

// One chain of A' u: out[k] := chain along line k from out[k] (times dv
// when scale), u read as du u.
struct Chain {
  bool scale;
  double dv, du;
  const double* u;
  double* out;
};

// A' u over the lines 0 .. L.lines - 1 of a matrix by column (as held or
// its cross index), in parallel blocks of lines, for every chain in turn
// on each block.
void chain_all_lines(const Lines& L, const Chain* ch, int count, int team) {
  const std::ptrdiff_t lines = L.lines;
  const std::ptrdiff_t blk =
      line_block(L.lines, static_cast<double>(L.ptr[lines] - L.ptr[0]));
  parallel_blocks(lines, blk, team, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (int c = 0; c < count; ++c) {
      const Chain& h = ch[c];
      if (L.base == 1) {
        chain_lines<1>(L, b, e, h.scale, h.dv, h.du, h.u, h.out);
      } else {
        chain_lines<0>(L, b, e, h.scale, h.dv, h.du, h.u, h.out);
      }
    }
  });
}

// The same for the columns first .. first + count - 1 of a dense matrix,
// out[0] standing for column `first`; each column of A read once for
// every chain.
void chain_dense_columns(const MatrixView& a, std::ptrdiff_t first,
                         std::ptrdiff_t columns, const Chain* ch, int count,
                         int team) {
  const int m = a.m;
  const std::ptrdiff_t blk = std::max<std::ptrdiff_t>(
      1, static_cast<std::ptrdiff_t>(kLineWork / std::max(m, 1)));
  const std::ptrdiff_t offset = first * m;
  parallel_blocks(columns, blk, team, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t j = b; j < e; ++j) {
      for (int c = 0; c < count; ++c) {
        const Chain& h = ch[c];
        if (a.storage == Storage::kDense) {
          dense_column_chains(a.dense + offset, m, j, j + 1, h.scale, h.dv,
                              h.du, h.u, h.out);
        } else {
          dense_column_chains(a.dense_int + offset, m, j, j + 1, h.scale,
                              h.dv, h.du, h.u, h.out);
        }
      }
    }
  });
}

// The lines [first, first + count) of a as lines 0 .. count - 1.
Lines line_range(const Lines& a, std::ptrdiff_t first, std::ptrdiff_t count) {
  Lines part = a;
  part.ptr += first;
  part.lines = static_cast<int>(count);
  return part;
}

// Whether the products of several tasks run in interleaved lanes: on a
// compressed matrix, with the lanes' scratch at hand.
bool lanes_pay(const Products& p, int count) {
  const MatrixView& a = p.a;
  return p.lanes != nullptr && p.lane_groups > 0 && count >= 2 &&
         (a.storage == Storage::kRows || a.storage == Storage::kColumns);
}

// The matrix by row, where it is at hand: as held, or its cross index.
const Lines* rows_at_hand(const Products& p) {
  return p.a.storage == Storage::kRows ? &p.a.lines
         : p.cross.ptr != nullptr      ? &p.cross
                                       : nullptr;
}

// Whether A' u scatters the rows: the faster walk on one thread; on
// several, A' u goes over blocks of columns unless only the rows are at
// hand.
bool adjoint_scatters_rows(const Products& p) {
  return rows_at_hand(p) != nullptr && (p.team == 1 || p.cross.ptr == nullptr);
}

// The tasks [done, done + count) in groups of kMostLanes (the last one
// shorter, two or more lanes if it is the only one), at most the groups the
// scratch holds; fill(g, c, width, task) sets lane c of group g, of
// `width` lanes, to the task. Returns the groups.
template <class Fill>
int lane_groups(const Products& p, int done, int count, const Fill& fill) {
  const int left = count - done;
  const int groups = std::min(p.lane_groups, (left + kMostLanes - 1) / kMostLanes);
  for (int g = 0; g < groups; ++g) {
    const int first = done + g * kMostLanes;
    const int width = std::min(kMostLanes, count - first);
    for (int c = 0; c < width; ++c) fill(g, c, width, first + c);
  }
  return groups;
}

// The forward products of the tasks in interleaved lanes, the groups of
// one call sharing one walk of A; returns how many tasks it did (all of
// them, or none for a single task, which the single-vector walk does).
int forward_in_lanes(const Products& p, ForwardTask* t,
                     const double* const* x, int count, BlockNorm* norms,
                     std::ptrdiff_t block) {
  if (!lanes_pay(p, count)) return 0;
  const MatrixView& a = p.a;
  // The new u kept interleaved for an adjoint along the columns, when all
  // the tasks fit in the scratch at once.
  const bool keep = !adjoint_scatters_rows(p) &&
                    count <= p.lane_groups * kMostLanes;
  p.kept_count = 0;
  int done = 0;
  while (done < count) {
    ForwardLanes f[kMostLaneGroups];
    const int groups = lane_groups(p, done, count, [&](int g, int c, int width, int i) {
      f[g].count = width;
      f[g].keep = keep;
      f[g].x[c] = x[i];
      f[g].u[c] = t[i].u;
      f[g].du[c] = t[i].du;
      f[g].da[c] = t[i].da;
      f[g].norms[c] = norms != nullptr ? norms + i : nullptr;
    });
    if (a.storage == Storage::kColumns && p.cross.ptr == nullptr) {
      forward_lanes_by_column(a.lines, a.m, f, groups, p.lanes);
    } else {
      forward_lanes_by_row(a.storage == Storage::kRows ? a.lines : p.cross,
                           a.n, f, groups, block, p.team, p.lanes);
    }
    for (int g = 0; g < groups; ++g) done += f[g].count;
  }
  if (keep) {
    for (int i = 0; i < count; ++i) p.kept_u[i] = t[i].u;
    p.kept_count = count;
  }
  return done;
}

// Whether the tasks' u are those the forward product before kept in the
// lanes, in the same order and unchanged since.
bool kept_in_lanes(const Products& p, const AdjointTask* t, int count) {
  if (count != p.kept_count) return false;
  for (int i = 0; i < count; ++i) {
    if (!t[i].after_forward || t[i].u != p.kept_u[i]) return false;
  }
  return true;
}

// The adjoint products of the chains in lanes as forward_in_lanes():
// along the rows `by_row` on one thread (u scaled as read and stored, the
// chains' outputs already scaled) or else along the columns, there from
// the u that the forward product kept where the chains read u as it is
// (their factor pending) and kept_in_lanes(); returns how many chains it
// did.
int adjoint_in_lanes(const Products& p, const AdjointTask* t,
                     const Chain* ch, int count, const Lines* by_row) {
  if (!lanes_pay(p, count)) return 0;
  const MatrixView& a = p.a;
  bool kept = by_row == nullptr && kept_in_lanes(p, t, count);
  for (int i = 0; kept && i < count; ++i) kept = ch[i].du == t[i].du;
  p.kept_count = 0;
  int done = 0;
  while (done < count) {
    AdjointLanes l[kMostLaneGroups];
    const int groups = lane_groups(p, done, count, [&](int g, int c, int width, int i) {
      const Chain& h = ch[i];
      l[g].count = width;
      l[g].kept = kept;
      l[g].u[c] = t[i].u;
      l[g].out[c] = h.out;
      l[g].du[c] = by_row != nullptr ? t[i].du : h.du;
      l[g].dv[c] = h.dv;
      l[g].scale[c] = by_row == nullptr && h.scale;
    });
    if (by_row != nullptr) {
      adjoint_lanes_by_row(*by_row, a.n, l, groups, p.lanes);
    } else {
      adjoint_lanes_by_column(a.storage == Storage::kRows ? p.cross : a.lines,
                              a.m, l, groups, p.team, p.lanes);
    }
    for (int g = 0; g < groups; ++g) done += l[g].count;
  }
  return done;
}

// x := f x over blocks (the dscal of a vector by f, in parallel).
void scale_vector(std::ptrdiff_t n, double f, double* x, int threads) {
  parallel_elements(n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t i = b; i < e; ++i) x[i] = x[i] * f;
  });
}

}  // namespace

// Rows of A per block of the forward product.
std::ptrdiff_t Products::forward_block() const {
  switch (a.storage) {
    case Storage::kRows:
      return line_block(a.m, nonzeros(a.lines));
    case Storage::kColumns:
      return cross.ptr != nullptr ? line_block(a.m, nonzeros(cross))
                                  : std::max(a.m, 1);
    default:
      return kDenseRows;
  }
}

void Products::forward(double da, const double* v, double* u,
                       const ProductScratch& s) const {
  ForwardTask t{1.0, da, v, u, &s};
  forward_rows(&t, 1, nullptr);
}

double Products::forward_norm(double du, double da, const double* v,
                              double* u, const ProductScratch& s) const {
  ForwardTask t{du, da, v, u, &s};
  forward_norm_many(&t, 1);
  return t.norm;
}

void Products::forward_norm_many(ForwardTask* t, int count) const {
  for (int first = 0; first < count; first += kMostTasks) {
    const int group = std::min(count - first, kMostTasks);
    // BlockNorm holds atomics: built in place, trivially destroyed.
    alignas(BlockNorm) unsigned char room[kMostTasks * sizeof(BlockNorm)];
    BlockNorm* norms = reinterpret_cast<BlockNorm*>(room);
    for (int c = 0; c < group; ++c) {
      new (norms + c) BlockNorm(t[first + c].u, a.m, forward_block());
    }
    forward_rows(t + first, group, norms);
    for (int c = 0; c < group; ++c) {
      t[first + c].norm = norms[c].norm(rows() - a.m);
    }
  }
}

// The forward product of every task (at most kMostTasks), each block of
// rows written for all of them before the next, and handed to the task's
// `norms` (when given) as soon as it is written.
void Products::forward_rows(ForwardTask* t, int count,
                            BlockNorm* norms) const {
  const int m = a.m, n = a.n;
  const double* x[kMostTasks];
  for (int c = 0; c < count; ++c) {
    x[c] = t[c].v;
    if (colfac != nullptr) {
      double* col = t[c].s->cols;
      const double* f = colfac;
      const double* v = t[c].v;
      parallel_elements(n, team, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
        for (std::ptrdiff_t j = b; j < e; ++j) col[j] = f[j] * v[j];
      });
      x[c] = col;
    }
  }
  const std::ptrdiff_t blk = forward_block();
  // Groups of two or more in interleaved lanes, any task left over alone.
  const int first = forward_in_lanes(*this, t, x, count, norms, blk);
  auto done = [=](std::ptrdiff_t b) {
    if (norms == nullptr) return;
    for (int c = first; c < count; ++c) norms[c].finished(b);
  };
  switch (a.storage) {
    case Storage::kRows:
    case Storage::kColumns: {
      if (first == count) break;
      if (a.storage == Storage::kColumns && cross.ptr == nullptr) {
        // One thread: the columns scattered into row sums, a block of
        // columns for every task before the next, then added.
        const std::ptrdiff_t cb = line_block(n, nonzeros(a.lines));
        for (std::ptrdiff_t j0 = 0; j0 < n; j0 += cb) {
          const Lines part = line_range(a.lines, j0, std::min(cb, n - j0));
          for (int c = first; c < count; ++c) {
            scatter_columns(part, part.ptr, part.ptr + 1, x[c] + j0,
                            t[c].s->rows);
          }
        }
        for (int c = first; c < count; ++c) {
          add_row_sums(0, m, t[c].du, t[c].da, t[c].s->rows, t[c].u);
        }
        break;
      }
      // The rows as held or of the cross index, in parallel blocks.
      const Lines& L = a.storage == Storage::kRows ? a.lines : cross;
      parallel_blocks(m, blk, team, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
        for (int c = first; c < count; ++c) {
          if (L.base == 1) {
            gather_lines<1>(L, b, e, t[c].du, t[c].da, x[c], t[c].u);
          } else {
            gather_lines<0>(L, b, e, t[c].du, t[c].da, x[c], t[c].u);
          }
        }
        done(b);
      });
      break;
    }
    case Storage::kDense:
    case Storage::kDenseInt:
      parallel_blocks(m, blk, team, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
        if (a.storage == Storage::kDense) {
          dense_row_sums(a.dense, m, n, b, e, t, x, count);
        } else {
          dense_row_sums(a.dense_int, m, n, b, e, t, x, count);
        }
        done(b);
      });
      break;
  }
  if (stacked_damp > 0.0) {
    // The damping rows: one entry each, delta in column j.
    for (int c = 0; c < count; ++c) {
      double* ub = t[c].u + m;
      const double* xc = x[c];
      const double delta = stacked_damp, du = t[c].du, da = t[c].da;
      parallel_elements(n, team, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
        for (std::ptrdiff_t j = b; j < e; ++j) {
          const double sum = 0.0 + delta * xc[j];
          ub[j] = sum + (ub[j] * du) * da;
        }
      });
    }
  }
}

void Products::adjoint(double du, bool scale_v, double dv, double* u,
                       double* v, const ProductScratch& s) const {
  AdjointTask t{du, dv, scale_v, u, v, &s};
  adjoint_columns(&t, 1, false);
}

double Products::adjoint_pending(double du, bool scale_v, double dv,
                                 double* u, double* v,
                                 const ProductScratch& s) const {
  AdjointTask t{du, dv, scale_v, u, v, &s};
  adjoint_columns(&t, 1, true);
  return t.pending;
}

void Products::adjoint_pending_many(AdjointTask* t, int count) const {
  for (int first = 0; first < count; first += kMostTasks) {
    adjoint_columns(t + first, std::min(count - first, kMostTasks), true);
  }
}

// The adjoint product of every task (at most kMostTasks), each block of
// A read for all of them; with `defer`, the walk over blocks of columns
// reads u as du u and leaves u as it is (one parallel round fewer), the
// factor left pending in the task's `pending`; otherwise u is scaled
// first and `pending` is 1.
void Products::adjoint_columns(AdjointTask* t, int count, bool defer) const {
  const int m = a.m, n = a.n;
  // With column factors, A' u is formed from zero apart and scaled into v.
  Chain ch[kMostTasks];
  for (int c = 0; c < count; ++c) {
    t[c].pending = 1.0;
    ch[c] = Chain{t[c].scale_v, t[c].dv, 1.0, t[c].u, t[c].v};
    if (colfac != nullptr) {
      double* target = t[c].s->cols;
      ch[c].out = target;
      ch[c].scale = false;
      parallel_elements(n, team, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
        for (std::ptrdiff_t j = b; j < e; ++j) target[j] = 0.0;
      });
    }
  }
  const Lines* by_row = rows_at_hand(*this);
  if (adjoint_scatters_rows(*this)) {
    // One thread over the rows, a block of rows for every task before the
    // next: u scaled row by row within the pass.
    for (int c = 0; c < count; ++c) {
      if (ch[c].scale) scale_vector(n, ch[c].dv, ch[c].out, 1);
    }
    const int first = adjoint_in_lanes(*this, t, ch, count, by_row);
    const std::ptrdiff_t rb = line_block(by_row->lines, nonzeros(*by_row));
    for (std::ptrdiff_t i0 = 0; first < count && i0 < by_row->lines;
         i0 += rb) {
      const Lines part =
          line_range(*by_row, i0, std::min<std::ptrdiff_t>(rb, by_row->lines - i0));
      for (int c = first; c < count; ++c) {
        if (by_row->base == 1) {
          scatter_rows<1>(part, t[c].du, t[c].u + i0, ch[c].out);
        } else {
          scatter_rows<0>(part, t[c].du, t[c].u + i0, ch[c].out);
        }
      }
    }
    if (stacked_damp > 0.0) {
      for (int c = 0; c < count; ++c) {
        scale_vector(n, t[c].du, t[c].u + m, team);
      }
    }
  } else {
    // The factor the walk applies to u as it reads it.
    for (int c = 0; c < count; ++c) {
      if (defer) {
        ch[c].du = t[c].du;
        t[c].pending = t[c].du;
      } else {
        scale_vector(rows(), t[c].du, t[c].u, team);
      }
    }
    switch (a.storage) {
      case Storage::kRows:
      case Storage::kColumns: {
        const int first = adjoint_in_lanes(*this, t, ch, count, nullptr);
        if (first < count) {
          chain_all_lines(a.storage == Storage::kRows ? cross : a.lines,
                          ch + first, count - first, team);
        }
        break;
      }
      case Storage::kDense:
      case Storage::kDenseInt:
        chain_dense_columns(a, 0, n, ch, count, team);
        break;
    }
  }
  for (int c = 0; c < count; ++c) {
    double* target = ch[c].out;
    if (stacked_damp > 0.0) {
      // The damping rows come after the rows of A.
      const double* ub = t[c].u + m;
      const double delta = stacked_damp, pending = t[c].pending;
      parallel_elements(n, team, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
        for (std::ptrdiff_t j = b; j < e; ++j) {
          target[j] = delta * (ub[j] * pending) + target[j];
        }
      });
    }
    if (colfac != nullptr) {
      const double* f = colfac;
      double* v = t[c].v;
      const bool scale_v = t[c].scale_v;
      const double dv = t[c].dv;
      parallel_elements(n, team, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
        for (std::ptrdiff_t j = b; j < e; ++j) {
          const double vj = scale_v ? v[j] * dv : v[j];
          v[j] = f[j] * target[j] + vj;
        }
      });
    }
  }
}

void Products::adjoint_column_range(std::ptrdiff_t begin,
                                    std::ptrdiff_t end, const double* u,
                                    double* out) const {
  const std::ptrdiff_t count = end - begin;
  const bool dense =
      a.storage == Storage::kDense || a.storage == Storage::kDenseInt;
  // Without rows there is nothing to add (and no cross index).
  const Chain plain{false, 1.0, 1.0, u, out};
  if (a.m > 0 && count > 0 && dense) {
    chain_dense_columns(a, begin, count, &plain, 1, team);
  } else if (a.m > 0 && count > 0) {
    // The block's lines seen as lines 0 .. count - 1.
    chain_all_lines(
        line_range(a.storage == Storage::kRows ? cross : a.lines, begin,
                   count),
        &plain, 1, team);
  }
  if (stacked_damp > 0.0) {
    const double* ub = u + a.m + begin;
    const double delta = stacked_damp;
    for (std::ptrdiff_t j = 0; j < count; ++j) {
      out[j] = delta * ub[j] + out[j];
    }
  }
}

std::ptrdiff_t products_scratch_rows(const Products& p) {
  return p.a.storage == Storage::kColumns && p.cross.ptr == nullptr ? p.a.m
                                                                    : 0;
}

int products_lane_groups(const Products& p, int tasks) {
  const bool compressed =
      p.a.storage == Storage::kRows || p.a.storage == Storage::kColumns;
  if (!compressed || tasks < 2) return 0;
  return std::min(kMostLaneGroups, (tasks + kMostLanes - 1) / kMostLanes);
}

std::ptrdiff_t products_scratch_lanes(const Products& p, int tasks) {
  const int groups = products_lane_groups(p, tasks);
  return groups > 0 ? lane_scratch_doubles(p.a.m, p.a.n, groups) : 0;
}

std::ptrdiff_t products_scratch_cols(const Products& p) {
  return p.colfac != nullptr ? p.a.n : 0;
}

// ---------------------------------------------------------------------------
// Column norms, for the column scaling of lsqr(scale = TRUE).

void column_norms(const MatrixView& a, double f, double* norm,
                  double* scratch) {
  const int n = a.n;
  // The recurrence of dnrm2 for every column at once, in ascending row
  // order, from the scratch space.
  ScaledSumOfSquares* sums = reinterpret_cast<ScaledSumOfSquares*>(scratch);
  for (int j = 0; j < n; ++j) new (sums + j) ScaledSumOfSquares();
  add_column_squares(a, f, sums);
  for (int j = 0; j < n; ++j) norm[j] = sums[j].norm();
}

void add_column_squares(const MatrixView& a, double f,
                        ScaledSumOfSquares* sums) {
  const int n = a.n;
  switch (a.storage) {
    case Storage::kColumns:
    case Storage::kRows: {
      const Lines& L = a.lines;
      const bool by_row = a.storage == Storage::kRows;
      for (int k = 0; k < L.lines; ++k) {
        for (int l = L.ptr[k]; l < L.ptr[k + 1]; ++l) {
          sums[by_row ? L.idx[l] - L.base : k].add(f * L.val[l]);
        }
      }
      break;
    }
    case Storage::kDense:
    case Storage::kDenseInt:
      for (int j = 0; j < n; ++j) {
        const std::ptrdiff_t col = static_cast<std::ptrdiff_t>(j) * a.m;
        for (int i = 0; i < a.m; ++i) {
          const double aij = a.storage == Storage::kDense
                                 ? a.dense[col + i]
                                 : static_cast<double>(a.dense_int[col + i]);
          sums[j].add(f * aij);
        }
      }
      break;
  }
}

// ---------------------------------------------------------------------------
double Products::work() const {
  const double entries =
      a.storage == Storage::kRows || a.storage == Storage::kColumns
          ? static_cast<double>(a.lines.ptr[a.lines.lines])
          : static_cast<double>(a.m) * a.n;
  return 2.0 * entries + 4.0 * (static_cast<double>(rows()) + a.n);
}

}  // namespace nuro
