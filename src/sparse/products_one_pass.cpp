// One walk of A per LSQR iteration (lsqr(passes = 1)): both products of
// the bidiagonalization of Paige and Saunders (1982) in the same pass over
// A's entries, while each line is in cache.
//
// Along rows: row i's new u_i = (row i) v + da u_i is known as soon as its
// sum is done, and row i's contribution to A' u is (row i)' u_i, so the
// pass scatters it at once; A' u then reaches v divided by beta only after
// the pass, as (A' u') / beta rather than A' (u' / beta). Along columns
// the roles of u and v are exchanged: column j's new v_j is its chain, and
// its contribution to A v is scattered at once. The rounding therefore
// differs from the two-pass order; it does not differ between threads:
// each fixed block of lines scatters into its own sums, which are added
// element by element in block order afterwards. Blocks are large enough
// that their sums (one per element of the other side) cost a fraction of
// the pass: at least kPassShare entries per element of the other side.
#include <algorithm>
#include <cmath>
#include <cstddef>

#include "base/block_norm.h"
#include "sparse/line_walks.h"
#include "base/parallel.h"
#include "sparse/products.h"

namespace nuro {

namespace {

// Entries of a block per element of its sums: the block's own sums are
// zeroed, scattered into and added up once per pass, about 3 doubles of
// traffic per element against 12 bytes per entry of A.
constexpr double kPassShare = 4.0;

// Lines per block of the one pass, from the shape of A only.
std::ptrdiff_t pass_block(const Lines& L) {
  const double work =
      std::fmax(kLineWork, kPassShare * static_cast<double>(L.span));
  const double entries = static_cast<double>(nonzeros(L));
  const double per = entries > 0.0 ? work * L.lines / entries : L.lines;
  return static_cast<std::ptrdiff_t>(
      std::fmin(std::fmax(per, 16.0), static_cast<double>(L.lines)));
}

std::ptrdiff_t pass_blocks(const Lines& L) {
  const std::ptrdiff_t per = pass_block(L);
  return (L.lines + per - 1) / per;
}

// Rows [begin, end): u_k := s_k + (u_k du) da with s_k row k's sum, then
// row k scattered into the block's sums z with u_k, rows in ascending
// order.
template <int kBase>
void pass_rows(const Lines& L, std::ptrdiff_t begin, std::ptrdiff_t end,
               double du, double da, const double* v, double* u, double* z) {
  line_sums<kBase>(L, begin, end, v,
                   [=, &L](std::ptrdiff_t k, double s) {
    const double uk = s + (u[k] * du) * da;
    u[k] = uk;
    const int first = L.ptr[k];
    scatter_row<kBase>(L.ptr[k + 1] - first, L.idx + first, L.val + first,
                       uk, z);
  });
}

// Columns [begin, end): v_k := chain of val * (u_i du) along column k
// from v_k dv, as the two-pass adjoint forms it; then the column added to
// the block's sums t with v_k, t_i := t_i + val v_k.
template <int kBase>
void pass_columns(const Lines& L, std::ptrdiff_t begin, std::ptrdiff_t end,
                  double du, double dv, const double* u, double* v,
                  double* t) {
  for (std::ptrdiff_t k = begin; k < end; ++k) {
    const int first = L.ptr[k], last = L.ptr[k + 1];
    const int* idx = L.idx;
    const double* val = L.val;
    double acc = v[k] * dv;
    for (int l = first; l < last; ++l) {
      acc = val[l] * (u[at<kBase>(idx[l])] * du) + acc;
    }
    v[k] = acc;
    for (int l = first; l < last; ++l) {
      double* ti = t + at<kBase>(idx[l]);
      *ti = *ti + val[l] * acc;
    }
  }
}

void zero(double* z, std::ptrdiff_t n) {
  for (std::ptrdiff_t j = 0; j < n; ++j) z[j] = 0.0;
}

// The one walk of A in the fixed blocks of its lines (rows or columns as
// held), each block with its own sums of `width` doubles in `sums`, zeroed
// first: walk(begin, end, block sums) for each block, on `team` threads.
template <class Walk>
void walk_blocks(const Lines& L, int team, double* sums, std::ptrdiff_t width,
                 const Walk& walk) {
  const std::ptrdiff_t per = pass_block(L);
  parallel_blocks(L.lines, per, team, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
    double* z = sums + (b / per) * width;
    zero(z, width);
    walk(b, e, z);
  });
}

}  // namespace

OnePass Products::one_pass() const {
  if (colfac != nullptr || stacked_damp > 0.0 || a.m == 0 || a.n == 0) {
    return OnePass::kNone;
  }
  switch (a.storage) {
    case Storage::kRows:
      return OnePass::kRows;
    case Storage::kColumns:
      return OnePass::kColumns;
    default:
      return OnePass::kNone;
  }
}

double Products::fused_forward(double du, double da, const double* v,
                               double* u, const ProductScratch& s) const {
  const Lines& L = a.lines;
  BlockNorm norm(u, a.m, pass_block(L));
  walk_blocks(L, team, s.blocks, a.n,
              [&](std::ptrdiff_t b, std::ptrdiff_t e, double* z) {
                if (L.base == 1) {
                  pass_rows<1>(L, b, e, du, da, v, u, z);
                } else {
                  pass_rows<0>(L, b, e, du, da, v, u, z);
                }
                norm.finished(b);
              });
  return norm.norm();
}

void Products::fused_adjoint(double du, double dv, const double* u,
                             double* v, const ProductScratch& s) const {
  const Lines& L = a.lines;
  walk_blocks(L, team, s.blocks, a.m,
              [&](std::ptrdiff_t b, std::ptrdiff_t e, double* t) {
                pass_columns<0>(L, b, e, du, dv, u, v, t);
              });
}

// The block sums added in block order into the first block's, element by
// element, then combined with out.
double Products::gathered(double f, double du, double da, double* out,
                          bool norm, const ProductScratch& s) const {
  const Lines& L = a.lines;
  const std::ptrdiff_t blocks = pass_blocks(L), span = L.span;
  double* sums = s.blocks;
  BlockNorm out_norm(out, span, kVectorBlock);
  BlockNorm* nm = norm ? &out_norm : nullptr;
  parallel_elements(span, team, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t q = 1; q < blocks; ++q) {
      const double* z = sums + q * span;
      for (std::ptrdiff_t j = b; j < e; ++j) sums[j] = sums[j] + z[j];
    }
    for (std::ptrdiff_t j = b; j < e; ++j) {
      out[j] = sums[j] * f + (out[j] * du) * da;
    }
    if (nm != nullptr) nm->finished(b);
  });
  return norm ? out_norm.norm() : 0.0;
}

std::ptrdiff_t products_scratch_blocks(const Products& p) {
  if (p.one_pass() == OnePass::kNone) return 0;
  return pass_blocks(p.a.lines) * static_cast<std::ptrdiff_t>(p.a.lines.span);
}

}  // namespace nuro
