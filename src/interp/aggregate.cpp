// Footprint reduction of a raster onto another (see aggregate.h).
#include "interp/aggregate.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "base/parallel.h"
#include "interp/clip.h"

namespace nuro {
namespace {

typedef std::ptrdiff_t index_t;

// Target rows go out this many per thread at a time, each with its own
// scratch, between interrupt checks.
constexpr index_t kRowsPerThread = 4;

struct ValueWeight {
  double value;
  double weight;
};

bool by_value(const ValueWeight& a, const ValueWeight& b) {
  return a.value < b.value || (a.value == b.value && a.weight < b.weight);
}

// The value of rank q (from 0) of the n sorted values.
double quantile_of(const ValueWeight* s, index_t n, double p) {
  const index_t q = static_cast<index_t>(std::ceil(p * static_cast<double>(n))) - 1;
  return s[std::max<index_t>(0, q)].value;
}

double order_statistic(ValueWeight* s, index_t n, WarpReducer reducer) {
  std::sort(s, s + n, by_value);
  switch (reducer) {
    case kReduceMin: return s[0].value;
    case kReduceMax: return s[n - 1].value;
    case kReduceMedian:
      return n % 2 ? s[n / 2].value : (s[n / 2 - 1].value + s[n / 2].value) / 2;
    case kReduceMed: return quantile_of(s, n, 0.5);
    case kReduceQ1: return quantile_of(s, n, 0.25);
    case kReduceQ3: return quantile_of(s, n, 0.75);
    default: break;
  }
  // The mode: runs of equal values, the first of the heaviest.
  double best = s[0].value, best_weight = -1.0;
  for (index_t a = 0; a < n;) {
    double total = 0.0;
    index_t b = a;
    for (; b < n && s[b].value == s[a].value; ++b) total = total + s[b].weight;
    if (total > best_weight) {
      best = s[a].value;
      best_weight = total;
    }
    a = b;
  }
  return best;
}

// One target: its footprint rows [ry0, ry1) and columns [rx0, rx1) of the
// weight lists, in layer `layer`'s values.
struct Target {
  index_t ry0, ry1, rx0, rx1;
  index_t cy, cx;  // the cell under the centre, -1 when off the raster
};

// The running reduction of one target's weighted values, in the order they
// are added: the sums of the summing methods, or the values held for the
// order statistics; all_w and valid_w hold the magnitudes of the weights
// (the lobes of a cubic kernel are negative), for the support.
class Reduction {
 public:
  Reduction(WarpReducer reducer, ValueWeight* held)
      : reducer_(reducer), summing_(reducer <= kReduceRms), held_(held) {}

  void add(double z, double w) {
    all_w_ = all_w_ + std::fabs(w);
    if (std::isnan(z)) return;
    valid_w_ = valid_w_ + std::fabs(w);
    if (summing_) {
      sum_w_ = sum_w_ + w;
      sum_wv_ = sum_wv_ + w * (reducer_ == kReduceRms ? z * z : z);
    } else {
      held_[n_].value = z;
      held_[n_].weight = w;
      ++n_;
    }
  }

  // The support (when asked for) into *support, then the value, or
  // `missing` when `masked` or no valid cell was added.
  double finish(bool masked, double missing, double* support) {
    if (support != nullptr) {
      *support = all_w_ > 0.0 ? valid_w_ / all_w_ : missing;
    }
    if (masked) return missing;
    if (summing_) {
      if (sum_w_ == 0.0) return missing;
      if (reducer_ == kReduceSum) return sum_wv_;
      if (reducer_ == kReduceRms) return std::sqrt(sum_wv_ / sum_w_);
      return sum_wv_ / sum_w_;
    }
    return n_ ? order_statistic(held_, n_, reducer_) : missing;
  }

