// R-free core of the generalized SVD (see gsvd.h for the routes and the
// contract): the choice of route, the scaling into the safe range,
// LAPACK's route and what follows either route. The CS route is in
// csd.cpp.
//
// Reference:
//   Paige, C. C. and Saunders, M. A. (1981). Towards a generalized singular
//     value decomposition. SIAM J. Numer. Anal. 18, 398-405.
#include "gsvd/gsvd.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <new>
#include <vector>

#include "gsvd/gsvd_internal.h"
#include "gsvd/lapack.h"

namespace nuro {

namespace gsvd_detail {

namespace {

// The pair is scaled when the exponent e of its largest magnitude
// (2^(e-1) <= max |entry| < 2^e) lies outside [-kSafeExponent,
// kSafeExponent]. Inside, products of two entries and sums of many such
// products stay far from overflow and from the subnormal range, which
// LAPACK's GSVD does not guard against (a pair near 1e154 or 1e-200 gives
// NaN or wrong factors with info = 0).
constexpr int kSafeExponent = 400;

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

}  // namespace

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

namespace {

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
    dggsvd3_(&jobu, &jobv, &jobq, &m, &n, &p, &g.k, &g.l,
                      g.a.data(), &lda, g.b.data(), &ldb, g.alpha.data(),
                      g.beta.data(), g.u.data(), &ldu, g.v.data(), &ldv,
                      g.q.data(), &ldq, work.data(), &g.lwork_lapack,
                      iwork.data(), &info, 1, 1, 1);
#endif
  } else {
#ifdef NURO_HAVE_DGGSVD
    // dggsvd's workspace: max(3n, m, p) + n.
    std::vector<double> work(
        static_cast<std::size_t>(std::max(std::max(3 * n, m), p) + n));
    dggsvd_(&jobu, &jobv, &jobq, &m, &n, &p, &g.k, &g.l,
                     g.a.data(), &lda, g.b.data(), &ldb, g.alpha.data(),
                     g.beta.data(), g.u.data(), &ldu, g.v.data(), &ldv,
                     g.q.data(), &ldq, work.data(), iwork.data(),
                     &info, 1, 1, 1);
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

}  // namespace gsvd_detail

// The entries below call the route's internals by their short names.
using namespace gsvd_detail;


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
    dggsvd3_(&jobu, &jobv, &jobq, &m, &n, &p, &k, &l, &dummy, &lda,
                      &dummy, &ldb, &dummy, &dummy, &dummy, &ldu, &dummy, &ldv,
                      &dummy, &ldq, &w, &lwork, &iwork, &info, 1, 1, 1);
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