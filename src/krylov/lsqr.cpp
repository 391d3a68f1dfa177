// The LSQR iteration (Paige and Saunders 1982; see lsqr.h), once for the
// exported lsqr_ and for lsqr() in R, over an abstract operator. Floating-
// point expressions keep the order of the algorithm exactly, one rounding
// per operation (Makevars forbids fused multiply-add).
#include "krylov/lsqr.h"

#include <cmath>
#include <cstddef>

#include "base/kernels.h"
#include "base/parallel.h"
#include "krylov/bidiag.h"
#include "krylov/stop.h"
#include "sparse/products.h"

namespace nuro {

namespace {

// The scalars that LSQR carries from one iteration to the next, named as
// in the paper: the rotations of the bidiagonal system (rhobar, phibar,
// and psi with res2 for the damping), the direction norms (dnorm), the
// rotation on the right that estimates ||x|| (cs2, sn2, zeta, xnorm1),
// and with a start y0 its norm and y0'x.
struct LsqrScalars {
  double rhobar = 0.0, phibar = 0.0, psi = 0.0, res2 = 0.0, dnorm = 0.0;
  double cs2 = -1.0, sn2 = 0.0, zeta = 0.0, xnorm1 = 0.0;
  double y0norm = 0.0, y0dot = 0.0;
};

// dnrm2(n, v) with two running sums over w in the same sequential pass:
// s := s + (t3 w_i)^2 (the squared components of the next direction
// w / rho, for dnorm) and, when y0 is given, g := g + y0_i w_i, in
// ascending order. The pass runs in pieces of columns (the operator's,
// see ColumnPass), its state (the norm's scale and ssq, s, g) carried
// from piece to piece; the pairs of the norm's loop may straddle pieces,
// since add2 gives the bits of two add calls. `kNorm` false skips the
// norm.
template <bool kNorm, bool kStart>
void direction_sums(std::ptrdiff_t begin, std::ptrdiff_t end,
                    const double* v, const double* w, double t3,
                    const double* y0, double* state) {
  ScaledSumOfSquares sum;
  sum.resume(state[0], state[1]);
  double s = state[2], g = state[3];
  std::ptrdiff_t i = begin;
  for (; i + 2 <= end; i += 2) {
    if (kNorm) sum.add2(v[i], v[i + 1]);
    double q0 = t3 * w[i];
    q0 = q0 * q0;
    s = s + q0;
    double q1 = t3 * w[i + 1];
    q1 = q1 * q1;
    s = s + q1;
    if (kStart) {
      g = g + y0[i] * w[i];
      g = g + y0[i + 1] * w[i + 1];
    }
  }
  if (i < end) {
    if (kNorm) sum.add(v[i]);
    double q = t3 * w[i];
    q = q * q;
    s = s + q;
    if (kStart) g = g + y0[i] * w[i];
  }
  state[0] = sum.scale();
  state[1] = sum.ssq();
  state[2] = s;
  state[3] = g;
}

class DirectionSums : public ColumnPass {
 public:
  DirectionSums(bool norm, const double* v, const double* w, double t3,
                const double* y0)
      : norm_(norm), v_(v), w_(w), t3_(t3), y0_(y0) {}
  void run(std::ptrdiff_t b, std::ptrdiff_t e, double* state) const override {
    if (norm_) {
      if (y0_) {
        direction_sums<true, true>(b, e, v_, w_, t3_, y0_, state);
      } else {
        direction_sums<true, false>(b, e, v_, w_, t3_, y0_, state);
      }
    } else if (y0_) {
      direction_sums<false, true>(b, e, v_, w_, t3_, y0_, state);
    } else {
      direction_sums<false, false>(b, e, v_, w_, t3_, y0_, state);
    }
  }
  // The fresh state of the pass.
  static void start(double* state) {
    const ScaledSumOfSquares fresh;
    state[0] = fresh.scale();
    state[1] = fresh.ssq();
    state[2] = 0.0;
    state[3] = 0.0;
  }
  // The norm of v from the final state, as dnrm2 gives it (a single
  // element gives its magnitude).
  double norm(int n, const double* state) const {
    if (!norm_ || n < 1) return 0.0;
    if (n == 1) return std::fabs(v_[0]);
    ScaledSumOfSquares sum;
    sum.resume(state[0], state[1]);
    return sum.norm();
  }

