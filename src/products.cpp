// Products with a sparse or dense matrix, on plain pointers and sizes.
//
// The row-packed products of aprod_ and lsqr_ come first: rows in
// ascending order, each row sum from +0.0 in entry order. Then the products
// on a matrix read in place, by column, by row or dense, which keep for
// every output element the order of additions that one thread would use,
// whatever the number of threads. Floating-point expressions keep their
// written order, one rounding per operation.
#include "products.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>

#include "parallel.h"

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

// The position in x of index c counted from kBase (1 for the row-packed
// layout, 0 for R's compressed matrices), widened before the shift so that
// the shift folds into the address.
template <int kBase>
inline std::ptrdiff_t at(int c) {
  return static_cast<std::ptrdiff_t>(c) - kBase;
}

// The sum from +0.0 of val(l) * x(col(l)), l = 1..count, added in entry
// order. Four entries are taken per loop turn (the same additions in the
// same order, with less loop overhead).
template <int kBase = 1>
inline double row_sum(int count, const int* col, const double* val,
                      const double* x) {
  double s = 0.0;
  int l = 0;
  for (; l + 4 <= count; l += 4) {
    s = s + val[l] * x[at<kBase>(col[l])];
    s = s + val[l + 1] * x[at<kBase>(col[l + 1])];
    s = s + val[l + 2] * x[at<kBase>(col[l + 2])];
    s = s + val[l + 3] * x[at<kBase>(col[l + 3])];
  }
  for (; l < count; ++l) s = s + val[l] * x[at<kBase>(col[l])];
  return s;
}

// x(col(l)) := val(l) * yi + x(col(l)), l = 1..count in entry order, four
// entries per loop turn as in row_sum; a repeated column sees the previous
// store, as each statement reads x after the one before has written it.
template <int kBase = 1>
inline void scatter_row(int count, const int* col, const double* val,
                        double yi, double* x) {
  int l = 0;
  for (; l + 4 <= count; l += 4) {
    double* x0 = x + at<kBase>(col[l]);
    *x0 = val[l] * yi + *x0;
    double* x1 = x + at<kBase>(col[l + 1]);
    *x1 = val[l + 1] * yi + *x1;
    double* x2 = x + at<kBase>(col[l + 2]);
    *x2 = val[l + 2] * yi + *x2;
    double* x3 = x + at<kBase>(col[l + 3]);
    *x3 = val[l + 3] * yi + *x3;
  }
  for (; l < count; ++l) {
    double* xj = x + at<kBase>(col[l]);
    *xj = val[l] * yi + *xj;
  }
}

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

// Rows (or columns) per parallel block of a product: about kLineWork
// entries, depending on the matrix's shape only, never on the threads.
constexpr double kLineWork = 32768.0;

std::ptrdiff_t line_block(int lines, double entries) {
  if (lines <= 0) return 1;
  const double per = entries > 0.0 ? kLineWork * lines / entries : lines;
  return static_cast<std::ptrdiff_t>(
      std::fmin(std::fmax(per, 16.0), static_cast<double>(lines)));
}

std::ptrdiff_t nonzeros(const Lines& a) { return a.ptr[a.lines]; }

// The two sums of the products along a line: a row sum adds each product
// to the running sum (s + p), a column's chain adds the running value to
// each product (p + x(j)), as the row-packed products write them.
struct RowSum {
  static double add(double s, double p) { return s + p; }
};
struct ColumnChain {
  static double add(double acc, double p) { return p + acc; }
};

// Rows at least this long on average are summed two at a time: each of
// the two keeps its own running sum, with its own operations in its own
// order, but the additions of one need not wait for those of the other.
// (A row's additions are a chain of dependent roundings; on long rows that
// chain, not the memory, sets the pace. On short rows the processor
// overlaps consecutive rows by itself.)
constexpr double kPairLength = 24.0;

// Elements ahead of the walk that two lines fetch, so that both streams
// stay ahead of the walk beyond the cache.
constexpr int kFetchAhead = 256;

