// Axis weights of the raster resampling methods (see footprint.h).
#include "interp/footprint.h"

#include <algorithm>
#include <cmath>

namespace nuro {
namespace {

// Turns target positions along one axis into packed lists of source cells and weights.
// footprint_weights hands each target to target_footprint, which takes its centre and width to
// pixel space and lets target_weights write the entries in place. The writers check no room, so
// the arrays must first be sized by footprint_capacity. footprint_range reads the packed result
// back to find the span of source cells used.
typedef std::ptrdiff_t index_t;

double snapped(double p) {
  const double whole = std::round(p);
  return std::fabs(p - whole) < kFootprintSnap ? whole : p;
}

// The kernel's radius in source cells (at scale 1) and its value at d.
double kernel_radius(FootprintKind kind) {
  return kind == kFootprintKeys ? 2.0 : 1.0;
}

// Keys (1981), IEEE Trans. ASSP 29, 1153-1160, with a = -1/2.
double kernel_value(FootprintKind kind, double d) {
  const double x = std::fabs(d);
  if (kind == kFootprintTriangle) return x < 1.0 ? 1.0 - x : 0.0;
  if (x < 1.0) return (1.5 * x - 2.5) * x * x + 1.0;
  if (x < 2.0) return ((-0.5 * x + 2.5) * x - 4.0) * x + 2.0;
  return 0.0;
}

// Never below 1, so a kernel is stretched for coarse targets but not shrunk for fine ones: width
// 30 on step 10 or -10 gives 3, width 5 gives 1.
double kernel_scale(const WarpAxis& axis, double width, bool widen) {
  return widen ? std::max(1.0, width / std::fabs(axis.step)) : 1.0;
}

// The weights of one target centred at pixel p, half `h` cells wide,
// written from index/weight; returns how many.
index_t target_weights(const WarpAxis& axis, double p, double h,
                       double scale, FootprintKind kind, index_t* index,
                       double* weight) {
  if (!std::isfinite(p)) return 0;
  index_t count = 0;
  if (kind == kFootprintNear) {
    const double cell = std::floor(p);
    if (cell >= 0 && cell < static_cast<double>(axis.n)) {
      index[0] = static_cast<index_t>(cell);
      weight[0] = 1.0;
      count = 1;
    }
    return count;
  }
  if (kind == kFootprintArea) {
    // With p = 2.5 and h = 0.75 the target spans 1.75 to 3.25 and weighs cells 1, 2 and 3 by 0.25,
    // 1 and 0.25. Snapping must precede floor and ceil, or an edge at 3.0000000001 would bring in
    // cell 3.
    const double a = snapped(p - h), b = snapped(p + h);
    const double lo = std::max(0.0, std::floor(a));
    const double hi = std::min(static_cast<double>(axis.n), std::ceil(b));
    for (double c = lo; c < hi; c += 1.0) {
      const double w = std::min(b, c + 1.0) - std::max(a, c);
      if (w > kFootprintSnap) {
        index[count] = static_cast<index_t>(c);
        weight[count] = w;
        ++count;
      }
    }
    return count;
  }
  // A kernel at the source cells' centres c + 1/2, stretched by `scale`.
  const double reach = kernel_radius(kind) * scale;
  const double lo = std::max(0.0, std::ceil(p - 0.5 - reach));
  const double hi =
      std::min(static_cast<double>(axis.n) - 1.0, std::floor(p - 0.5 + reach));
  for (double c = lo; c <= hi; c += 1.0) {
    // Weights are not normalised: the triangle at p = 4 with scale 2 gives cells 2 to 5 the
    // weights 0.25, 0.75, 0.75 and 0.25, which sum to 2.
    const double w = kernel_value(kind, ((c + 0.5) - p) / scale);
    // The range is closed, so it can hold cells exactly at the kernel's reach: the triangle at p =
    // 2.5 visits cells 1 to 3 and keeps only 2.
    if (w != 0.0) {
      index[count] = static_cast<index_t>(c);
      weight[count] = w;
      ++count;
    }
  }
  return count;
}

}  // namespace

std::ptrdiff_t footprint_capacity(const WarpAxis& axis, double width,
                                  FootprintKind kind, bool widen) {
  const double cells = width / std::fabs(axis.step);
  double most;
  switch (kind) {
    case kFootprintNear: most = 1.0; break;
    case kFootprintArea: most = std::ceil(cells) + 2.0; break;
    default:
      most = std::floor(2.0 * kernel_radius(kind) *
                        kernel_scale(axis, width, widen)) + 2.0;
  }
  // Clamped to the axis while still a double, so that a huge ratio cannot overflow the cast below.
  most = std::min(most, static_cast<double>(axis.n));
  return std::max<index_t>(1, static_cast<index_t>(most));
}

std::ptrdiff_t target_footprint(const WarpAxis& axis, double centre,
                                double width, FootprintKind kind, bool widen,
                                std::ptrdiff_t* index, double* weight,
                                std::ptrdiff_t* under) {
  const double h = (width / std::fabs(axis.step)) / 2.0;
  const double scale = kernel_scale(axis, width, widen);
  const double p = (centre - axis.origin) / axis.step;
  // Found apart from the weights: p = -0.2 under an unwidened triangle gives -1 here, yet cell 0
  // is still read with weight 0.3.
  const double cell = std::floor(p);
  *under = cell >= 0 && cell < static_cast<double>(axis.n)
               ? static_cast<index_t>(cell) : -1;
  return target_weights(axis, p, h, scale, kind, index, weight);
}

void footprint_weights(const WarpAxis& axis, const double* centres,
                       std::ptrdiff_t nt, double width, FootprintKind kind,
                       bool widen, AxisWeights* out) {
  index_t k = 0;
  for (index_t t = 0; t < nt; ++t) {
    out->start[t] = k;
    // A target that reads nothing leaves k unchanged, so its start equals the next one's.
    k += target_footprint(axis, centres[t], width, kind, widen,
                          out->index + k, out->weight + k, out->centre + t);
  }
  out->start[nt] = k;
}

bool footprint_range(const AxisWeights& w, std::ptrdiff_t nt,
                     std::ptrdiff_t* lo, std::ptrdiff_t* hi) {
  if (w.start[nt] == 0) return false;
  *lo = w.index[0];
  *hi = w.index[0];
  // Scans every entry because the centres need not be in order.
  for (index_t k = 0; k < w.start[nt]; ++k) {
    *lo = std::min(*lo, w.index[k]);
    *hi = std::max(*hi, w.index[k]);
  }
  return true;
}

}  // namespace nuro
