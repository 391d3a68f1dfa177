// Which source cells of one axis each target reads, and with what weight,
// for the resampling of a regular raster onto a regular raster: the exact
// overlap of each source cell with the target cell (the aggregating
// methods), the one cell under the target's centre ("near"), or a
// triangle or cubic convolution kernel around the centre, widened by the
// scale when the target cells are coarser than the source's (bilinear,
// cubic). The weights of one axis multiply those of the other: the
// footprint of a target cell is the product of its row's and its column's.
//
// Coordinates are taken to the source's pixel space, where source cell i
// spans [i, i + 1]: p = (coordinate - origin) / step, with the origin at
// the raster's first edge (x min, or y max with a negative step for rows
// that run north to south).
#ifndef NURO_INTERP_FOOTPRINT_H
#define NURO_INTERP_FOOTPRINT_H

#include <cstddef>

namespace nuro {

// Edges and overlaps within this many source cells of a whole cell are
// taken as exact: a template aligned with the source, whose edges are
// computed from its own origin and resolution, lands a few ulps off the
// source's edges, and must neither read a sliver of the next cell nor
// weigh a whole cell a little below 1. An overlap no larger is no overlap.
constexpr double kFootprintSnap = 1e-9;

// A source axis of n cells of width |step| from `origin`.
struct WarpAxis {
  double origin;
  double step;
  std::ptrdiff_t n;
};

// How the weights of an axis are taken.
enum FootprintKind {
  kFootprintArea = 0,      // overlap of each source cell with the target's
  kFootprintNear = 1,      // the cell under the centre, weight 1
  kFootprintTriangle = 2,  // bilinear: the triangle of radius 1
  kFootprintKeys = 3       // cubic convolution (a = -1/2), radius 2
};

// The weights of every target of one axis: those of target t are
// index[k], weight[k] for start[t] <= k < start[t + 1], source cells in
// increasing order; start has one entry more than there are targets.
// centre[t] is the cell under target t's centre (on an edge, the next
// one), -1 when that is off the raster.
struct AxisWeights {
  std::ptrdiff_t* start;
  std::ptrdiff_t* index;
  double* weight;
  std::ptrdiff_t* centre;
};

// The most source cells that one target reads along an axis: targets of
// `width` (in the axis's coordinate units) under `kind`; `widen` stretches
// a kernel by the scale width / |step| when that is above 1.
std::ptrdiff_t footprint_capacity(const WarpAxis& axis, double width,
                                  FootprintKind kind, bool widen);

// The weights of the one target centred at `centre`, `width` wide, from
// index/weight (room for footprint_capacity(...) entries); returns how
// many. *under is the cell under the centre (on an edge, the next one), -1
// when that is off the raster.
std::ptrdiff_t target_footprint(const WarpAxis& axis, double centre,
                                double width, FootprintKind kind, bool widen,
                                std::ptrdiff_t* index, double* weight,
                                std::ptrdiff_t* under);

// Fills `out` for the targets centred at centres[0..nt-1], each `width`
// wide, with room for nt * footprint_capacity(...) entries. A target off
// the raster, or with a NaN centre, reads no cell.
void footprint_weights(const WarpAxis& axis, const double* centres,
                       std::ptrdiff_t nt, double width, FootprintKind kind,
                       bool widen, AxisWeights* out);

// The cells lo..hi (in pixel space) that the targets read along the axis;
// false when they read none.
bool footprint_range(const AxisWeights& w, std::ptrdiff_t nt,
                     std::ptrdiff_t* lo, std::ptrdiff_t* hi);

}  // namespace nuro

#endif  // NURO_INTERP_FOOTPRINT_H