inline void fetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// One line: acc := add(acc, val(l) * g(idx(l))) for its entries in order.
template <int kBase, class Add>
inline double walk_line(const int* idx, const double* val, int count,
                        const double* g, double acc) {
  int l = 0;
  for (; l + 4 <= count; l += 4) {
    acc = Add::add(acc, val[l] * g[at<kBase>(idx[l])]);
    acc = Add::add(acc, val[l + 1] * g[at<kBase>(idx[l + 1])]);
    acc = Add::add(acc, val[l + 2] * g[at<kBase>(idx[l + 2])]);
    acc = Add::add(acc, val[l + 3] * g[at<kBase>(idx[l + 3])]);
  }
  for (; l < count; ++l) acc = Add::add(acc, val[l] * g[at<kBase>(idx[l])]);
  return acc;
}

// Lines k0 and k1 side by side over their common length, then each alone.
template <int kBase, class Add>
inline void walk_two_lines(const Lines& a, std::ptrdiff_t k0, const double* g,
                           double* acc0, double* acc1) {
  const int b0 = a.ptr[k0], b1 = a.ptr[k0 + 1], e1 = a.ptr[k0 + 2];
  const int n0 = b1 - b0, n1 = e1 - b1;
  const int len = n0 < n1 ? n0 : n1;
  const int* c0 = a.idx + b0;
  const int* c1 = a.idx + b1;
  const double* v0 = a.val + b0;
  const double* v1 = a.val + b1;
  double s0 = *acc0, s1 = *acc1;
  int l = 0;
  for (; l + 8 <= len; l += 8) {
    fetch(v0 + l + kFetchAhead);
    fetch(v1 + l + kFetchAhead);
    fetch(c0 + l + 2 * kFetchAhead);
    fetch(c1 + l + 2 * kFetchAhead);
    for (int q = l; q < l + 8; ++q) {
      s0 = Add::add(s0, v0[q] * g[at<kBase>(c0[q])]);
      s1 = Add::add(s1, v1[q] * g[at<kBase>(c1[q])]);
    }
  }
  for (; l < len; ++l) {
    s0 = Add::add(s0, v0[l] * g[at<kBase>(c0[l])]);
    s1 = Add::add(s1, v1[l] * g[at<kBase>(c1[l])]);
  }
  *acc0 = walk_line<kBase, Add>(c0 + len, v0 + len, n0 - len, g, s0);
  *acc1 = walk_line<kBase, Add>(c1 + len, v1 + len, n1 - len, g, s1);
}

bool long_lines(const Lines& a) {
  return a.lines > 0 &&
         static_cast<double>(a.ptr[a.lines]) >= kPairLength * a.lines;
}

// out[k] := (sum from +0.0 over line k of val * g[idx]) + out[k] * da for
// the lines [begin, end): the row sums of a matrix held by row.
template <int kBase>
void gather_lines(const Lines& a, std::ptrdiff_t begin, std::ptrdiff_t end,
                  double da, const double* g, double* out) {
  std::ptrdiff_t k = begin;
  if (long_lines(a)) {
    for (; k + 2 <= end; k += 2) {
      double s0 = 0.0, s1 = 0.0;
      walk_two_lines<kBase, RowSum>(a, k, g, &s0, &s1);
      out[k] = s0 + out[k] * da;
      out[k + 1] = s1 + out[k + 1] * da;
    }
  }
  for (; k < end; ++k) {
    const int first = a.ptr[k];
    const double s =
        row_sum<kBase>(a.ptr[k + 1] - first, a.idx + first, a.val + first, g);
    out[k] = s + out[k] * da;
  }
}

// acc := val * g[idx] + acc along line k from acc = out[k] (times dv when
// kScale), for the lines [begin, end): A' u on a matrix held by column,
// each out[k] receiving its contributions in ascending row order.
// (Walking two columns side by side was measured slower here: a column's
// products gather from the long vector u, and the second stream of
// gathers costs more than the shorter chain saves.)
template <int kBase, bool kScale>
void chain_lines(const Lines& a, std::ptrdiff_t begin, std::ptrdiff_t end,
                 double dv, const double* g, double* out) {
  for (std::ptrdiff_t k = begin; k < end; ++k) {
    const double acc = kScale ? out[k] * dv : out[k];
    const int first = a.ptr[k];
    out[k] = walk_line<kBase, ColumnChain>(a.idx + first, a.val + first,
                                           a.ptr[k + 1] - first, g, acc);
  }
}

