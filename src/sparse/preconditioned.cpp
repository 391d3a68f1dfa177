// The right-preconditioned operator A M^-1 (see preconditioned.h).
#include "sparse/preconditioned.h"

#include <cstring>

#include "base/parallel.h"

namespace nuro {

double RightPreconditioned::work() const {
  const Triangular& t = m_.t;
  double entries = t.n;
  if (t.storage == TriangularStorage::kColumns) entries = t.ptr[t.n];
  if (t.storage == TriangularStorage::kDense) {
    entries = 0.5 * static_cast<double>(t.n) * t.n;
  }
  return a_.work() + 2.0 * entries;
}

void RightPreconditioned::solve_into_t(const double* v) const {
  const int n = cols();
  if (n > 0) std::memcpy(t_, v, sizeof(double) * static_cast<std::size_t>(n));
  solve_m(m_, false, t_, perm_, threads());
}

void RightPreconditioned::clear_t() const {
  const int n = cols();
  if (n > 0) std::memset(t_, 0, sizeof(double) * static_cast<std::size_t>(n));
}

void RightPreconditioned::add_adjoint(bool scale_v, double dv,
                                      double* v) const {
  solve_m(m_, true, t_, perm_, threads());
  const double* t = t_;
  parallel_elements(cols(), threads(), [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    if (scale_v) {
      for (std::ptrdiff_t j = b; j < e; ++j) v[j] = t[j] + v[j] * dv;
    } else {
      for (std::ptrdiff_t j = b; j < e; ++j) v[j] = t[j] + v[j];
    }
  });
}

void RightPreconditioned::forward(double da, const double* v, double* u,
                                  const ProductScratch& s) const {
  solve_into_t(v);
  a_.forward(da, t_, u, s);
}

double RightPreconditioned::forward_norm(double du, double da,
                                         const double* v, double* u,
                                         const ProductScratch& s) const {
  solve_into_t(v);
  return a_.forward_norm(du, da, t_, u, s);
}

void RightPreconditioned::adjoint(double du, bool scale_v, double dv,
                                  double* u, double* v,
                                  const ProductScratch& s) const {
  clear_t();
  a_.adjoint(du, false, 1.0, u, t_, s);
  add_adjoint(scale_v, dv, v);
}

double RightPreconditioned::adjoint_pending(double du, bool scale_v,
                                            double dv, double* u, double* v,
                                            const ProductScratch& s) const {
  clear_t();
  const double pending = a_.adjoint_pending(du, false, 1.0, u, t_, s);
  add_adjoint(scale_v, dv, v);
  return pending;
}

}  // namespace nuro
