// The plain cell scan of grid interpolation, for benchmarks: every cell in
// order (row interval i, then column interval j), the method's preparation
// for every cell, every target row and column tested against the cell's
// closed bounds, later cells overwriting earlier ones. It shares the
// per-cell preparation and the evaluation with the package and differs from
// it only in the scan, so comparing the two results checks the located scan
// bit for bit, and timing them shows what the location saves.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>

#include "interp.h"

extern "C" SEXP literal_interp2grid(SEXP z, SEXP x, SEXP y, SEXP xnew,
                                    SEXP ynew, SEXP method) {
  SEXP zd = PROTECT(Rf_coerceVector(z, REALSXP));
  SEXP xd = PROTECT(Rf_coerceVector(x, REALSXP));
  SEXP yd = PROTECT(Rf_coerceVector(y, REALSXP));
  SEXP xnewd = PROTECT(Rf_coerceVector(xnew, REALSXP));
  SEXP ynewd = PROTECT(Rf_coerceVector(ynew, REALSXP));
  SEXP coded = PROTECT(Rf_coerceVector(method, INTSXP));
  const R_xlen_t nx = XLENGTH(xd), ny = XLENGTH(yd);
  const R_xlen_t nxnew = XLENGTH(xnewd), nynew = XLENGTH(ynewd);
  const int code = INTEGER(coded)[0];
  SEXP out = PROTECT(Rf_allocVector(REALSXP, nxnew * nynew));
  double* res = REAL(out);
  std::fill(res, res + nxnew * nynew, NA_REAL);
  const double *zp = REAL(zd), *xp = REAL(xd), *yp = REAL(yd);
  const double *xn = REAL(xnewd), *yn = REAL(ynewd);
  if (nuro::interp_reads_grid(code, nx, ny)) {
    double coef[16];
    for (R_xlen_t i = 0; i < ny - 1; ++i) {
      for (R_xlen_t j = 0; j < nx - 1; ++j) {
        nuro::interp_prepare_cell(code, zp, nx, ny, xp, yp, i, j, coef);
        for (R_xlen_t k = 0; k < nynew; ++k) {
          if (!(yp[i] <= yn[k] && yn[k] <= yp[i + 1])) continue;
          for (R_xlen_t l = 0; l < nxnew; ++l) {
            if (!(xp[j] <= xn[l] && xn[l] <= xp[j + 1])) continue;
            const double t = (xn[l] - xp[j]) / (xp[j + 1] - xp[j]);
            const double u = (yn[k] - yp[i]) / (yp[i + 1] - yp[i]);
            res[k + l * nynew] = nuro::interp_evaluate(code, coef, t, u);
          }
        }
      }
    }
  }
  UNPROTECT(7);
  return out;
}
