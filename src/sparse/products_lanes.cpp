// Lockstep products on interleaved vectors (products_lanes.h). A lane
// vector is a GCC/clang vector of K doubles: its + and * are K separate
// IEEE operations, each rounded once (no contraction: the package is built
// with -ffp-contract=off), so every lane computes exactly what the
// single-vector walk computes for its solve.
#include "sparse/products_lanes.h"

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "base/block_norm.h"
#include "base/cpu.h"
#include "base/parallel.h"
#include "sparse/line_walks.h"

namespace nuro {

namespace {

// The kernels below are inlined into each of their two builds (plain and
// AVX2, see kernel_with_avx2), so that each is compiled for its own
// instruction set.
#if defined(__GNUC__)
#define NURO_LANE_INLINE inline __attribute__((always_inline))
#else
#define NURO_LANE_INLINE inline
#endif

template <int K>
struct LaneType {
  typedef double type __attribute__((vector_size(K * sizeof(double))));
};
template <int K>
using Lane = typename LaneType<K>::type;

// Lane values pass by reference only: a vector of four doubles passed by
// value has an ABI that depends on the instruction set, and the plain and
// AVX2 builds share these helpers.
template <int K>
NURO_LANE_INLINE void load(Lane<K>& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

template <int K>
NURO_LANE_INLINE void store(double* p, const Lane<K>& v) {
  std::memcpy(p, &v, sizeof v);
}

// The lanes of element j of `count` vectors, zeros in the lanes past them.
template <int K>
NURO_LANE_INLINE void lanes_of(double* e, const double* const* x, int count,
                               std::ptrdiff_t j) {
  for (int c = 0; c < K; ++c) e[c] = c < count ? x[c][j] : 0.0;
}

// Element j of each vector into X[j * K + c] for j in [b, e); the lanes
// past `count` are zero.
template <int K>
void lanes_into(std::ptrdiff_t b, std::ptrdiff_t e, const double* const* x,
                int count, double* X) {
  for (std::ptrdiff_t j = b; j < e; ++j) lanes_of<K>(X + j * K, x, count, j);
}

// The same for j in [0, n), in parallel.
template <int K>
void interleave(std::ptrdiff_t n, const double* const* x, int count,
                int team, double* X) {
  parallel_elements(n, team, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    lanes_into<K>(b, e, x, count, X);
  });
}

// The entry of A at l: its lanes' slot in an interleaved vector.
template <int K, int kBase>
NURO_LANE_INLINE std::ptrdiff_t slot(const int* idx, int l) {
  return at<kBase>(idx[l]) * K;
}

// Lines per chunk of a walk: the solves' own vectors are read and written
// chunk by chunk, one vector at a time, apart from the walk's random
// accesses. (Read lane by lane inside the walk, the k sequential streams
// stalled the walk more than its random accesses did.)
constexpr int kChunk = 64;

// The two orders of a product's addition, as the single-vector walks write
// them: row sums, gathered by row or scattered by column, add the product
// to the running value (t + a x); a column's chain and the scatter of a
// row add the running value to the product (a x + t).
struct SumFirst {
  template <class V>
  static NURO_LANE_INLINE void add(V& t, double a, const V& x) {
    t = t + a * x;
  }
};
struct ProductFirst {
  template <class V>
  static NURO_LANE_INLINE void add(V& t, double a, const V& x) {
    t = a * x + t;
  }
};

// acc := add(acc, val(l), X[idx(l)]) along line k in entry order, four
// entries per loop turn.
template <int K, int kBase, class Add>
NURO_LANE_INLINE void walk_line(const Lines& L, std::ptrdiff_t k,
                                const double* X, Lane<K>& acc,
                                const Add& add = Add()) {
  const int* idx = L.idx;
  const double* val = L.val;
  int l = L.ptr[k];
  const int last = L.ptr[k + 1];
  Lane<K> x0, x1, x2, x3;
  for (; l + 4 <= last; l += 4) {
    load<K>(x0, X + slot<K, kBase>(idx, l));
    load<K>(x1, X + slot<K, kBase>(idx, l + 1));
    load<K>(x2, X + slot<K, kBase>(idx, l + 2));
    load<K>(x3, X + slot<K, kBase>(idx, l + 3));
    add.add(acc, val[l], x0);
    add.add(acc, val[l + 1], x1);
    add.add(acc, val[l + 2], x2);
    add.add(acc, val[l + 3], x3);
  }
  for (; l < last; ++l) {
    load<K>(x0, X + slot<K, kBase>(idx, l));
    add.add(acc, val[l], x0);
  }
}

// A column's chain over a vector whose factor f is still pending, as
// chain_lines() reads u: acc := val(l) * (X[idx(l)] f) + acc.
template <int K>
struct PendingChain {
  const Lane<K>& f;
  NURO_LANE_INLINE void add(Lane<K>& t, double a, const Lane<K>& x) const {
    t = a * (x * f) + t;
  }
};

// T[idx(l)] := add(T[idx(l)], val(l), y) along line k in entry order; a
// repeated index sees the previous store.
template <int K, int kBase, class Add>
NURO_LANE_INLINE void scatter_line(const Lines& L, std::ptrdiff_t k,
                                   const Lane<K>& y, double* T) {
  const int* idx = L.idx;
  const double* val = L.val;
  Lane<K> tv;
  for (int l = L.ptr[k], last = L.ptr[k + 1]; l < last; ++l) {
    double* t = T + slot<K, kBase>(idx, l);
    load<K>(tv, t);
    Add::add(tv, val[l], y);
    store<K>(t, tv);
  }
}

// Row sums of the lines [b, e) over X, from +0.0 in storage order, then
// u[c][k] := sum + (u[c][k] du) da as gather_lines() writes them, and
// into U[k * K + c] too where f keeps them or wants their norms.
template <int K, int kBase>
NURO_LANE_INLINE void gather_rows(const Lines& L, std::ptrdiff_t b, std::ptrdiff_t e,
                 const double* X, const ForwardLanes& f, double* U) {
  alignas(kLaneLineBytes) double r[kChunk * K];
  for (std::ptrdiff_t k0 = b; k0 < e; k0 += kChunk) {
    const std::ptrdiff_t k1 = std::min<std::ptrdiff_t>(e, k0 + kChunk);
    for (std::ptrdiff_t k = k0; k < k1; ++k) {
      Lane<K> s = {};
      walk_line<K, kBase, SumFirst>(L, k, X, s);
      store<K>(r + (k - k0) * K, s);
    }
    for (int c = 0; c < f.count; ++c) {
      double* u = f.u[c];
      const double du = f.du[c], da = f.da[c];
      for (std::ptrdiff_t k = k0; k < k1; ++k) {
        double* rk = r + (k - k0) * K + c;
        *rk = *rk + (u[k] * du) * da;
        u[k] = *rk;
      }
    }
    if (f.keep || f.norms[0] != nullptr) {
      std::memcpy(U + k0 * K, r,
                  static_cast<std::size_t>(k1 - k0) * K * sizeof(double));
    }
  }
}

// T[i] := T[i] + val * x_j over the columns [b, e) in ascending order, T
// zero before the first: the row sums of a matrix held by column
// (scatter_columns()).
template <int K, int kBase>
NURO_LANE_INLINE void scatter_columns(const Lines& L, std::ptrdiff_t b,
                                      std::ptrdiff_t e, const ForwardLanes& f,
                                      double* T) {
  for (std::ptrdiff_t j = b; j < e; ++j) {
    double e[K];
    lanes_of<K>(e, f.x, f.count, j);
    Lane<K> y;
    load<K>(y, e);
    scatter_line<K, kBase, SumFirst>(L, j, y, T);
  }
}

// acc := val * (U[idx] du) + acc along the lines [b, e) from acc =
// out[c][k] (times dv where scale), U holding u: chain_lines() in every
// lane.
template <int K, int kBase>
NURO_LANE_INLINE void chain_columns(const Lines& L, std::ptrdiff_t b, std::ptrdiff_t e,
                   const double* U, const AdjointLanes& a) {
  alignas(kLaneLineBytes) double r[kChunk * K];
  double factors[K];
  for (int c = 0; c < K; ++c) factors[c] = c < a.count ? a.du[c] : 0.0;
  Lane<K> du;
  load<K>(du, factors);
  for (std::ptrdiff_t k0 = b; k0 < e; k0 += kChunk) {
    const std::ptrdiff_t k1 = std::min<std::ptrdiff_t>(e, k0 + kChunk);
    for (int c = 0; c < K; ++c) {
      const double* out = c < a.count ? a.out[c] : nullptr;
      for (std::ptrdiff_t k = k0; k < k1; ++k) {
        r[(k - k0) * K + c] = out == nullptr ? 0.0
                              : a.scale[c]   ? out[k] * a.dv[c]
                                             : out[k];
      }
    }
    for (std::ptrdiff_t k = k0; k < k1; ++k) {
      Lane<K> acc;
      load<K>(acc, r + (k - k0) * K);
      walk_line<K, kBase>(L, k, U, acc, PendingChain<K>{du});
      store<K>(r + (k - k0) * K, acc);
    }
    for (int c = 0; c < a.count; ++c) {
      double* out = a.out[c];
      for (std::ptrdiff_t k = k0; k < k1; ++k) out[k] = r[(k - k0) * K + c];
    }
  }
}

// V[idx] := val * y_i + V[idx] along the rows [b, e) in ascending order,
// y_i = u[c][i] du stored back first (scatter_rows() in every lane).
template <int K, int kBase>
NURO_LANE_INLINE void scatter_rows(const Lines& L, std::ptrdiff_t b,
                                   std::ptrdiff_t e, const AdjointLanes& a,
                                   double* V) {
  alignas(kLaneLineBytes) double y[kChunk * K];
  for (std::ptrdiff_t i0 = b; i0 < e; i0 += kChunk) {
    const std::ptrdiff_t i1 = std::min<std::ptrdiff_t>(e, i0 + kChunk);
    for (int c = 0; c < K; ++c) {
      double* u = c < a.count ? a.u[c] : nullptr;
      for (std::ptrdiff_t i = i0; i < i1; ++i) {
        double* yi = y + (i - i0) * K + c;
        if (u == nullptr) {
          *yi = 0.0;
        } else {
          *yi = u[i] * a.du[c];
          u[i] = *yi;
        }
      }
    }
    for (std::ptrdiff_t i = i0; i < i1; ++i) {
      Lane<K> yi;
      load<K>(yi, y + (i - i0) * K);
      scatter_line<K, kBase, ProductFirst>(L, i, yi, V);
    }
  }
}

// Each kernel built twice (base/cpu.h), the plain build and AVX2's;
// kernel_best() picks one at run time.
#ifdef NURO_AVX2_BUILDS
#define NURO_LANE_KERNEL(name, params, args)                    \
  template <int K, int kBase>                                    \
  __attribute__((target("avx2"))) void name##_avx2 params {      \
    name<K, kBase> args;                                         \
  }                                                              \
  template <int K, int kBase>                                    \
  void name##_best params {                                      \
    if (has_avx2()) {                                            \
      name##_avx2<K, kBase> args;                                \
    } else {                                                     \
      name<K, kBase> args;                                       \
    }                                                            \
  }
