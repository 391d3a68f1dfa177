// The cross index of the products (products.h): the matrix compressed the
// other way, built once per call when the products run on several threads,
// or when a long solve on one thread walks a matrix held by column by row.
// A matrix held by row then forms A' u over blocks of columns, one held by
// column A v over blocks of rows, each output element still receiving its
// contributions in the one order of the single-thread products.
#include <algorithm>
#include <cstddef>

#include "base/parallel.h"
#include "sparse/line_walks.h"
#include "sparse/products.h"

namespace nuro {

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

}  // namespace nuro
