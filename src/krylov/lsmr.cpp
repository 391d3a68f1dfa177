// The LSMR iteration (Fong and Saunders 2011; see lsmr.h) over an abstract
// operator. Floating-point expressions keep the order of the algorithm as
// the paper states it, one rounding per operation (Makevars forbids fused
// multiply-add). Element-wise passes run over the fixed blocks of
// parallel_elements(); the norms are formed in ascending order on one
// thread, so that the bits do not depend on the thread count.
#include "krylov/lsmr.h"

#include <cmath>
#include <cstddef>

#include "base/kernels.h"
#include "base/parallel.h"
#include "krylov/bidiag.h"
#include "krylov/stop.h"

namespace nuro {

namespace {

// The scalars that LSMR carries from one iteration to the next, named as
// in section 2 of the paper (a trailing "bar", "hat", "dot", "ddot",
// "tilde" or "check" for its accents; "old" for the previous iteration's
// value). The alpha and beta of the bidiagonalization live in SolveState.
struct LsmrScalars {
  // The rotations of the two QR factorisations (2.4 and 2.5).
  double alphabar = 0.0, zetabar = 0.0, rho = 1.0, rhobar = 1.0;
  double cbar = 1.0, sbar = 0.0, zeta = 0.0;
  // The residual norm estimate of section 3.1.
  double betadd = 0.0, betad = 0.0, rhodold = 1.0, tautildeold = 0.0;
  double thetatilde = 0.0, dsum = 0.0;
  // ||B_k||_F^2 (section 3.3) as scale^2 norma2, and the extreme
  // diagonals of R-bar for the condition estimate (section 3.4).
  double norma2 = 0.0, norma2_scale = 1.0, maxrbar = 0.0, minrbar = 0.0;
};

// Adds x^2 to the sum of squares scale^2 sum. The scale is a power of two,
// 1 until a term would overflow (|x / scale| above 2^500) or, while the
// sum is as small, underflow (below 2^-500); it then moves to x's binary
// exponent, exactly. LSQR's norms come from d2norm() and cannot overflow;
// with the scale, LSMR's cannot either, and while it is 1 every operation
// is the plain sum + x * x.
void add_square(double x, double* sum, double* scale) {
  double y = x / *scale;
  const double a = std::fabs(y);
  if (a > 0x1p500 || (a > 0.0 && a < 0x1p-500 && *sum < 0x1p-1000)) {
    const double f = std::ldexp(1.0, std::ilogb(y));
    *sum = (*sum / f) / f;
    *scale = *scale * f;
    y = x / *scale;
  }
  *sum = *sum + y * y;
}

// a / (b c), as written while b c is a normal number, else a / b / c, so
// that the quotient of large or small factors neither overflows nor
// underflows where it need not.
double over_product(double a, double b, double c) {
  const double d = b * c;
  if (std::isnormal(d)) return a / d;
  return a / b / c;
}


// ||y0 + x||, or ||x|| without a start, by dnrm2's recurrence in ascending
// order (a single element gives its magnitude); y0_i + x_i is the sum that
// solve_finish() returns.
double solution_norm(int n, const double* y0, const double* x) {
  if (y0 == nullptr) return dnrm2(n, x, 1);
  if (n < 1) return 0.0;
  if (n == 1) return std::fabs(y0[0] + x[0]);
  ScaledSumOfSquares sum;
  for (int i = 0; i < n; ++i) sum.add(y0[i] + x[i]);
  return sum.norm();
}

// One block of the update of step 6 of the algorithm: v := fv v first
// when kScaleV (the scaling of v by 1 / alpha, fused into this pass), then
//   hbar := h - thbar hbar,  x := x + tx hbar,  h := v - th h.
template <bool kScaleV>
void update_block(std::ptrdiff_t begin, std::ptrdiff_t end, double fv,
                  double thbar, double tx, double th, double* v, double* h,
                  double* hbar, double* x) {
  for (std::ptrdiff_t i = begin; i < end; ++i) {
    if (kScaleV) v[i] = v[i] * fv;
    hbar[i] = h[i] - thbar * hbar[i];
    x[i] = x[i] + tx * hbar[i];
    h[i] = v[i] - th * h[i];
  }
}

// The iteration's part after its two products (st->beta set, v holding
// A' u - beta v unnormalised when beta > 0): alpha, steps 4 to 6, the
// estimates and the stopping tests. Returns true when the solve is over.
bool after_products(const LinearOperator& op, const SolveSettings& s,
                    SolveState* st, const SolveVectors& vec) {
  const int n = op.cols();
  LsmrScalars& l = method_scalars<LsmrScalars>(st);
  const double beta = st->beta;
  st->scale_v = false;
  if (beta > 0.0) {
    st->alfa = dnrm2(n, vec.v, 1);
    st->scale_v = st->alfa > 0.0;
  }
  const double alpha = st->alfa;

  // Step 4: the rotation that eliminates the damping (Q-hat), then P_k,
  // which makes R_k upper bidiagonal.
  const double alphahat = d2norm(l.alphabar, s.damp);
  const double chat = l.alphabar / alphahat;
  const double shat = s.damp / alphahat;
  const double rhoold = l.rho;
  l.rho = d2norm(alphahat, beta);
  const double c = alphahat / l.rho;
  const double sn = beta / l.rho;
  const double thetanew = sn * alpha;
  l.alphabar = c * alpha;

  // Step 5: the rotation P-bar_k of the second factorisation.
  const double rhobarold = l.rhobar;
  const double zetaold = l.zeta;
  const double thetabar = l.sbar * l.rho;
  const double rhotemp = l.cbar * l.rho;
  l.rhobar = d2norm(rhotemp, thetanew);
  l.cbar = rhotemp / l.rhobar;
  l.sbar = thetanew / l.rhobar;
  l.zeta = l.cbar * l.zetabar;
  l.zetabar = -(l.sbar * l.zetabar);

  // Step 6: hbar, x and h in one pass, with v scaled by 1 / alpha on the
  // way.
  const double thbar_num = thetabar * l.rho;
  const double thbar =
      std::isfinite(thbar_num) && std::isnormal(rhoold * rhobarold)
          ? thbar_num / (rhoold * rhobarold)
          : (thetabar / rhoold) * (l.rho / rhobarold);
  const double tx = over_product(l.zeta, l.rho, l.rhobar);
  const double th = thetanew / l.rho;
  const bool scale_v = st->scale_v;
  const double fv = scale_v ? 1.0 / alpha : 1.0;
  double* const v = vec.v;
  double* const h = vec.w;
  double* const hbar = vec.own[0];
  double* const x = vec.x;
  parallel_elements(n, op.threads(), [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    if (scale_v) {
      update_block<true>(b, e, fv, thbar, tx, th, v, h, hbar, x);
    } else {
      update_block<false>(b, e, fv, thbar, tx, th, v, h, hbar, x);
    }
  });

  // ||r_k|| (section 3.1): the rotations of the residual's last
  // components, applied to beta-ddot, and the rotation P-tilde that
  // turns R-bar' into the factor of the estimate.
  const double betaacute = chat * l.betadd;
  const double betacheck = -(shat * l.betadd);
  const double betahat = c * betaacute;
  l.betadd = -(sn * betaacute);
  const double thetatildeold = l.thetatilde;
  const double rhotildeold = d2norm(l.rhodold, thetabar);
  const double ctildeold = l.rhodold / rhotildeold;
  const double stildeold = thetabar / rhotildeold;
  l.thetatilde = stildeold * l.rhobar;
  l.rhodold = ctildeold * l.rhobar;
  l.betad = -(stildeold * l.betad) + ctildeold * betahat;
  l.tautildeold = (zetaold - thetatildeold * l.tautildeold) / rhotildeold;
  const double taud = (l.zeta - l.thetatilde * l.tautildeold) / l.rhodold;
  l.dsum = l.dsum + betacheck * betacheck;
  const double gap = l.betad - taud;
  st->rnorm = std::sqrt((l.dsum + gap * gap) + l.betadd * l.betadd);

  // ||A|| from the Frobenius norm of the damped bidiagonal matrix so far
  // (section 3.3, with the damping of each column as LSQR counts it), and
  // cond(A) from the extreme diagonals of R-bar (section 3.4).
  add_square(beta, &l.norma2, &l.norma2_scale);
  if (st->damped) add_square(s.damp, &l.norma2, &l.norma2_scale);
  st->anorm = std::sqrt(l.norma2) * l.norma2_scale;
  add_square(alpha, &l.norma2, &l.norma2_scale);
  l.maxrbar = std::fmax(l.maxrbar, rhobarold);
  if (st->itn > 1) l.minrbar = std::fmin(l.minrbar, rhobarold);
  st->acond = std::fmax(l.maxrbar, rhotemp) / std::fmin(l.minrbar, rhotemp);

  // ||A' r_k|| = |zeta-bar_{k+1}|, and ||x|| measured; the stopping tests
  // of LSQR on LSMR's estimates.
  st->arnorm = std::fabs(l.zetabar);
  st->xnorm = solution_norm(n, s.y0, vec.x);
  return stopping_test(s, st, st->xnorm);
}

}  // namespace

bool lsmr_start(const LinearOperator& op, const SolveSettings& s,
                SolveState* st, const SolveVectors& vec) {
  // LSQR's start: x = 0, beta_1 u_1 = b, alpha_1 v_1 = A' u_1 and
  // h_1 = v_1 (in w); then hbar = 0.
  const bool early = bidiag_start(op, s, st, vec);
  double* const hbar = vec.own[0];
  parallel_elements(op.cols(), op.threads(),
                    [=](std::ptrdiff_t b, std::ptrdiff_t e) {
                      for (std::ptrdiff_t i = b; i < e; ++i) hbar[i] = 0.0;
                    });
  st->rnorm = st->beta;
  if (early) return true;
  LsmrScalars& l = method_scalars<LsmrScalars>(st, true);
  l.alphabar = st->alfa;
  l.zetabar = st->alfa * st->beta;
  l.betadd = st->beta;
  add_square(st->alfa, &l.norma2, &l.norma2_scale);
  l.minrbar = HUGE_VAL;
  return false;
}

bool lsmr_step(const LinearOperator& op, const SolveSettings& s,
               SolveState* st, const SolveVectors& vec) {
  // Step 3: beta u = A v - alpha u, alpha v = A' u - beta v; the scaling
  // of u by 1 / beta may be left pending on u by the adjoint (st->du) and
  // applied by the next forward product, as in LSQR.
  const OnePass walk = walk_of(op, s.passes);
  st->itn = st->itn + 1;
  const double beta = next_beta(op, walk, st, vec);
  if (beta > 0.0) next_v(op, walk, beta, st, vec);
  return after_products(op, s, st, vec);
}

// Step 3 of all `count` solves in the shared walks of bidiag_lockstep(),
// then the rest of each one's iteration as lsmr_step() runs it.
void lsmr_lockstep(const LinearOperator& op, int count,
                   const SolveSettings* const* s, SolveState* const* st,
                   const SolveVectors* const* vec) {
  bidiag_lockstep(op, count, st, vec);
  for (int c = 0; c < count; ++c) after_products(op, *s[c], st[c], *vec[c]);
}

}  // namespace nuro
