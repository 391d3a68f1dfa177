// Resampling of a regular raster onto a regular raster by footprints: each
// target cell reduces the source cells of its footprint (footprint.h) with
// their weights, skipping NaN (NA) cells, as gdalwarp skips its nodata.
// The methods that sum (average, sum, rms, and the kernels) follow the
// footprint's order, rows then columns; the order statistics sort the
// values, so no thread or block split changes a bit.
#ifndef NURO_INTERP_AGGREGATE_H
#define NURO_INTERP_AGGREGATE_H

#include <cstddef>

#include "base/poll.h"
#include "interp/footprint.h"

namespace nuro {

// What a target makes of its footprint's valid values v with weights w.
enum WarpReducer {
  kReduceWeighted = 0,  // sum(w v) / sum(w): average, the kernels, near
  kReduceSum = 1,       // sum(w v)
  kReduceRms = 2,       // sqrt(sum(w v^2) / sum(w))
  kReduceMode = 3,      // the value of the largest total weight (the
                        // smallest such value on a tie)
  kReduceMin = 4,
  kReduceMax = 5,
  kReduceMedian = 6,    // the middle value, the mean of the two middle ones
                        // for an even count (terra::aggregate's median)
  kReduceMed = 7,       // the quantiles of gdalwarp: the smallest value v
  kReduceQ1 = 8,        // with at least a fraction p (1/2, 1/4, 3/4) of the
  kReduceQ3 = 9         // count at or below it
};

// A kernel reduced by gdalwarp's NA rule: a target whose centre falls on
// an NA cell (or off the raster) is NA, whatever its other cells hold.
// Otherwise the valid cells' weights are renormalised.

// The values of the source: layer h's value at row r (from the raster's
// first row) and column c at z[(r - first) * nx + c + h * nx * rows], for
// first <= r < first + rows.
struct WarpValues {
  const double* z;
  std::ptrdiff_t nx;
  std::ptrdiff_t first;
  std::ptrdiff_t rows;
  std::ptrdiff_t layers;
};

// Doubles of scratch that warp_grid needs for footprints of up to
// `footprint` cells on `threads` threads.
std::size_t warp_grid_scratch(std::ptrdiff_t footprint, int threads);

// The nyt x nxt targets whose footprints are wy (rows) by wx (columns),
// for each layer: layer h's value for target row k, column l at
// out[l + k * nxt + h * nxt * nyt] (`missing` where no valid cell is read),
// and, when `support` is not null, the fraction of the footprint's weight
// (of its magnitude, for kernels with negative lobes) that fell on valid
// cells at the same place in `support`. With `centre_mask`, gdalwarp's NA
// rule above. `footprint` bounds the cells of one target. The bits do not depend on `threads`.
void warp_grid(const WarpValues& values, const AxisWeights& wx,
               std::ptrdiff_t nxt, const AxisWeights& wy, std::ptrdiff_t nyt,
               WarpReducer reducer, bool centre_mask,
               std::ptrdiff_t footprint, double missing, double* out,
               double* support, double* scratch, int threads,
               InterruptCheck check);

// The footprint of points along both axes: the source axes, the targets'
// width along each, how the weights are taken, and the most cells a point
// reads along each (footprint_capacity).
struct PointFootprint {
  WarpAxis x, y;
  double width_x, width_y;
  FootprintKind kind;
  bool widen;
  std::ptrdiff_t cap_x, cap_y;
};

// Doubles of scratch that warp_points needs on `threads` threads.
std::size_t warp_points_scratch(const PointFootprint& f, int threads);

// The np points (xs[p], ys[p]), each reducing its footprint under f, its
// weights taken on the thread that reduces it: layer h's value for point p
// at out[p + h * np], its support likewise. As warp_grid otherwise.
// Returns false, with those points left `missing`, when some point reads
// a source row outside the rows held.
bool warp_points(const WarpValues& values, const PointFootprint& f,
                 const double* xs, const double* ys, std::ptrdiff_t np,
                 WarpReducer reducer, bool centre_mask, double missing,
                 double* out, double* support, double* scratch, int threads,
                 InterruptCheck check);

// Target cells reprojected: each a quadrilateral in the source's pixel
// space, the corners of target row k, column l at (k, l), (k, l + 1),
// (k + 1, l + 1), (k + 1, l) of the corner lattice, whose source
// coordinates are x[l + k * (nxt + 1)], y[...] for k = 0..nyt, l = 0..nxt.
// The source raster's geometry takes them to pixel space. With `wrap`, x
// is longitude: each quadrilateral is made continuous and taken round by
// whole turns to where it meets the source (columns past the last one
// wrap round to the first when `periodic`, the source spanning the globe).
struct QuadGrid {
  const double* x;
  const double* y;
  std::ptrdiff_t nxt, nyt;
  double xmin, xres, ymax, yres;
  std::ptrdiff_t ncol, nrow;
  bool wrap, periodic;
};

// The most source cells that the bounding box of one target's
// quadrilateral holds (0 when none meets the source): the footprint bound
// of warp_quads. Scratch: row_most, nyt of them.
std::ptrdiff_t quad_capacity(const QuadGrid& g, std::ptrdiff_t* row_most,
                             int threads);

// Doubles of scratch that warp_quads needs for footprints of up to
// `capacity` cells on `threads` threads.
std::size_t warp_quads_scratch(std::ptrdiff_t capacity, int threads);

// The nyt x nxt targets of g, each weighing the source cells its
// quadrilateral overlaps by the overlap's area (a fraction of the cell),
// in the order of rows, then columns, reduced as warp_grid reduces them
// (NA cells left out, no centre mask); out and support laid out as
// there. A target with a corner that is not finite is `missing`. Scratch:
// warp_quads_scratch(capacity, threads). Returns false, with those targets
// left `missing`, when some target reads a source row outside the rows
// held. The bits do not depend on `threads`.
bool warp_quads(const WarpValues& values, const QuadGrid& g,
                std::ptrdiff_t capacity, WarpReducer reducer, double missing,
                double* out, double* support, double* scratch, int threads,
                InterruptCheck check);

}  // namespace nuro

#endif  // NURO_INTERP_AGGREGATE_H