 private:
  WarpReducer reducer_;
  bool summing_;
  ValueWeight* held_;
  double sum_w_ = 0.0, sum_wv_ = 0.0, all_w_ = 0.0, valid_w_ = 0.0;
  index_t n_ = 0;
};

double reduce_target(const WarpValues& v, const double* layer,
                     const AxisWeights& wx, const AxisWeights& wy,
                     const Target& t, WarpReducer reducer, bool centre_mask,
                     double missing, ValueWeight* held, double* support) {
  Reduction r(reducer, held);
  for (index_t a = t.ry0; a < t.ry1; ++a) {
    const double* row = layer + (wy.index[a] - v.first) * v.nx;
    const double w_row = wy.weight[a];
    for (index_t b = t.rx0; b < t.rx1; ++b) {
      r.add(row[wx.index[b]], w_row * wx.weight[b]);
    }
  }
  const bool masked =
      centre_mask && (t.cy < 0 || t.cx < 0 ||
                      std::isnan(layer[(t.cy - v.first) * v.nx + t.cx]));
  return r.finish(masked, missing, support);
}

// Hands out `groups` groups of targets, kRowsPerThread groups per thread
// between interrupt checks, each with its own `slot` doubles of scratch:
// each(group, scratch) reduces one group's targets.
// `work` is a group's cost for the interrupt poll.
template <class Each>
void reduce_groups(index_t groups, double work, std::size_t slot,
                   double* scratch, int threads, InterruptCheck check,
                   Each each) {
  WorkPoll poll(check);
  const index_t stretch = kRowsPerThread * std::max(threads, 1);
  for (index_t g0 = 0; g0 < groups; g0 += stretch) {
    const index_t len = std::min(stretch, groups - g0);
    parallel_blocks(len, 1, threads, [&](index_t b, index_t) {
      each(g0 + b, scratch + b * slot);
    });
    poll.add(static_cast<double>(len) * work);
  }
}

// Doubles of one group's scratch: the values and weights of a footprint
// of up to `footprint` cells.
std::size_t held_slot(std::ptrdiff_t footprint) {
  return static_cast<std::size_t>(2 * std::max<index_t>(footprint, 1));
}

std::size_t groups_in_flight(int threads) {
  return static_cast<std::size_t>(kRowsPerThread * std::max(threads, 1));
}

// A point's weights along both axes, then its footprint's values and
// weights: the doubles of one group's scratch in warp_points.
static_assert(sizeof(index_t) == sizeof(double),
              "a point's cell indices share its scratch with the weights");
std::size_t point_slot(const PointFootprint& f) {
  return 2 * static_cast<std::size_t>(f.cap_x + f.cap_y) +
         held_slot(f.cap_x * f.cap_y);
}

// One target's quadrilateral in pixel space (qx, qy) and the source cells
// its bounding box covers: rows [r0, r1) of the raster, columns [c0, c1)
// (beyond the raster's when periodic, to be wrapped round); empty when a
// corner is not finite or the box misses the source.
struct QuadBox {
  double qx[4], qy[4];
  index_t r0, r1, c0, c1;
  bool convex;
  bool empty() const { return r0 >= r1 || c0 >= c1; }
};

double clamped(double v, double lo, double hi) {
  return std::min(std::max(v, lo), hi);
}

double smallest(const double* v) {
  return std::min(std::min(v[0], v[1]), std::min(v[2], v[3]));
}

double largest(const double* v) {
  return std::max(std::max(v[0], v[1]), std::max(v[2], v[3]));
}

// Whether the quadrilateral turns the same way, strictly, at every corner.
bool strictly_convex(const double* x, const double* y) {
  int left = 0, right = 0;
  for (int i = 0; i < 4; ++i) {
    const int j = (i + 1) % 4, k = (i + 2) % 4;
    const double turn = (x[j] - x[i]) * (y[k] - y[j]) -
                        (y[j] - y[i]) * (x[k] - x[j]);
    left += turn > 0.0;
    right += turn < 0.0;
  }
  return left == 4 || right == 4;
}

QuadBox quad_box(const QuadGrid& g, index_t k, index_t l) {
  QuadBox q;
  const index_t stride = g.nxt + 1;
  const index_t at[4] = {l + k * stride, l + 1 + k * stride,
                         l + 1 + (k + 1) * stride, l + (k + 1) * stride};
  bool finite = true;
  for (int i = 0; i < 4; ++i) {
    q.qx[i] = (g.x[at[i]] - g.xmin) / g.xres;
    q.qy[i] = (g.ymax - g.y[at[i]]) / g.yres;
    finite = finite && std::isfinite(q.qx[i]) && std::isfinite(q.qy[i]);
  }
  q.r0 = q.r1 = q.c0 = q.c1 = 0;
  if (!finite) return q;
  if (g.wrap) {
    // Continuous from the first corner, then by whole turns so that the
    // western edge lies in [-span, turn - span): the one place where a
    // quadrilateral narrower than a turn can meet a source narrower than
    // one, and where a periodic source's columns are counted from.
    const double turn = 360.0 / g.xres;
    for (int i = 1; i < 4; ++i) {
      q.qx[i] = q.qx[i] - turn * std::round((q.qx[i] - q.qx[0]) / turn);
    }
    const double shift = turn * std::floor(largest(q.qx) / turn);
    for (int i = 0; i < 4; ++i) q.qx[i] = q.qx[i] - shift;
  }
  // Clamped to the raster (rows, and columns unless they wrap, then to a
  // turn on either side), so that no corner far off the raster makes the
  // box's count overflow.
  const double ncol = static_cast<double>(g.ncol);
  const double nrow = static_cast<double>(g.nrow);
  const double west = g.periodic ? -ncol : 0.0;
  const double east = g.periodic ? 2.0 * ncol : ncol;
  q.r0 = static_cast<index_t>(clamped(std::floor(smallest(q.qy)), 0.0, nrow));
  q.r1 = static_cast<index_t>(clamped(std::ceil(largest(q.qy)), 0.0, nrow));
  q.c0 = static_cast<index_t>(clamped(std::floor(smallest(q.qx)), west, east));
  q.c1 = static_cast<index_t>(clamped(std::ceil(largest(q.qx)), west, east));
  if (g.periodic && q.c1 - q.c0 > g.ncol) q.c1 = q.c0 + g.ncol;
  q.convex = strictly_convex(q.qx, q.qy);
  return q;
}

// The weights of one reprojected target, the same for every layer: the
// source cells of its box, rows then columns, each by its overlap with the
// quadrilateral; the columns of a row only as far as the quadrilateral
// reaches along it, and those that a convex one covers whole weigh 1
// without clipping. Cell k is at cells[k] of a layer's values held from
// row v.first; returns how many.
index_t quad_weights(const WarpValues& v, const QuadGrid& g, const QuadBox& q,
                     index_t* cells, double* weights) {
  index_t n = 0;
  ClipPolygon strip;
  for (index_t a = q.r0; a < q.r1; ++a) {
    double west, east;
    clip_to_strip(q.qx, q.qy, static_cast<double>(a), &strip, &west, &east);
    if (strip.n < 3) continue;
    const index_t row = (a - v.first) * v.nx;
    // Clamped as doubles: a corner far off the raster has no index.
    const double c0 = static_cast<double>(q.c0), c1 = static_cast<double>(q.c1);
    const index_t b0 = static_cast<index_t>(clamped(std::floor(west), c0, c1));
    const index_t b1 = static_cast<index_t>(clamped(std::ceil(east), c0, c1));
    double full_lo = 1.0, full_hi = 0.0;
    if (q.convex) {
      strip_full_span(strip, static_cast<double>(a), &full_lo, &full_hi);
    }
    // The area west of the current cell's west side, once known.
    double west_area = 0.0;
    bool known = false;
    for (index_t b = b0; b < b1; ++b) {
      const double x0 = static_cast<double>(b);
      double w = 1.0;
      if (x0 >= full_lo && x0 + 1.0 <= full_hi) {
        known = false;
      } else {
        if (!known) {
          west_area = x0 <= west ? 0.0 : strip_area_west_of(strip, x0);
        }
        const double next = x0 + 1.0 >= east ? strip_area(strip)
                                              : strip_area_west_of(strip, x0 + 1.0);
        w = next - west_area;
        west_area = next;
        known = true;
      }
      if (!(w > kFootprintSnap)) continue;
      const index_t c = g.periodic ? ((b % g.ncol) + g.ncol) % g.ncol : b;
      cells[n] = row + c;
      weights[n] = w;
      ++n;
    }
  }
  return n;
}

// A reprojected target's scratch: the values and weights held for the
// order statistics, then its cells' weights and places.
std::size_t quad_slot(std::ptrdiff_t capacity) {
  return held_slot(capacity) + 2 * static_cast<std::size_t>(capacity);
}

}  // namespace

std::ptrdiff_t quad_capacity(const QuadGrid& g, std::ptrdiff_t* row_most,
                             int threads) {
  parallel_blocks(g.nyt, kRowsPerThread, threads, [&](index_t k0, index_t k1) {
    for (index_t k = k0; k < k1; ++k) {
      row_most[k] = 0;
      for (index_t l = 0; l < g.nxt; ++l) {
        const QuadBox q = quad_box(g, k, l);
        if (!q.empty()) {
          row_most[k] = std::max(row_most[k], (q.r1 - q.r0) * (q.c1 - q.c0));
        }
      }
    }
  });
  index_t most = 0;
  for (index_t k = 0; k < g.nyt; ++k) most = std::max(most, row_most[k]);
  return most;
}

bool warp_quads(const WarpValues& values, const QuadGrid& g,
                std::ptrdiff_t capacity, WarpReducer reducer, double missing,
                double* out, double* support, double* scratch, int threads,
                InterruptCheck check) {
  const index_t per_layer = g.nxt * g.nyt;
  const double work = static_cast<double>(g.nxt) *
                      static_cast<double>(values.layers) *
                      static_cast<double>(std::max<index_t>(capacity, 1));
  std::atomic<bool> outside(false);
  reduce_groups(g.nyt, work, quad_slot(capacity), scratch, threads, check,
                [&](index_t k, double* slot) {
    ValueWeight* held = reinterpret_cast<ValueWeight*>(slot);
    double* weights = slot + held_slot(capacity);
    index_t* cells = reinterpret_cast<index_t*>(weights + capacity);
    for (index_t l = 0; l < g.nxt; ++l) {
      const QuadBox q = quad_box(g, k, l);
      const bool held_rows = q.empty() || (q.r0 >= values.first &&
                                           q.r1 <= values.first + values.rows);
      if (!held_rows) outside.store(true, std::memory_order_relaxed);
      const index_t n =
          q.empty() || !held_rows ? 0 : quad_weights(values, g, q, cells, weights);
      for (index_t h = 0; h < values.layers; ++h) {
        const double* layer = values.z + h * values.nx * values.rows;
        const index_t at = h * per_layer + k * g.nxt + l;
        double* s = support != nullptr ? support + at : nullptr;
        if (q.empty() || !held_rows) {
          out[at] = missing;
          if (s != nullptr) *s = missing;
          continue;
        }
        Reduction r(reducer, held);
        for (index_t i = 0; i < n; ++i) r.add(layer[cells[i]], weights[i]);
        out[at] = r.finish(false, missing, s);
      }
    }
  });
  return !outside.load();
}

std::size_t warp_quads_scratch(std::ptrdiff_t capacity, int threads) {
  return quad_slot(capacity) * groups_in_flight(threads);
}

std::size_t warp_grid_scratch(std::ptrdiff_t footprint, int threads) {
  return held_slot(footprint) * groups_in_flight(threads);
}

std::size_t warp_points_scratch(const PointFootprint& f, int threads) {
  return point_slot(f) * groups_in_flight(threads);
}

void warp_grid(const WarpValues& values, const AxisWeights& wx,
               std::ptrdiff_t nxt, const AxisWeights& wy, std::ptrdiff_t nyt,
               WarpReducer reducer, bool centre_mask,
               std::ptrdiff_t footprint, double missing, double* out,
               double* support, double* scratch, int threads,
               InterruptCheck check) {
  const index_t per_layer = nxt * nyt;
  const double work = static_cast<double>(nxt) *
                      static_cast<double>(values.layers) *
                      static_cast<double>(footprint);
  reduce_groups(nyt, work, held_slot(footprint), scratch, threads, check,
                [&](index_t k, double* slot) {
    ValueWeight* held = reinterpret_cast<ValueWeight*>(slot);
    for (index_t h = 0; h < values.layers; ++h) {
      const double* layer = values.z + h * values.nx * values.rows;
      double* row_out = out + h * per_layer + k * nxt;
      double* row_support =
          support != nullptr ? support + h * per_layer + k * nxt : nullptr;
      for (index_t l = 0; l < nxt; ++l) {
        const Target t = {wy.start[k], wy.start[k + 1], wx.start[l],
                          wx.start[l + 1], wy.centre[k], wx.centre[l]};
        row_out[l] = reduce_target(values, layer, wx, wy, t, reducer,
                                   centre_mask, missing, held,
                                   row_support ? row_support + l : nullptr);
      }
    }
  });
}

bool warp_points(const WarpValues& values, const PointFootprint& f,
                 const double* xs, const double* ys, std::ptrdiff_t np,
                 WarpReducer reducer, bool centre_mask, double missing,
                 double* out, double* support, double* scratch, int threads,
                 InterruptCheck check) {
  // Points go out in groups of kPointGroup.
  constexpr index_t kPointGroup = 4096;
  const double work = static_cast<double>(kPointGroup) *
                      static_cast<double>(values.layers) *
                      static_cast<double>(f.cap_x * f.cap_y);
  std::atomic<bool> outside(false);
  reduce_groups((np + kPointGroup - 1) / kPointGroup, work, point_slot(f),
                scratch, threads, check, [&](index_t g, double* slot) {
    // One point's weights at a time, as AxisWeights of one target.
    index_t start_x[2] = {0, 0}, start_y[2] = {0, 0}, cx = -1, cy = -1;
    const AxisWeights wx = {start_x, reinterpret_cast<index_t*>(slot),
                            slot + f.cap_x, &cx};
    double* after_x = slot + 2 * f.cap_x;
    const AxisWeights wy = {start_y, reinterpret_cast<index_t*>(after_x),
                            after_x + f.cap_y, &cy};
    ValueWeight* held = reinterpret_cast<ValueWeight*>(after_x + 2 * f.cap_y);
    const index_t p0 = g * kPointGroup;
    const index_t p1 = std::min(np, p0 + kPointGroup);
    for (index_t p = p0; p < p1; ++p) {
      start_x[1] = target_footprint(f.x, xs[p], f.width_x, f.kind, f.widen,
                                    wx.index, wx.weight, &cx);
      start_y[1] = target_footprint(f.y, ys[p], f.width_y, f.kind, f.widen,
                                    wy.index, wy.weight, &cy);
      const bool held_rows =
          start_y[1] == 0 || (wy.index[0] >= values.first &&
                              wy.index[start_y[1] - 1] < values.first + values.rows);
      if (!held_rows) outside.store(true, std::memory_order_relaxed);
      const Target t = {0, held_rows ? start_y[1] : 0, 0, start_x[1], cy, cx};
      for (index_t h = 0; h < values.layers; ++h) {
        const double* layer = values.z + h * values.nx * values.rows;
        out[p + h * np] = held_rows ? reduce_target(
            values, layer, wx, wy, t, reducer, centre_mask, missing, held,
            support != nullptr ? support + p + h * np : nullptr) : missing;
      }
    }
  });
  return !outside.load();
}

}  // namespace nuro