template <int kBase>
void chain_lines(const Lines& a, std::ptrdiff_t begin, std::ptrdiff_t end,
                 bool scale, double dv, const double* g, double* out) {
  if (scale) {
    chain_lines<kBase, true>(a, begin, end, dv, g, out);
  } else {
    chain_lines<kBase, false>(a, begin, end, dv, g, out);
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

// u[i] := t[i] + u[i] * da and t[i] := +0.0 for rows [begin, end), so that
// t is zero again for the next product.
void add_row_sums(std::ptrdiff_t begin, std::ptrdiff_t end, double da,
                  double* t, double* u) {
  for (std::ptrdiff_t i = begin; i < end; ++i) {
    u[i] = t[i] + u[i] * da;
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

// Row sums for the rows [begin, end) (at most kDenseRows): each from +0.0
// over the nonzero entries in ascending column order. Adding +0.0 in place
// of a skipped entry leaves a sum that started at +0.0 unchanged (such a
// sum is never -0.0), and the product with a skipped zero is not formed.
template <class T>
void dense_row_sums(const T* a, std::ptrdiff_t m, int n, std::ptrdiff_t begin,
                    std::ptrdiff_t end, double da, const double* x,
                    double* u) {
  double s[kDenseRows];
  const std::ptrdiff_t len = end - begin;
  for (std::ptrdiff_t k = 0; k < len; ++k) s[k] = 0.0;
  for (int j = 0; j < n; ++j) {
    const T* col = a + begin + static_cast<std::ptrdiff_t>(j) * m;
    const double xj = x[j];
    for (std::ptrdiff_t k = 0; k < len; ++k) {
      const double aij = static_cast<double>(col[k]);
      const double p = aij != 0.0 ? aij * xj : 0.0;
      s[k] = s[k] + p;
    }
  }
  for (std::ptrdiff_t k = 0; k < len; ++k) {
    u[begin + k] = s[k] + u[begin + k] * da;
  }
}

// acc := a(i, j) * u(i) + acc over the nonzero a(i, j) of column j in
// ascending row order, from acc = v(j) (times dv when scale), for the
// columns [begin, end).
template <class T>
void dense_column_chains(const T* a, std::ptrdiff_t m, std::ptrdiff_t begin,
                         std::ptrdiff_t end, bool scale, double dv,
                         const double* u, double* v) {
  for (std::ptrdiff_t j = begin; j < end; ++j) {
    const T* col = a + j * m;
    double acc = scale ? v[j] * dv : v[j];
    for (std::ptrdiff_t i = 0; i < m; ++i) {
      const double aij = static_cast<double>(col[i]);
      const double next = aij * u[i] + acc;
      acc = aij != 0.0 ? next : acc;
    }
    v[j] = acc;
  }
}

// x := f x over blocks (the dscal of a vector by f, in parallel).
void scale_vector(std::ptrdiff_t n, double f, double* x, int threads) {
  parallel_elements(n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t i = b; i < e; ++i) x[i] = x[i] * f;
  });
}

}  // namespace

void Products::forward(double da, const double* v, double* u,
                       const ProductScratch& s) const {
  const int m = a.m, n = a.n;
  const double* x = v;
  if (colfac != nullptr) {
    double* c = s.cols;
    const double* f = colfac;
    parallel_elements(n, team, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t j = b; j < e; ++j) c[j] = f[j] * v[j];
    });
    x = c;
  }
  switch (a.storage) {
    case Storage::kRows: {
      const Lines& L = a.lines;
      const std::ptrdiff_t blk = line_block(m, nonzeros(L));
      parallel_blocks(m, blk, team, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
        if (L.base == 1) {
          gather_lines<1>(L, b, e, da, x, u);
        } else {
          gather_lines<0>(L, b, e, da, x, u);
        }
      });
      break;
    }
    case Storage::kColumns:
      if (cross.ptr != nullptr) {
        // The rows of the cross index, in parallel blocks.
        const std::ptrdiff_t blk = line_block(m, nonzeros(cross));
        parallel_blocks(m, blk, team,
                        [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                          gather_lines<0>(cross, b, e, da, x, u);
                        });
      } else {
        // One thread: the columns scattered into row sums, then added.
        scatter_columns(a.lines, a.lines.ptr, a.lines.ptr + 1, x, s.rows);
        add_row_sums(0, m, da, s.rows, u);
      }
      break;
    case Storage::kDense:
    case Storage::kDenseInt:
      parallel_blocks(m, kDenseRows, team,
                      [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                        if (a.storage == Storage::kDense) {
                          dense_row_sums(a.dense, m, n, b, e, da, x, u);
                        } else {
                          dense_row_sums(a.dense_int, m, n, b, e, da, x, u);
                        }
                      });
      break;
  }
  if (stacked_damp > 0.0) {
    // The damping rows: one entry each, delta in column j.
    double* ub = u + m;
    const double delta = stacked_damp;
    parallel_elements(n, team, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t j = b; j < e; ++j) {
        const double sum = 0.0 + delta * x[j];
        ub[j] = sum + ub[j] * da;
      }
    });
  }
}

