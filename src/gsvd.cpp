// R-free core of the generalized SVD (see gsvd.h for the routes and the
// contract).
//
// References:
//   Paige, C. C. and Saunders, M. A. (1981). Towards a generalized singular
//     value decomposition. SIAM J. Numer. Anal. 18, 398-405.
//   Van Loan, C. F. (1985). Computing the CS and the generalized singular
//     value decompositions. Numer. Math. 46, 479-491.
//   Sutton, B. D. (2009). Computing the complete CS decomposition. Numer.
//     Algorithms 50, 33-65 (the algorithm of LAPACK's dorcsd2by1).
//
// R's LAPACK header passes the hidden lengths of character arguments only
// when USE_FC_LEN_T is defined before it is read.
#define USE_FC_LEN_T
#include "gsvd.h"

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
#ifdef NURO_HAVE_DORCSD2BY1
void F77_NAME(dorcsd2by1)(const char* jobu1, const char* jobu2,
                          const char* jobv1t, const int* m, const int* p,
                          const int* q, double* x11, const int* ldx11,
                          double* x21, const int* ldx21, double* theta,
                          double* u1, const int* ldu1, double* u2,
                          const int* ldu2, double* v1t, const int* ldv1t,
                          double* work, const int* lwork, int* iwork,
                          int* info FCLEN FCLEN FCLEN);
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
#ifdef NURO_HAVE_DORCSD2BY1
  const double mp = static_cast<double>(g.m) + g.p;
  return g.m >= 1 && g.p >= 1 && g.n >= 1 && mp >= g.n &&
         fits_int(mp * g.n) && fits_int(static_cast<double>(g.n) * g.n) &&
         fits_int(static_cast<double>(g.m) * g.m) &&
         fits_int(static_cast<double>(g.p) * g.p);
#else
  (void)g;
  return false;
#endif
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