#else
#define NURO_LANE_KERNEL(name, params, args) \
  template <int K, int kBase>                 \
  void name##_best params {                   \
    name<K, kBase> args;                      \
  }
#endif

NURO_LANE_KERNEL(gather_rows,
                 (const Lines& L, std::ptrdiff_t b, std::ptrdiff_t e,
                  const double* X, const ForwardLanes& f, double* U),
                 (L, b, e, X, f, U))
NURO_LANE_KERNEL(scatter_columns,
                 (const Lines& L, std::ptrdiff_t b, std::ptrdiff_t e,
                  const ForwardLanes& f, double* T),
                 (L, b, e, f, T))
NURO_LANE_KERNEL(chain_columns,
                 (const Lines& L, std::ptrdiff_t b, std::ptrdiff_t e,
                  const double* U, const AdjointLanes& a),
                 (L, b, e, U, a))
NURO_LANE_KERNEL(scatter_rows,
                 (const Lines& L, std::ptrdiff_t b, std::ptrdiff_t e,
                  const AdjointLanes& a, double* V),
                 (L, b, e, a, V))
#undef NURO_LANE_KERNEL

// The first cache line at or after p.
double* on_line(double* p) {
  constexpr std::uintptr_t line = kLaneLineBytes;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t up = (at + line - 1) & ~(line - 1);
  return p + (up - at) / sizeof(double);
}

