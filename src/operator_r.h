// A linear operator whose products call R functions (linear_operator() in
// R): A as a pair of functions for A x and A' y, for operators that are
// cheaper to apply than to store. The iterations run natively as for a
// matrix; each product calls back into R on R's thread (the solve then
// runs on R's thread, one right-hand side at a time), and checks what the
// function returns.
#ifndef NURO_OPERATOR_R_H
#define NURO_OPERATOR_R_H

#include <R.h>
#include <Rinternals.h>

#include "sparse/linear_operator.h"

namespace nuro {

// The form list(5L, dim, Ax, Aty, NULL) in which R hands an operator over.
constexpr int kFormFunctions = 5;
bool is_function_form(SEXP a);

// [A; delta I] with A applied by the R functions ax (n values in, m out)
// and aty (m in, n out); delta = stacked_damp > 0 appends n damping rows,
// as Products does.
//
// An R error (or interrupt) inside a function, or a result that is not m
// (or n) finite numbers, must not unwind the native frames of the
// iteration: the call is made under R_UnwindProtect, the fault recorded,
// and the products do nothing from then on, so that the iteration runs to
// the end of its step on stale numbers. The caller checks failed() after
// every step and then calls raise(), from a frame that holds no C++ object
// with a destructor: it resumes the R error as it was raised, or raises one
// that says what the function returned.
class RFunctions : public LinearOperator {
 public:
  // cont: a continuation from R_MakeUnwindCont(), protected by the caller.
  RFunctions(int m, int n, SEXP ax, SEXP aty, int team, SEXP cont)
      : m_(m), n_(n), team_(team), ax_(ax), aty_(aty), cont_(cont) {}

  double stacked_damp = 0.0;

  int rows() const override { return m_ + (stacked_damp > 0.0 ? n_ : 0); }
  int cols() const override { return n_; }
  int threads() const override { return team_; }
  void forward(double da, const double* v, double* u,
               const ProductScratch& s) const override;
  void adjoint(double du, bool scale_v, double dv, double* u, double* v,
               const ProductScratch& s) const override;
  // One iteration is worth a poll: R's thread looks at the operator (and
  // checks for interrupts) after every step.
  double work() const override;

  bool failed() const { return fault_ != kNoFault; }
  [[noreturn]] void raise() const;

 private:
  enum { kNoFault, kJumped, kBadResult };
  // Calls fun on `in` (len_in values) and returns its result as doubles,
  // protected once more (the caller unprotects), or nullptr after a fault.
  SEXP call(SEXP fun, const char* name, const double* in, int len_in,
            int len_out) const;

  int m_, n_, team_;
  SEXP ax_, aty_, cont_;
  mutable int fault_ = kNoFault;
  mutable int calls_ = 0;
  mutable char message_[512] = {0};
};

}  // namespace nuro

#endif  // NURO_OPERATOR_R_H
