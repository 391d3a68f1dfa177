// R glue of the preconditioners: a right factor M as precondition.R hands
// it over (by name), read in place and checked, for the triangular solves
// and the preconditioned products of a solve (sparse/triangular.h).
#ifndef NURO_PRECONDITION_R_H
#define NURO_PRECONDITION_R_H

#include <R.h>
#include <Rinternals.h>

#include "sparse/triangular.h"

namespace nuro {

// Reads the list(storage, n, upper, unit, transposed, p, i, x, ld, perm)
// that precondition.R builds (names from nuro_precondition_contract) into
// f, and checks it; an element of the wrong type is an internal error.
TriangularCheck read_right_factor(SEXP m, RightFactor* f);

// list(fault, position): the fault of a factor, for R to word.
SEXP triangular_fault(const TriangularCheck& c);

}  // namespace nuro

#endif  // NURO_PRECONDITION_R_H