// Group g's interleaved vectors in the scratch (lane_scratch_doubles()):
// that of the m rows, then that of the n columns.
double* rows_lanes(double* scratch, int m, int n, int g) {
  return on_line(scratch + g * lane_scratch_doubles(m, n, 1));
}
double* cols_lanes(double* scratch, int m, int n, int g) {
  return on_line(scratch + g * lane_scratch_doubles(m, n, 1) +
                 lane_part_doubles(m));
}

// body(K, base) with K the lanes of every group (2 for one group of at
// most 2 solves, else 4) and the index base of L, both as compile-time
// constants.
template <class Body>
void with_lanes(int count, int groups, int base, const Body& body) {
  auto pick = [&](auto lanes) {
    if (base == 1) {
      body(lanes, std::integral_constant<int, 1>{});
    } else {
      body(lanes, std::integral_constant<int, 0>{});
    }
  };
  if (groups == 1 && count <= 2) {
    pick(std::integral_constant<int, 2>{});
  } else {
    pick(std::integral_constant<int, 4>{});
  }
}

// Entries of A per stretch of a walk shared by several groups: small
// enough that the stretch is still in the core's cache when the next group
// reads it, beside the group's interleaved vector.
constexpr std::ptrdiff_t kShareEntries = 4096;

// Lines per stretch: about kShareEntries entries of A's average line, at
// least one line and at most kChunk (kChunk for a matrix without entries).
std::ptrdiff_t share_step(const Lines& L) {
  const std::ptrdiff_t entries = L.ptr[L.lines] - L.ptr[0];
  if (entries <= 0) return kChunk;
  const std::ptrdiff_t per = kShareEntries * L.lines / entries;
  return std::min<std::ptrdiff_t>(std::max<std::ptrdiff_t>(per, 1), kChunk);
}

