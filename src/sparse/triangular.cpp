// Triangular solves (see triangular.h).
//
// Every solve below is one arithmetic, whatever the storage: the unknowns
// are taken in their solve order (bottom up for T^-1 with an upper T and
// for T^-T with a lower one, top down otherwise); each element v_e is
// reduced by coef(e, s) x_s for every unknown s solved before it, in solve
// order, then divided by its diagonal (not for a unit diagonal). coef(e, s)
// is T(e, s) for T^-1 and T(s, e) for T^-T. A compressed matrix skips its
// zeros; a dense one forms them, which changes no value (v - 0 x = v).
//
// The dense solve is blocked along the solve order: a block of unknowns is
// solved on one thread, then every element after the block is reduced by
// the block's unknowns on the workers, in fixed chunks. Each element still
// receives its reductions in solve order, so the bits are those of the
// one-thread solve on any thread count. The compressed solve runs on one
// thread: its column form scatters into elements that later columns also
// touch, and no split of it keeps each element's order without a second,
// transposed copy of the matrix.
#include "sparse/triangular.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/parallel.h"

namespace nuro {

namespace {

// Unknowns solved on one thread before the rest are reduced in parallel,
// and the chunk of elements each worker reduces at a time. A solve below
// kDenseThreaded unknowns runs on one thread: a parallel round per block
// costs more than it saves there.
constexpr int kDenseBlock = 128;
constexpr std::ptrdiff_t kDenseChunk = 256;
constexpr int kDenseThreaded = 512;

// Whether the solve order runs top down (from unknown 0).
bool top_down(const Triangular& t, bool transposed) {
  return t.upper == transposed;
}

// ---------------------------------------------------------------------------
// Compressed by column. Column j holds ptr[j] .. ptr[j + 1] - 1, rows
// ascending; its diagonal is the last entry of an upper column and the
// first of a lower one (the check guarantees it).

void columns_solve(const Triangular& t, bool transposed, double* v) {
  const int n = t.n;
  const int* p = t.ptr;
  const int* r = t.idx;
  const double* a = t.val;
  const bool down = top_down(t, transposed);
  // The off-diagonal entries of column j: [lo, hi).
  auto range = [&](int j, int* lo, int* hi) {
    *lo = p[j];
    *hi = p[j + 1];
    if (!t.unit) {
      if (t.upper) --*hi; else ++*lo;
    }
  };
  auto diagonal = [&](int j) { return t.upper ? a[p[j + 1] - 1] : a[p[j]]; };
  for (int q = 0; q < n; ++q) {
    const int j = down ? q : n - 1 - q;
    int lo, hi;
    range(j, &lo, &hi);
    if (!transposed) {
      // Column form: x_j, then its share out of the later elements.
      if (!t.unit) v[j] = v[j] / diagonal(j);
      const double xj = v[j];
      for (int l = lo; l < hi; ++l) v[r[l]] = v[r[l]] - a[l] * xj;
    } else {
      // Dot form: element j reduced by the unknowns of column j, in solve
      // order (rows ascending top down, descending bottom up).
      double e = v[j];
      if (down) {
        for (int l = lo; l < hi; ++l) e = e - a[l] * v[r[l]];
      } else {
        for (int l = hi - 1; l >= lo; --l) e = e - a[l] * v[r[l]];
      }
      v[j] = t.unit ? e : e / diagonal(j);
    }
  }
}

// ---------------------------------------------------------------------------
// Dense, column-major with leading dimension ld. Positions count along the
// solve order: unknown(q) is q top down and n - 1 - q bottom up.

struct DenseSolve {
  const Triangular& t;
  bool transposed, down;
  double* v;

  int unknown(std::ptrdiff_t q) const {
    return static_cast<int>(down ? q : t.n - 1 - q);
  }
  double coef(int e, int s) const {
    return transposed ? t.val[s + static_cast<std::ptrdiff_t>(e) * t.ld]
                      : t.val[e + static_cast<std::ptrdiff_t>(s) * t.ld];
  }
  double diagonal(int s) const {
    return t.val[s + static_cast<std::ptrdiff_t>(s) * t.ld];
  }

  // Solves the unknowns at positions [k0, k1), reducing each by those
  // before it within the block.
  void block(int k0, int k1) const {
    for (int q = k0; q < k1; ++q) {
      const int s = unknown(q);
      if (!t.unit) v[s] = v[s] / diagonal(s);
      const double xs = v[s];
      for (int h = q + 1; h < k1; ++h) {
        const int e = unknown(h);
        v[e] = v[e] - coef(e, s) * xs;
      }
    }
  }

  // Reduces the elements at positions [h0, h1) by the unknowns at
  // positions [k0, k1), in solve order for each element. The loops run
  // along the stored columns: by unknown for T^-1, by element for T^-T.
  void reduce(int k0, int k1, std::ptrdiff_t h0, std::ptrdiff_t h1) const {
    if (!transposed) {
      for (int q = k0; q < k1; ++q) {
        const int s = unknown(q);
        const double xs = v[s];
        for (std::ptrdiff_t h = h0; h < h1; ++h) {
          const int e = unknown(h);
          v[e] = v[e] - coef(e, s) * xs;
        }
      }
    } else {
      for (std::ptrdiff_t h = h0; h < h1; ++h) {
        const int e = unknown(h);
        double ve = v[e];
        for (int q = k0; q < k1; ++q) {
          const int s = unknown(q);
          ve = ve - coef(e, s) * v[s];
        }
        v[e] = ve;
      }
    }
  }
};

void dense_solve(const Triangular& t, bool transposed, double* v,
                 int threads) {
  const DenseSolve d{t, transposed, top_down(t, transposed), v};
  const int n = t.n;
  const int team = n >= kDenseThreaded ? threads : 1;
  for (int k0 = 0; k0 < n; k0 += kDenseBlock) {
    const int k1 = std::min(n, k0 + kDenseBlock);
    d.block(k0, k1);
    const std::ptrdiff_t rest = n - k1;
    if (rest == 0) break;
    parallel_blocks(rest, kDenseChunk, team,
                    [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                      d.reduce(k0, k1, k1 + b, k1 + e);
                    });
  }
}

void diagonal_solve(const Triangular& t, double* v, int threads) {
  if (t.unit) return;
  const double* a = t.val;
  parallel_elements(t.n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t i = b; i < e; ++i) v[i] = v[i] / a[i];
  });
}

