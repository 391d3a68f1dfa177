// R-free core of grid interpolation (interp.cpp and interp_points.cpp), shared
// by the .Call glue in interp_r.cpp and by native test and benchmark programs
// that link those two files alone, without R.
//
// Layout (all indices from 0): the grid value at row r (coordinate y[r]) and
// column c (coordinate x[c]) is z[r + c * ny]; the value for the target
// (xnew[l], ynew[k]) is out[k + l * nynew]. Cell (i, j) is the closed
// rectangle x[j]..x[j+1] by y[i]..y[i+1], for i < ny - 1 and j < nx - 1.
#ifndef NURO_INTERP_H
#define NURO_INTERP_H

#include <cstddef>

#include "base/poll.h"

namespace nuro {

// Method codes. 1 to 3 are the methods of the interp2grid .Call entry:
// bilinear, bicubic Hermite with slopes per grid step, bicubic Lagrange
// through nodes counted one cell apart. 4 and 5 follow the real node
// spacing: bicubic Hermite with divided-difference slopes, and Lagrange
// through the four nearest real nodes of each axis.
enum InterpMethod {
  kBilinear = 1,
  kHermite = 2,
  kLagrange = 3,
  kBicubic = 4,
  kCubic = 5
};

// What a target beyond the outermost node of an axis gets: kEdgeNA leaves
// it outside every cell; kEdgeNearest moves a target within half the
// outermost spacing of the end node onto that node (beyond that it is
// outside).
enum EdgeRule { kEdgeNA = 0, kEdgeNearest = 1 };

// The period of a periodic x axis: longitude in degrees.
constexpr double kLongitudePeriod = 360.0;

// The options of the package's own interpolation paths.
struct InterpOptions {
  int method;       // a method code
  EdgeRule edge;
  bool omit_na;     // NA rule "omit": bilinear weights over the valid
                    // corners, and that value where a cubic stencil meets
                    // a NaN (NA); otherwise a NaN spreads over its cells
  bool periodic;    // x is longitude over kLongitudePeriod: its n cells
                    // include the one across the seam, stencils wrap
  bool full_range;  // stencils of huge finite values are scaled by a power
                    // of two, so that a finite interpolant stays finite
};

// Where the grid values lie: the value at row r (coordinate y[r]) and
// column c (x[c]) of layer h is z[base + r * row_step + c * col_step +
// h * layer_step], for h < layers. Steps may be negative (a mirrored axis)
// and base may reach outside z when only a window of rows is held; only
// the nodes that the targets' cells read are read.
struct GridValues {
  const double* z;
  std::ptrdiff_t base;
  std::ptrdiff_t row_step;
  std::ptrdiff_t col_step;
  std::ptrdiff_t layer_step;
  std::ptrdiff_t layers;
};

// How a grid result is stored: the value for (xnew[l], ynew[k]) at
// k + l * nynew (kYFastest, an R matrix with rows along y) or at
// l + k * nxnew (kXFastest: row by row, as a surface list's z or terra's
// cell values).
enum ResultLayout { kYFastest = 0, kXFastest = 1 };

// True for the codes 1 to 5.
bool interp_method_known(int method);

// True when `method` is one of the interp2grid entry's codes (1 to 3) and
// the grid has at least one cell, that is, exactly when that entry reads
// grid values.
bool interp_reads_grid(int method, std::ptrdiff_t nx, std::ptrdiff_t ny);

// Scratch that interp_grid needs: this many std::ptrdiff_t and this many
// doubles (O(nx + ny + nxnew + nynew)).
std::size_t interp_grid_index_scratch(std::ptrdiff_t nx, std::ptrdiff_t ny,
                                      std::ptrdiff_t nxnew,
                                      std::ptrdiff_t nynew);
std::size_t interp_grid_real_scratch(int method, std::ptrdiff_t nxnew,
                                     std::ptrdiff_t nynew);

// Interpolates z onto every target (xnew[l], ynew[k]) and stores the value
// at out[k + l * nynew], with exactly the values, bit for bit, of the plain
// scan "for each cell (i ascending, then j ascending), for each target row k
// with y[i] <= ynew[k] <= y[i+1], for each target column l with
// x[j] <= xnew[l] <= x[j+1]: store the cell's value" (the last store
// standing). Targets that lie in no cell get `missing`; so do all targets
// when the method is not known or the grid has no cell. z holds at least
// nx * ny values when the method is known and nx, ny >= 2. Coordinates may
// be anything: unsorted, repeated, NaN or infinite.
//
// The target columns are spread over at most `threads` threads; the bits do
// not depend on the count. `check` is called now and then from the calling
// thread, between parallel stretches of work, to let the caller stop a long
// run (nullptr: never).
void interp_grid(const double* z, const double* x, std::ptrdiff_t nx,
                 const double* y, std::ptrdiff_t ny, const double* xnew,
                 std::ptrdiff_t nxnew, const double* ynew,
                 std::ptrdiff_t nynew, int method, double missing,
                 double* out, std::ptrdiff_t* index_scratch,
                 double* real_scratch, int threads, InterruptCheck check);

// Scratch that interp_points needs: this many std::ptrdiff_t (O(nx + ny)).
std::size_t interp_points_index_scratch(std::ptrdiff_t nx, std::ptrdiff_t ny);

// Interpolates z at the points (xp[p], yp[p]), p < np, into out[p]: the
// value that interp_grid stores for the target coordinates xnew = xp[p],
// ynew = yp[p], bit for bit, and `missing` for a point in no cell. Same
// conditions on z, threads and `check` as interp_grid.
void interp_points(const double* z, const double* x, std::ptrdiff_t nx,
                   const double* y, std::ptrdiff_t ny, const double* xp,
                   const double* yp, std::ptrdiff_t np, int method,
                   double missing, double* out, std::ptrdiff_t* index_scratch,
                   int threads, InterruptCheck check);

// The same scan as interp_grid under `options`, for each of values.layers
// layers (layer h's result at out + h * nxnew * nynew), stored in
// `layout`: the same bits in both layouts and for any storage of the values.
// x and y must be strictly increasing when the edge rule is kEdgeNearest or
// x is periodic. Scratch as for interp_grid.
void interp_grid(const GridValues& values, const double* x, std::ptrdiff_t nx,
                 const double* y, std::ptrdiff_t ny, const double* xnew,
                 std::ptrdiff_t nxnew, const double* ynew,
                 std::ptrdiff_t nynew, const InterpOptions& options,
                 ResultLayout layout, double missing, double* out,
                 std::ptrdiff_t* index_scratch, double* real_scratch,
                 int threads, InterruptCheck check);

// The points of interp_points under `options`, for each layer (layer h's
// values at out + h * np), with the bits of interp_grid at the same
// coordinates.
void interp_points(const GridValues& values, const double* x,
                   std::ptrdiff_t nx, const double* y, std::ptrdiff_t ny,
                   const double* xp, const double* yp, std::ptrdiff_t np,
                   const InterpOptions& options, double missing, double* out,
                   std::ptrdiff_t* index_scratch, int threads,
                   InterruptCheck check);

// The grid rows *first..*last (indices of the increasing y) that the cells
// of the targets yt read under `method` and `edge`; false when no target
// lies in a cell. Scratch: AxisLocator's table, ny + 2 entries.
bool interp_rows_needed(const double* y, std::ptrdiff_t ny, const double* yt,
                        std::ptrdiff_t nyt, int method, EdgeRule edge,
                        std::ptrdiff_t* index_scratch, std::ptrdiff_t* first,
                        std::ptrdiff_t* last);

}  // namespace nuro

#endif  // NURO_INTERP_H