// Scales A and B by one power of two when their largest magnitude lies
// outside the safe range; returns the exponent to multiply R by afterwards
// (0 when nothing was scaled, so that well-scaled pairs are untouched).
int scale_into_safe_range(GsvdProblem& g) {
  const double big = std::max(max_abs(g.a), max_abs(g.b));
  if (big == 0.0) return 0;
  const int e = exponent_of(big);
  if (e >= -kSafeExponent && e <= kSafeExponent) return 0;
  scale_by_power_of_two(g.a, -e);
  scale_by_power_of_two(g.b, -e);
  return e;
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
  const int m = g.m, n = g.n, p = g.p;
  const int lda = std::max(1, m), ldb = std::max(1, p);
  const int ldu = std::max(1, m), ldv = std::max(1, p), ldq = std::max(1, n);
  const char jobu = job_char(g.want_u, 'U'), jobv = job_char(g.want_v, 'V'),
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
// each matrix), the CS decomposition of the orthonormal X = [X1; X2],
//   X1 = U C W',  X2 = U2 S W',
// gives A = U C (W' Rq) and tB = U2 S (W' Rq), and the RQ factorisation
// W' Rq = R Q' completes the GSVD of (A, tB). In dorcsd2by1's layout, with
// k = max(n - p, 0) and l = n - k, C is D1 exactly: k ones, the cosines,
// then zeros for the max(n - m, 0) directions that A does not see. S holds
// the sines and ones in its last l rows; rotating U2's columns by l
// brings them to D2's first l rows. Dividing tB by t and renormalising
// each pair (alpha, beta / t) to unit length rescales the rows of R.

#ifdef NURO_HAVE_DORCSD2BY1

struct CsdSizes {
  int m, n, p, mp;
  int k, l;       // LAPACK's block sizes for a full-rank pair
  int pairs;      // the cosine-sine pairs: min(m, p, n, m + p - n)
};

CsdSizes csd_sizes(const GsvdProblem& g) {
  CsdSizes s;
  s.m = g.m;
  s.n = g.n;
  s.p = g.p;
  s.mp = g.m + g.p;
  s.k = std::max(g.n - g.p, 0);
  s.l = g.n - s.k;
  s.pairs = std::min(std::min(g.m, g.p), std::min(g.n, s.mp - g.n));
  return s;
}

// Workspace queries of every routine on the route; the largest length.
int csd_query(const GsvdProblem& g) {
  const CsdSizes s = csd_sizes(g);
  const int lwork = -1;
  double w = 0.0, dummy = 0.0;
  int info = 0, iwork = 0;
  int longest = 1;
  auto take = [&longest](double work0) {
    const int len = queried_length(work0);
    longest = (len == 0 || longest == 0) ? 0 : std::max(longest, len);
  };
  F77_CALL(dgeqrf)(&s.mp, &s.n, &dummy, &s.mp, &dummy, &w, &lwork, &info);
  take(w);
  F77_CALL(dorgqr)(&s.mp, &s.n, &s.n, &dummy, &s.mp, &dummy, &w, &lwork,
                   &info);
  take(w);
  const char jobu1 = g.want_u ? 'Y' : 'N', jobu2 = g.want_v ? 'Y' : 'N',
             jobv1t = 'Y';
  const int ldu1 = std::max(1, s.m), ldu2 = std::max(1, s.p);
  F77_CALL(dorcsd2by1)(&jobu1, &jobu2, &jobv1t, &s.mp, &s.m, &s.n, &dummy,
                       &s.mp, &dummy, &s.mp, &dummy, &dummy, &ldu1, &dummy,
                       &ldu2, &dummy, &s.n, &w, &lwork, &iwork,
                       &info FCONE FCONE FCONE);
  take(w);
  F77_CALL(dgerqf)(&s.n, &s.n, &dummy, &s.n, &dummy, &w, &lwork, &info);
  take(w);
  F77_CALL(dorgrq)(&s.n, &s.n, &s.n, &dummy, &s.n, &dummy, &w, &lwork,
                   &info);
  take(w);
  // dtrcon, for the rank checks, needs 3n.
  return longest == 0 ? 0 : std::max(longest, 3 * s.n);
}

// LAPACK's 1-norm of an m x n matrix.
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

// Whether the GSVD of (A, tB) computed by the route has the block sizes
// that LAPACK would find: A nonsingular on B's null space (the leading
// k x k block of R, against dggsvd3's tola) and B of rank l (the trailing
// block of R scaled by the sines, against tolb).
bool csd_ranks_hold(const GsvdProblem& g, const CsdSizes& s,
                    const std::vector<double>& a_bal,
                    const std::vector<double>& tb, double* work,
                    int* iwork) {
  const index_t n = s.n;
  if (s.k > 0) {
    const double tola = std::max(s.m, s.n) *
                        std::max(one_norm(a_bal.data(), s.m, n, s.m),
                                 DBL_MIN) * kUlp;
    if (!(smallest_singular_estimate(g.r.data(), s.k, s.n, work, iwork) >
          kRankMargin * std::sqrt(static_cast<double>(s.k)) * tola))
      return false;
  }
  const double tolb = std::max(s.p, s.n) *
                      std::max(one_norm(tb.data(), s.p, n, s.p), DBL_MIN) *
                      kUlp;
  std::vector<double> t(static_cast<std::size_t>(s.l) * s.l, 0.0);
  for (index_t j = 0; j < s.l; ++j) {
    for (index_t i = 0; i <= j; ++i)
      t[at(i, j, s.l)] = g.beta[s.k + i] * g.r[at(s.k + i, s.k + j, n)];
  }
  return smallest_singular_estimate(t.data(), s.l, s.l, work, iwork) >
         kRankMargin * std::sqrt(static_cast<double>(s.l)) * tolb;
}

// Divides B by t = 2^shift again: each pair (alpha, beta / t) is scaled to
// unit length by c = hypot(alpha, beta / t), and row i of R by c.
void unbalance(GsvdProblem& g, int shift) {
  const index_t n = g.n;
  for (index_t i = g.k; i < n; ++i) {
    const double bt = std::ldexp(g.beta[i], -shift);
    const double c = std::hypot(g.alpha[i], bt);
    g.alpha[i] = g.alpha[i] / c;
    g.beta[i] = bt / c;
    for (index_t j = i; j < n; ++j) g.r[at(i, j, n)] *= c;
  }
}

// Returns false when the pair must go to LAPACK instead: rank below n as
// LAPACK would see it, or no convergence of the CS iteration.
bool run_csd(GsvdProblem& g) {
  const CsdSizes s = csd_sizes(g);
  const index_t m = s.m, n = s.n, p = s.p, mp = s.mp;
  // B brought to the size of A by t = 2^shift (1 when either is zero).
  const double big_a = max_abs(g.a), big_b = max_abs(g.b);
  const int shift =
      (big_a > 0.0 && big_b > 0.0) ? exponent_of(big_a) - exponent_of(big_b)
                                   : 0;
  std::vector<double> tb(g.b);
  if (shift != 0) scale_by_power_of_two(tb, shift);

  std::vector<double> x(static_cast<std::size_t>(mp * n));
  for (index_t j = 0; j < n; ++j) {
    std::copy(g.a.begin() + j * m, g.a.begin() + (j + 1) * m,
              x.begin() + j * mp);
    std::copy(tb.begin() + j * p, tb.begin() + (j + 1) * p,
              x.begin() + j * mp + m);
  }
  std::vector<double> work(static_cast<std::size_t>(g.lwork_csd));
  std::vector<double> tau(static_cast<std::size_t>(n));
  std::vector<int> iwork(static_cast<std::size_t>(std::max(mp, n)));
  int info = 0;
  F77_CALL(dgeqrf)(&s.mp, &s.n, x.data(), &s.mp, tau.data(), work.data(),
                   &g.lwork_csd, &info);
  std::vector<double> rq(static_cast<std::size_t>(n * n), 0.0);
  for (index_t j = 0; j < n; ++j) {
    for (index_t i = 0; i <= j; ++i) rq[at(i, j, n)] = x[at(i, j, mp)];
  }
  F77_CALL(dorgqr)(&s.mp, &s.n, &s.n, x.data(), &s.mp, tau.data(),
                   work.data(), &g.lwork_csd, &info);

  const char jobu1 = g.want_u ? 'Y' : 'N', jobu2 = g.want_v ? 'Y' : 'N',
             jobv1t = 'Y';
  const int ldu1 = std::max(1, s.m), ldu2 = std::max(1, s.p);
  std::vector<double> theta(static_cast<std::size_t>(std::max(1, s.pairs)));
  g.u.assign(g.want_u ? static_cast<std::size_t>(m * m) : 1, 0.0);
  std::vector<double> u2(g.want_v ? static_cast<std::size_t>(p * p) : 1);
  std::vector<double> y(static_cast<std::size_t>(n * n));  // V1' first
  F77_CALL(dorcsd2by1)(&jobu1, &jobu2, &jobv1t, &s.mp, &s.m, &s.n, x.data(),
                       &s.mp, x.data() + m, &s.mp, theta.data(), g.u.data(),
                       &ldu1, u2.data(), &ldu2, y.data(), &s.n, work.data(),
                       &g.lwork_csd, iwork.data(), &info FCONE FCONE FCONE);
  if (info != 0) return false;
  x = std::vector<double>();  // the largest array, no longer needed

  // Y = V1' Rq = R Q'.
  const char side = 'R', uplo = 'U', trans = 'N', diag = 'N';
  const double one = 1.0;
  F77_CALL(dtrmm)(&side, &uplo, &trans, &diag, &s.n, &s.n, &one, rq.data(),
                  &s.n, y.data(), &s.n FCONE FCONE FCONE FCONE);
  F77_CALL(dgerqf)(&s.n, &s.n, y.data(), &s.n, tau.data(), work.data(),
                   &g.lwork_csd, &info);
  g.r.assign(static_cast<std::size_t>(n * n), 0.0);
  for (index_t j = 0; j < n; ++j) {
    for (index_t i = 0; i <= j; ++i) g.r[at(i, j, n)] = y[at(i, j, n)];
  }

  g.k = s.k;
  g.l = s.l;
  g.alpha.assign(static_cast<std::size_t>(n), 0.0);
  g.beta.assign(static_cast<std::size_t>(n), 1.0);
  for (index_t i = 0; i < s.k; ++i) {
    g.alpha[i] = 1.0;
    g.beta[i] = 0.0;
  }
  for (index_t i = 0; i < s.pairs; ++i) {
    g.alpha[s.k + i] = std::cos(theta[i]);
    g.beta[s.k + i] = std::sin(theta[i]);
  }
  if (!csd_ranks_hold(g, s, g.a, tb, work.data(), iwork.data())) return false;

  if (g.want_q) {
    F77_CALL(dorgrq)(&s.n, &s.n, &s.n, y.data(), &s.n, tau.data(),
                     work.data(), &g.lwork_csd, &info);
    g.q.resize(static_cast<std::size_t>(n * n));
    for (index_t j = 0; j < n; ++j) {
      for (index_t i = 0; i < n; ++i) g.q[at(i, j, n)] = y[at(j, i, n)];
    }
  } else {
    g.q.assign(1, 0.0);
  }
  if (g.want_v) {
    // Column i of V is column (i + p - l) mod p of U2.
    g.v.resize(static_cast<std::size_t>(p * p));
    for (index_t j = 0; j < p; ++j) {
      const index_t from = (j + p - s.l) % p;
      std::copy(u2.begin() + from * p, u2.begin() + (from + 1) * p,
                g.v.begin() + j * p);
    }
  } else {
    g.v.assign(1, 0.0);
  }
  if (shift != 0) unbalance(g, shift);
  g.method_used = kGsvdCsd;
  return true;
}

#endif  // NURO_HAVE_DORCSD2BY1

// ---------------------------------------------------------------------------
// After either route.

void multiply_triangle(GsvdProblem& g, int e) {
  if (e != 0) scale_by_power_of_two(g.r, e);
}

bool all_finite(const std::vector<double>& x) {
  for (double v : x) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

bool outputs_finite(const GsvdProblem& g) {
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
  const int e = scale_into_safe_range(g);
  bool done = false;
#ifdef NURO_HAVE_DORCSD2BY1
  if (g.method == kGsvdAuto && g.lwork_csd > 0) done = run_csd(g);
#endif
  if (!done) {
    run_lapack(g, lapack_method(g.method));
    if (g.status != kGsvdOk) return;
  }
  multiply_triangle(g, e);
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
#ifdef NURO_HAVE_DORCSD2BY1
      return true;
#else
      return false;
#endif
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
#ifdef NURO_HAVE_DORCSD2BY1
  // A route too large for 32-bit workspaces simply is not taken.
  if (g.method == kGsvdAuto && csd_applies(g)) g.lwork_csd = csd_query(g);
#endif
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