// visit(b, e) over the lines [begin, end) in stretches that several groups
// share, the whole range at once for one group.
template <class Visit>
void share_lines(const Lines& L, std::ptrdiff_t begin, std::ptrdiff_t end,
                 int groups, const Visit& visit) {
  if (groups == 1) {
    visit(begin, end);
    return;
  }
  const std::ptrdiff_t step = share_step(L);
  for (std::ptrdiff_t b = begin; b < end; b += step) {
    visit(b, std::min(end, b + step));
  }
}

#undef NURO_LANE_INLINE

// The norms of a group's new u, formed from their interleaved copy U in
// the order of BlockNorm's blocks: the lanes' recurrences of dnrm2 side by
// side, one vector operation for all of them wherever every lane takes the
// common branch of add2() (no magnitude above a positive scale), each lane
// on its own through ScaledSumOfSquares otherwise, so that each lane's
// recurrence is its column's to the bit.
template <int K>
class LaneNorms : public BlockNorm {
 public:
  LaneNorms(const double* U, std::ptrdiff_t m, std::ptrdiff_t block,
            int count)
      : BlockNorm(nullptr, m, block), U_(U), count_(count) {
    for (int c = 0; c < K; ++c) {
      // Lanes past `count` hold zeros: a scale of 1 keeps them on the
      // common branch, and they are never read.
      scale_[c] = c < count ? 0.0 : 1.0;
      ssq_[c] = 1.0;
    }
  }

