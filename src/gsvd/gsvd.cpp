// R-free core of the generalized SVD (see gsvd.h for the routes and the
// contract).
//
// References:
//   Paige, C. C. and Saunders, M. A. (1981). Towards a generalized singular
//     value decomposition. SIAM J. Numer. Anal. 18, 398-405.
//   Van Loan, C. F. (1985). Computing the CS and the generalized singular
//     value decompositions. Numer. Math. 46, 479-491.
//   Stewart, G. W. (1982). Computing the CS decomposition of a partitioned
//     orthonormal matrix. Numer. Math. 40, 297-306.
//
// R's LAPACK header passes the hidden lengths of character arguments only
// when USE_FC_LEN_T is defined before it is read.
#define USE_FC_LEN_T
#include "gsvd/gsvd.h"

#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <new>

// Routines that R's LAPACK header does not declare.
extern "C" {
#ifdef NURO_HAVE_DGGSVD3
void F77_NAME(dggsvd3)(const char* jobu, const char* jobv, const char* jobq,
                       const int* m, const int* n, const int* p, int* k,
                       int* l, double* a, const int* lda, double* b,
                       const int* ldb, double* alpha, double* beta, double* u,
                       const int* ldu, double* v, const int* ldv, double* q,
                       const int* ldq, double* work, const int* lwork,
                       int* iwork, int* info FCLEN FCLEN FCLEN);
#endif
}