TriangularCheck fault_at(TriangularFault f, std::ptrdiff_t position) {
  TriangularCheck c;
  c.fault = f;
  c.position = position;
  return c;
}

TriangularCheck check_columns(const Triangular& t, std::ptrdiff_t entries) {
  const int n = t.n;
  const int* p = t.ptr;
  if (p[0] != 0) return fault_at(TriangularFault::kPointers, 1);
  for (int j = 0; j < n; ++j) {
    if (p[j + 1] < p[j]) return fault_at(TriangularFault::kPointers, j + 2);
  }
  if (p[n] != entries) return fault_at(TriangularFault::kPointers, n + 1);
  for (int j = 0; j < n; ++j) {
    for (int l = p[j]; l < p[j + 1]; ++l) {
      const int i = t.idx[l];
      if (i < 0 || i >= n) return fault_at(TriangularFault::kIndexRange, l + 1);
      if (l > p[j] && i <= t.idx[l - 1]) {
        return fault_at(TriangularFault::kIndexOrder, l + 1);
      }
      if (t.upper ? i > j : i < j) {
        return fault_at(TriangularFault::kOutside, l + 1);
      }
      if (t.unit && i == j) {
        return fault_at(TriangularFault::kDiagonalStored, l + 1);
      }
      if (!std::isfinite(t.val[l])) {
        return fault_at(TriangularFault::kNotFinite, l + 1);
      }
    }
    if (t.unit) continue;
    const bool empty = p[j + 1] == p[j];
    const int d = empty ? -1 : (t.upper ? p[j + 1] - 1 : p[j]);
    if (empty || t.idx[d] != j) {
      return fault_at(TriangularFault::kDiagonalMissing, j + 1);
    }
    if (t.val[d] == 0.0) return fault_at(TriangularFault::kZeroDiagonal, j + 1);
  }
  return TriangularCheck();
}

TriangularCheck check_dense(const Triangular& t) {
  const int n = t.n;
  for (int j = 0; j < n; ++j) {
    const int i0 = t.upper ? 0 : j;
    const int i1 = t.upper ? j + 1 : n;
    for (int i = i0; i < i1; ++i) {
      if (t.unit && i == j) continue;
      const std::ptrdiff_t at = i + static_cast<std::ptrdiff_t>(j) * t.ld;
      if (!std::isfinite(t.val[at])) {
        return fault_at(TriangularFault::kNotFinite, at + 1);
      }
    }
    if (!t.unit && t.val[j + static_cast<std::ptrdiff_t>(j) * t.ld] == 0.0) {
      return fault_at(TriangularFault::kZeroDiagonal, j + 1);
    }
  }
  return TriangularCheck();
}

TriangularCheck check_diagonal(const Triangular& t) {
  if (t.unit) return TriangularCheck();
  for (int j = 0; j < t.n; ++j) {
    if (!std::isfinite(t.val[j])) {
      return fault_at(TriangularFault::kNotFinite, j + 1);
    }
    if (t.val[j] == 0.0) return fault_at(TriangularFault::kZeroDiagonal, j + 1);
  }
  return TriangularCheck();
}

}  // namespace

TriangularCheck check_triangular(const Triangular& t, std::ptrdiff_t entries) {
  switch (t.storage) {
    case TriangularStorage::kColumns:
      return check_columns(t, entries);
    case TriangularStorage::kDense:
      return check_dense(t);
    case TriangularStorage::kDiagonal:
      return check_diagonal(t);
  }
  return TriangularCheck();
}

void triangular_solve(const Triangular& t, bool transposed, double* v,
                      int threads) {
  switch (t.storage) {
    case TriangularStorage::kColumns:
      columns_solve(t, transposed, v);
      break;
    case TriangularStorage::kDense:
      dense_solve(t, transposed, v, threads);
      break;
    case TriangularStorage::kDiagonal:
      diagonal_solve(t, v, threads);
      break;
  }
}

void solve_m(const RightFactor& f, bool inverse_transpose, double* v,
             double* scratch, int threads) {
  const int n = f.t.n;
  // S^-1 is T^-1, or T^-T when S = T'; S^-T the other one.
  const bool transposed_solve = f.transposed != inverse_transpose;
  if (f.perm == nullptr) {
    triangular_solve(f.t, transposed_solve, v, threads);
    return;
  }
  if (inverse_transpose) {
    for (int k = 0; k < n; ++k) scratch[k] = v[f.perm[k]];
    triangular_solve(f.t, transposed_solve, scratch, threads);
    std::memcpy(v, scratch, sizeof(double) * static_cast<std::size_t>(n));
  } else {
    triangular_solve(f.t, transposed_solve, v, threads);
    for (int k = 0; k < n; ++k) scratch[f.perm[k]] = v[k];
    std::memcpy(v, scratch, sizeof(double) * static_cast<std::size_t>(n));
  }
}

}  // namespace nuro
