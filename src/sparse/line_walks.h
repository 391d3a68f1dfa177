// Walks along the lines of a compressed matrix, shared by the products
// (products.cpp) and the passes that read A once per iteration
// (products_one_pass.cpp): row sums, chains and scatters that keep, for
// every output element, the order of additions of the row-packed products.
// Floating-point expressions keep their written order, one rounding per
// operation.
#ifndef NURO_LINE_WALKS_H
#define NURO_LINE_WALKS_H

#include <cmath>
#include <cstddef>

#include "sparse/matrix.h"

namespace nuro {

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

// Rows (or columns) per parallel block of a product: about kLineWork
// entries, depending on the matrix's shape only, never on the threads.
constexpr double kLineWork = 32768.0;

inline std::ptrdiff_t line_block(int lines, double entries) {
  if (lines <= 0) return 1;
  const double per = entries > 0.0 ? kLineWork * lines / entries : lines;
  return static_cast<std::ptrdiff_t>(
      std::fmin(std::fmax(per, 16.0), static_cast<double>(lines)));
}

inline std::ptrdiff_t nonzeros(const Lines& a) { return a.ptr[a.lines]; }

// The two sums of the products along a line: a row sum adds each product
// to the running sum (s + p), a column's chain adds the running value to
// each product (p + x(j)), as the row-packed products write them.
struct RowSum {
  static double add(double s, double p) { return s + p; }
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

inline bool long_lines(const Lines& a) {
  return a.lines > 0 &&
         static_cast<double>(a.ptr[a.lines]) >= kPairLength * a.lines;
}

// The sums from +0.0 of val * g[idx] along the lines [begin, end), each in
// its line's storage order, handed to emit(k, sum) in ascending line order.
// Long lines are summed two at a time (see kPairLength). (Sums in SIMD
// lanes, one line per lane, were measured no faster than the two-line
// walk, which already overlaps the chains of additions: a row sum's cost
// is its loads, which lanes do not reduce.)
template <int kBase, class Emit>
inline void line_sums(const Lines& a, std::ptrdiff_t begin, std::ptrdiff_t end,
                      const double* g, const Emit& emit) {
  std::ptrdiff_t k = begin;
  if (long_lines(a)) {
    for (; k + 2 <= end; k += 2) {
      double s0 = 0.0, s1 = 0.0;
      walk_two_lines<kBase, RowSum>(a, k, g, &s0, &s1);
      emit(k, s0);
      emit(k + 1, s1);
    }
  }
  for (; k < end; ++k) {
    const int first = a.ptr[k];
    emit(k, row_sum<kBase>(a.ptr[k + 1] - first, a.idx + first, a.val + first,
                           g));
  }
}

}  // namespace nuro

#endif  // NURO_LINE_WALKS_H
