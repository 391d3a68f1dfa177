// Placeholder: grid interpolation is being written.
#include "nuro.h"

extern "C" SEXP interp2grid(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) {
  return R_NilValue;
}
