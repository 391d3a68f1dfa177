// Checks of a matrix held by R (see matrix_check.h). A first pass over a
// block only accumulates whether anything is wrong, without a branch per
// entry; a block where something is wrong is read again for its first
// fault.
#include "sparse/matrix_check.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "base/parallel.h"

namespace nuro {

namespace {

constexpr std::ptrdiff_t kCheckBlock = 1 << 15;  // entries per check block

// Faults of the indices come before those of the values (a value is only
// a value where its index is sound).
struct BlockFaults {
  MatrixCheck index, value;
  double max_abs = 0.0;
};

void note(MatrixCheck* c, Fault f, double position, double value) {
  if (c->fault == Fault::kNone) {
    c->fault = f;
    c->position = position;
    c->value = value;
  }
}

// Combines per-block findings in block order.
MatrixCheck first_fault(const BlockFaults* blocks, std::ptrdiff_t count) {
  MatrixCheck out;
  for (std::ptrdiff_t b = 0; b < count; ++b) {
    if (blocks[b].index.fault != Fault::kNone) return blocks[b].index;
  }
  for (std::ptrdiff_t b = 0; b < count; ++b) {
    if (blocks[b].value.fault != Fault::kNone) return blocks[b].value;
    out.max_abs = std::max(out.max_abs, blocks[b].max_abs);
  }
  return out;
}

// The lines [begin, end) of `a`: indices in range (and increasing), values
// finite, the largest magnitude. A first pass only accumulates whether
// anything is wrong, without a branch per entry; a block where something
// is wrong is then read again to find its first fault.
void find_line_faults(const Lines& a, int begin, int end, bool increasing,
                      BlockFaults* f) {
  for (int k = begin; k < end; ++k) {
    long long prev = -1;
    for (int l = a.ptr[k]; l < a.ptr[k + 1]; ++l) {
      const int raw = a.idx[l];
      const long long i = static_cast<long long>(raw) - a.base;
      if (i < 0 || i >= a.span) {
        note(&f->index, Fault::kIndexRange, l + 1.0, raw);
      } else if (increasing && i <= prev) {
        note(&f->index, Fault::kIndexOrder, l + 1.0, raw);
      }
      prev = i;
      if (!std::isfinite(a.val[l])) {
        note(&f->value, Fault::kNotFinite, l + 1.0, a.val[l]);
      }
    }
  }
}

// Whether any of the values val[lo..hi) is not finite, and their largest
// magnitude. Magnitudes are compared as the bit patterns of |x|, which
// order like the numbers for everything but NaNs; NaNs and infinities have
// all exponent bits set and so the largest patterns, which flags them.
unsigned values_faulty(const double* val, std::ptrdiff_t lo, std::ptrdiff_t hi,
                       double* top) {
  const std::uint64_t mask = 0x7fffffffffffffffULL;
  const std::uint64_t inf = 0x7ff0000000000000ULL;
  std::uint64_t m0 = 0, m1 = 0;
  std::ptrdiff_t l = lo;
  for (; l + 2 <= hi; l += 2) {
    std::uint64_t a0, a1;
    std::memcpy(&a0, val + l, sizeof a0);
    std::memcpy(&a1, val + l + 1, sizeof a1);
    a0 &= mask;
    a1 &= mask;
    m0 = a0 > m0 ? a0 : m0;
    m1 = a1 > m1 ? a1 : m1;
  }
  if (l < hi) {
    std::uint64_t a0;
    std::memcpy(&a0, val + l, sizeof a0);
    a0 &= mask;
    m0 = a0 > m0 ? a0 : m0;
  }
  const std::uint64_t mm = m0 > m1 ? m0 : m1;
  std::memcpy(top, &mm, sizeof mm);
  return mm >= inf;
}

// Whether an index of idx[lo..hi) lies outside [base, base + span), and
// how many entries are not greater than the entry before them (from lo +
// 1 on). Four indices at a time where the compiler has vector types.
void index_sweep(const int* idx, std::ptrdiff_t lo, std::ptrdiff_t hi,
                 int base, int span, unsigned* outside, long long* steps) {
  // Indices are compared as unsigned after the shift by base, so that a
  // negative one lies outside too; flipping the sign bit turns the
  // unsigned comparison into a signed one.
  const unsigned ubase = static_cast<unsigned>(base);
  const int limit = static_cast<int>(static_cast<unsigned>(span) ^ 0x80000000u);
  unsigned out = 0;
  long long down = 0;
  std::ptrdiff_t l = lo;
#if defined(__GNUC__)
  typedef int v4 __attribute__((vector_size(16)));
  typedef unsigned u4 __attribute__((vector_size(16)));
  v4 out4 = {0, 0, 0, 0}, down4 = {0, 0, 0, 0};
  const u4 vbase = {ubase, ubase, ubase, ubase};
  const u4 vflip = {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u};
  const v4 vlimit = {limit, limit, limit, limit};
  if (l == lo && l + 1 <= hi) {
    out |= static_cast<unsigned>(idx[l]) - ubase >= static_cast<unsigned>(span);
    ++l;
  }
  for (; l + 4 <= hi; l += 4) {
    v4 cur, prev;
    std::memcpy(&cur, idx + l, sizeof cur);
    std::memcpy(&prev, idx + l - 1, sizeof prev);
    const v4 shifted = reinterpret_cast<v4>(
        (reinterpret_cast<u4>(cur) - vbase) ^ vflip);
    out4 |= shifted >= vlimit;
    down4 -= cur <= prev;
  }
  for (int q = 0; q < 4; ++q) {
    out |= out4[q] != 0;
    down += down4[q];
  }
#endif
  for (; l < hi; ++l) {
    out |= static_cast<unsigned>(idx[l]) - ubase >= static_cast<unsigned>(span);
    if (l > lo) down += idx[l] <= idx[l - 1];
  }
  *outside = out;
  *steps = down;
}

void check_line_block(const Lines& a, int begin, int end, bool increasing,
                      BlockFaults* f) {
  const std::ptrdiff_t lo = a.ptr[begin], hi = a.ptr[end];
  unsigned bad = values_faulty(a.val, lo, hi, &f->max_abs);
  unsigned outside = 0;
  long long steps = 0;
  index_sweep(a.idx, lo, hi, a.base, a.span, &outside, &steps);
  bad |= outside;
  if (increasing) {
    // Steps down are allowed only where a line starts.
    long long at_starts = 0;
    for (int k = begin + 1; k < end; ++k) {
      const int first = a.ptr[k];
      if (first > lo && first < a.ptr[k + 1]) {
        at_starts += a.idx[first] <= a.idx[first - 1];
      }
    }
    bad |= steps != at_starts;
  }
  if (bad) find_line_faults(a, begin, end, increasing, f);
}

// At most this many check blocks, so that their findings fit on the stack.
constexpr std::ptrdiff_t kMaxCheckBlocks = 256;

// Elements per block for `count` elements: about kCheckBlock, more when
// that would make too many blocks; at least 1.
std::ptrdiff_t check_block_size(std::ptrdiff_t count, std::ptrdiff_t work,
                                std::ptrdiff_t per_work) {
  if (count <= 0) return 1;
  std::ptrdiff_t size = work > 0 ? static_cast<std::ptrdiff_t>(
                                       static_cast<double>(per_work) *
                                       count / work)
                                 : count;
  size = std::max<std::ptrdiff_t>(size, (count + kMaxCheckBlocks - 1) /
                                            kMaxCheckBlocks);
  return std::min(std::max<std::ptrdiff_t>(size, 1), count);
}

MatrixCheck check_entries(const Lines& a, bool increasing, int threads) {
  const std::ptrdiff_t nnz = a.ptr[a.lines];
  const std::ptrdiff_t per = check_block_size(a.lines, nnz, kCheckBlock);
  BlockFaults faults[kMaxCheckBlocks];
  parallel_blocks(a.lines, per, threads,
                  [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                    check_line_block(a, static_cast<int>(b),
                                     static_cast<int>(e), increasing,
                                     faults + b / per);
                  });
  return first_fault(faults, a.lines > 0 ? (a.lines + per - 1) / per : 0);
}

}  // namespace

MatrixCheck check_lines(const Lines& a, std::ptrdiff_t ptr_len,
                        std::ptrdiff_t idx_len, std::ptrdiff_t val_len,
                        bool increasing, int threads) {
  MatrixCheck c;
  if (ptr_len != static_cast<std::ptrdiff_t>(a.lines) + 1) {
    note(&c, Fault::kPointerLength, ptr_len, ptr_len);
    return c;
  }
  if (a.ptr[0] != 0) {
    note(&c, Fault::kPointerStart, 1.0, a.ptr[0]);
    return c;
  }
  for (int k = 0; k < a.lines; ++k) {
    if (a.ptr[k + 1] < a.ptr[k]) {
      note(&c, Fault::kPointerOrder, k + 2.0, a.ptr[k + 1]);
      return c;
    }
  }
  if (a.ptr[a.lines] != idx_len) {
    note(&c, Fault::kPointerEnd, a.lines + 1.0, a.ptr[a.lines]);
    return c;
  }
  if (val_len != idx_len) {
    note(&c, Fault::kValueLength, val_len, val_len);
    return c;
  }
  return check_entries(a, increasing, threads);
}

MatrixCheck check_row_packed(int m, int n, const int* iw,
                             std::ptrdiff_t iw_len, const double* rw,
                             std::ptrdiff_t rw_len, int* ptr, int threads) {
  MatrixCheck c;
  if (iw_len < m) {
    note(&c, Fault::kIndexCount, iw_len, iw_len);
    return c;
  }
  long long total = 0;
  for (int i = 0; i < m; ++i) {
    if (iw[i] < 0) {
      note(&c, Fault::kCountNegative, i + 1.0, iw[i]);
      return c;
    }
    total += iw[i];
  }
  if (total + m > std::numeric_limits<int>::max()) {
    note(&c, Fault::kCountsTooMany, static_cast<double>(total + m),
         static_cast<double>(total + m));
    return c;
  }
  if (iw_len != m + total) {
    note(&c, Fault::kIndexCount, iw_len, iw_len);
    return c;
  }
  ptr[0] = 0;
  for (int i = 0; i < m; ++i) ptr[i + 1] = ptr[i] + iw[i];
  Lines a;
  a.lines = m;
  a.span = n;
  a.ptr = ptr;
  a.idx = iw + m;
  a.base = 1;
  a.val = rw;
  if (rw_len != total) {
    // The indices are checked first all the same.
    a.val = nullptr;
    MatrixCheck idx;
    for (int k = 0; k < m && idx.fault == Fault::kNone; ++k) {
      for (int l = ptr[k]; l < ptr[k + 1]; ++l) {
        if (iw[m + l] < 1 || iw[m + l] > n) {
          note(&idx, Fault::kIndexRange, l + 1.0, iw[m + l]);
          break;
        }
      }
    }
    if (idx.fault != Fault::kNone) return idx;
    note(&c, Fault::kValueLength, rw_len, rw_len);
    return c;
  }
  return check_entries(a, false, threads);
}

namespace {

// Integer NA is the smallest int; R's NA_real_ is a NaN and so not finite.
inline bool is_missing(int a) { return a == std::numeric_limits<int>::min(); }
inline bool is_missing(double a) { return !std::isfinite(a); }

// One block of a dense array: a fast pass for the largest magnitude and
// whether anything is missing, then a search for the first missing value.
void check_dense_block(const double* a, std::ptrdiff_t b, std::ptrdiff_t e,
                       BlockFaults* f) {
  if (!values_faulty(a, b, e, &f->max_abs)) return;
  for (std::ptrdiff_t k = b; k < e; ++k) {
    if (!std::isfinite(a[k])) {
      note(&f->value, Fault::kNotFinite, k + 1.0, a[k]);
      return;
    }
  }
}

void check_dense_block(const int* a, std::ptrdiff_t b, std::ptrdiff_t e,
                       BlockFaults* f) {
  double top = 0.0;
  bool missing = false;
  for (std::ptrdiff_t k = b; k < e; ++k) {
    missing |= is_missing(a[k]);
    const double v = std::fabs(static_cast<double>(a[k]));
    top = v > top ? v : top;
  }
  f->max_abs = top;
  if (missing) {
    for (std::ptrdiff_t k = b; k < e; ++k) {
      if (is_missing(a[k])) {
        note(&f->value, Fault::kNotFinite, k + 1.0,
             std::numeric_limits<double>::quiet_NaN());
        return;
      }
    }
  }
}

template <class T>
MatrixCheck check_dense_values(const T* a, std::ptrdiff_t len, int threads) {
  const std::ptrdiff_t per = check_block_size(len, len, kCheckBlock);
  BlockFaults faults[kMaxCheckBlocks];
  parallel_blocks(len, per, threads, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
    check_dense_block(a, b, e, faults + b / per);
  });
  return first_fault(faults, len > 0 ? (len + per - 1) / per : 0);
}

}  // namespace

MatrixCheck check_dense(const double* a, std::ptrdiff_t len, int threads) {
  return check_dense_values(a, len, threads);
}

MatrixCheck check_dense_int(const int* a, std::ptrdiff_t len, int threads) {
  return check_dense_values(a, len, threads);
}

double max_abs(const double* x, std::ptrdiff_t n) {
  double m = 0.0;
  values_faulty(x, 0, n, &m);
  return m;
}

}  // namespace nuro