  // After the pass: each lane's recurrence handed to its column's norm.
  void hand_over(BlockNorm* const* norms) {
    drain();
    for (int c = 0; c < count_; ++c) {
      ScaledSumOfSquares sum;
      sum.resume(scale_[c], ssq_[c]);
      norms[c]->adopt(sum);
    }
  }

 protected:
  void add_range(std::ptrdiff_t begin, std::ptrdiff_t end) override {
    Lane<K> scale, ssq;
    load<K>(scale, scale_);
    load<K>(ssq, ssq_);
    std::ptrdiff_t i = begin;
    for (; i + 2 <= end; i += 2) {
      Lane<K> x0, x1;
      load<K>(x0, U_ + i * K);
      load<K>(x1, U_ + (i + 1) * K);
      Lane<K> a0, a1;
      magnitude(x0, a0);
      magnitude(x1, a1);
      const auto common = (a0 <= scale) & (a1 <= scale) & (scale > 0.0);
      bool all = true;
      for (int c = 0; c < K; ++c) all = all && common[c] != 0;
      if (all) {
        Lane<K> t0 = a0 / scale, t1 = a1 / scale;
        t0 = t0 * t0;
        t1 = t1 * t1;
        ssq = ssq + t0;
        ssq = ssq + t1;
      } else {
        for (int c = 0; c < count_; ++c) {
          ScaledSumOfSquares sum;
          sum.resume(scale[c], ssq[c]);
          sum.add2(x0[c], x1[c]);
          scale[c] = sum.scale();
          ssq[c] = sum.ssq();
        }
      }
    }
    if (i < end) {
      for (int c = 0; c < count_; ++c) {
        ScaledSumOfSquares sum;
        sum.resume(scale[c], ssq[c]);
        sum.add(U_[i * K + c]);
        scale[c] = sum.scale();
        ssq[c] = sum.ssq();
      }
    }
    store<K>(scale_, scale);
    store<K>(ssq_, ssq);
  }

 private:
  // |x| lane by lane: the sign bit cleared, as fabs does.
  static void magnitude(const Lane<K>& x, Lane<K>& a) {
    typedef std::int64_t Bits __attribute__((vector_size(K * sizeof(double))));
    Bits b;
    std::memcpy(&b, &x, sizeof b);
    b = b & std::numeric_limits<std::int64_t>::max();
    std::memcpy(&a, &b, sizeof a);
  }

  const double* U_;
  int count_;
  double scale_[K], ssq_[K];
};

}  // namespace

void forward_lanes_by_row(const Lines& rows, int n, const ForwardLanes* f,
                          int groups, std::ptrdiff_t block, int team,
                          double* scratch) {
  const int m = rows.lines;
  with_lanes(f[0].count, groups, rows.base, [&](auto lanes, auto base) {
    constexpr int K = decltype(lanes)::value;
    constexpr int B = decltype(base)::value;
    double* X[kMostLaneGroups];
    double* U[kMostLaneGroups];
    for (int g = 0; g < groups; ++g) {
      X[g] = cols_lanes(scratch, m, n, g);
      U[g] = rows_lanes(scratch, m, n, g);
      interleave<K>(n, f[g].x, f[g].count, team, X[g]);
    }
    // LaneNorms hold atomics: built in place, trivially destroyed.
    alignas(LaneNorms<K>) unsigned char
        room[kMostLaneGroups * sizeof(LaneNorms<K>)];
    LaneNorms<K>* norms = reinterpret_cast<LaneNorms<K>*>(room);
    const bool with_norms = f[0].norms[0] != nullptr;
    for (int g = 0; with_norms && g < groups; ++g) {
      new (norms + g) LaneNorms<K>(U[g], m, block, f[g].count);
    }
    parallel_blocks(m, block, team, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
      share_lines(rows, b, e, groups, [&](std::ptrdiff_t b1, std::ptrdiff_t e1) {
        for (int g = 0; g < groups; ++g) {
          gather_rows_best<K, B>(rows, b1, e1, X[g], f[g], U[g]);
        }
      });
      for (int g = 0; with_norms && g < groups; ++g) norms[g].finished(b);
    });
    for (int g = 0; with_norms && g < groups; ++g) {
      norms[g].hand_over(f[g].norms);
    }
  });
}