namespace nuro {

namespace {

typedef std::ptrdiff_t index_t;

// The pair is scaled when the exponent e of its largest magnitude
// (2^(e-1) <= max |entry| < 2^e) lies outside [-kSafeExponent,
// kSafeExponent]. Inside, products of two entries and sums of many such
// products stay far from overflow and from the subnormal range, which
// LAPACK's GSVD does not guard against (a pair near 1e154 or 1e-200 gives
// NaN or wrong factors with info = 0).
constexpr int kSafeExponent = 400;

// The CS route leaves a pair to LAPACK when a block of R that must be
// nonsingular has an estimated smallest singular value below this many
// times LAPACK's own rank tolerance (dggsvd3's tola or tolb), so that both
// routes agree on k and l wherever the decision is not borderline.
constexpr double kRankMargin = 100.0;

constexpr double kUlp = DBL_EPSILON;  // LAPACK's dlamch("P")

// The cosine (and sine) of pi / 4, where the CS route's two blocks meet.
constexpr double kSqrtHalf = 0.70710678118654752440;

bool fits_int(double size) { return size <= static_cast<double>(INT_MAX); }

index_t at(index_t row, index_t col, index_t ld) { return row + col * ld; }

// A workspace length from a LAPACK query: the value in work[0], at least 1;
// 0 when it does not fit in a 32-bit integer.
int queried_length(double work0) {
  if (!(work0 >= 1.0)) return 1;
  if (!fits_int(work0)) return 0;
  return static_cast<int>(std::ceil(work0));
}

bool csd_applies(const GsvdProblem& g) {
  const double mp = static_cast<double>(g.m) + g.p;
  return g.m >= 1 && g.p >= 1 && g.n >= 1 && mp >= g.n &&
         fits_int(mp * g.n) && fits_int(static_cast<double>(g.n) * g.n) &&
         fits_int(static_cast<double>(g.m) * g.m) &&
         fits_int(static_cast<double>(g.p) * g.p);
}

// LAPACK's generalized SVD that a request resolves to.
int lapack_method(int method) {
  if (method == kGsvdDggsvd || method == kGsvdDggsvd3) return method;
#ifdef NURO_HAVE_DGGSVD3
  return kGsvdDggsvd3;
#else
  return kGsvdDggsvd;
#endif
}

char job_char(bool wanted, char letter) { return wanted ? letter : 'N'; }

// ---------------------------------------------------------------------------
// Scaling into the safe range.

double max_abs(const std::vector<double>& x) {
  double big = 0.0;
  for (double v : x) big = std::max(big, std::fabs(v));
  return big;
}

// The exponent e with 2^(e-1) <= x < 2^e, or 0 for x = 0.
int exponent_of(double x) {
  int e = 0;
  std::frexp(x, &e);
  return e;
}

void scale_by_power_of_two(std::vector<double>& x, int e) {
  for (double& v : x) v = std::ldexp(v, e);
}

// The powers of two the pair was scaled by before the decomposition: both
// matrices by 2^-common, then A by 2^a and B by 2^b.
struct Scaling {
  int common = 0;
  int a = 0;
  int b = 0;
};

bool in_safe_range(int e) { return e >= -kSafeExponent && e <= kSafeExponent; }

// Scales A and B by one power of two when their largest magnitude lies
// outside the safe range, and then the smaller of the two on its own when it
// still lies below it (B = 1e-200 A, say). Nothing is scaled for
// well-scaled pairs, so that they are untouched bit for bit.
Scaling scale_into_safe_range(GsvdProblem& g) {
  Scaling s;
  const double big_a = max_abs(g.a), big_b = max_abs(g.b);
  const double big = std::max(big_a, big_b);
  if (big == 0.0) return s;
  const int e = exponent_of(big);
  if (!in_safe_range(e)) s.common = e;
  // Each matrix is scaled once, so that no entry is rounded twice.
  const int ea = exponent_of(big_a) - s.common;
  const int eb = exponent_of(big_b) - s.common;
  if (big_a > 0.0 && !in_safe_range(ea)) s.a = -ea;
  if (big_b > 0.0 && !in_safe_range(eb)) s.b = -eb;
  if (s.a - s.common != 0) scale_by_power_of_two(g.a, s.a - s.common);
  if (s.b - s.common != 0) scale_by_power_of_two(g.b, s.b - s.common);
  return s;
}

// Undoes A's scaling by 2^shift_a and B's by 2^shift_b in a GSVD: each
// pair becomes (alpha 2^-shift_a, beta 2^-shift_b) / h, scaled to unit
// length by h, and row i of R (r x r) is multiplied by h, so that D1 R and
// D2 R keep their value.
void normalise_pairs(GsvdProblem& g, int shift_a, int shift_b) {
  const index_t r = g.k + g.l;
  for (index_t i = 0; i < r; ++i) {
    const double a = std::ldexp(g.alpha[i], -shift_a);
    const double b = std::ldexp(g.beta[i], -shift_b);
    const double h = std::hypot(a, b);
    g.alpha[i] = a / h;
    g.beta[i] = b / h;
    for (index_t j = i; j < r; ++j) g.r[at(i, j, r)] *= h;
  }
}

void undo_scaling(GsvdProblem& g, const Scaling& s) {
  if (s.a != 0 || s.b != 0) normalise_pairs(g, s.a, s.b);
  if (s.common != 0) scale_by_power_of_two(g.r, s.common);
}

// ---------------------------------------------------------------------------
// LAPACK's generalized SVD (dggsvd3 or dggsvd).

// R (r x r) from where LAPACK leaves it: A[0:r, n-r:n] when m >= r;
// otherwise its first m rows there and its trailing (r-m) x (r-m) block in
// B[m-k : l, n+m-r : n]. Below the diagonal is zero.
void lapack_triangle(GsvdProblem& g) {
  const index_t m = g.m, n = g.n, p = g.p, k = g.k, r = g.k + g.l;
  g.r.assign(static_cast<std::size_t>(r * r), 0.0);
  for (index_t j = 0; j < r; ++j) {
    for (index_t i = 0; i <= j && i < m; ++i)
      g.r[at(i, j, r)] = g.a[at(i, n - r + j, m)];
  }
  for (index_t j = m; j < r; ++j) {
    for (index_t i = m; i <= j; ++i)
      g.r[at(i, j, r)] = g.b[at(i - k, n - r + j, p)];
  }
}

void run_lapack(GsvdProblem& g, int method) {
  // (Unused only in a build whose LAPACK has neither routine, where
  // gsvd_plan() refuses every call.)
  [[maybe_unused]] const int m = g.m, n = g.n, p = g.p;
  [[maybe_unused]] const int lda = std::max(1, m), ldb = std::max(1, p);
  [[maybe_unused]] const int ldu = std::max(1, m), ldv = std::max(1, p),
                             ldq = std::max(1, n);
  [[maybe_unused]] const char jobu = job_char(g.want_u, 'U'),
                              jobv = job_char(g.want_v, 'V'),
                              jobq = job_char(g.want_q, 'Q');
  g.alpha.assign(static_cast<std::size_t>(n), 0.0);
  g.beta.assign(static_cast<std::size_t>(n), 0.0);
  g.u.assign(g.want_u ? static_cast<std::size_t>(m) * m : 1, 0.0);
  g.v.assign(g.want_v ? static_cast<std::size_t>(p) * p : 1, 0.0);
  g.q.assign(g.want_q ? static_cast<std::size_t>(n) * n : 1, 0.0);
  std::vector<int> iwork(static_cast<std::size_t>(std::max(1, n)));
  int info = 0;
  if (method == kGsvdDggsvd3) {
#ifdef NURO_HAVE_DGGSVD3
    std::vector<double> work(static_cast<std::size_t>(g.lwork_lapack));
    F77_CALL(dggsvd3)(&jobu, &jobv, &jobq, &m, &n, &p, &g.k, &g.l,
                      g.a.data(), &lda, g.b.data(), &ldb, g.alpha.data(),
                      g.beta.data(), g.u.data(), &ldu, g.v.data(), &ldv,
                      g.q.data(), &ldq, work.data(), &g.lwork_lapack,
                      iwork.data(), &info FCONE FCONE FCONE);
#endif
  } else {
#ifdef NURO_HAVE_DGGSVD
    // dggsvd's workspace: max(3n, m, p) + n.
    std::vector<double> work(
        static_cast<std::size_t>(std::max(std::max(3 * n, m), p) + n));
    F77_CALL(dggsvd)(&jobu, &jobv, &jobq, &m, &n, &p, &g.k, &g.l,
                     g.a.data(), &lda, g.b.data(), &ldb, g.alpha.data(),
                     g.beta.data(), g.u.data(), &ldu, g.v.data(), &ldv,
                     g.q.data(), &ldq, work.data(), iwork.data(),
                     &info FCONE FCONE FCONE);
#endif
  }
  g.method_used = method;
  if (info != 0) {
    g.status = kGsvdNoConvergence;
    g.info = info;
    return;
  }
  lapack_triangle(g);
  g.alpha.resize(static_cast<std::size_t>(g.k + g.l));
  g.beta.resize(static_cast<std::size_t>(g.k + g.l));
}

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
  F77_CALL(dgeqrf)(&s.mp, &s.n, &dummy, &s.mp, &dummy, &w, &lwork, &info);
  take(w);
  F77_CALL(dorgqr)(&s.mp, &s.n, &s.n, &dummy, &s.mp, &dummy, &w, &lwork,
                   &info);
  take(w);
  const char jobu = g.want_u ? 'A' : 'N', jobvt = 'A';
  F77_CALL(dgesvd)(&jobu, &jobvt, &s.m, &s.n, &dummy, &s.m, &dummy, &dummy,
                   &s.m, &dummy, &s.n, &w, &lwork, &info FCONE FCONE);
  take(w);
  F77_CALL(dgeqrf)(&s.p, &s.n, &dummy, &s.p, &dummy, &w, &lwork, &info);
  take(w);
  F77_CALL(dorgqr)(&s.p, &s.p, &kp, &dummy, &s.p, &dummy, &w, &lwork, &info);
  take(w);
  F77_CALL(dgerqf)(&s.n, &s.n, &dummy, &s.n, &dummy, &w, &lwork, &info);
  take(w);
  F77_CALL(dorgrq)(&s.n, &s.n, &s.n, &dummy, &s.n, &dummy, &w, &lwork,
                   &info);
  take(w);
  return fits ? longest : 0;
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
  F77_CALL(dgesvd)(&jobu, &jobvt, &rows, &cols, &dummy, &rows, &dummy,
                   &dummy, &rows, &dummy, &cols, &w, &lwork, &info FCONE FCONE);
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
  F77_CALL(dtrcon)(&norm, &uplo, &diag, &size, t, &ld, &rcond, work, iwork,
                   &info FCONE FCONE FCONE);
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
  F77_CALL(dgemm)(&transa, &transb, &rows, &cols, &inner, &one, a, &lda, b,
                  &ldb, &zero, c, &ldc FCONE FCONE);
}

// True, with the status set, when the result is no longer wanted.
bool stop_requested(GsvdProblem& g) {
  if (!g.cancelled.load(std::memory_order_relaxed)) return false;
  g.status = kGsvdCancelled;
  return true;
}

// Returns false when the pair must go to LAPACK instead: rank below n as
// LAPACK would see it, or an SVD that did not converge. Returns true early,
// with status kGsvdCancelled, when stop_requested() between its stages.
bool run_csd(GsvdProblem& g) {
  const CsdSizes s = csd_sizes(g);
  const index_t m = s.m, n = s.n, p = s.p, mp = s.mp;
  const int mn = std::min(s.m, s.n);
  // A zero matrix is LAPACK's to handle: it gives exact zeros there.
  const double big_a = max_abs(g.a), big_b = max_abs(g.b);
  if (big_a == 0.0 || big_b == 0.0) return false;
  // B brought to the size of A by t = 2^shift.
  const int shift = exponent_of(big_a) - exponent_of(big_b);
  std::vector<double> tb(g.b);
  if (shift != 0) scale_by_power_of_two(tb, shift);

  // [A; tB] = X Rq.
  std::vector<double> x(static_cast<std::size_t>(mp * n));
  for (index_t j = 0; j < n; ++j) {
    std::copy(g.a.begin() + j * m, g.a.begin() + (j + 1) * m,
              x.begin() + j * mp);
    std::copy(tb.begin() + j * p, tb.begin() + (j + 1) * p,
              x.begin() + j * mp + m);
  }
  std::vector<double> work(static_cast<std::size_t>(g.lwork_csd));
  int lwork = g.lwork_csd;
  std::vector<double> tau(static_cast<std::size_t>(std::max(mp, n)));
  std::vector<int> iwork(static_cast<std::size_t>(n));
  int info = 0;
  F77_CALL(dgeqrf)(&s.mp, &s.n, x.data(), &s.mp, tau.data(), work.data(),
                   &lwork, &info);
  if (stop_requested(g)) return true;
  std::vector<double> rq(static_cast<std::size_t>(n * n), 0.0);
  for (index_t j = 0; j < n; ++j) {
    for (index_t i = 0; i <= j; ++i) rq[at(i, j, n)] = x[at(i, j, mp)];
  }
  F77_CALL(dorgqr)(&s.mp, &s.n, &s.n, x.data(), &s.mp, tau.data(),
                   work.data(), &lwork, &info);
  if (stop_requested(g)) return true;

  // 1. X1 = U diag(c) W'.
  std::vector<double> x1(static_cast<std::size_t>(m * n));
  for (index_t j = 0; j < n; ++j)
    std::copy(x.begin() + j * mp, x.begin() + j * mp + m, x1.begin() + j * m);
  const char jobu = g.want_u ? 'A' : 'N', jobvt = 'A';
  std::vector<double> c(static_cast<std::size_t>(n), 0.0);
  g.u.assign(g.want_u ? static_cast<std::size_t>(m * m) : 1, 0.0);
  std::vector<double> wt(static_cast<std::size_t>(n * n));  // W'
  F77_CALL(dgesvd)(&jobu, &jobvt, &s.m, &s.n, x1.data(), &s.m, c.data(),
                   g.u.data(), &s.m, wt.data(), &s.n, work.data(), &lwork,
                   &info FCONE FCONE);
  if (info != 0) return false;
  if (stop_requested(g)) return true;
  for (index_t j = 0; j < n; ++j) c[j] = j < mn ? std::min(c[j], 1.0) : 0.0;

  // 2. T = X2 W with W's columns in increasing c: column t is pair n-1-t.
  index_t n2 = 0;  // block 2: the last n2 pairs
  while (n2 < n && c[n - 1 - n2] <= kSqrtHalf) ++n2;
  const index_t q1 = n - n2;  // block 1: the first q1 pairs
  if (n2 > p) return false;
  std::vector<double> wrev(static_cast<std::size_t>(n * n));
  for (index_t t = 0; t < n; ++t) {
    for (index_t i = 0; i < n; ++i) wrev[at(i, t, n)] = wt[at(n - 1 - t, i, n)];
  }
  std::vector<double> tt(static_cast<std::size_t>(p * n));
  multiply('N', 'N', s.p, s.n, s.n, x.data() + m, s.mp, wrev.data(), s.n,
           tt.data(), s.p);
  x = std::vector<double>();
  F77_CALL(dgeqrf)(&s.p, &s.n, tt.data(), &s.p, tau.data(), work.data(),
                   &lwork, &info);
  std::vector<double> v0;
  if (g.want_v) {
    const int kp = std::min(s.p, s.n);
    v0.assign(static_cast<std::size_t>(p * p), 0.0);
    std::copy(tt.begin(), tt.begin() + p * kp, v0.begin());
    F77_CALL(dorgqr)(&s.p, &s.p, &kp, v0.data(), &s.p, tau.data(),
                     work.data(), &lwork, &info);
  }

  g.alpha.assign(static_cast<std::size_t>(n), 0.0);
  g.beta.assign(static_cast<std::size_t>(n), 0.0);
  // Block 2: pair j = n-1-t has c from step 1 and s = |T's R(t, t)|.
  for (index_t t = 0; t < n2; ++t) {
    g.alpha[n - 1 - t] = c[n - 1 - t];
    g.beta[n - 1 - t] = std::fabs(tt[at(t, t, p)]);
  }

  // 3. Block 1: R22 = R(n2:p, n2:n) = P diag(sv) G'.
  const index_t rows = p - n2;
  const index_t sv = std::min(rows, q1);
  g.k = static_cast<int>(q1 - sv);
  g.l = s.n - g.k;
  // G' and P start as identities, which they stay when R22 is empty.
  std::vector<double> gt(static_cast<std::size_t>(q1 * q1), 0.0);
  for (index_t i = 0; i < q1; ++i) gt[at(i, i, q1)] = 1.0;
  std::vector<double> pmat;
  if (g.want_v) {
    pmat.assign(static_cast<std::size_t>(rows * rows), 0.0);
    for (index_t i = 0; i < rows; ++i) pmat[at(i, i, rows)] = 1.0;
  }
  std::vector<double> svals(static_cast<std::size_t>(std::max<index_t>(sv, 1)));
  if (rows > 0 && q1 > 0) {
    std::vector<double> r22(static_cast<std::size_t>(rows * q1), 0.0);
    for (index_t j = 0; j < q1; ++j) {
      for (index_t i = 0; i < rows && i <= j; ++i)
        r22[at(i, j, rows)] = tt[at(n2 + i, n2 + j, p)];
    }
    const char jobp = g.want_v ? 'A' : 'N';
    const int r_rows = static_cast<int>(rows), r_cols = static_cast<int>(q1);
    fit_svd_workspace(work, jobp, r_rows, r_cols);
    lwork = static_cast<int>(work.size());
    double dummy = 0.0;
    F77_CALL(dgesvd)(&jobp, &jobvt, &r_rows, &r_cols, r22.data(), &r_rows,
                     svals.data(), g.want_v ? pmat.data() : &dummy, &r_rows,
                     gt.data(), &r_cols, work.data(), &lwork,
                     &info FCONE FCONE);
    if (info != 0) return false;
  }
  if (stop_requested(g)) return true;
  // Pair i < q1 takes G's column q1-1-i (so increasing sines, the zero
  // ones first); the block's old columns, in T's order, are pairs q1-1-v.
  std::vector<double> grev(static_cast<std::size_t>(q1 * q1));
  for (index_t i = 0; i < q1; ++i) {
    for (index_t v = 0; v < q1; ++v)
      grev[at(v, i, q1)] = gt[at(q1 - 1 - i, v, q1)];
  }
  // Cosines of the rotated block, and diag(c) G scaled to unit columns.
  std::vector<double> cg(static_cast<std::size_t>(q1 * q1));
  for (index_t i = 0; i < q1; ++i) {
    double norm2 = 0.0;
    for (index_t v = 0; v < q1; ++v) {
      const double e = c[q1 - 1 - v] * grev[at(v, i, q1)];
      cg[at(v, i, q1)] = e;
      norm2 += e * e;
    }
    const double ct = std::sqrt(norm2);
    for (index_t v = 0; v < q1; ++v) cg[at(v, i, q1)] /= ct;
    if (i < g.k) {
      g.alpha[i] = 1.0;
      g.beta[i] = 0.0;
    } else {
      g.alpha[i] = ct;
      g.beta[i] = svals[q1 - 1 - i];
    }
  }
  if (g.want_u && q1 > 0) {
    // U's block-1 columns, in T's order, times diag(c) G, renormalised.
    std::vector<double> ub(static_cast<std::size_t>(m * q1));
    for (index_t v = 0; v < q1; ++v)
      std::copy(g.u.begin() + (q1 - 1 - v) * m, g.u.begin() + (q1 - v) * m,
                ub.begin() + v * m);
    multiply('N', 'N', s.m, static_cast<int>(q1), static_cast<int>(q1),
             ub.data(), s.m, cg.data(), static_cast<int>(q1), g.u.data(),
             s.m);
  }
  if (g.want_v) {
    // V: pairs k..q1-1 from V0's trailing columns times P (column q1-1-i),
    // pairs q1..n-1 from V0's leading columns (column n-1-j, signed like
    // R(t, t)), then the rest of V0 P.
    std::vector<double> vp(static_cast<std::size_t>(p * std::max<index_t>(rows, 1)));
    if (rows > 0) {
      multiply('N', 'N', s.p, static_cast<int>(rows), static_cast<int>(rows),
               v0.data() + n2 * p, s.p, pmat.data(), static_cast<int>(rows),
               vp.data(), s.p);
    }
    g.v.assign(static_cast<std::size_t>(p * p), 0.0);
    index_t col = 0;
    for (index_t i = g.k; i < q1; ++i, ++col)
      std::copy(vp.begin() + (q1 - 1 - i) * p, vp.begin() + (q1 - i) * p,
                g.v.begin() + col * p);
    for (index_t j = q1; j < n; ++j, ++col) {
      const index_t t = n - 1 - j;
      const double sign = tt[at(t, t, p)] < 0.0 ? -1.0 : 1.0;
      for (index_t i = 0; i < p; ++i) g.v[at(i, col, p)] = sign * v0[at(i, t, p)];
    }
    for (index_t u = sv; u < rows; ++u, ++col)
      std::copy(vp.begin() + u * p, vp.begin() + (u + 1) * p,
                g.v.begin() + col * p);
  } else {
    g.v.assign(1, 0.0);
  }

  // The new W: block 1's columns (in T's order) times G reversed, then
  // block 2's columns as they were; Y = W' Rq = R Q'.
  std::vector<double> wnew(static_cast<std::size_t>(n * n));
  if (q1 > 0) {
    multiply('N', 'N', s.n, static_cast<int>(q1), static_cast<int>(q1),
             wrev.data() + n2 * n, s.n, grev.data(), static_cast<int>(q1),
             wnew.data(), s.n);
  }
  for (index_t j = q1; j < n; ++j) {
    for (index_t i = 0; i < n; ++i) wnew[at(i, j, n)] = wt[at(j, i, n)];
  }
  std::vector<double> y(static_cast<std::size_t>(n * n));
  transpose_square(wnew.data(), y.data(), n);
  const char side = 'R', uplo = 'U', trans = 'N', diag = 'N';
  const double one = 1.0;
  F77_CALL(dtrmm)(&side, &uplo, &trans, &diag, &s.n, &s.n, &one, rq.data(),
                  &s.n, y.data(), &s.n FCONE FCONE FCONE FCONE);
  F77_CALL(dgerqf)(&s.n, &s.n, y.data(), &s.n, tau.data(), work.data(),
                   &lwork, &info);
  g.r.assign(static_cast<std::size_t>(n * n), 0.0);
  for (index_t j = 0; j < n; ++j) {
    for (index_t i = 0; i <= j; ++i) g.r[at(i, j, n)] = y[at(i, j, n)];
  }
  if (!csd_ranks_hold(g, tb, work.data(), iwork.data())) return false;

  if (g.want_q) {
    F77_CALL(dorgrq)(&s.n, &s.n, &s.n, y.data(), &s.n, tau.data(),
                     work.data(), &lwork, &info);
    g.q.resize(static_cast<std::size_t>(n * n));
    transpose_square(y.data(), g.q.data(), n);
  } else {
    g.q.assign(1, 0.0);
  }
  normalise_pairs(g, 0, shift);
  g.method_used = kGsvdCsd;
  return true;
}

// ---------------------------------------------------------------------------
// After either route.

bool all_finite(const std::vector<double>& x) {
  for (double v : x) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// Every factor finite, and every value alpha / beta of the l finite pairs
// too (a sine that underflowed to zero leaves an infinite "finite" value).
bool outputs_finite(const GsvdProblem& g) {
  for (int i = g.k; i < g.k + g.l; ++i) {
    if (!std::isfinite(g.alpha[i] / g.beta[i])) return false;
  }
  return all_finite(g.alpha) && all_finite(g.beta) && all_finite(g.r) &&
         all_finite(g.u) && all_finite(g.v) && all_finite(g.q);
}

// Permutes columns first..last-1 of the rows x cols matrix x so that new
// column j is old column order[j - first].
void permute_columns(std::vector<double>& x, index_t rows, index_t first,
                     const std::vector<index_t>& order) {
  std::vector<double> old(x.begin() + first * rows,
                          x.begin() + (first + order.size()) * rows);
  for (std::size_t j = 0; j < order.size(); ++j) {
    std::copy(old.begin() + (order[j] - first) * rows,
              old.begin() + (order[j] - first + 1) * rows,
              x.begin() + (first + j) * rows);
  }
}

// Puts the finite values alpha / beta of the pairs k .. min(m, r) - 1 in
// decreasing order (stable, so ties keep LAPACK's order) and permutes
// everything that follows the pairs: U's columns, V's columns (pair i is
// V's column i - k), Q's last r columns, and R's rows and columns. The
// pairs beyond row m of D1 (value 0) stay where they are.
void sort_pairs(GsvdProblem& g) {
  const index_t r = g.k + g.l, first = g.k;
  const index_t last = std::min<index_t>(g.m, r);
  if (last - first < 2) return;
  std::vector<index_t> order(static_cast<std::size_t>(last - first));
  for (index_t i = first; i < last; ++i) order[i - first] = i;
  std::stable_sort(order.begin(), order.end(), [&g](index_t i, index_t j) {
    return g.alpha[i] / g.beta[i] > g.alpha[j] / g.beta[j];
  });
  std::vector<index_t> full(static_cast<std::size_t>(r));
  for (index_t i = 0; i < r; ++i) full[i] = i;
  std::copy(order.begin(), order.end(), full.begin() + first);

  const std::vector<double> alpha(g.alpha), beta(g.beta), rr(g.r);
  for (index_t i = 0; i < r; ++i) {
    g.alpha[i] = alpha[full[i]];
    g.beta[i] = beta[full[i]];
    for (index_t j = 0; j < r; ++j)
      g.r[at(i, j, r)] = rr[at(full[i], full[j], r)];
  }
  if (g.want_u) permute_columns(g.u, g.m, first, order);
  if (g.want_v) {
    std::vector<index_t> in_v(order);
    for (index_t& i : in_v) i -= g.k;
    permute_columns(g.v, g.p, 0, in_v);
  }
  if (g.want_q) {
    std::vector<index_t> in_q(order);
    for (index_t& i : in_q) i += g.n - r;
    permute_columns(g.q, g.n, g.n - r + first, in_q);
  }
}

void compute(GsvdProblem& g) {
  const Scaling scaling = scale_into_safe_range(g);
  bool done = false;
  if (g.method == kGsvdAuto && g.lwork_csd > 0) done = run_csd(g);
  if (g.status == kGsvdCancelled || stop_requested(g)) return;
  if (!done) {
    run_lapack(g, lapack_method(g.method));
    if (g.status != kGsvdOk) return;
  }
  undo_scaling(g, scaling);
  if (!outputs_finite(g)) {
    g.status = kGsvdNotFinite;
    return;
  }
  if (g.sorted) sort_pairs(g);
}

}  // namespace

bool gsvd_method_available(int method) {
  switch (method) {
    case kGsvdAuto:
      return gsvd_method_available(kGsvdDggsvd) ||
             gsvd_method_available(kGsvdDggsvd3);
    case kGsvdDggsvd:
#ifdef NURO_HAVE_DGGSVD
      return true;
#else
      return false;
#endif
    case kGsvdDggsvd3:
#ifdef NURO_HAVE_DGGSVD3
      return true;
#else
      return false;
#endif
    case kGsvdCsd:
      return true;
    default:
      return false;
  }
}

int gsvd_plan(GsvdProblem& g) {
  const int lapack = lapack_method(g.method);
  if (!gsvd_method_available(lapack)) return kGsvdUnavailable;
  g.lwork_lapack = 0;
  g.lwork_csd = 0;
#ifdef NURO_HAVE_DGGSVD3
  if (lapack == kGsvdDggsvd3) {
    const int m = g.m, n = g.n, p = g.p, lwork = -1;
    const int lda = std::max(1, m), ldb = std::max(1, p);
    const int ldu = std::max(1, m), ldv = std::max(1, p), ldq = std::max(1, n);
    const char jobu = job_char(g.want_u, 'U'), jobv = job_char(g.want_v, 'V'),
               jobq = job_char(g.want_q, 'Q');
    double w = 0.0, dummy = 0.0;
    int k = 0, l = 0, iwork = 0, info = 0;
    F77_CALL(dggsvd3)(&jobu, &jobv, &jobq, &m, &n, &p, &k, &l, &dummy, &lda,
                      &dummy, &ldb, &dummy, &dummy, &dummy, &ldu, &dummy, &ldv,
                      &dummy, &ldq, &w, &lwork, &iwork, &info FCONE FCONE FCONE);
    g.lwork_lapack = queried_length(w);
    if (g.lwork_lapack == 0) return kGsvdTooLarge;
  }
#endif
  // A route too large for 32-bit workspaces simply is not taken.
  if (g.method == kGsvdAuto && csd_applies(g)) g.lwork_csd = csd_query(g);
  return kGsvdOk;
}

void gsvd_run(GsvdProblem& g) noexcept {
  g.status = kGsvdOk;
  try {
    compute(g);
  } catch (const std::bad_alloc&) {
    g.status = kGsvdNoMemory;
  }
}

}  // namespace nuro
