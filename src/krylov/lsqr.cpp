// The LSQR iteration (Paige and Saunders 1982; see lsqr.h), once for the
// exported lsqr_ and for lsqr() in R, over an abstract operator. Floating-
// point expressions keep the order of the algorithm exactly, one rounding
// per operation (Makevars forbids fused multiply-add).
#include "krylov/lsqr.h"

#include <cmath>
#include <cstddef>

#include "base/parallel.h"
#include "sparse/products.h"

namespace nuro {

// Stop code of one iteration (see lsqr.h). A comparison with a NaN is
// false. The tests of the form 1 + e <= 1 hold when e is negligible
// against 1 in double precision.
int stop_code(int itn, int itnlim, double test1, double test2, double test3,
              double r, double rtol, double atol, double ctol) {
  int code = itn >= itnlim ? 5 : 0;
  if (1.0 + test3 <= 1.0) code = 4;
  if (1.0 + test2 <= 1.0) code = 2;
  if (1.0 + r <= 1.0) code = 1;
  if (test3 <= ctol) code = 4;
  if (test2 <= atol) code = 2;
  if (test1 <= rtol) code = 1;
  return code;
}

namespace {

// dnrm2(n, v) with two running sums over w in the same sequential pass:
// s := s + (t3 w_i)^2 (the squared components of the next direction
// w / rho, for dnorm) and, when y0 is given, g := g + y0_i w_i. The norm
// follows dnrm2 to the bit (a single element gives its magnitude); the
// sums are formed in ascending order. `kNorm` false skips the norm.
template <bool kNorm, bool kStart>
double norm_and_sums(int n, const double* v, const double* w, double t3,
                     const double* y0, double* s_out, double* g_out) {
  ScaledSumOfSquares sum;
  double s = 0.0, g = 0.0;
  int i = 0;
  for (; i + 2 <= n; i += 2) {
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
  if (i < n) {
    if (kNorm) sum.add(v[i]);
    double q = t3 * w[i];
    q = q * q;
    s = s + q;
    if (kStart) g = g + y0[i] * w[i];
  }
  *s_out = s;
  *g_out = g;
  if (!kNorm || n < 1) return 0.0;
  if (n == 1) return std::fabs(v[0]);
  return sum.norm();
}

double norm_and_sums(bool norm, int n, const double* v, const double* w,
                     double t3, const double* y0, double* s, double* g) {
  if (norm) {
    return y0 ? norm_and_sums<true, true>(n, v, w, t3, y0, s, g)
              : norm_and_sums<true, false>(n, v, w, t3, y0, s, g);
  }
  return y0 ? norm_and_sums<false, true>(n, v, w, t3, y0, s, g)
            : norm_and_sums<false, false>(n, v, w, t3, y0, s, g);
}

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

void update_solution(int n, bool scale_v, double fv, double t1, double t2,
                     double t3, double* v, double* w, double* x, double* se,
                     int threads) {
  parallel_elements(n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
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

// ||y0 + d|| from ||y0||, y0'd and ||d||, scaled so that no square
// overflows; the estimate of ||d|| comes from the recurrence.
double start_offset_norm(double y0norm, double y0dot, double dnorm_est) {
  const double s = std::fmax(y0norm, dnorm_est);
  if (!(s > 0.0)) return 0.0;
  const double a = y0norm / s, c = dnorm_est / s;
  const double sq = a * a + 2.0 * (y0dot / s / s) + c * c;
  return std::sqrt(std::fmax(sq, 0.0)) * s;
}

// The walk of one pass per iteration, or kNone for two.
OnePass walk_of(const LinearOperator& op, int passes) {
  return passes == 1 ? op.one_pass() : OnePass::kNone;
}

// Along columns, u := A v / alfa - alfa u from the sums of the pass that
// formed alfa v (and of A v with it), its norm the next iteration's beta;
// u keeps beta u, its factor 1 / beta pending.
void next_column_residual(const LinearOperator& op, double alfa,
                          SolveState* st, const SolveVectors& vec) {
  st->beta_next = op.gathered(alfa > 0.0 ? 1.0 / alfa : 1.0, st->du, -alfa,
                              vec.u, true, vec.scratch);
  st->du = st->beta_next > 0.0 ? 1.0 / st->beta_next : 1.0;
}

// alfa v = A' u at the start, u = b with its norm beta: by the adjoint,
// or by one walk of A (along rows, with row sums of v = 0 that leave u as
// it is; along columns, with A v formed too).
void start_adjoint(const LinearOperator& op, OnePass walk, SolveState* st,
                   const SolveVectors& vec) {
  const double f = 1.0 / st->beta;
  switch (walk) {
    case OnePass::kNone:
      st->du = op.adjoint_pending(f, false, 1.0, vec.u, vec.v, vec.scratch);
      break;
    case OnePass::kRows:
      op.fused_forward(1.0, 1.0, vec.v, vec.u, vec.scratch);
      op.gathered(f, 1.0, 0.0, vec.v, false, vec.scratch);
      st->du = f;
      break;
    case OnePass::kColumns:
      op.fused_adjoint(f, 1.0, vec.u, vec.v, vec.scratch);
      st->du = f;
      break;
  }
}

// Start of a solve, steps 1 to 6 of the iteration's set-up: x, v (and se)
// zeroed, beta u = b, alfa v = A' u, w = v. Returns true when the start
// product alfa * beta is zero: x = 0 is then exact and no iteration runs.
bool iteration_start(const LinearOperator& op, double damp, bool wantse,
                     double conlim, int passes, SolveState* st,
                     const SolveVectors& vec) {
  const int n = op.cols(), threads = op.threads();
  const OnePass walk = walk_of(op, passes);
  *st = SolveState();
  st->damped = damp > 0.0;
  st->ctol = conlim > 0.0 ? 1.0 / conlim : 0.0;
  double* const v = vec.v;
  double* const x = vec.x;
  double* const se = vec.se;
  parallel_elements(n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t i = b; i < e; ++i) {
      v[i] = 0.0;
      x[i] = 0.0;
    }
    if (wantse) {
      for (std::ptrdiff_t i = b; i < e; ++i) se[i] = 0.0;
    }
  });

  st->beta = op.rows_norm(vec.u);
  if (st->beta > 0.0) {
    start_adjoint(op, walk, st, vec);
    st->alfa = dnrm2(n, vec.v, 1);
  }
  if (st->alfa > 0.0) {
    const double f = 1.0 / st->alfa;
    double* const w = vec.w;
    parallel_elements(n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      dscal(static_cast<int>(e - b), f, v + b, 1);
      dcopy(static_cast<int>(e - b), v + b, 1, w + b, 1);
    });
    if (walk == OnePass::kColumns) {
      next_column_residual(op, st->alfa, st, vec);
    }
  }
  st->arnorm = st->alfa * st->beta;
  if (st->arnorm == 0.0) {
    st->finished = true;
    return true;
  }
  st->rhobar = st->alfa;
  st->phibar = st->beta;
  st->bnorm = st->beta;
  st->rnorm = st->beta;
  st->cs2 = -1.0;
  st->sn2 = 0.0;
  return false;
}

// beta u = A v - alfa u: by the forward product (two passes), by the walk
// along rows that gathers A' u with it, or, along columns, formed in the
// previous iteration's pass (again here when beta was zero then, which
// left no v to form it from).
double next_beta(const LinearOperator& op, OnePass walk, SolveState* st,
                 const SolveVectors& vec) {
  switch (walk) {
    case OnePass::kNone: {
      const double du = st->du;
      st->du = 1.0;
      return op.forward_norm(du, -st->alfa, vec.v, vec.u, vec.scratch);
    }
    case OnePass::kRows:
      return op.fused_forward(st->du, -st->alfa, vec.v, vec.u, vec.scratch);
    case OnePass::kColumns:
      if (!(st->beta_next > 0.0)) {
        st->beta_next =
            op.forward_norm(st->du, -st->alfa, vec.v, vec.u, vec.scratch);
        st->du = st->beta_next > 0.0 ? 1.0 / st->beta_next : 1.0;
      }
      return st->beta_next;
  }
  return 0.0;
}

// alfa v = A' u - beta v for beta > 0, u holding beta u: by the adjoint,
// from the sums gathered along rows, or by the walk along columns (which
// forms the next beta u with it).
void next_v(const LinearOperator& op, OnePass walk, double beta,
            SolveState* st, const SolveVectors& vec) {
  switch (walk) {
    case OnePass::kNone:
      st->du = op.adjoint_pending(1.0 / beta, true, -beta, vec.u, vec.v,
                                  vec.scratch);
      break;
    case OnePass::kRows:
      op.gathered(1.0 / beta, 1.0, -beta, vec.v, false, vec.scratch);
      st->du = 1.0 / beta;
      break;
    case OnePass::kColumns:
      op.fused_adjoint(st->du, -beta, vec.u, vec.v, vec.scratch);
      break;
  }
}

// One iteration: the next bidiagonalization step (beta u = A v - alfa u,
// alfa v = A' u - beta v), the two plane rotations, the update of x, w and
// the standard-error sums, the norm estimates and the stopping tests. Each
// scaling of u or v rides on a product or on a pass over the unknowns.
// Returns true when the solve is over.
bool iteration_step(const LinearOperator& op, const SolveSettings& s, SolveState* st,
                    const SolveVectors& vec) {
  const int n = op.cols();
  const OnePass walk = walk_of(op, s.passes);
  st->itn = st->itn + 1;

  st->beta = next_beta(op, walk, st, vec);
  const double beta = st->beta;

  // Frobenius norm of the stacked matrix, from the previous alfa.
  double h = d2norm(st->alfa, beta);
  h = d2norm(h, s.damp);
  st->anorm = d2norm(st->anorm, h);

  // Rotation eliminating the damping term from the lower bidiagonal
  // system; the removed residual component psi feeds rnorm.
  double rhobar1 = st->rhobar;
  if (st->damped) {
    rhobar1 = d2norm(st->rhobar, s.damp);
    const double cs1 = st->rhobar / rhobar1;
    const double sn1 = s.damp / rhobar1;
    st->psi = sn1 * st->phibar;
    st->phibar = cs1 * st->phibar;
  }
  // Rotation eliminating beta, giving the upper bidiagonal factor; its
  // first quantities do not need the new alfa.
  const double rho = d2norm(rhobar1, beta);
  const double cs = rhobar1 / rho;
  const double sn = beta / rho;
  const double t3 = 1.0 / rho;

  // alfa v = A' u - beta v; the sums of the direction's squares (and the
  // start's y0'w) come with the norm of v, from w before the update.
  double dsum = 0.0, gsum = 0.0;
  st->scale_v = false;
  if (beta > 0.0) {
    next_v(op, walk, beta, st, vec);
    st->alfa = norm_and_sums(true, n, vec.v, vec.w, t3, s.y0, &dsum, &gsum);
    st->scale_v = st->alfa > 0.0;
    if (walk == OnePass::kColumns) next_column_residual(op, st->alfa, st, vec);
  } else {
    norm_and_sums(false, n, vec.v, vec.w, t3, s.y0, &dsum, &gsum);
    if (walk == OnePass::kRows) st->du = 1.0;
    if (walk == OnePass::kColumns) st->beta_next = 0.0;
  }
  const double alfa = st->alfa;
  const double theta = sn * alfa;
  st->rhobar = -(cs * alfa);
  const double phi = cs * st->phibar;
  st->phibar = sn * st->phibar;
  const double tau = sn * phi;

  // x, w and the standard-error sums in one pass; the direction's norm
  // accumulates into the norm of the direction matrix.
  const double t1 = phi / rho;
  const double t2 = -(theta / rho);
  update_solution(n, st->scale_v, st->scale_v ? 1.0 / alfa : 1.0, t1, t2, t3,
                  vec.v, vec.w, vec.x, s.wantse ? vec.se : nullptr,
                  op.threads());
  const double dknorm = std::sqrt(dsum);
  st->dnorm = d2norm(st->dnorm, dknorm);
  if (s.y0) st->y0dot = st->y0dot + t1 * gsum;

  // Norm of x by a rotation on the right of the upper bidiagonal factor.
  const double delta = st->sn2 * rho;
  const double gammabar = -(st->cs2 * rho);
  const double rhs = phi - delta * st->zeta;
  const double zetabar = rhs / gammabar;
  st->xnorm = d2norm(st->xnorm1, zetabar);
  const double gamma = d2norm(gammabar, theta);
  st->zeta = rhs / gamma;
  st->xnorm1 = d2norm(st->xnorm1, st->zeta);

  st->acond = st->anorm * st->dnorm;
  st->res2 = d2norm(st->res2, st->psi);
  st->rnorm = d2norm(st->res2, st->phibar);
  st->arnorm = alfa * std::fabs(tau);

  // From a start y0 the residual is that of y0 + x, measured against the
  // right-hand side of the problem itself.
  const double bnorm = s.y0 ? s.bnorm0 : st->bnorm;
  const double xnorm =
      s.y0 ? start_offset_norm(st->y0norm, st->y0dot, st->xnorm) : st->xnorm;
  st->xnorm_tested = xnorm;
  const double test1 = st->rnorm / bnorm;
  const double test2 =
      st->rnorm > 0.0 ? st->arnorm / (st->anorm * st->rnorm) : 0.0;
  const double test3 = 1.0 / st->acond;
  const double r = test1 / (1.0 + (st->anorm * xnorm) / bnorm);
  const double rtol = s.btol + ((s.atol * st->anorm) * xnorm) / bnorm;
  st->istop = stop_code(st->itn, s.itnlim, test1, test2, test3, r, rtol,
                        s.atol, st->ctol);
  if (st->istop != 0) {
    st->finished = true;
    return true;
  }
  st->cs2 = gammabar / gamma;
  st->sn2 = theta / gamma;
  return false;
}

}  // namespace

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
  const SolveVectors vec{u, v, w, x, wantse ? se : nullptr, nullptr,
                         ProductScratch()};
  const bool early = iteration_start(op, damp, wantse, conlim, 2, &st, vec);
  *anorm = 0.0;
  *acond = 0.0;
  *xnorm = 0.0;
  *arnorm = st.arnorm;
  if (early) return;  // b = 0 or A'b = 0: x = 0 is exact
  *rnorm = st.rnorm;

