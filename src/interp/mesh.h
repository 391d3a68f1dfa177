// A control mesh of a coordinate transformation: the source coordinates of
// the target cells at some target columns and rows, exactly transformed,
// and bilinear interpolation between them for every other cell, as
// gdalwarp's approximate transformer does. The mesh is chosen for the
// whole target (R/warp.R), so every block, thread and worker evaluates
// the same expressions for a cell.
#ifndef NURO_INTERP_MESH_H
#define NURO_INTERP_MESH_H

#include <cstddef>

namespace nuro {

// Nodes at target columns cols[0..ncols-1] and rows rows[0..nrows-1]
// (increasing indices from 0); the source coordinates of node (a, b) at
// sx[a + b * ncols], sy[a + b * ncols]. With `wrap`, x is longitude and
// results are brought into [wrap_origin, wrap_origin + 360).
struct ControlMesh {
  const double* cols;
  std::ptrdiff_t ncols;
  const double* rows;
  std::ptrdiff_t nrows;
  const double* sx;
  const double* sy;
  bool wrap;
  double wrap_origin;
};

// The source coordinates of the target cells in rows rk[0..nk-1] by
// columns lc[0..nl-1] (indices within the mesh's span), at outx[l + k * nl]
// and outy[l + k * nl]; on up to `threads` threads, the same bits on any.
// Scratch: nl of each type, for the columns' mesh intervals.
void mesh_evaluate(const ControlMesh& mesh, const double* rk,
                   std::ptrdiff_t nk, const double* lc, std::ptrdiff_t nl,
                   double* outx, double* outy, std::ptrdiff_t* interval_scratch,
                   double* fraction_scratch, int threads);

}  // namespace nuro

#endif  // NURO_INTERP_MESH_H
