// Locating values along one axis of the grid: the last interval that holds
// a coordinate, found through a bucket table on sorted axes, and the rules
// (edge "nearest", a periodic x) that move a target before it is located.
// The grid scan, the points scan and the row window of a raster block all
// locate their targets through AxisRule, so they agree on every cell.
#ifndef NURO_INTERP_AXIS_H
#define NURO_INTERP_AXIS_H

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "interp/interp_internal.h"

namespace nuro {
namespace {


bool is_nondecreasing(const double* g, index_t n) {
  for (index_t i = 0; i + 1 < n; ++i)
    if (!(g[i] <= g[i + 1])) return false;
  return true;
}

// Any coordinates (unsorted, NaN): the intervals holding v need not be
// contiguous, so test them from the last one down.
index_t last_interval_any(const double* g, index_t n, double v) {
  for (index_t i = n - 2; i >= 0; --i)
    if (g[i] <= v && v <= g[i + 1]) return i;
  return -1;
}

// The last interval i (0 <= i <= n - 2) with g[i] <= v <= g[i + 1], or -1.
//
// With every g[i] <= g[i + 1] (which also rules out NaN), the intervals
// holding v are the ones from the last i with g[i] <= v, so a search for
// the first node above v finds the last of them. Repeated coordinates keep
// this true: v equal to a repeated value lies in the zero-width interval and
// in the one after it, and the search returns the one after it.
//
// The search is narrowed by a table over n equal buckets of the axis's
// range: bucket(v) = floor((v - g[0]) * n / (g[n-1] - g[0])), capped at n,
// and start[b] = the number of nodes whose bucket is below b. The bucket is
// a nondecreasing function of v whatever the rounding, so every node below
// start[bucket(v)] is below v and every node from start[bucket(v) + 1] on is
// above it: the answer lies between them, and there the search is exact.
// Evenly spaced grids put about one node in each bucket; when no bucket
// holds more than a few, the nodes of v's bucket are counted with a fixed
// number of comparisons (no branch to mispredict), otherwise searched.
class AxisLocator {
 public:
  // Scratch for the table: table_size(n) entries.
  static std::size_t table_size(index_t n) {
    return static_cast<std::size_t>(n) + 2;
  }

  AxisLocator(const double* g, index_t n, index_t* table)
      : g_(g), n_(n), sorted_(is_nondecreasing(g, n)), start_(nullptr) {
    if (!sorted_ || n < 2) return;
    const double span = g[n - 1] - g[0];
    scale_ = static_cast<double>(n) / span;
    if (!(span > 0 && std::isfinite(span) && std::isfinite(scale_))) return;
    start_ = table;
    index_t b = 0;
    for (index_t i = 0; i < n; ++i) {
      const index_t bi = bucket(g[i]);
      while (b <= bi) start_[b++] = i;
    }
    while (b <= n + 1) start_[b++] = n;
    most_in_bucket_ = 0;
    for (b = 0; b <= n; ++b)
      most_in_bucket_ = std::max(most_in_bucket_, start_[b + 1] - start_[b]);
  }

  index_t find(double v) const {
    if (!sorted_) return last_interval_any(g_, n_, v);
    if (n_ < 2 || !(g_[0] <= v && v <= g_[n_ - 1])) return -1;
    index_t lo = 0, hi = n_;
    if (start_ != nullptr) {
      const index_t b = bucket(v);
      lo = start_[b];
      hi = start_[b + 1];
    }
    index_t above = lo;  // becomes the first node above v
    if (most_in_bucket_ <= kFewInBucket) {
      for (index_t s = 0; s < most_in_bucket_; ++s) {
        above += static_cast<index_t>((above < hi) &
                                      (g_[std::min(above, n_ - 1)] <= v));
      }
    } else {
      above = std::upper_bound(g_ + lo, g_ + hi, v) - g_;
    }
    return std::min(above - 1, n_ - 2);
  }

  // Work of one find, in the steps that interrupt checks are rationed by:
  // a search counts as a few dozen steps, a linear pass one per interval.
  double steps() const { return sorted_ ? 64.0 : static_cast<double>(n_); }

 private:
  // For g[0] <= v <= g[n-1] only.
  index_t bucket(double v) const {
    const double d = (v - g_[0]) * scale_;
    return d < static_cast<double>(n_) ? static_cast<index_t>(d) : n_;
  }

  static constexpr index_t kFewInBucket = 4;

  const double* g_;
  index_t n_;
  bool sorted_;
  index_t* start_;  // the bucket table, or nullptr to search the whole axis
  double scale_ = 0.0;
  index_t most_in_bucket_ = kFewInBucket + 1;  // the most nodes in a bucket
};

// How targets meet one axis: each target is held by the last cell that
// holds it, after the axis's rule has moved it. With the edge rule
// "nearest", a target beyond an end node by at most half the outermost
// spacing is moved onto that node (so the stencil is clamped to the edge
// nodes); a periodic axis reduces targets into [g[0], g[0] + period),
// where the seam cell n - 1 holds [g[n-1], g[0] + period).
class AxisRule {
 public:
  AxisRule(const Axis& a, EdgeRule edge, index_t* table)
      : axis_(a), locator_(a.g, a.n, table),
        nearest_(edge == kEdgeNearest && !a.periodic && a.n >= 2) {
    if (nearest_) {
      low_ = a.g[0] - 0.5 * (a.g[1] - a.g[0]);
      high_ = a.g[a.n - 1] + 0.5 * (a.g[a.n - 1] - a.g[a.n - 2]);
    }
  }

  // The cell of v, or -1, and in *at the coordinate that its fraction is
  // taken at.
  index_t find(double v, double* at) const {
    if (axis_.periodic) return find_periodic(v, at);
    if (nearest_) {
      const double first = axis_.g[0], last = axis_.g[axis_.n - 1];
      if (v < first && v >= low_) v = first;
      if (v > last && v <= high_) v = last;
    }
    *at = v;
    return locator_.find(v);
  }

  double steps() const { return locator_.steps(); }

 private:
  index_t find_periodic(double v, double* at) const {
    if (!std::isfinite(v)) return -1;
    const double first = axis_.g[0], end = first + axis_.period;
    if (!(v >= first && v < end)) {
      double r = std::fmod(v - first, axis_.period);
      if (r < 0) r = r + axis_.period;
      v = first + r;
      if (!(v < end)) v = first;  // a remainder that rounds up to the period
    }
    *at = v;
    return v >= axis_.g[axis_.n - 1] ? axis_.n - 1 : locator_.find(v);
  }

  Axis axis_;
  AxisLocator locator_;
  bool nearest_;
  double low_ = 0.0, high_ = 0.0;
};

}  // namespace
}  // namespace nuro

#endif  // NURO_INTERP_AXIS_H
