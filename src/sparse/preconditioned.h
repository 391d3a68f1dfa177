// A right-preconditioned operator A M^-1 (MATLAB's convention for lsqr and
// lsmr with M): the iteration runs on it unchanged, and the solution of
// the problem is x = M^-1 y. Each product with A M^-1 is M^-1 v (a
// triangular solve, triangular.h) followed by the product of A, and each
// product with M^-T A' the product of A' followed by M^-T, so that the
// inner operator (a matrix read in place, R functions, damping rows
// stacked below A) keeps its own walks, threads and fused norms. The
// products of several solves in lockstep apply each one's M^-1 or M^-T
// and share the inner operator's walks of A.
#ifndef NURO_PRECONDITIONED_H
#define NURO_PRECONDITIONED_H

#include <cstddef>

#include "sparse/linear_operator.h"
#include "sparse/triangular.h"

namespace nuro {

class RightPreconditioned final : public LinearOperator {
 public:
  // `scratch`: 2 cols() doubles for each of `lanes` solves (at least 1)
  // whose products run in one call; a single product uses the first.
  RightPreconditioned(const LinearOperator& a, const RightFactor& m,
                      double* scratch, int lanes)
      : a_(a), m_(m), scratch_(scratch), lanes_(lanes) {}

  const LinearOperator& inner() const { return a_; }
  const RightFactor& factor() const { return m_; }

  int rows() const override { return a_.rows(); }
  int cols() const override { return a_.cols(); }
  int threads() const override { return a_.threads(); }
  double rows_norm(const double* u) const override { return a_.rows_norm(u); }
  NURO_OWN_PRODUCTS

 private:
  // The scratch of lane `lane`: t, then the permutation's n doubles.
  double* lane_t(int lane) const;
  // t := M^-1 v.
  void solve_into_t(int lane, const double* v) const;
  // t := 0 before A' u is added into it.
  void clear_t(int lane) const;
  // v := M^-T t + (dv v when scale_v, else v), element by element.
  void add_adjoint(int lane, bool scale_v, double dv, double* v) const;

  const LinearOperator& a_;
  const RightFactor& m_;
  double* scratch_;
  int lanes_;
};

}  // namespace nuro

#endif  // NURO_PRECONDITIONED_H
