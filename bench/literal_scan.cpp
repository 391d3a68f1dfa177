// .Call glue of the plain cell scan (fuzz/oracles/plain_scan.h), for the benchmark:
// literal_interp2grid takes the arguments of the package's interp2grid and
// returns the same plain vector, entries that no cell holds NA.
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