  // The interrupt check between iterations is rationed by the work of one.
  const double steps_per_iteration = op.work();
  WorkPoll poll(check);
  SolveSettings s;
  s.damp = damp;
  s.wantse = wantse;
  for (;;) {
    poll.add(steps_per_iteration);
    s.atol = *atol;
    s.btol = *btol;
    s.itnlim = *itnlim;
    const bool done = iteration_step(op, s, &st, vec);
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


bool solve_start(const LinearOperator& op, const SolveSettings& s, SolveState* st,
                 const SolveVectors& vec) {
  const bool early =
      iteration_start(op, s.damp, s.wantse, s.conlim, s.passes, st, vec);
  st->started = true;
  if (s.y0 != nullptr) st->y0norm = dnrm2(op.cols(), s.y0, 1);
  st->work = op.work();
  return early;
}

bool solve_step(const LinearOperator& op, const SolveSettings& s, SolveState* st,
                const SolveVectors& vec) {
  return iteration_step(op, s, st, vec);
}

void solve_finish(const LinearOperator& op, const SolveSettings& s,
                  SolveState* st, const SolveVectors& vec, int m_data,
                  bool damped_problem) {
  const int n = op.cols();
  if (s.wantse && st->itn > 0) {
    scale_standard_errors(m_data, n, damped_problem, st->rnorm, vec.se);
  }
  if (damped_problem && st->istop == 2) st->istop = 3;
  if (s.y0 != nullptr) {
    double* x = vec.x;
    const double* y0 = s.y0;
    parallel_elements(n, op.threads(), [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t i = b; i < e; ++i) x[i] = y0[i] + x[i];
    });
  }
}

namespace {

// Whether a solve waits for R's thread: at its pause, or with its history
// buffer full.
bool held(const SolveState& st, const SolveVectors& vec) {
  return (st.pause_at > 0 && st.itn >= st.pause_at) ||
         (vec.history != nullptr && st.history_len >= vec.history_cap);
}

void record_history(SolveState* st, const SolveVectors& vec) {
  if (vec.history == nullptr) return;
  double* row = vec.history + static_cast<std::ptrdiff_t>(st->history_len) *
                                  kHistoryColumns;
  row[0] = st->rnorm;
  row[1] = st->arnorm;
  row[2] = st->anorm;
  row[3] = st->acond;
  row[4] = st->xnorm_tested;
  st->history_len = st->history_len + 1;
}

}  // namespace

int advance_solves(const LinearOperator& op, const SolveSettings* s,
                   SolveState* st, const SolveVectors* vec, int count,
                   double work, int threads) {
  parallel_blocks(count, 1, threads, [&](std::ptrdiff_t c, std::ptrdiff_t) {
    const bool lsmr = s[c].method == Method::kLsmr;
    double spent = 0.0;
    if (!st[c].started) {
      if (s[c].y0 != nullptr) {
        start_residual(op, s[c].y0, vec[c].neg, vec[c].u, vec[c].scratch);
      }
      const int pause_at = st[c].pause_at;  // set by the caller
      if (lsmr) {
        lsmr_start(op, s[c], st + c, vec[c]);
      } else {
        solve_start(op, s[c], st + c, vec[c]);
      }
      st[c].started = true;
      st[c].pause_at = pause_at;
      spent += st[c].work / 2.0;
    }
    while (!st[c].finished && spent < work && !held(st[c], vec[c])) {
      if (lsmr) {
        lsmr_step(op, s[c], st + c, vec[c]);
      } else {
        solve_step(op, s[c], st + c, vec[c]);
      }
      record_history(st + c, vec[c]);
      spent += st[c].work;
    }
  });
  int running = 0;
  for (int c = 0; c < count; ++c) running += st[c].finished ? 0 : 1;
  return running;
}

void start_residual(const LinearOperator& op, const double* x, double* neg,
                    double* u, const ProductScratch& s) {
  const int n = op.cols();
  parallel_elements(n, op.threads(), [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t j = b; j < e; ++j) neg[j] = -x[j];
  });
  op.forward(1.0, neg, u, s);
}

}  // namespace nuro
