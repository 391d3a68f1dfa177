// A right-preconditioned operator A M^-1 (MATLAB's convention for lsqr and
// lsmr with M): the iteration runs on it unchanged, and the solution of
// the problem is x = M^-1 y. Each product with A M^-1 is M^-1 v (a
// triangular solve, triangular.h) followed by the product of A, and each
// product with M^-T A' the product of A' followed by M^-T, so that the
// inner operator (a matrix read in place, R functions, damping rows
// stacked below A) keeps its own walks, threads and fused norms.
#ifndef NURO_PRECONDITIONED_H
#define NURO_PRECONDITIONED_H

#include <cstddef>

#include "sparse/linear_operator.h"
#include "sparse/triangular.h"

namespace nuro {

class RightPreconditioned final : public LinearOperator {
 public:
  // `scratch`: 2 cols() doubles, used by every product, so that the
  // operator serves one solve at a time.
  RightPreconditioned(const LinearOperator& a, const RightFactor& m,
                      double* scratch)
      : a_(a), m_(m), t_(scratch), perm_(scratch + a.cols()) {}

  const LinearOperator& inner() const { return a_; }
  const RightFactor& factor() const { return m_; }

  int rows() const override { return a_.rows(); }
  int cols() const override { return a_.cols(); }
  int threads() const override { return a_.threads(); }
  double rows_norm(const double* u) const override { return a_.rows_norm(u); }
  double work() const override;

  void forward(double da, const double* v, double* u,
               const ProductScratch& s) const override;
  double forward_norm(double du, double da, const double* v, double* u,
                      const ProductScratch& s) const override;
  void adjoint(double du, bool scale_v, double dv, double* u, double* v,
               const ProductScratch& s) const override;
  double adjoint_pending(double du, bool scale_v, double dv, double* u,
                         double* v, const ProductScratch& s) const override;

 private:
  // t := M^-1 v.
  void solve_into_t(const double* v) const;
  // t := 0 before A' u is added into it.
  void clear_t() const;
  // v := M^-T t + (dv v when scale_v, else v), element by element.
  void add_adjoint(bool scale_v, double dv, double* v) const;

  const LinearOperator& a_;
  const RightFactor& m_;
  double* t_;
  double* perm_;
};

}  // namespace nuro

#endif  // NURO_PRECONDITIONED_H
