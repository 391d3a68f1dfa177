// The right-preconditioned operator A M^-1 (see preconditioned.h).
#include "sparse/preconditioned.h"

#include <cstring>

#include "base/parallel.h"

namespace nuro {

// Estimates one iteration's cost as the inner operator's work plus two triangular solves, one with
// M and one with its transpose. The entry count stays at n unless the factor is stored by columns
// (its last offset) or dense (half the square): a dense factor with n = 1000 counts 500000 entries
// and so adds 1000000.
double RightPreconditioned::work() const {
  const Triangular& t = m_.t;
  double entries = t.n;
  if (t.storage == TriangularStorage::kColumns) entries = t.ptr[t.n];
  if (t.storage == TriangularStorage::kDense) {
    entries = 0.5 * static_cast<double>(t.n) * t.n;
  }
  return a_.work() + 2.0 * entries;
}

double* RightPreconditioned::lane_t(int lane) const {
  // Widened before the multiplication, so that a large n times the lane cannot overflow an int.
  // With n = 5, lane 1 starts at 10: t takes 10 to 14, the permutation's space 15 to 19.
  return scratch_ + 2 * static_cast<std::ptrdiff_t>(cols()) * lane;
}

void RightPreconditioned::solve_into_t(int lane, const double* v) const {
  const int n = cols();
  double* t = lane_t(lane);
  // The solve overwrites its argument, so it works on a copy and the caller's v stays as it was.
  if (n > 0) std::memcpy(t, v, sizeof(double) * static_cast<std::size_t>(n));
  solve_m(m_, false, t, t + n, threads());
}

void RightPreconditioned::clear_t(int lane) const {
  const int n = cols();
  if (n > 0) {
    std::memset(lane_t(lane), 0, sizeof(double) * static_cast<std::size_t>(n));
  }
}

void RightPreconditioned::add_adjoint(int lane, bool scale_v, double dv,
                                      double* v) const {
  const int n = cols();
  double* t = lane_t(lane);
  // Solved in place before v is touched: M^-T applies only to the new contribution, never to the
  // old v. With t = 3 after the solve, v = 2 and dv = 0.5, v becomes 4.
  solve_m(m_, true, t, t + n, threads());
  parallel_elements(n, threads(), [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    if (scale_v) {
      for (std::ptrdiff_t j = b; j < e; ++j) v[j] = t[j] + v[j] * dv;
    } else {
      for (std::ptrdiff_t j = b; j < e; ++j) v[j] = t[j] + v[j];
    }
  });
}

void RightPreconditioned::forward(double da, const double* v, double* u,
                                  const ProductScratch& s) const {
  solve_into_t(0, v);
  a_.forward(da, lane_t(0), u, s);
}

double RightPreconditioned::forward_norm(double du, double da,
                                         const double* v, double* u,
                                         const ProductScratch& s) const {
  solve_into_t(0, v);
  return a_.forward_norm(du, da, lane_t(0), u, s);
}

void RightPreconditioned::adjoint(double du, bool scale_v, double dv,
                                  double* u, double* v,
                                  const ProductScratch& s) const {
  clear_t(0);
  // The inner product is told not to scale its output, which is t here; dv belongs to v and is
  // applied in add_adjoint().
  a_.adjoint(du, false, 1.0, u, lane_t(0), s);
  add_adjoint(0, scale_v, dv, v);
}

double RightPreconditioned::adjoint_pending(double du, bool scale_v,
                                            double dv, double* u, double* v,
                                            const ProductScratch& s) const {
  clear_t(0);
  // The pending factor concerns only u. It is already accounted for in t, so it goes back to the
  // caller unchanged.
  const double pending = a_.adjoint_pending(du, false, 1.0, u, lane_t(0), s);
  add_adjoint(0, scale_v, dv, v);
  return pending;
}

// Each task's M^-1 v into its lane, then the inner products of all in one
// call, as forward_norm() does them one by one.
void RightPreconditioned::forward_norm_many(ForwardTask* t, int count) const {
  // All the t vectors must exist at once for the shared inner call, so each task needs a lane of
  // its own.
  if (count > lanes_) {
    LinearOperator::forward_norm_many(t, count);
    return;
  }
  // Only the test against lanes_ bounds count here, so lanes_ must not exceed kMostTasks.
  ForwardTask inner[kMostTasks];
  for (int c = 0; c < count; ++c) {
    solve_into_t(c, t[c].v);
    inner[c] = t[c];
    inner[c].v = lane_t(c);
  }
  a_.forward_norm_many(inner, count);
  // The inner call writes its norms into the copies, so they are carried back to the caller's
  // tasks.
  for (int c = 0; c < count; ++c) t[c].norm = inner[c].norm;
}

// The inner adjoint products of all tasks into their lanes in one call,
// then each task's M^-T, as adjoint_pending() does them one by one.
void RightPreconditioned::adjoint_pending_many(AdjointTask* t,
                                               int count) const {
  if (count > lanes_) {
    LinearOperator::adjoint_pending_many(t, count);
    return;
  }
  AdjointTask inner[kMostTasks];
  for (int c = 0; c < count; ++c) {
    clear_t(c);
    inner[c] = AdjointTask{t[c].du, 1.0, false, t[c].u, lane_t(c), t[c].s};
  }
  a_.adjoint_pending_many(inner, count);
  for (int c = 0; c < count; ++c) {
    add_adjoint(c, t[c].scale_v, t[c].dv, t[c].v);
    t[c].pending = inner[c].pending;
  }
}

}  // namespace nuro