 private:
  bool norm_;
  const double *v_, *w_;
  double t3_;
  const double* y0_;
};

// One block of the update pass: v := fv v first when kScaleV (the dscal
// of v by 1/alfa, fused into this pass), then x := x + t1 w,
// w := v + t2 w, and the squared components of the direction t3 w added
// to se when kWantSe, all from w before the pass.
template <bool kScaleV, bool kWantSe>
void update_block(std::ptrdiff_t begin, std::ptrdiff_t end, double fv,
                  double t1, double t2, double t3, double* v, double* w,
                  double* x, double* se) {
  for (std::ptrdiff_t i = begin; i < end; ++i) {
    if (kScaleV) v[i] = v[i] * fv;
    const double t = w[i];
    x[i] = t1 * t + x[i];
    w[i] = t2 * t + v[i];
    if (kWantSe) {
      double q = t3 * t;
      q = q * q;
      se[i] = se[i] + q;
    }
  }
}

// Over the operator's own columns [begin, end); v is scaled over all the
// columns [v_begin, v_end) that the process keeps of it (those its
// products read).
void update_solution(std::ptrdiff_t v_begin, std::ptrdiff_t v_end,
                     std::ptrdiff_t begin, std::ptrdiff_t end,
                     bool scale_v, double fv, double t1, double t2,
                     double t3, double* v, double* w, double* x, double* se,
                     int threads) {
  if (scale_v && (begin > v_begin || end < v_end)) {
    for (std::ptrdiff_t i = v_begin; i < begin; ++i) v[i] = v[i] * fv;
    for (std::ptrdiff_t i = end; i < v_end; ++i) v[i] = v[i] * fv;
  }
  v += begin;
  w += begin;
  x += begin;
  if (se != nullptr) se += begin;
  parallel_elements(end - begin, threads,
                    [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    if (scale_v && se != nullptr) {
      update_block<true, true>(b, e, fv, t1, t2, t3, v, w, x, se);
    } else if (scale_v) {
      update_block<true, false>(b, e, fv, t1, t2, t3, v, w, x, se);
    } else if (se != nullptr) {
      update_block<false, true>(b, e, fv, t1, t2, t3, v, w, x, se);
    } else {
      update_block<false, false>(b, e, fv, t1, t2, t3, v, w, x, se);
    }
  });
}

// ||y0 + d|| from ||y0||, y0'd and ||d||, scaled so that no square
// overflows; the estimate of ||d|| comes from the recurrence.
double start_offset_norm(double y0norm, double y0dot, double dnorm_est) {
  const double s = std::fmax(y0norm, dnorm_est);
  if (!(s > 0.0)) return 0.0;
  const double a = y0norm / s, c = dnorm_est / s;
  const double sq = a * a + 2.0 * (y0dot / s / s) + c * c;
  return std::sqrt(std::fmax(sq, 0.0)) * s;
}

// What an iteration carries from its forward product to its adjoint one:
// the rotation eliminating beta (rho, cs, sn) and t3 = 1 / rho.
struct Rotation {
  double rho, cs, sn, t3;
};

// The iteration's part between its two products, from the new beta: the
// norm of A and the rotations whose first quantities do not need the new
// alfa.
Rotation after_forward(const SolveSettings& s, SolveState* st,
                       LsqrScalars& l, double beta) {
  // Frobenius norm of the stacked matrix, from the previous alfa.
  double h = d2norm(st->alfa, beta);
  h = d2norm(h, s.damp);
  st->anorm = d2norm(st->anorm, h);

  // Rotation eliminating the damping term from the lower bidiagonal
  // system; the removed residual component psi feeds rnorm.
  double rhobar1 = l.rhobar;
  if (st->damped) {
    rhobar1 = d2norm(l.rhobar, s.damp);
    const double cs1 = l.rhobar / rhobar1;
    const double sn1 = s.damp / rhobar1;
    l.psi = sn1 * l.phibar;
    l.phibar = cs1 * l.phibar;
  }
  // Rotation eliminating beta, giving the upper bidiagonal factor; its
  // first quantities do not need the new alfa.
  const double rho = d2norm(rhobar1, beta);
  const double cs = rhobar1 / rho;
  const double sn = beta / rho;
  const double t3 = 1.0 / rho;
  return Rotation{rho, cs, sn, t3};
}

// The iteration's part after its adjoint product (st->alfa and
// st->scale_v set, `sums` the final state of the direction pass): the
// updates of x, w and the standard-error sums, the estimates and the
// stopping tests. Returns true when the solve is over.
bool after_adjoint(const LinearOperator& op, const SolveSettings& s,
                   SolveState* st, const SolveVectors& vec, LsqrScalars& l,
                   const Rotation& r, const double* sums) {
  const int n = op.cols();
  const double rho = r.rho, cs = r.cs, sn = r.sn, t3 = r.t3;
  const double dsum = sums[2], gsum = sums[3];
  const double alfa = st->alfa;
  const double theta = sn * alfa;
  l.rhobar = -(cs * alfa);
  const double phi = cs * l.phibar;
  l.phibar = sn * l.phibar;
  const double tau = sn * phi;

  // x, w and the standard-error sums in one pass; the direction's norm
  // accumulates into the norm of the direction matrix.
  const double t1 = phi / rho;
  const double t2 = -(theta / rho);
  std::ptrdiff_t own_begin = 0, own_end = n, v_begin = 0, v_end = n;
  op.owned_columns(&own_begin, &own_end);
  op.kept_columns(&v_begin, &v_end);
  update_solution(v_begin, v_end, own_begin, own_end, st->scale_v,
                  st->scale_v ? 1.0 / alfa : 1.0, t1, t2, t3, vec.v, vec.w,
                  vec.x, s.wantse ? vec.se : nullptr, op.threads());
  const double dknorm = std::sqrt(dsum);
  l.dnorm = d2norm(l.dnorm, dknorm);
  if (s.y0) l.y0dot = l.y0dot + t1 * gsum;

  // Norm of x by a rotation on the right of the upper bidiagonal factor.
  const double delta = l.sn2 * rho;
  const double gammabar = -(l.cs2 * rho);
  const double rhs = phi - delta * l.zeta;
  const double zetabar = rhs / gammabar;
  st->xnorm = d2norm(l.xnorm1, zetabar);
  const double gamma = d2norm(gammabar, theta);
  l.zeta = rhs / gamma;
  l.xnorm1 = d2norm(l.xnorm1, l.zeta);

  st->acond = st->anorm * l.dnorm;
  l.res2 = d2norm(l.res2, l.psi);
  st->rnorm = d2norm(l.res2, l.phibar);
  st->arnorm = alfa * std::fabs(tau);

  // From a start y0 the residual is that of y0 + x, measured against the
  // right-hand side of the problem itself.
  const double xnorm =
      s.y0 ? start_offset_norm(l.y0norm, l.y0dot, st->xnorm) : st->xnorm;
  if (stopping_test(s, st, xnorm)) return true;
  l.cs2 = gammabar / gamma;
  l.sn2 = theta / gamma;
  return false;
}

// One iteration: the next bidiagonalization step (beta u = A v - alfa u,
// alfa v = A' u - beta v), the two plane rotations, the update of x, w and
// the standard-error sums, the norm estimates and the stopping tests. Each
// scaling of u or v rides on a product or on a pass over the unknowns.
// Returns true when the solve is over.
bool step(const LinearOperator& op, const SolveSettings& s, SolveState* st,
          const SolveVectors& vec) {
  const int n = op.cols();
  LsqrScalars& l = method_scalars<LsqrScalars>(st);
  const OnePass walk = walk_of(op, s.passes);
  st->itn = st->itn + 1;

  st->beta = next_beta(op, walk, st, vec);
  const double beta = st->beta;
  const Rotation r = after_forward(s, st, l, beta);
  const double t3 = r.t3;

  // alfa v = A' u - beta v; the sums of the direction's squares (and the
  // start's y0'w) come with the norm of v, from w before the update.
  double sums[kColumnPassState];
  DirectionSums::start(sums);
  const DirectionSums pass(beta > 0.0, vec.v, vec.w, t3, s.y0);
  st->scale_v = false;
  if (beta > 0.0) {
    if (walk == OnePass::kNone) {
      st->du = op.adjoint_pass(1.0 / beta, true, -beta, vec.u, vec.v,
                               vec.scratch, pass, sums);
    } else {
      next_v(op, walk, beta, st, vec);
      pass.run(0, n, sums);
    }
    st->alfa = pass.norm(n, sums);
    st->scale_v = st->alfa > 0.0;
    if (walk == OnePass::kColumns) next_column_residual(op, st->alfa, st, vec);
  } else {
    op.column_pass(pass, sums);
    if (walk == OnePass::kRows) st->du = 1.0;
    if (walk == OnePass::kColumns) st->beta_next = 0.0;
  }
  return after_adjoint(op, s, st, vec, l, r, sums);
}

}  // namespace

bool lsqr_start(const LinearOperator& op, const SolveSettings& s,
                SolveState* st, const SolveVectors& vec) {
  const bool early = bidiag_start(op, s, st, vec);
  LsqrScalars& l = method_scalars<LsqrScalars>(st, true);
  if (s.y0 != nullptr) l.y0norm = dnrm2(op.cols(), s.y0, 1);
  if (early) return true;
  l.rhobar = st->alfa;
  l.phibar = st->beta;
  st->rnorm = st->beta;
  return false;
}

bool lsqr_step(const LinearOperator& op, const SolveSettings& s,
               SolveState* st, const SolveVectors& vec) {
  return step(op, s, st, vec);
}

// The iterations of `count` solves (two passes each) in lockstep, each
// with the operations of lsqr_step() in their order: the products of all
// in the shared walks of bidiag_lockstep(), then each solve's scalars,
// updates and tests.
void lsqr_lockstep(const LinearOperator& op, int count,
                   const SolveSettings* const* s, SolveState* const* st,
                   const SolveVectors* const* vec) {
  const int n = op.cols();
  bidiag_lockstep(op, count, st, vec);
  for (int c = 0; c < count; ++c) {
    LsqrScalars& l = method_scalars<LsqrScalars>(st[c]);
    const double beta = st[c]->beta;
    const Rotation r = after_forward(*s[c], st[c], l, beta);
    double sums[kColumnPassState];
    DirectionSums::start(sums);
    const DirectionSums pass(beta > 0.0, vec[c]->v, vec[c]->w, r.t3,
                             s[c]->y0);
    st[c]->scale_v = false;
    if (beta > 0.0) {
      pass.run(0, n, sums);
      st[c]->alfa = pass.norm(n, sums);
      st[c]->scale_v = st[c]->alfa > 0.0;
    } else {
      op.column_pass(pass, sums);
    }
    after_adjoint(op, *s[c], st[c], *vec[c], l, r, sums);
  }
}

// Turns the accumulated squared directions into standard errors: se_i :=
// sqrt(se_i) * rnorm / sqrt(d), with d = m for a damped problem, m - n for
// an over-determined undamped one, and 1 otherwise.
void scale_standard_errors(int m, int n, bool damped, double rnorm,
                           double* se) {
  double d = 1.0;
  if (m > n) d = static_cast<double>(m - n);
  if (damped) d = static_cast<double>(m);
  const double f = rnorm / std::sqrt(d);
  for (int i = 0; i < n; ++i) se[i] = std::sqrt(se[i]) * f;
}

// LSQR (Paige and Saunders 1982): Golub-Kahan bidiagonalization of A started
// from b, with the bidiagonal system reduced by plane rotations so that x, w
// and the estimates are updated by short recurrences. The arguments are those
// of lsqr_ (see there). damp and conlim are read once; atol, btol and itnlim
// are read in every iteration, and the outputs are written as the iteration
// forms them.
void lsqr(int m, int n, double damp, bool wantse, const int* iw,
          const double* rw, double* u, double* v, double* w, double* x,
          double* se, const double* atol, const double* btol, double conlim,
          const int* itnlim, int* nout, int* istop, int* itn, double* anorm,
          double* acond, double* rnorm, double* arnorm, double* xnorm,
          InterruptCheck check) {
  *nout = 0;
  *itn = 0;
  *istop = 0;
  const PackedRows op(m, n, iw, rw);
  SolveState st;
  SolveVectors vec;
  vec.u = u;
  vec.v = v;
  vec.w = w;
  vec.x = x;
  vec.se = wantse ? se : nullptr;
  SolveSettings s;
  s.damp = damp;
  s.wantse = wantse;
  s.conlim = conlim;
  const bool early = lsqr_start(op, s, &st, vec);
  *anorm = 0.0;
  *acond = 0.0;
  *xnorm = 0.0;
  *arnorm = st.arnorm;
  if (early) return;  // b = 0 or A'b = 0: x = 0 is exact
  *rnorm = st.rnorm;

  // The interrupt check between iterations is rationed by the work of one.
  const double steps_per_iteration = op.work();
  WorkPoll poll(check);
  for (;;) {
    poll.add(steps_per_iteration);
    s.atol = *atol;
    s.btol = *btol;
    s.itnlim = *itnlim;
    const bool done = lsqr_step(op, s, &st, vec);
    *itn = st.itn;
    *anorm = st.anorm;
    *acond = st.acond;
    *rnorm = st.rnorm;
    *arnorm = st.arnorm;
    *xnorm = st.xnorm;
    *istop = st.istop;
    if (done) break;
  }
  if (wantse) scale_standard_errors(m, n, st.damped, st.rnorm, se);
  if (st.damped && *istop == 2) *istop = 3;
}


}  // namespace nuro
