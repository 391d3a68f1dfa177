// What the iterations (LSQR, and any other Krylov solver of the package)
// need of a linear operator: its shape, its two products with the scalings
// of the bidiagonalization fused in, and the norm of a vector of its rows.
// The products of a matrix held by R (products.h) are one such operator;
// others are a row-packed matrix, functions supplied by the user, or the
// rows of a matrix spread over several processes.
#ifndef NURO_LINEAR_OPERATOR_H
#define NURO_LINEAR_OPERATOR_H

#include "kernels.h"

namespace nuro {

// Work space of the products, per solve: one double per row (m) for the
// compressed-by-column product A v, and one per column (n) where columns
// are scaled. Allocated by the caller (see products_scratch_rows/cols).
struct ProductScratch {
  double* rows = nullptr;
  double* cols = nullptr;
};

// An operator with rows() rows and cols() columns.
//   forward: u := A v + da u, each row sum formed from +0.0 and added to
//     u_i once;
//   adjoint: u := du u, then v := dv v when scale_v, then v := A' u + v;
// the scalings of u and v element by element, as dscal does. rows_norm()
// is the norm of a vector of rows() values as dnrm2 forms it in ascending
// order; work() counts the elementary steps of one iteration (the unit of
// the interrupt polling). The destructor is trivial on purpose: operators
// live in frames that an R error may unwind.
class LinearOperator {
 public:
  virtual int rows() const = 0;
  virtual int cols() const = 0;
  virtual int threads() const = 0;
  virtual void forward(double da, const double* v, double* u,
                       const ProductScratch& s) const = 0;
  virtual void adjoint(double du, bool scale_v, double dv, double* u,
                       double* v, const ProductScratch& s) const = 0;
  virtual double rows_norm(const double* u) const {
    return dnrm2(rows(), u, 1);
  }
  virtual double work() const = 0;

 protected:
  ~LinearOperator() = default;
};

}  // namespace nuro

#endif  // NURO_LINEAR_OPERATOR_H
