// Blocked Householder QR (see householder.h).
//
// Every sum here has one order, whatever the thread count and whichever
// kernel tile computes it:
//   a dot product v'c over rows [0, r) runs in four lanes, lane l summing
//   the rows i = l (mod 4) below r - r % 4 in ascending order; the lanes
//   meet as (l0 + l1) + (l2 + l3), and the last r % 4 rows are added to
//   that one at a time;
//   an update c_i - sum_j v_ij w_j subtracts the terms one at a time, in
//   ascending j.
// A lane is a GCC vector of four doubles whose + and * are four separate
// IEEE operations, each rounded once (no contraction: the package is built
// with -ffp-contract=off), so the plain and the AVX2 builds below give the
// same bits.
#include "base/householder.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/kernels.h"
#include "base/cpu.h"
#include "base/parallel.h"

namespace nuro {

namespace {

// Columns per panel: the panel's own reflections run on one thread, a
// cost of about 2 m n kPanel flops in all, and each reflection of the
// columns right of it reads the panel's kPanel reflectors once.
constexpr int kPanel = 32;

// Columns right of a panel per block of a parallel round.
constexpr std::ptrdiff_t kColumnBlock = 16;

#if defined(__GNUC__)
#define NURO_QR_INLINE inline __attribute__((always_inline))
#else
#define NURO_QR_INLINE inline
#endif

constexpr int kLanes = 4;
typedef double Lane __attribute__((vector_size(kLanes * sizeof(double))));

NURO_QR_INLINE void load(Lane& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

NURO_QR_INLINE void store(double* p, const Lane& v) {
  std::memcpy(p, &v, sizeof v);
}

// A column-major matrix: element (i, j) at p[i + j * ld].
struct Block {
  double* p;
  std::ptrdiff_t ld;
  double* col(std::ptrdiff_t j) const { return p + j * ld; }
};

// w(jj, cc) = v_{j0 + jj}' c_{c0 + cc} over `rows` rows, for the JB x CB
// tile at (j0, c0) (the order at the top of the file).
template <int JB, int CB>
NURO_QR_INLINE void dot_tile(int rows, const Block& v, int j0, const Block& c,
                             int c0, const Block& w) {
  Lane acc[JB][CB];
#pragma GCC unroll 4
  for (int jj = 0; jj < JB; ++jj) {
#pragma GCC unroll 4
    for (int cc = 0; cc < CB; ++cc) acc[jj][cc] = Lane{0.0, 0.0, 0.0, 0.0};
  }
  const double* vj[JB];
  const double* cj[CB];
#pragma GCC unroll 4
  for (int jj = 0; jj < JB; ++jj) vj[jj] = v.col(j0 + jj);
#pragma GCC unroll 4
  for (int cc = 0; cc < CB; ++cc) cj[cc] = c.col(c0 + cc);
  const int body = rows - rows % kLanes;
  for (int i = 0; i < body; i += kLanes) {
    Lane vv[JB], cv[CB];
#pragma GCC unroll 4
    for (int jj = 0; jj < JB; ++jj) load(vv[jj], vj[jj] + i);
#pragma GCC unroll 4
    for (int cc = 0; cc < CB; ++cc) load(cv[cc], cj[cc] + i);
#pragma GCC unroll 4
    for (int jj = 0; jj < JB; ++jj) {
#pragma GCC unroll 4
      for (int cc = 0; cc < CB; ++cc) {
        acc[jj][cc] = acc[jj][cc] + vv[jj] * cv[cc];
      }
    }
  }
#pragma GCC unroll 4
  for (int jj = 0; jj < JB; ++jj) {
#pragma GCC unroll 4
    for (int cc = 0; cc < CB; ++cc) {
      const Lane& a = acc[jj][cc];
      double s = (a[0] + a[1]) + (a[2] + a[3]);
      for (int i = body; i < rows; ++i) s = s + vj[jj][i] * cj[cc][i];
      w.col(c0 + cc)[j0 + jj] = s;
    }
  }
}

// w(j, cc) = v_j' c_cc for j < jcols, cc < ccols: tiles of 4 x 2.
NURO_QR_INLINE void dots(int rows, const Block& v, int jcols, const Block& c,
                         int ccols, const Block& w) {
  int cc = 0;
  for (; cc + 2 <= ccols; cc += 2) {
    int j = 0;
    for (; j + 4 <= jcols; j += 4) dot_tile<4, 2>(rows, v, j, c, cc, w);
    for (; j < jcols; ++j) dot_tile<1, 2>(rows, v, j, c, cc, w);
  }
  for (; cc < ccols; ++cc) {
    int j = 0;
    for (; j + 4 <= jcols; j += 4) dot_tile<4, 1>(rows, v, j, c, cc, w);
    for (; j < jcols; ++j) dot_tile<1, 1>(rows, v, j, c, cc, w);
  }
}

// c(i, c0 + cc) -= sum_j v(i, j) w(j, c0 + cc) over j < depth, for the
// RB lanes of rows from i0 and the CB columns from c0.
template <int RB, int CB>
NURO_QR_INLINE void update_tile(int depth, const Block& v, int i0,
                                const Block& w, int c0, const Block& c) {
  Lane acc[RB][CB];
  double* cj[CB];
  const double* wj[CB];
#pragma GCC unroll 4
  for (int cc = 0; cc < CB; ++cc) {
    cj[cc] = c.col(c0 + cc) + i0;
    wj[cc] = w.col(c0 + cc);
#pragma GCC unroll 4
    for (int r = 0; r < RB; ++r) load(acc[r][cc], cj[cc] + r * kLanes);
  }
  for (int j = 0; j < depth; ++j) {
    const double* vj = v.col(j) + i0;
    Lane vv[RB];
#pragma GCC unroll 4
    for (int r = 0; r < RB; ++r) load(vv[r], vj + r * kLanes);
#pragma GCC unroll 4
    for (int cc = 0; cc < CB; ++cc) {
      const double x = wj[cc][j];
      const Lane wv = {x, x, x, x};
#pragma GCC unroll 4
      for (int r = 0; r < RB; ++r) acc[r][cc] = acc[r][cc] - vv[r] * wv;
    }
  }
#pragma GCC unroll 4
  for (int cc = 0; cc < CB; ++cc) {
#pragma GCC unroll 4
    for (int r = 0; r < RB; ++r) store(cj[cc] + r * kLanes, acc[r][cc]);
  }
}

// The same for one row i and CB columns, without lanes.
template <int CB>
NURO_QR_INLINE void update_row(int depth, const Block& v, int i,
                               const Block& w, int c0, const Block& c) {
#pragma GCC unroll 4
  for (int cc = 0; cc < CB; ++cc) {
    const double* wj = w.col(c0 + cc);
    double s = c.col(c0 + cc)[i];
    for (int j = 0; j < depth; ++j) s = s - v.col(j)[i] * wj[j];
    c.col(c0 + cc)[i] = s;
  }
}

template <int RB, int CB>
NURO_QR_INLINE void update_columns(int rows, int depth, const Block& v,
                                   const Block& w, int c0, const Block& c) {
  int i = 0;
  for (; i + RB * kLanes <= rows; i += RB * kLanes) {
    update_tile<RB, CB>(depth, v, i, w, c0, c);
  }
  for (; i + kLanes <= rows; i += kLanes) {
    update_tile<1, CB>(depth, v, i, w, c0, c);
  }
  for (; i < rows; ++i) update_row<CB>(depth, v, i, w, c0, c);
}

// c -= v w for the `ccols` columns of c: v is rows x depth, w depth x ccols,
// in tiles of RB lanes of rows by 4 columns. Every element has the same
// arithmetic in any tile, so RB is the build's choice alone: 2 with AVX2's
// sixteen 4-lane registers, 1 where a lane takes two registers (two lanes
// of rows there spilled and took four times as long).
template <int RB>
NURO_QR_INLINE void update(int rows, int depth, const Block& v, const Block& w,
                           int ccols, const Block& c) {
  int cc = 0;
  for (; cc + 4 <= ccols; cc += 4) {
    update_columns<RB, 4>(rows, depth, v, w, cc, c);
  }
  for (; cc < ccols; ++cc) update_columns<RB, 1>(rows, depth, v, w, cc, c);
}

// ||x|| for the n values of x: the plain sum of squares where it can
// neither overflow nor lose digits to underflow, else the scaled sum.
NURO_QR_INLINE double norm2(int n, double* x) {
  const Block b{x, n};
  double ss = 0.0;
  dot_tile<1, 1>(n, b, 0, b, 0, Block{&ss, 1});
  if (ss <= DBL_MAX && ss >= 1e-280) return std::sqrt(ss);
  return dnrm2(n, x, 1);
}

// The reflector H = I - tau v v' with H x = (beta, 0, ..., 0)' for the n
// values of x (Golub and Van Loan, algorithm 5.1.1, with beta of the sign
// opposite to x_0, so that x_0 - beta cancels nothing): x becomes (beta,
// v_1, ..., v_{n-1}) (v_0 = 1 is implied); returns tau.
NURO_QR_INLINE double reflector(int n, double* x) {
  if (n <= 1) return 0.0;
  const double alpha = x[0];
  const double rest = norm2(n - 1, x + 1);
  if (rest == 0.0) return 0.0;
  const double beta = -std::copysign(std::hypot(alpha, rest), alpha);
  const double tau = (beta - alpha) / beta;
  const double d = alpha - beta;
  if (std::fabs(d) >= DBL_MIN) {
    const double f = 1.0 / d;
    for (int i = 1; i < n; ++i) x[i] = x[i] * f;
  } else {
    for (int i = 1; i < n; ++i) x[i] = x[i] / d;
  }
  x[0] = beta;
  return tau;
}

// Factors the panel: its `cols` columns of `rows` rows at a, one reflector
// at a time, each applied to the panel's columns right of it.
template <int RB>
NURO_QR_INLINE void factor_panel(int rows, int cols, const Block& a,
                                 double* tau, double* w) {
  for (int j = 0; j < cols; ++j) {
    double* x = a.col(j) + j;
    tau[j] = reflector(rows - j, x);
    const int right = cols - j - 1;
    if (right == 0 || tau[j] == 0.0) continue;
    const double beta = x[0];
    x[0] = 1.0;
    const Block v{x, rows - j};
    const Block c{a.col(j + 1) + j, a.ld};
    const Block wb{w, 1};
    dots(rows - j, v, 1, c, right, wb);
    for (int cc = 0; cc < right; ++cc) w[cc] = tau[j] * w[cc];
    update<RB>(rows - j, 1, v, wb, right, c);
    x[0] = beta;
  }
}

// A panel's reflectors as I - V T V': V (rows x cols, its zeros and ones
// written out, so that the products treat every row alike), T (cols x
// cols, upper triangular), from the factored panel at a and its tau.
struct Reflectors {
  Block v;
  Block t;
  int rows;
  int cols;
};

NURO_QR_INLINE void gather_reflectors(const Block& a, const double* tau,
                                      double* gram, Reflectors* r) {
  const int rows = r->rows, cols = r->cols;
  for (int j = 0; j < cols; ++j) {
    double* vj = r->v.col(j);
    for (int i = 0; i < j; ++i) vj[i] = 0.0;
    vj[j] = 1.0;
    std::memcpy(vj + j + 1, a.col(j) + j + 1,
                sizeof(double) * static_cast<std::size_t>(rows - j - 1));
  }
  // gram(l, j) = v_l' v_j for l < j, then the recurrence of Schreiber and
  // Van Loan: T_j = [T_{j-1}, -tau_j T_{j-1} V_{j-1}' v_j; 0, tau_j].
  const Block g{gram, cols};
  for (int j = 1; j < cols; ++j) {
    dots(rows, r->v, j, Block{r->v.col(j), rows}, 1, Block{g.col(j), cols});
  }
  for (int j = 0; j < cols; ++j) {
    double* tj = r->t.col(j);
    for (int l = 0; l < j; ++l) {
      double s = 0.0;
      for (int q = l; q < j; ++q) s = s + r->t.col(q)[l] * g.col(j)[q];
      tj[l] = -tau[j] * s;
    }
    tj[j] = tau[j];
    for (int l = j + 1; l < cols; ++l) tj[l] = 0.0;
  }
}

// c := (I - V T V')' c for the `ccols` columns of c (rows as V), with
// w (cols x ccols) for V'c: w = V'c, w = T'w, c -= V w.
template <int RB>
NURO_QR_INLINE void reflect_columns(const Reflectors& r, const Block& c,
                                    int ccols, const Block& w) {
  dots(r.rows, r.v, r.cols, c, ccols, w);
  for (int cc = 0; cc < ccols; ++cc) {
    double* wc = w.col(cc);
    // Row i of T' w needs w_l for l <= i: from the last row up.
    for (int i = r.cols - 1; i >= 0; --i) {
      const double* ti = r.t.col(i);
      double s = ti[i] * wc[i];
      for (int l = 0; l < i; ++l) s = s + ti[l] * wc[l];
      wc[i] = s;
    }
  }
  update<RB>(r.rows, r.cols, r.v, w, ccols, c);
}

// Each routine built twice (base/cpu.h), the plain build and AVX2's.
#ifdef NURO_AVX2_BUILDS
#define NURO_QR_BUILDS(name, fast, plain, params, args)              \
  __attribute__((target("avx2"))) void name##_avx2 params {           \
    fast args;                                                        \
  }                                                                   \
  void name##_plain params { plain args; }                            \
  void name##_best params {                                           \
    if (has_avx2()) {                                                 \
      name##_avx2 args;                                               \
    } else {                                                          \
      name##_plain args;                                              \
    }                                                                 \
  }
#else
#define NURO_QR_BUILDS(name, fast, plain, params, args) \
  void name##_best params { plain args; }
#endif

NURO_QR_BUILDS(factor_panel, factor_panel<2>, factor_panel<1>,
               (int rows, int cols, const Block& a, double* tau, double* w),
               (rows, cols, a, tau, w))
NURO_QR_BUILDS(gather_reflectors, gather_reflectors, gather_reflectors,
               (const Block& a, const double* tau, double* gram,
                Reflectors* r),
               (a, tau, gram, r))
NURO_QR_BUILDS(reflect_columns, reflect_columns<2>, reflect_columns<1>,
               (const Reflectors& r, const Block& c, int ccols,
                const Block& w),
               (r, c, ccols, w))
#undef NURO_QR_BUILDS

}  // namespace

