// Bilinear evaluation of a control mesh (see mesh.h).
#include "interp/mesh.h"

#include <algorithm>
#include <cmath>

#include "base/parallel.h"

namespace nuro {
namespace {

typedef std::ptrdiff_t index_t;

// The mesh interval a (nodes a, a + 1) that holds index v, and v's
// fraction across it.
void interval(const double* nodes, index_t n, double v, index_t* a,
              double* t) {
  if (n < 2) {
    *a = 0;
    *t = 0.0;
    return;
  }
  const double* hit = std::upper_bound(nodes, nodes + n, v);
  *a = std::min<index_t>(std::max<index_t>(hit - nodes - 1, 0), n - 2);
  *t = (v - nodes[*a]) / (nodes[*a + 1] - nodes[*a]);
}

double blend(const double* s, index_t stride, index_t a, index_t b, double t,
             double u, index_t nc, index_t nr) {
  const index_t a1 = nc < 2 ? a : a + 1;
  const index_t b1 = nr < 2 ? b : b + 1;
  const double low = (1 - t) * s[a + b * stride] + t * s[a1 + b * stride];
  const double high = (1 - t) * s[a + b1 * stride] + t * s[a1 + b1 * stride];
  return (1 - u) * low + u * high;
}

}  // namespace

void mesh_evaluate(const ControlMesh& m, const double* rk, std::ptrdiff_t nk,
                   const double* lc, std::ptrdiff_t nl, double* outx,
                   double* outy, std::ptrdiff_t* interval_scratch,
                   double* fraction_scratch, int threads) {
  // Every row meets the same columns: their intervals are found once.
  for (index_t l = 0; l < nl; ++l) {
    interval(m.cols, m.ncols, lc[l], interval_scratch + l,
             fraction_scratch + l);
  }
  parallel_blocks(nk, 1, threads, [&](index_t k0, index_t k1) {
    for (index_t k = k0; k < k1; ++k) {
      index_t b;
      double u;
      interval(m.rows, m.nrows, rk[k], &b, &u);
      for (index_t l = 0; l < nl; ++l) {
        const index_t a = interval_scratch[l];
        const double t = fraction_scratch[l];
        double x = blend(m.sx, m.ncols, a, b, t, u, m.ncols, m.nrows);
        if (m.wrap) x = x - 360.0 * std::floor((x - m.wrap_origin) / 360.0);
        outx[l + k * nl] = x;
        outy[l + k * nl] = blend(m.sy, m.ncols, a, b, t, u, m.ncols, m.nrows);
      }
    }
  });
}

}  // namespace nuro
