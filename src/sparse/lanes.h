// Row sums in SIMD lanes (lanes.cpp): several lines of a compressed matrix
// summed side by side, one line per lane, each lane repeating that line's
// scalar additions in its own order (the sum from +0.0 of val * g[idx] in
// storage order), so that the bits are those of the portable loop. The
// width is chosen at run time for the processor: four lanes with AVX2,
// none (the portable loop) elsewhere. Neither path fuses a multiply and an
// add.
//
// They are used only where asked for (lsqr() under options(NURO.simd =
// TRUE)): on the Xeon the package is developed on they were measured as
// fast as the portable loop, which sums two rows side by side, on
// tomography rows in cache, and 8% slower beyond it (bench/lsqr_load.R,
// part B); eight lanes of AVX-512 were slower still, as were the
// processor's gather instructions. A row sum's cost is its loads (value,
// index and the element of x that the index names, one of each per
// entry), which lanes do not reduce; the chains of additions that lanes
// shorten are already overlapped by the two-row walk.
#ifndef NURO_LANES_H
#define NURO_LANES_H

#include <cstddef>

#include "sparse/matrix.h"

namespace nuro {

// sums[q] := the sum of line k + q, q = 0 .. width - 1, for indices from
// base (0 or 1).
typedef void (*LaneSumsFn)(const Lines& a, std::ptrdiff_t k, const double* g,
                           double* sums);

struct LaneSums {
  int width = 0;  // 0: none
  LaneSumsFn fn = nullptr;
};

constexpr int kMaxLanes = 4;

// The widest lanes this processor has for indices from `base`; none when
// `portable`.
LaneSums lane_sums(int base, bool portable);

}  // namespace nuro

#endif  // NURO_LANES_H