std::size_t householder_work_doubles(int m, int n) {
  const std::size_t p = kPanel;
  return static_cast<std::size_t>(m) * p + 2 * p * p +
         static_cast<std::size_t>(n) * p + p;
}

void householder_qr(int m, int n, double* a, std::ptrdiff_t lda, double* tau,
                    double* work, int threads, InterruptCheck check) {
  double* vbuf = work;
  double* tbuf = vbuf + static_cast<std::ptrdiff_t>(m) * kPanel;
  double* gram = tbuf + kPanel * kPanel;
  double* wbuf = gram + kPanel * kPanel;
  const Block whole{a, lda};
  for (int k = 0; k < n; k += kPanel) {
    if (check != nullptr) check();
    const int cols = std::min(kPanel, n - k);
    const int rows = m - k;
    const Block panel{whole.col(k) + k, lda};
    factor_panel_best(rows, cols, panel, tau + k, wbuf);
    const int right = n - k - cols;
    if (right == 0) continue;
    Reflectors r{Block{vbuf, rows}, Block{tbuf, kPanel}, rows, cols};
    gather_reflectors_best(panel, tau + k, gram, &r);
    const Block c{whole.col(k + cols) + k, lda};
    const Block w{wbuf, cols};
    parallel_blocks(right, kColumnBlock, threads,
                    [&](std::ptrdiff_t b, std::ptrdiff_t e) {
      reflect_columns_best(r, Block{c.col(b), c.ld},
                           static_cast<int>(e - b), Block{w.col(b), w.ld});
    });
  }
}

}  // namespace nuro
