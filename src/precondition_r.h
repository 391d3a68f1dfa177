// R glue of the preconditioners: a right factor M as precondition.R hands
// it over (by name), read in place and checked, for the triangular solves
// and the preconditioned products of a solve (sparse/triangular.h).
#ifndef NURO_PRECONDITION_R_H
#define NURO_PRECONDITION_R_H

#include <R.h>
#include <Rinternals.h>

#include "sparse/linear_operator.h"
#include "sparse/preconditioned.h"
#include "sparse/triangular.h"

namespace nuro {

// Reads the list(storage, n, upper, unit, transposed, p, i, x, ld, perm)
// that precondition.R builds (names from nuro_precondition_contract) into
// f, and checks it; an element of the wrong type is an internal error.
TriangularCheck read_right_factor(SEXP m, RightFactor* f);

// list(fault, position): the fault of a factor, for R to word.
SEXP triangular_fault(const TriangularCheck& c);

// The operator op M^-1 for the factor list `m` (checked in R before the
// solve: a fault here is an internal error), in R's transient memory,
// with scratch for the products of `lanes` solves in lockstep (at most
// LinearOperator::kMostTasks are used).
RightPreconditioned* right_preconditioned(SEXP m, const LinearOperator& op,
                                          int lanes);

// The k solutions y (n x k) of a preconditioned solve turned into
// x = M^-1 y in place, with their norms and whether they are finite.
void preconditioned_solutions(const RightPreconditioned& op, int k, double* x,
                              double* xnorm, int* finite);

// One iterate y (n values) as x = M^-1 y, into out (n values), with n
// scratch doubles.
void preconditioned_iterate(const RightPreconditioned& op, const double* y,
                            double* out, double* scratch);

}  // namespace nuro

#endif  // NURO_PRECONDITION_R_H