void Products::adjoint(double du, bool scale_v, double dv, double* u,
                       double* v, const ProductScratch& s) const {
  const int m = a.m, n = a.n;
  // With column factors, A' u is formed from zero apart and scaled into v.
  double* target = v;
  bool scale = scale_v;
  if (colfac != nullptr) {
    target = s.cols;
    scale = false;
    parallel_elements(n, team, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t j = b; j < e; ++j) target[j] = 0.0;
    });
  }
  // The matrix by row, where it is at hand: as held, or its cross index.
  const Lines* by_row = a.storage == Storage::kRows ? &a.lines
                        : cross.ptr != nullptr     ? &cross
                                                   : nullptr;
  // Scattering the rows is the faster walk on one thread; on several, A' u
  // goes over blocks of columns unless only the rows are at hand.
  const bool row_scatter =
      by_row != nullptr && (team == 1 || cross.ptr == nullptr);
  if (row_scatter) {
    // One thread over the rows: u scaled row by row within the pass.
    if (scale) scale_vector(n, dv, target, 1);
    if (by_row->base == 1) {
      scatter_rows<1>(*by_row, du, u, target);
    } else {
      scatter_rows<0>(*by_row, du, u, target);
    }
    if (stacked_damp > 0.0) scale_vector(n, du, u + m, team);
  } else {
    scale_vector(rows(), du, u, team);
    switch (a.storage) {
      case Storage::kRows:
      case Storage::kColumns: {
        const Lines& L = a.storage == Storage::kRows ? cross : a.lines;
        const std::ptrdiff_t blk = line_block(n, nonzeros(L));
        parallel_blocks(n, blk, team,
                        [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                          if (L.base == 1) {
                            chain_lines<1>(L, b, e, scale, dv, u, target);
                          } else {
                            chain_lines<0>(L, b, e, scale, dv, u, target);
                          }
                        });
        break;
      }
      case Storage::kDense:
      case Storage::kDenseInt: {
        const std::ptrdiff_t blk =
            std::max<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(
                                            kLineWork / std::max(m, 1)));
        parallel_blocks(n, blk, team,
                        [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                          if (a.storage == Storage::kDense) {
                            dense_column_chains(a.dense, m, b, e, scale, dv, u,
                                                target);
                          } else {
                            dense_column_chains(a.dense_int, m, b, e, scale,
                                                dv, u, target);
                          }
                        });
        break;
      }
    }
  }
  if (stacked_damp > 0.0) {
    // The damping rows come after the rows of A.
    const double* ub = u + m;
    const double delta = stacked_damp;
    parallel_elements(n, team, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t j = b; j < e; ++j) {
        target[j] = delta * ub[j] + target[j];
      }
    });
  }
  if (colfac != nullptr) {
    const double* c = target;
    const double* f = colfac;
    parallel_elements(n, team, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t j = b; j < e; ++j) {
        const double vj = scale_v ? v[j] * dv : v[j];
        v[j] = f[j] * c[j] + vj;
      }
    });
  }
}

// ---------------------------------------------------------------------------
// The cross index: the matrix compressed the other way, built once per call
// when the products run on several threads, or when a long solve on one
// thread walks a matrix held by column by row. A matrix held by row then
// forms A' u over blocks of columns, one held by column A v over blocks of
// rows, each output element still receiving its contributions in the one
// order of the single-thread products.

