// .Call glue for the interpolation benchmark (bench/interp.R):
//
// literal_interp2grid(z, x, y, xnew, ynew, method): the plain cell scan of
//   fuzz/oracles/plain_scan.h with the arguments of the package's
//   interp2grid, returning the same plain vector, entries that no cell
//   holds NA.
// write_vector(n): a new double vector of length n filled by a plain loop,
//   the least that any function returning n values must do.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>

#include "plain_scan.h"

extern "C" SEXP literal_interp2grid(SEXP z, SEXP x, SEXP y, SEXP xnew,
                                    SEXP ynew, SEXP method) {
  SEXP zd = PROTECT(Rf_coerceVector(z, REALSXP));
  SEXP xd = PROTECT(Rf_coerceVector(x, REALSXP));
  SEXP yd = PROTECT(Rf_coerceVector(y, REALSXP));
  SEXP xnewd = PROTECT(Rf_coerceVector(xnew, REALSXP));
  SEXP ynewd = PROTECT(Rf_coerceVector(ynew, REALSXP));
  SEXP coded = PROTECT(Rf_coerceVector(method, INTSXP));
  const R_xlen_t nxnew = XLENGTH(xnewd), nynew = XLENGTH(ynewd);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, nxnew * nynew));
  std::fill(REAL(out), REAL(out) + nxnew * nynew, NA_REAL);
  literal_scan(REAL(zd), REAL(xd), XLENGTH(xd), REAL(yd), XLENGTH(yd),
               REAL(xnewd), nxnew, REAL(ynewd), nynew, INTEGER(coded)[0],
               REAL(out));
  UNPROTECT(7);
  return out;
}

extern "C" SEXP write_vector(SEXP n) {
  const R_xlen_t len = static_cast<R_xlen_t>(Rf_asReal(n));
  SEXP out = PROTECT(Rf_allocVector(REALSXP, len));
  double* p = REAL(out);
  for (R_xlen_t i = 0; i < len; ++i) p[i] = 0.5;
  UNPROTECT(1);
  return out;
}
