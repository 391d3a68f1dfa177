// What the two files of the generalized SVD share: the LAPACK route and the
// scaling (gsvd.cpp) and the CS route (csd.cpp). Internal to the core.
#ifndef NURO_GSVD_INTERNAL_H
#define NURO_GSVD_INTERNAL_H

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <vector>

#include "gsvd/gsvd.h"

namespace nuro {
namespace gsvd_detail {

typedef std::ptrdiff_t index_t;

inline bool fits_int(double size) { return size <= static_cast<double>(INT_MAX); }

inline index_t at(index_t row, index_t col, index_t ld) { return row + col * ld; }

// A workspace length from a LAPACK query: the value in work[0], at least 1;
// 0 when it does not fit in a 32-bit integer.
inline int queried_length(double work0) {
  if (!(work0 >= 1.0)) return 1;
  if (!fits_int(work0)) return 0;
  return static_cast<int>(std::ceil(work0));
}

inline double max_abs(const std::vector<double>& x) {
  double big = 0.0;
  for (double v : x) big = std::max(big, std::fabs(v));
  return big;
}

// The exponent e with 2^(e-1) <= x < 2^e, or 0 for x = 0.
inline int exponent_of(double x) {
  int e = 0;
  std::frexp(x, &e);
  return e;
}

inline void scale_by_power_of_two(std::vector<double>& x, int e) {
  for (double& v : x) v = std::ldexp(v, e);
}

// True, with the status set, when the result is no longer wanted.
inline bool stop_requested(GsvdProblem& g) {
  if (!g.cancelled.load(std::memory_order_relaxed)) return false;
  g.status = kGsvdCancelled;
  return true;
}

// Undoes A's scaling by 2^shift_a and B's by 2^shift_b in a GSVD (gsvd.cpp).
void normalise_pairs(GsvdProblem& g, int shift_a, int shift_b);

// The CS route (csd.cpp): whether it applies to the pair's shape, the
// workspace it needs (0 when beyond a 32-bit integer), and the route itself,
// which returns false when the pair must go to LAPACK instead, and true
// early, with status kGsvdCancelled, when the result is no longer wanted.
bool csd_applies(const GsvdProblem& g);
int csd_query(const GsvdProblem& g);
bool run_csd(GsvdProblem& g);

}  // namespace gsvd_detail
}  // namespace nuro

#endif  // NURO_GSVD_INTERNAL_H
