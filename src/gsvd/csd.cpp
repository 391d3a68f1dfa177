// The CS route of the generalized SVD: a QR factorisation of the stacked
// pair and a CS decomposition of its orthonormal factor by two SVDs, one
// function per step (see gsvd.h for the routes and the contract).
//
// References:
//   Van Loan, C. F. (1985). Computing the CS and the generalized singular
//     value decompositions. Numer. Math. 46, 479-491.
//   Stewart, G. W. (1982). Computing the CS decomposition of a partitioned
//     orthonormal matrix. Numer. Math. 40, 297-306.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <new>
#include <vector>

#include "gsvd/gsvd_internal.h"
#include "gsvd/lapack.h"

namespace nuro {
namespace gsvd_detail {

namespace {

// The CS route leaves a pair to LAPACK when a block of R that must be
// nonsingular has an estimated smallest singular value below this many
// times LAPACK's own rank tolerance (dggsvd3's tola or tolb), so that both
// routes agree on k and l wherever the decision is not borderline.
constexpr double kRankMargin = 100.0;

constexpr double kUlp = DBL_EPSILON;  // LAPACK's dlamch("P")

// The cosine (and sine) of pi / 4, where the CS route's two blocks meet.
constexpr double kSqrtHalf = 0.70710678118654752440;

// ---------------------------------------------------------------------------
// The CS route, for [A; B] of full column rank n (so m + p >= n).
//
// With the QR factorisation [A; tB] = X Rq (t a power of two that brings B
// to the size of A, so that the backward error stays small relative to
// each matrix), a CS decomposition of the orthonormal X = [X1; X2],
//   X1 = U C W',  X2 = V S W'  (C, S "diagonal", C'C + S'S = I),
// gives A = U C (W' Rq) and tB = V S (W' Rq), and the RQ factorisation
// W' Rq = R Q' completes the GSVD of (A, tB). Dividing tB by t again and
// scaling each pair (alpha, beta / t) to unit length rescales R's rows.
//
// The CS decomposition is computed by two SVDs (Stewart 1982, Van Loan
// 1985): with R's reference BLAS that is faster than LAPACK's dorcsd2by1
// on small pairs and about as fast on large ones (bench/gsvd.R), and its
// building blocks (dgesvd, dgeqrf) are in every LAPACK that R runs with.
//  1. X1 = U diag(c) W', c decreasing (zero beyond min(m, n)).
//  2. The columns of X2 W are orthogonal with norms s = sqrt(1 - c^2). Those
//     with c <= 1/sqrt(2) ("block 2", s >= 1/sqrt(2)) give V's columns
//     accurately: a QR factorisation of X2 W, with block 2's columns taken
//     first (so in increasing c), has them in V's leading columns and s on
//     R's diagonal.
//  3. Block 1 (c > 1/sqrt(2)) has small s, known to rounding only in the
//     absolute sense; its part of that QR's triangle, R22, is orthogonal to
//     block 2 by construction, and the SVD R22 = P diag(s) G' gives its
//     sines. Rotating W's block-1 columns by G (and U's by the same G,
//     renormalised: their cosines c~ = ||diag(c) G e_j|| are >= 1/sqrt(2)
//     and so accurate) keeps X1 W diagonal and makes X2 W so. When R22 has
//     fewer rows than columns, G's last columns span its null space
//     exactly: those are the k = n - p pairs (1, 0) that B does not see.
// The pairs come out in LAPACK's layout: k pairs (1, 0), then the finite
// values in decreasing order (D1 and D2 as dggsvd3's, with m < n giving
// the pairs (0, 1) last).

struct CsdSizes {
  int m, n, p, mp;
};

CsdSizes csd_sizes(const GsvdProblem& g) {
  CsdSizes s;
  s.m = g.m;
  s.n = g.n;
  s.p = g.p;
  s.mp = g.m + g.p;
  return s;
}

// work, grown to what the SVD of the rows x cols matrix asks for. Its
// shape is known only once block 2 is; the arguments are valid by
// construction (rows, cols >= 1).
void fit_svd_workspace(std::vector<double>& work, char jobu, int rows,
                       int cols) {
  const int lwork = -1;
  const char jobvt = 'A';
  double w = 0.0, dummy = 0.0;
  int info = 0;
  dgesvd_(&jobu, &jobvt, &rows, &cols, &dummy, &rows, &dummy,
                   &dummy, &rows, &dummy, &cols, &w, &lwork, &info, 1, 1);
  const int len = queried_length(w);
  if (len == 0) throw std::bad_alloc();
  if (static_cast<std::size_t>(len) > work.size())
    work.resize(static_cast<std::size_t>(len));
}

// LAPACK's 1-norm of a rows x cols matrix.
double one_norm(const double* x, index_t rows, index_t cols, index_t ld) {
  double best = 0.0;
  for (index_t j = 0; j < cols; ++j) {
    double sum = 0.0;
    for (index_t i = 0; i < rows; ++i) sum += std::fabs(x[at(i, j, ld)]);
    best = std::max(best, sum);
  }
  return best;
}

// An estimate of the smallest singular value of the upper triangular
// t (size x size): 1 / ||t^-1||_1 by LAPACK's condition estimator.
double smallest_singular_estimate(const double* t, int size, int ld,
                                  double* work, int* iwork) {
  const char norm = '1', uplo = 'U', diag = 'N';
  double rcond = 0.0;
  int info = 0;
  dtrcon_(&norm, &uplo, &diag, &size, t, &ld, &rcond, work, iwork,
                   &info, 1, 1, 1);
  return rcond * one_norm(t, size, size, ld);
}

// Whether the GSVD of (A, tB) found by the route has the block sizes that
// LAPACK would find: A nonsingular on B's null space (the leading k x k
// block of R, against dggsvd3's tola) and B of rank l (the trailing block
// of R scaled by the sines, against tolb).
bool csd_ranks_hold(const GsvdProblem& g, const std::vector<double>& tb,
                    double* work, int* iwork) {
  const index_t n = g.n, k = g.k, l = g.l;
  if (k > 0) {
    const double tola = std::max(g.m, g.n) *
                        std::max(one_norm(g.a.data(), g.m, n, g.m), DBL_MIN) *
                        kUlp;
    if (!(smallest_singular_estimate(g.r.data(), g.k, g.n, work, iwork) >
          kRankMargin * std::sqrt(static_cast<double>(k)) * tola))
      return false;
  }
  const double tolb = std::max(g.p, g.n) *
                      std::max(one_norm(tb.data(), g.p, n, g.p), DBL_MIN) *
                      kUlp;
  std::vector<double> t(static_cast<std::size_t>(l * l), 0.0);
  for (index_t j = 0; j < l; ++j) {
    for (index_t i = 0; i <= j; ++i)
      t[at(i, j, l)] = g.beta[k + i] * g.r[at(k + i, k + j, n)];
  }
  return smallest_singular_estimate(t.data(), g.l, g.l, work, iwork) >
         kRankMargin * std::sqrt(static_cast<double>(l)) * tolb;
}

// y = x' for an n x n matrix.
void transpose_square(const double* x, double* y, index_t n) {
  for (index_t j = 0; j < n; ++j) {
    for (index_t i = 0; i < n; ++i) y[at(i, j, n)] = x[at(j, i, n)];
  }
}

void multiply(char transa, char transb, int rows, int cols, int inner,
              const double* a, int lda, const double* b, int ldb, double* c,
              int ldc) {
  const double one = 1.0, zero = 0.0;
  dgemm_(&transa, &transb, &rows, &cols, &inner, &one, a, &lda, b, &ldb,
         &zero, c, &ldc, 1, 1);
}

// ---------------------------------------------------------------------------
// The route's steps. Each reads what the steps before it left in CsdWork
// and returns whether the route goes on, hands the pair to LAPACK, or stops
// because nobody waits for the result.

enum StepOutcome { kNextStep, kToLapack, kStopped };

struct CsdWork {
  CsdSizes s;
  index_t m, n, p, mp;
  int shift = 0;                    // B is brought to the size of A by 2^shift
  std::vector<double> tb;           // tB
  std::vector<double> x;            // [A; tB], then X of its QR factorisation
  std::vector<double> rq;           // Rq
  std::vector<double> work, tau;
  std::vector<int> iwork;
  int lwork = 0, info = 0;
  std::vector<double> c;            // step 1's cosines
  std::vector<double> wt;           // W'
  std::vector<double> wrev;         // W, columns in increasing c
  std::vector<double> tt;           // the QR factorisation of T = X2 W
  std::vector<double> v0;           // its orthogonal factor, when V is wanted
  index_t n2 = 0, q1 = 0;           // block 2: the last n2 pairs; block 1: q1
  index_t rows = 0, sv = 0;         // R22 is rows x q1, with sv values
  std::vector<double> gt, pmat, svals;  // R22 = P diag(svals) G'
  std::vector<double> grev;         // G, columns reversed
  std::vector<double> cg;           // diag(c) G scaled to unit columns

