// Row sums in SIMD lanes (see lanes.h). Each lane loads its own line's
// values, indices and vector elements (scalar loads put side by side: the
// processor's gather instructions were measured slower for this); the
// lanes run over the common length of their lines, then each line's
// remainder is added on its own, continuing the same running sum. Compiled with target attributes only
// for the functions that need them, so the library runs on any x86-64
// (and builds elsewhere with the portable loop alone).
#include "sparse/lanes.h"

#include "sparse/line_walks.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define NURO_X86_LANES 1
#endif

namespace nuro {

namespace {

#ifdef NURO_X86_LANES

// The lanes' first entries and the common length of their lines.
template <int kWidth>
inline int lane_starts(const Lines& a, std::ptrdiff_t k, int* first,
                       int* count) {
  int len = 0;
  for (int q = 0; q < kWidth; ++q) {
    first[q] = a.ptr[k + q];
    count[q] = a.ptr[k + q + 1] - first[q];
    len = q == 0 || count[q] < len ? count[q] : len;
  }
  return len;
}

inline void fetch_ahead(const double* val, const int* idx) {
  _mm_prefetch(reinterpret_cast<const char*>(val + kFetchAhead), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(idx + 2 * kFetchAhead),
               _MM_HINT_T0);
}

// Each line's entries past the common length, continuing its sum.
template <int kBase, int kWidth>
inline void lane_tails(const Lines& a, const int* first, const int* count,
                       int len, const double* g, double* sums) {
  for (int q = 0; q < kWidth; ++q) {
    double s = sums[q];
    const int* idx = a.idx + first[q];
    const double* val = a.val + first[q];
    for (int l = len; l < count[q]; ++l) {
      s = s + val[l] * g[static_cast<std::ptrdiff_t>(idx[l]) - kBase];
    }
    sums[q] = s;
  }
}

template <int kBase>
__attribute__((target("avx2"))) void sums_avx2(const Lines& a,
                                                std::ptrdiff_t k,
                                                const double* g,
                                                double* sums) {
  int first[4], count[4];
  const int len = lane_starts<4>(a, k, first, count);
  const int* i0 = a.idx + first[0];
  const int* i1 = a.idx + first[1];
  const int* i2 = a.idx + first[2];
  const int* i3 = a.idx + first[3];
  const double* v0 = a.val + first[0];
  const double* v1 = a.val + first[1];
  const double* v2 = a.val + first[2];
  const double* v3 = a.val + first[3];
  const double* x = g - kBase;
  __m256d s = _mm256_setzero_pd();
  int l = 0;
  for (; l + 8 <= len; l += 8) {
    // Four streams of values and four of indices: each fetched ahead of
    // the walk, as the two-line walk does, so that beyond the cache the
    // lanes do not wait for memory.
    fetch_ahead(v0 + l, i0 + l);
    fetch_ahead(v1 + l, i1 + l);
    fetch_ahead(v2 + l, i2 + l);
    fetch_ahead(v3 + l, i3 + l);
    for (int q = l; q < l + 8; ++q) {
      const __m256d val = _mm256_set_pd(v3[q], v2[q], v1[q], v0[q]);
      const __m256d xv =
          _mm256_set_pd(x[i3[q]], x[i2[q]], x[i1[q]], x[i0[q]]);
      s = _mm256_add_pd(s, _mm256_mul_pd(val, xv));
    }
  }
  for (; l < len; ++l) {
    const __m256d val = _mm256_set_pd(v3[l], v2[l], v1[l], v0[l]);
    const __m256d xv = _mm256_set_pd(x[i3[l]], x[i2[l]], x[i1[l]], x[i0[l]]);
    s = _mm256_add_pd(s, _mm256_mul_pd(val, xv));
  }
  _mm256_storeu_pd(sums, s);
  lane_tails<kBase, 4>(a, first, count, len, g, sums);
}

#endif  // NURO_X86_LANES

}  // namespace

LaneSums lane_sums(int base, bool portable) {
  LaneSums lanes;
  if (portable) return lanes;
#ifdef NURO_X86_LANES
  if (__builtin_cpu_supports("avx2")) {
    lanes.width = 4;
    lanes.fn = base == 1 ? sums_avx2<1> : sums_avx2<0>;
  }
#else
  (void)base;
#endif
  return lanes;
}

}  // namespace nuro
