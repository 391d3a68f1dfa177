// R-free core of grid interpolation (interp.cpp), shared by the .Call glue in
// interp_r.cpp and by native test and benchmark programs that link
// interp.cpp alone, without R.
//
// Layout (all indices from 0): the grid value at row r (coordinate y[r]) and
// column c (coordinate x[c]) is z[r + c * ny]; the value for the target
// (xnew[l], ynew[k]) is out[k + l * nynew]. Cell (i, j) is the closed
// rectangle x[j]..x[j+1] by y[i]..y[i+1], for i < ny - 1 and j < nx - 1.
#ifndef NURO_INTERP_H
#define NURO_INTERP_H

#include <cstddef>

#include "poll.h"

namespace nuro {

// Method codes: 1 bilinear, 2 bicubic Hermite, 3 bicubic Lagrange.
enum InterpMethod { kBilinear = 1, kHermite = 2, kLagrange = 3 };

// True when `method` is a known code and the grid has at least one cell,
// that is, exactly when an interpolation reads grid values.
bool interp_reads_grid(int method, std::ptrdiff_t nx, std::ptrdiff_t ny);

// Per-cell preparation of a method: the four corner values (bilinear) or the
// sixteen bicubic coefficients of cell (i, j), written to coef[0..15].
// `method` must be a known code and (i, j) a cell of the grid.
void interp_prepare_cell(int method, const double* z, std::ptrdiff_t nx,
                         std::ptrdiff_t ny, const double* x, const double* y,
                         std::ptrdiff_t i, std::ptrdiff_t j, double* coef);

// The value of a prepared cell at the fractions t (along x) and u (along y).
double interp_evaluate(int method, const double* coef, double t, double u);

// Scratch that interp_grid needs: this many std::ptrdiff_t and this many
// doubles (both O(nxnew + nynew)).
inline std::size_t interp_index_scratch(std::ptrdiff_t nxnew,
                                        std::ptrdiff_t nynew) {
  return 2 * static_cast<std::size_t>(nxnew + nynew);
}
inline std::size_t interp_real_scratch(std::ptrdiff_t nxnew,
                                       std::ptrdiff_t nynew) {
  return static_cast<std::size_t>(nxnew + nynew);
}

// Interpolates z onto every target (xnew[l], ynew[k]) and stores the value
// at out[k + l * nynew], with exactly the values, bit for bit, of the plain
// scan "for each cell (i ascending, then j ascending), for each target row k
// with y[i] <= ynew[k] <= y[i+1], for each target column l with
// x[j] <= xnew[l] <= x[j+1]: store the cell's value" (the last store
// standing). Entries of targets that lie in no cell, and all entries when
// interp_reads_grid() is false, are left untouched. z holds at least
// nx * ny values whenever interp_reads_grid() is true. Coordinates may be
// anything: unsorted, repeated, NaN or infinite. `check` is called now and
// then to let the caller stop a long run (nullptr: never).
void interp_grid(const double* z, const double* x, std::ptrdiff_t nx,
                 const double* y, std::ptrdiff_t ny, const double* xnew,
                 std::ptrdiff_t nxnew, const double* ynew,
                 std::ptrdiff_t nynew, int method, double* out,
                 std::ptrdiff_t* index_scratch, double* real_scratch,
                 InterruptCheck check);

}  // namespace nuro

#endif  // NURO_INTERP_H
