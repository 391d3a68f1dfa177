// The Golub-Kahan bidiagonalization shared by the iterations (see
// bidiag.h). Floating-point expressions keep the order of the algorithm
// exactly, one rounding per operation (Makevars forbids fused
// multiply-add).
#include "krylov/bidiag.h"

#include <cstddef>

#include "base/kernels.h"
#include "base/parallel.h"

namespace nuro {

OnePass walk_of(const LinearOperator& op, int passes) {
  return passes == 1 ? op.one_pass() : OnePass::kNone;
}

// u keeps beta u, its factor 1 / beta pending.
void next_column_residual(const LinearOperator& op, double alfa,
                          SolveState* st, const SolveVectors& vec) {
  st->beta_next = op.gathered(alfa > 0.0 ? 1.0 / alfa : 1.0, st->du, -alfa,
                              vec.u, true, vec.scratch);
  st->du = st->beta_next > 0.0 ? 1.0 / st->beta_next : 1.0;
}

namespace {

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

}  // namespace

bool bidiag_start(const LinearOperator& op, const SolveSettings& s,
                  SolveState* st, const SolveVectors& vec) {
  const int n = op.cols(), threads = op.threads();
  const OnePass walk = walk_of(op, s.passes);
  const bool wantse = s.wantse;
  *st = SolveState();
  st->damped = s.damp > 0.0;
  st->ctol = s.conlim > 0.0 ? 1.0 / s.conlim : 0.0;
  st->work = op.work();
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
    st->alfa = op.cols_norm(vec.v);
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
  st->bnorm = st->beta;
  return false;
}

// By the forward product (two passes), by the walk along rows that gathers
// A' u with it, or, along columns, formed in the previous iteration's pass
// (again here when beta was zero then, which left no v to form it from).
double next_beta(const LinearOperator& op, OnePass walk, SolveState* st,
                 const SolveVectors& vec) {
  double beta = 0.0;
  switch (walk) {
    case OnePass::kNone: {
      const double du = st->du;
      st->du = 1.0;
      beta = op.forward_norm(du, -st->alfa, vec.v, vec.u, vec.scratch);
      break;
    }
    case OnePass::kRows:
      beta = op.fused_forward(st->du, -st->alfa, vec.v, vec.u, vec.scratch);
      break;
    case OnePass::kColumns:
      if (!(st->beta_next > 0.0)) {
        st->beta_next =
            op.forward_norm(st->du, -st->alfa, vec.v, vec.u, vec.scratch);
        st->du = st->beta_next > 0.0 ? 1.0 / st->beta_next : 1.0;
      }
      beta = st->beta_next;
      break;
  }
  st->beta = beta;
  return beta;
}

// By the adjoint, from the sums gathered along rows, or by the walk along
// columns (which forms the next beta u with it).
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

void bidiag_lockstep(const LinearOperator& op, int count,
                     SolveState* const* st, const SolveVectors* const* vec) {
  ForwardTask fwd[LinearOperator::kMostTasks];
  for (int c = 0; c < count; ++c) {
    st[c]->itn = st[c]->itn + 1;
    fwd[c] = ForwardTask{st[c]->du, -st[c]->alfa, vec[c]->v, vec[c]->u,
                         &vec[c]->scratch};
    st[c]->du = 1.0;
  }
  op.forward_norm_many(fwd, count);
  AdjointTask adj[LinearOperator::kMostTasks];
  SolveState* with_beta[LinearOperator::kMostTasks];
  int pending = 0;
  for (int c = 0; c < count; ++c) {
    const double beta = fwd[c].norm;
    st[c]->beta = beta;
    if (!(beta > 0.0)) continue;
    with_beta[pending] = st[c];
    adj[pending] = AdjointTask{1.0 / beta, -beta, true, vec[c]->u,
                               vec[c]->v, &vec[c]->scratch};
    adj[pending++].after_forward = true;
  }
  op.adjoint_pending_many(adj, pending);
  for (int a = 0; a < pending; ++a) with_beta[a]->du = adj[a].pending;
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