void forward_lanes_by_column(const Lines& cols, int m, const ForwardLanes* f,
                             int groups, double* scratch) {
  const int n = cols.lines;
  with_lanes(f[0].count, groups, cols.base, [&](auto lanes, auto base) {
    constexpr int K = decltype(lanes)::value;
    constexpr int B = decltype(base)::value;
    double* T[kMostLaneGroups];
    for (int g = 0; g < groups; ++g) {
      T[g] = rows_lanes(scratch, m, n, g);
      std::memset(T[g], 0, static_cast<std::size_t>(m) * K * sizeof(double));
    }
    share_lines(cols, 0, n, groups, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (int g = 0; g < groups; ++g) {
        scatter_columns_best<K, B>(cols, b, e, f[g], T[g]);
      }
    });
    for (int g = 0; g < groups; ++g) {
      for (int c = 0; c < f[g].count; ++c) {
        double* u = f[g].u[c];
        const double du = f[g].du[c], da = f[g].da[c];
        double* t = T[g];
        for (std::ptrdiff_t i = 0; i < m; ++i) {
          double* ti = t + i * K + c;
          *ti = *ti + (u[i] * du) * da;
          u[i] = *ti;
        }
      }
      if (f[g].norms[0] != nullptr) {
        LaneNorms<K>(T[g], m, std::max(m, 1), f[g].count)
            .hand_over(f[g].norms);
      }
    }
  });
}

void adjoint_lanes_by_column(const Lines& cols, int m,
                             const AdjointLanes* a, int groups, int team,
                             double* scratch) {
  const int n = cols.lines;
  with_lanes(a[0].count, groups, cols.base, [&](auto lanes, auto base) {
    constexpr int K = decltype(lanes)::value;
    constexpr int B = decltype(base)::value;
    double* U[kMostLaneGroups];
    bool all_kept = true;
    for (int g = 0; g < groups; ++g) {
      U[g] = rows_lanes(scratch, m, n, g);
      all_kept = all_kept && a[g].kept;
    }
    if (!all_kept) {
      parallel_elements(m, team, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
        for (int g = 0; g < groups; ++g) {
          if (!a[g].kept) lanes_into<K>(b, e, a[g].u, a[g].count, U[g]);
        }
      });
    }
    const std::ptrdiff_t blk =
        line_block(n, static_cast<double>(cols.ptr[n] - cols.ptr[0]));
    parallel_blocks(n, blk, team, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
      share_lines(cols, b, e, groups, [&](std::ptrdiff_t b1, std::ptrdiff_t e1) {
        for (int g = 0; g < groups; ++g) {
          chain_columns_best<K, B>(cols, b1, e1, U[g], a[g]);
        }
      });
    });
  });
}

void adjoint_lanes_by_row(const Lines& rows, int n, const AdjointLanes* a,
                          int groups, double* scratch) {
  const int m = rows.lines;
  with_lanes(a[0].count, groups, rows.base, [&](auto lanes, auto base) {
    constexpr int K = decltype(lanes)::value;
    constexpr int B = decltype(base)::value;
    double* V[kMostLaneGroups];
    for (int g = 0; g < groups; ++g) {
      V[g] = cols_lanes(scratch, m, n, g);
      interleave<K>(n, a[g].out, a[g].count, 1, V[g]);
    }
    share_lines(rows, 0, m, groups, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (int g = 0; g < groups; ++g) {
        scatter_rows_best<K, B>(rows, b, e, a[g], V[g]);
      }
    });
    for (int g = 0; g < groups; ++g) {
      for (int c = 0; c < a[g].count; ++c) {
        double* out = a[g].out[c];
        const double* v = V[g];
        for (std::ptrdiff_t j = 0; j < n; ++j) out[j] = v[j * K + c];
      }
    }
  });
}

}  // namespace nuro
