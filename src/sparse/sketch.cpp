// The sparse embedding S A (see sketch.h).
#include "sparse/sketch.h"

#include <cmath>
#include <cstring>

#include "base/parallel.h"

namespace nuro {

namespace {

// SplitMix64's output function (Steele, Lea and Flood 2014): a bijection
// of 64-bit words whose outputs for consecutive inputs pass the usual
// tests of independence, so that the key (seed, row, band) maps straight
// to its random word, with no state to carry from one row to the next.
std::uint64_t mix64(std::uint64_t z) {
  z = z + 0x9e3779b97f4a7c15ULL;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Band t of the sketch's rows: [t rows / per_row, (t + 1) rows / per_row).
int band_start(const SketchShape& s, int t) {
  return static_cast<int>(static_cast<std::int64_t>(t) * s.rows / s.per_row);
}

// Rows of A per block when the targets are drawn on several threads.
constexpr std::ptrdiff_t kTargetBlock = 4096;

// Columns of A per block of the sketch: one thread forms whole columns.
constexpr std::ptrdiff_t kColumnBlock = 4;

// Adds row i's value a into column `col` of the sketch at its targets.
inline void scatter(const int* row_targets, int per_row, double a,
                    double* col) {
  for (int t = 0; t < per_row; ++t) {
    const int code = row_targets[t];
    if (code > 0) {
      col[code - 1] = col[code - 1] + a;
    } else {
      col[-code - 1] = col[-code - 1] - a;
    }
  }
}

}  // namespace

void sketch_targets(const SketchShape& shape, int m, int* targets,
                    int threads) {
  const int s = shape.per_row;
  const std::uint64_t key0 = mix64(shape.seed);
  parallel_blocks(m, kTargetBlock, threads,
                  [&](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t i = b; i < e; ++i) {
      for (int t = 0; t < s; ++t) {
        const std::uint64_t z =
            mix64(key0 ^ mix64(static_cast<std::uint64_t>(i) * s + t));
        const int lo = band_start(shape, t);
        const int width = band_start(shape, t + 1) - lo;
        const int row = lo + static_cast<int>((z >> 1) % width);
        targets[i * s + t] = (z & 1) ? -(row + 1) : row + 1;
      }
    }
  });
}

void sketch_matrix(const SketchShape& shape, const MatrixView& a,
                   const int* targets, double* out, int threads) {
  const int n = a.n, r = shape.rows, s = shape.per_row;
  const double f = 1.0 / std::sqrt(static_cast<double>(s));
  auto column = [&](int j) { return out + static_cast<std::ptrdiff_t>(j) * r; };
  auto finish = [&](double* col) {
    for (int q = 0; q < r; ++q) col[q] = col[q] * f;
  };
  if (a.storage == Storage::kRows) {
    // Rows ascending, so every element sums in row order as by column.
    std::memset(out, 0, sizeof(double) * static_cast<std::size_t>(r) * n);
    const Lines& l = a.lines;
    for (int i = 0; i < l.lines; ++i) {
      const int* ti = targets + static_cast<std::ptrdiff_t>(i) * s;
      for (int e = l.ptr[i]; e < l.ptr[i + 1]; ++e) {
        scatter(ti, s, l.val[e], column(l.idx[e] - l.base));
      }
    }
    for (int j = 0; j < n; ++j) finish(column(j));
    return;
  }
  parallel_blocks(n, kColumnBlock, threads,
                  [&](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t j = b; j < e; ++j) {
      double* col = column(static_cast<int>(j));
      std::memset(col, 0, sizeof(double) * static_cast<std::size_t>(r));
      if (a.storage == Storage::kColumns) {
        const Lines& l = a.lines;
        for (int q = l.ptr[j]; q < l.ptr[j + 1]; ++q) {
          const int i = l.idx[q] - l.base;
          scatter(targets + static_cast<std::ptrdiff_t>(i) * s, s, l.val[q],
                  col);
        }
      } else {
        const std::ptrdiff_t m = a.m;
        for (std::ptrdiff_t i = 0; i < m; ++i) {
          const double v = a.storage == Storage::kDense
                               ? a.dense[i + j * m]
                               : static_cast<double>(a.dense_int[i + j * m]);
          if (v != 0.0) scatter(targets + i * s, s, v, col);
        }
      }
      finish(col);
    }
  });
}

}  // namespace nuro
