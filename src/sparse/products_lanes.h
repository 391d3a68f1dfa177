// The products of several lockstep solves in one walk of a compressed
// matrix, the solves' vectors interleaved (lane c of element j at
// j * lanes + c), so that one lookup of an entry of A, its index and
// value, serves every solve from one cache line. Without the interleaving
// each solve gathers or scatters its own vector at random, and those
// misses, not the reads of A, set the pace of many solves.
//
// Every output element gets, in every lane, the operations of the
// single-vector walk (line_walks.h, products.cpp) in their order: the
// lanes are separate IEEE multiplies and adds side by side, and the walk
// order of each element's additions is that of the single product.
// Workers only: no R, no allocation.
#ifndef NURO_PRODUCTS_LANES_H
#define NURO_PRODUCTS_LANES_H

#include <cstddef>

#include "sparse/matrix.h"

namespace nuro {

class BlockNorm;

// Solves per interleaved group: lanes of 2 or 4 doubles. A group of eight
// (one cache line per element) was measured slower than two groups of
// four: its interleaved vector, read or written at random, is twice as
// long and leaves the core's own cache on these problems (n = 20000
// columns: 1.3 MB). Groups of four share the walk instead (below).
constexpr int kMostLanes = 4;

// Groups that share one walk of A: each stretch of the walk (a few
// thousand entries, kept in the core's cache) is read for every group
// before the next, so that eight or sixteen solves read A from memory once
// while each group's interleaved vector stays as long as a group of four
// makes it. (A group of eight lanes walks A once too, but its vector,
// twice as long, leaves the core's cache.)
constexpr int kMostLaneGroups = 4;

// The cache line the interleaved vectors start on, so that a group's
// element never straddles two lines.
constexpr int kLaneLineBytes = 64;

// Doubles of one interleaved vector of `length` elements in groups of
// kMostLanes, with room to start on a cache line.
inline std::ptrdiff_t lane_part_doubles(std::ptrdiff_t length) {
  return length * kMostLanes + kLaneLineBytes / static_cast<int>(sizeof(double));
}

// Doubles of scratch for `groups` groups and a matrix of m rows and n
// columns: per group an interleaved vector of m rows (the forward
// product's u, kept for the adjoint along the columns that reads it) and
// one of n columns (the v that a product reads or forms), each starting
// on a cache line.
inline std::ptrdiff_t lane_scratch_doubles(int m, int n, int groups) {
  return (lane_part_doubles(m) + lane_part_doubles(n)) * groups;
}

// The forward products of a group: u[c] := A x[c] + (u[c] du[c]) da[c]
// for c < count (1 .. kMostLanes; 2 or more when it is the only group),
// each row sum from +0.0. The new u[c] also stay in the group's
// interleaved vector of rows where `keep` or the norms are asked for: an
// adjoint along the columns (AdjointLanes::kept) reads them there without
// interleaving them again.
struct ForwardLanes {
  bool keep = false;
  int count = 0;
  const double* x[kMostLanes];
  double* u[kMostLanes];
  double du[kMostLanes], da[kMostLanes];
  // The norms of the new u[c], all or none (nullptr): formed from the
  // interleaved copy of the new u and handed over after the product.
  BlockNorm* norms[kMostLanes];
};

// The functions below take `groups` (1 .. kMostLaneGroups) groups f[] or
// a[] and the scratch of lane_scratch_doubles(m, n, groups).
//
// Over the rows `rows` (A by row) in parallel blocks of `block` rows,
// each row summed in storage order, the norms told block by block.
void forward_lanes_by_row(const Lines& rows, int n, const ForwardLanes* f,
                          int groups, std::ptrdiff_t block, int team,
                          double* scratch);
// Over the columns `cols` (A by column) on one thread, each row's sum
// accumulated in ascending column order.
void forward_lanes_by_column(const Lines& cols, int m, const ForwardLanes* f,
                             int groups, double* scratch);

// The adjoint products of a group: out[c] := A' (du[c] u[c]) + out[c]
// (out[c] times dv[c] first where scale[c]). `kept`: the group's u[c] are
// those that the forward product before it kept (ForwardLanes::keep), in
// the same lanes, and unchanged since.
struct AdjointLanes {
  bool kept = false;
  int count = 0;
  double* u[kMostLanes];
  double* out[kMostLanes];
  double du[kMostLanes], dv[kMostLanes];
  bool scale[kMostLanes];
};

// Along the columns `cols` (A by column) in parallel blocks, each out
// element chained in ascending row order, u left as it is.
void adjoint_lanes_by_column(const Lines& cols, int m,
                             const AdjointLanes* a, int groups, int team,
                             double* scratch);
// Along the rows `rows` (A by row) on one thread, u[c] := du[c] u[c]
// stored as it is read, each out element receiving its contributions in
// ascending row order. scale[] must be false (out already scaled).
void adjoint_lanes_by_row(const Lines& rows, int n, const AdjointLanes* a,
                          int groups, double* scratch);

}  // namespace nuro

#endif  // NURO_PRODUCTS_LANES_H
