// Row sums in SIMD lanes (lanes.cpp): several lines of a compressed matrix
// summed side by side, one line per lane, each lane repeating that line's
// scalar additions in its own order (the sum from +0.0 of val * g[idx] in
// storage order), so that the bits are those of the portable loop. The
// width is chosen at run time for the processor: four lanes with AVX2,
// none (the portable loop) elsewhere. (Eight lanes of AVX-512 were
// measured 10% slower than the portable loop on tomography rows: the eight
// scalar loads per step cost more than the shorter chains save.) Neither
// path fuses a multiply and an add.
#ifndef NURO_LANES_H
#define NURO_LANES_H

#include <cstddef>

#include "matrix.h"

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