  explicit CsdWork(const GsvdProblem& g)
      : s(csd_sizes(g)), m(s.m), n(s.n), p(s.p), mp(s.mp) {}
};

StepOutcome go_on_unless_stopped(GsvdProblem& g) {
  return stop_requested(g) ? kStopped : kNextStep;
}

// B brought to the size of A by t = 2^shift. A zero matrix is LAPACK's to
// handle: it gives exact zeros there.
StepOutcome scale_b_to_a(GsvdProblem& g, CsdWork& w) {
  const double big_a = max_abs(g.a), big_b = max_abs(g.b);
  if (big_a == 0.0 || big_b == 0.0) return kToLapack;
  w.shift = exponent_of(big_a) - exponent_of(big_b);
  w.tb = g.b;
  if (w.shift != 0) scale_by_power_of_two(w.tb, w.shift);
  return kNextStep;
}

// [A; tB] = X Rq.
StepOutcome factor_stack(GsvdProblem& g, CsdWork& w) {
  const index_t m = w.m, n = w.n, p = w.p, mp = w.mp;
  w.x.assign(static_cast<std::size_t>(mp * n), 0.0);
  for (index_t j = 0; j < n; ++j) {
    std::copy(g.a.begin() + j * m, g.a.begin() + (j + 1) * m,
              w.x.begin() + j * mp);
    std::copy(w.tb.begin() + j * p, w.tb.begin() + (j + 1) * p,
              w.x.begin() + j * mp + m);
  }
  w.work.assign(static_cast<std::size_t>(g.lwork_csd), 0.0);
  w.lwork = g.lwork_csd;
  w.tau.assign(static_cast<std::size_t>(std::max(mp, n)), 0.0);
  w.iwork.assign(static_cast<std::size_t>(n), 0);
  dgeqrf_(&w.s.mp, &w.s.n, w.x.data(), &w.s.mp, w.tau.data(), w.work.data(),
          &w.lwork, &w.info);
  if (stop_requested(g)) return kStopped;
  w.rq.assign(static_cast<std::size_t>(n * n), 0.0);
  for (index_t j = 0; j < n; ++j) {
    for (index_t i = 0; i <= j; ++i) w.rq[at(i, j, n)] = w.x[at(i, j, mp)];
  }
  dorgqr_(&w.s.mp, &w.s.n, &w.s.n, w.x.data(), &w.s.mp, w.tau.data(),
          w.work.data(), &w.lwork, &w.info);
  return go_on_unless_stopped(g);
}

// 1. X1 = U diag(c) W'.
StepOutcome svd_of_top(GsvdProblem& g, CsdWork& w) {
  const index_t m = w.m, n = w.n, mp = w.mp;
  const int mn = std::min(w.s.m, w.s.n);
  std::vector<double> x1(static_cast<std::size_t>(m * n));
  for (index_t j = 0; j < n; ++j)
    std::copy(w.x.begin() + j * mp, w.x.begin() + j * mp + m, x1.begin() + j * m);
  const char jobu = g.want_u ? 'A' : 'N', jobvt = 'A';
  w.c.assign(static_cast<std::size_t>(n), 0.0);
  g.u.assign(g.want_u ? static_cast<std::size_t>(m * m) : 1, 0.0);
  w.wt.assign(static_cast<std::size_t>(n * n), 0.0);
  dgesvd_(&jobu, &jobvt, &w.s.m, &w.s.n, x1.data(), &w.s.m, w.c.data(),
          g.u.data(), &w.s.m, w.wt.data(), &w.s.n, w.work.data(), &w.lwork,
          &w.info, 1, 1);
  if (w.info != 0) return kToLapack;
  if (stop_requested(g)) return kStopped;
  for (index_t j = 0; j < n; ++j) w.c[j] = j < mn ? std::min(w.c[j], 1.0) : 0.0;
  return kNextStep;
}

// 2. T = X2 W with W's columns in increasing c (column t is pair n-1-t),
// its QR factorisation, V0, and block 2's pairs: c from step 1 and
// s = |T's R(t, t)|.
StepOutcome factor_rotated_bottom(GsvdProblem& g, CsdWork& w) {
  const index_t m = w.m, n = w.n, p = w.p;
  while (w.n2 < n && w.c[n - 1 - w.n2] <= kSqrtHalf) ++w.n2;
  w.q1 = n - w.n2;
  if (w.n2 > p) return kToLapack;
  w.wrev.assign(static_cast<std::size_t>(n * n), 0.0);
  for (index_t t = 0; t < n; ++t) {
    for (index_t i = 0; i < n; ++i) w.wrev[at(i, t, n)] = w.wt[at(n - 1 - t, i, n)];
  }
  w.tt.assign(static_cast<std::size_t>(p * n), 0.0);
  multiply('N', 'N', w.s.p, w.s.n, w.s.n, w.x.data() + m, w.s.mp,
           w.wrev.data(), w.s.n, w.tt.data(), w.s.p);
  w.x = std::vector<double>();
  dgeqrf_(&w.s.p, &w.s.n, w.tt.data(), &w.s.p, w.tau.data(), w.work.data(),
          &w.lwork, &w.info);
  if (g.want_v) {
    const int kp = std::min(w.s.p, w.s.n);
    w.v0.assign(static_cast<std::size_t>(p * p), 0.0);
    std::copy(w.tt.begin(), w.tt.begin() + p * kp, w.v0.begin());
    dorgqr_(&w.s.p, &w.s.p, &kp, w.v0.data(), &w.s.p, w.tau.data(),
            w.work.data(), &w.lwork, &w.info);
  }
  g.alpha.assign(static_cast<std::size_t>(n), 0.0);
  g.beta.assign(static_cast<std::size_t>(n), 0.0);
  for (index_t t = 0; t < w.n2; ++t) {
    g.alpha[n - 1 - t] = w.c[n - 1 - t];
    g.beta[n - 1 - t] = std::fabs(w.tt[at(t, t, p)]);
  }
  return kNextStep;
}

// 3. Block 1: R22 = R(n2:p, n2:n) = P diag(sv) G'.
StepOutcome svd_of_block1(GsvdProblem& g, CsdWork& w) {
  const index_t p = w.p, q1 = w.q1, n2 = w.n2;
  w.rows = p - n2;
  w.sv = std::min(w.rows, q1);
  const index_t rows = w.rows;
  g.k = static_cast<int>(q1 - w.sv);
  g.l = w.s.n - g.k;
  // G' and P start as identities, which they stay when R22 is empty.
  w.gt.assign(static_cast<std::size_t>(q1 * q1), 0.0);
  for (index_t i = 0; i < q1; ++i) w.gt[at(i, i, q1)] = 1.0;
  if (g.want_v) {
    w.pmat.assign(static_cast<std::size_t>(rows * rows), 0.0);
    for (index_t i = 0; i < rows; ++i) w.pmat[at(i, i, rows)] = 1.0;
  }
  w.svals.assign(static_cast<std::size_t>(std::max<index_t>(w.sv, 1)), 0.0);
  if (rows > 0 && q1 > 0) {
    std::vector<double> r22(static_cast<std::size_t>(rows * q1), 0.0);
    for (index_t j = 0; j < q1; ++j) {
      for (index_t i = 0; i < rows && i <= j; ++i)
        r22[at(i, j, rows)] = w.tt[at(n2 + i, n2 + j, p)];
    }
    const char jobp = g.want_v ? 'A' : 'N', jobvt = 'A';
    const int r_rows = static_cast<int>(rows), r_cols = static_cast<int>(q1);
    fit_svd_workspace(w.work, jobp, r_rows, r_cols);
    w.lwork = static_cast<int>(w.work.size());
    double dummy = 0.0;
    dgesvd_(&jobp, &jobvt, &r_rows, &r_cols, r22.data(), &r_rows,
            w.svals.data(), g.want_v ? w.pmat.data() : &dummy, &r_rows,
            w.gt.data(), &r_cols, w.work.data(), &w.lwork, &w.info, 1, 1);
    if (w.info != 0) return kToLapack;
  }
  return go_on_unless_stopped(g);
}

// Pair i < q1 takes G's column q1-1-i (so increasing sines, the zero ones
// first); the block's old columns, in T's order, are pairs q1-1-v. The
// cosines of the rotated block, and diag(c) G scaled to unit columns.
StepOutcome rotate_block1(GsvdProblem& g, CsdWork& w) {
  const index_t q1 = w.q1;
  w.grev.assign(static_cast<std::size_t>(q1 * q1), 0.0);
  for (index_t i = 0; i < q1; ++i) {
    for (index_t v = 0; v < q1; ++v)
      w.grev[at(v, i, q1)] = w.gt[at(q1 - 1 - i, v, q1)];
  }
  w.cg.assign(static_cast<std::size_t>(q1 * q1), 0.0);
  for (index_t i = 0; i < q1; ++i) {
    double norm2 = 0.0;
    for (index_t v = 0; v < q1; ++v) {
      const double e = w.c[q1 - 1 - v] * w.grev[at(v, i, q1)];
      w.cg[at(v, i, q1)] = e;
      norm2 += e * e;
    }
    const double ct = std::sqrt(norm2);
    for (index_t v = 0; v < q1; ++v) w.cg[at(v, i, q1)] /= ct;
    if (i < g.k) {
      g.alpha[i] = 1.0;
      g.beta[i] = 0.0;
    } else {
      g.alpha[i] = ct;
      g.beta[i] = w.svals[q1 - 1 - i];
    }
  }
  return kNextStep;
}

// U's block-1 columns, in T's order, times diag(c) G, renormalised.
StepOutcome assemble_u(GsvdProblem& g, CsdWork& w) {
  const index_t m = w.m, q1 = w.q1;
  if (!g.want_u || q1 == 0) return kNextStep;
  std::vector<double> ub(static_cast<std::size_t>(m * q1));
  for (index_t v = 0; v < q1; ++v)
    std::copy(g.u.begin() + (q1 - 1 - v) * m, g.u.begin() + (q1 - v) * m,
              ub.begin() + v * m);
  multiply('N', 'N', w.s.m, static_cast<int>(q1), static_cast<int>(q1),
           ub.data(), w.s.m, w.cg.data(), static_cast<int>(q1), g.u.data(),
           w.s.m);
  return kNextStep;
}

// V: pairs k..q1-1 from V0's trailing columns times P (column q1-1-i),
// pairs q1..n-1 from V0's leading columns (column n-1-j, signed like
// R(t, t)), then the rest of V0 P.
StepOutcome assemble_v(GsvdProblem& g, CsdWork& w) {
  if (!g.want_v) {
    g.v.assign(1, 0.0);
    return kNextStep;
  }
  const index_t n = w.n, p = w.p, q1 = w.q1, n2 = w.n2, rows = w.rows;
  std::vector<double> vp(static_cast<std::size_t>(p * std::max<index_t>(rows, 1)));
  if (rows > 0) {
    multiply('N', 'N', w.s.p, static_cast<int>(rows), static_cast<int>(rows),
             w.v0.data() + n2 * p, w.s.p, w.pmat.data(),
             static_cast<int>(rows), vp.data(), w.s.p);
  }
  g.v.assign(static_cast<std::size_t>(p * p), 0.0);
  index_t col = 0;
  for (index_t i = g.k; i < q1; ++i, ++col)
    std::copy(vp.begin() + (q1 - 1 - i) * p, vp.begin() + (q1 - i) * p,
              g.v.begin() + col * p);
  for (index_t j = q1; j < n; ++j, ++col) {
    const index_t t = n - 1 - j;
    const double sign = w.tt[at(t, t, p)] < 0.0 ? -1.0 : 1.0;
    for (index_t i = 0; i < p; ++i) g.v[at(i, col, p)] = sign * w.v0[at(i, t, p)];
  }
  for (index_t u = w.sv; u < rows; ++u, ++col)
    std::copy(vp.begin() + u * p, vp.begin() + (u + 1) * p,
              g.v.begin() + col * p);
  return kNextStep;
}

// The new W: block 1's columns (in T's order) times G reversed, then block
// 2's columns as they were; Y = W' Rq = R Q', with the ranks checked
// against LAPACK's before Q is formed, and the pairs scaled back for t.
StepOutcome triangle_and_q(GsvdProblem& g, CsdWork& w) {
  const index_t n = w.n, q1 = w.q1, n2 = w.n2;
  std::vector<double> wnew(static_cast<std::size_t>(n * n));
  if (q1 > 0) {
    multiply('N', 'N', w.s.n, static_cast<int>(q1), static_cast<int>(q1),
             w.wrev.data() + n2 * n, w.s.n, w.grev.data(),
             static_cast<int>(q1), wnew.data(), w.s.n);
  }
  for (index_t j = q1; j < n; ++j) {
    for (index_t i = 0; i < n; ++i) wnew[at(i, j, n)] = w.wt[at(j, i, n)];
  }
  std::vector<double> y(static_cast<std::size_t>(n * n));
  transpose_square(wnew.data(), y.data(), n);
  const char side = 'R', uplo = 'U', trans = 'N', diag = 'N';
  const double one = 1.0;
  dtrmm_(&side, &uplo, &trans, &diag, &w.s.n, &w.s.n, &one, w.rq.data(),
         &w.s.n, y.data(), &w.s.n, 1, 1, 1, 1);
  dgerqf_(&w.s.n, &w.s.n, y.data(), &w.s.n, w.tau.data(), w.work.data(),
          &w.lwork, &w.info);
  g.r.assign(static_cast<std::size_t>(n * n), 0.0);
  for (index_t j = 0; j < n; ++j) {
    for (index_t i = 0; i <= j; ++i) g.r[at(i, j, n)] = y[at(i, j, n)];
  }
  if (!csd_ranks_hold(g, w.tb, w.work.data(), w.iwork.data())) return kToLapack;
  if (g.want_q) {
    dorgrq_(&w.s.n, &w.s.n, &w.s.n, y.data(), &w.s.n, w.tau.data(),
            w.work.data(), &w.lwork, &w.info);
    g.q.resize(static_cast<std::size_t>(n * n));
    transpose_square(y.data(), g.q.data(), n);
  } else {
    g.q.assign(1, 0.0);
  }
  normalise_pairs(g, 0, w.shift);
  g.method_used = kGsvdCsd;
  return kNextStep;
}

}  // namespace

// The largest workspace length that queries with valid arguments ask for
// over the calls whose shapes are known before the work starts (0 when one
// of them exceeds a 32-bit integer).
int csd_query(const GsvdProblem& g) {
  const CsdSizes s = csd_sizes(g);
  const int lwork = -1, kp = std::min(s.p, s.n);
  double w = 0.0, dummy = 0.0;
  int info = 0;
  int longest = 3 * s.n;  // dtrcon, for the rank checks
  bool fits = true;
  auto take = [&longest, &fits](double work0) {
    const int len = queried_length(work0);
    if (len == 0) fits = false;
    longest = std::max(longest, len);
  };
  dgeqrf_(&s.mp, &s.n, &dummy, &s.mp, &dummy, &w, &lwork, &info);
  take(w);
  dorgqr_(&s.mp, &s.n, &s.n, &dummy, &s.mp, &dummy, &w, &lwork,
                   &info);
  take(w);
  const char jobu = g.want_u ? 'A' : 'N', jobvt = 'A';
  dgesvd_(&jobu, &jobvt, &s.m, &s.n, &dummy, &s.m, &dummy, &dummy,
                   &s.m, &dummy, &s.n, &w, &lwork, &info, 1, 1);
  take(w);
  dgeqrf_(&s.p, &s.n, &dummy, &s.p, &dummy, &w, &lwork, &info);
  take(w);
  dorgqr_(&s.p, &s.p, &kp, &dummy, &s.p, &dummy, &w, &lwork, &info);
  take(w);
  dgerqf_(&s.n, &s.n, &dummy, &s.n, &dummy, &w, &lwork, &info);
  take(w);
  dorgrq_(&s.n, &s.n, &s.n, &dummy, &s.n, &dummy, &w, &lwork,
                   &info);
  take(w);
  return fits ? longest : 0;
}

bool csd_applies(const GsvdProblem& g) {
  const double mp = static_cast<double>(g.m) + g.p;
  return g.m >= 1 && g.p >= 1 && g.n >= 1 && mp >= g.n &&
         fits_int(mp * g.n) && fits_int(static_cast<double>(g.n) * g.n) &&
         fits_int(static_cast<double>(g.m) * g.m) &&
         fits_int(static_cast<double>(g.p) * g.p);
}

bool run_csd(GsvdProblem& g) {
  typedef StepOutcome (*Step)(GsvdProblem&, CsdWork&);
  static const Step steps[] = {scale_b_to_a,    factor_stack,
                               svd_of_top,      factor_rotated_bottom,
                               svd_of_block1,   rotate_block1,
                               assemble_u,      assemble_v,
                               triangle_and_q};
  CsdWork w(g);
  for (Step step : steps) {
    const StepOutcome outcome = step(g, w);
    if (outcome != kNextStep) return outcome == kStopped;
  }
  return true;
}

}  // namespace gsvd_detail
}  // namespace nuro