namespace {

bool compressed(const MatrixView& a) {
  return a.storage == Storage::kRows || a.storage == Storage::kColumns;
}

// Blocks of lines in building the cross index: two per thread, so that the
// work spreads, but no more than keep their counts per cross line (blocks x
// span ints) within twice the matrix's entries. The index itself does not
// depend on the blocks: it is the stable order of the entries.
int cross_blocks(const Lines& L, int threads) {
  const double by_size =
      2.0 * static_cast<double>(nonzeros(L)) / std::max(L.span, 1);
  const double wanted = 2.0 * std::max(threads, 1);
  return static_cast<int>(std::fmax(
      1.0, std::fmin(std::fmin(wanted, 64.0), std::fmin(by_size, L.lines))));
}

// The entries of the lines [begin, end) counted per cross line into cnt.
void count_cross(const Lines& L, std::ptrdiff_t begin, std::ptrdiff_t end,
                 int* cnt) {
  for (int j = 0; j < L.span; ++j) cnt[j] = 0;
  for (std::ptrdiff_t k = begin; k < end; ++k) {
    for (int l = L.ptr[k]; l < L.ptr[k + 1]; ++l) ++cnt[L.idx[l] - L.base];
  }
}

// A stable counting sort of the entries by their other index: cross line
// j holds the entries with other index j in ascending line order and,
// within a line, in storage order; its indices are line numbers from 0.
// The lines are split into fixed blocks, counted and then placed in
// parallel, each block writing its own places.
void build_cross(const Lines& L, int threads, int* ints, double* doubles,
                 Lines* out) {
  const int lines = L.lines, span = L.span;
  const std::ptrdiff_t nnz = nonzeros(L);
  int* ptr = ints;
  int* idx = ptr + (static_cast<std::ptrdiff_t>(span) + 1);
  int* cnt = idx + nnz;  // blocks x span: counts, then write positions
  // Block k's count for cross line j; blocks x span reaches twice the
  // entries, beyond 2^31, so the offset is a 64-bit product.
  auto cell = [cnt, span](int k, std::ptrdiff_t j) -> int& {
    return cnt[static_cast<std::ptrdiff_t>(k) * span + j];
  };
  const int wanted = cross_blocks(L, threads);
  const std::ptrdiff_t per = (lines + wanted - 1) / wanted;
  const int blocks = static_cast<int>((lines + per - 1) / per);
  parallel_blocks(lines, per, threads,
                  [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                    count_cross(L, b, e, cnt + (b / per) * span);
                  });
  // Totals per cross line, their running sum, then each block's first
  // place in each cross line.
  parallel_elements(span, threads, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t j = b; j < e; ++j) {
      int total = 0;
      for (int k = 0; k < blocks; ++k) total += cell(k, j);
      ptr[j + 1] = total;
    }
  });
  ptr[0] = 0;
  for (int j = 0; j < span; ++j) ptr[j + 1] += ptr[j];
  parallel_elements(span, threads, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t j = b; j < e; ++j) {
      int pos = ptr[j];
      for (int k = 0; k < blocks; ++k) {
        const int c = cell(k, j);
        cell(k, j) = pos;
        pos += c;
      }
    }
  });
  parallel_blocks(lines, per, threads,
                  [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                    int* place = cnt + (b / per) * span;
                    for (std::ptrdiff_t k = b; k < e; ++k) {
                      for (int l = L.ptr[k]; l < L.ptr[k + 1]; ++l) {
                        const int q = place[L.idx[l] - L.base]++;
                        idx[q] = static_cast<int>(k);
                        doubles[q] = L.val[l];
                      }
                    }
                  });
  out->lines = span;
  out->span = lines;
  out->ptr = ptr;
  out->idx = idx;
  out->base = 0;
  out->val = doubles;
}

}  // namespace

std::ptrdiff_t products_index_ints(const MatrixView& a, int threads) {
  if (!compressed(a)) return 0;
  const Lines& L = a.lines;
  return (static_cast<std::ptrdiff_t>(L.span) + 1) + nonzeros(L) +
         static_cast<std::ptrdiff_t>(cross_blocks(L, threads)) * L.span;
}

std::ptrdiff_t products_index_doubles(const MatrixView& a) {
  if (!compressed(a)) return 0;
  return nonzeros(a.lines);
}

void prepare_products(Products* p, int threads, int* ints, double* doubles) {
  if (!compressed(p->a) || p->a.m == 0 || p->a.n == 0) return;
  build_cross(p->a.lines, threads, ints, doubles, &p->cross);
}

std::ptrdiff_t products_scratch_rows(const Products& p) {
  return p.a.storage == Storage::kColumns && p.cross.ptr == nullptr ? p.a.m
                                                                    : 0;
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
  for (int j = 0; j < n; ++j) norm[j] = sums[j].norm();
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
