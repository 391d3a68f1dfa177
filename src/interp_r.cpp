// R glue of grid interpolation: the .Call entry interp2grid coerces its
// arguments, sizes and fills the result, and hands plain pointers to the
// R-free core in interp.cpp.
#include <algorithm>

#include "interp.h"
#include "nuro.h"

// .Call entry.
//
// interp2grid(z, x, y, xnew, ynew, method)
//   z       grid values, coerced to double; at least nx * ny of them, the
//           value at grid row r, column c at z[r + c * ny] (extra values are
//           ignored)
//   x       grid column coordinates, coerced to double, length nx
//   y       grid row coordinates, coerced to double, length ny
//   xnew    target x coordinates, coerced to double, length nxnew
//   ynew    target y coordinates, coerced to double, length nynew
//   method  coerced to integer; its first element is the method code:
//           1 bilinear, 2 bicubic Hermite, 3 bicubic Lagrange, anything else
//           interpolates nothing
// Returns a double vector of length nxnew * nynew without attributes, the
// value for (xnew[l], ynew[k]) at k + l * nynew; entries that no cell holds
// are NA. Errors: an empty `method`; fewer than nx * ny values in `z` when a
// method would read the grid; a result longer than R's longest vector. A
// user interrupt is honoured every few milliseconds of work.
extern "C" SEXP interp2grid(SEXP z, SEXP x, SEXP y, SEXP xnew, SEXP ynew,
                            SEXP method) {
  SEXP zd = PROTECT(Rf_coerceVector(z, REALSXP));
  SEXP xd = PROTECT(Rf_coerceVector(x, REALSXP));
  SEXP yd = PROTECT(Rf_coerceVector(y, REALSXP));
  SEXP xnewd = PROTECT(Rf_coerceVector(xnew, REALSXP));
  SEXP ynewd = PROTECT(Rf_coerceVector(ynew, REALSXP));
  const R_xlen_t nxnew = Rf_xlength(xnewd), nynew = Rf_xlength(ynewd);
  const R_xlen_t nx = Rf_xlength(xd), ny = Rf_xlength(yd);
  SEXP coded = PROTECT(Rf_coerceVector(method, INTSXP));
  if (Rf_xlength(coded) < 1) Rf_error("`method` is empty: a method code is needed");
  const int code = INTEGER(coded)[0];

  const bool reads_grid = nuro::interp_reads_grid(code, nx, ny);
  if (reads_grid && Rf_xlength(zd) / nx < ny) {
    Rf_error("`z` has %.0f values, fewer than the %.0f x %.0f = %.0f grid nodes",
             static_cast<double>(Rf_xlength(zd)), static_cast<double>(ny),
             static_cast<double>(nx), static_cast<double>(nx) * ny);
  }
  if (nxnew > 0 && nynew > R_XLEN_T_MAX / nxnew) {
    Rf_error("a result of %.0f x %.0f values is longer than R's longest vector",
             static_cast<double>(nynew), static_cast<double>(nxnew));
  }
  const R_xlen_t n = nxnew * nynew;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  double* res = REAL(out);
  std::fill(res, res + n, NA_REAL);

  if (reads_grid && n > 0) {
    std::ptrdiff_t* index_scratch = reinterpret_cast<std::ptrdiff_t*>(
        R_alloc(nuro::interp_index_scratch(nxnew, nynew),
                sizeof(std::ptrdiff_t)));
    double* real_scratch = reinterpret_cast<double*>(
        R_alloc(nuro::interp_real_scratch(nxnew, nynew), sizeof(double)));
    nuro::interp_grid(REAL(zd), REAL(xd), nx, REAL(yd), ny, REAL(xnewd),
                      nxnew, REAL(ynewd), nynew, code, res, index_scratch,
                      real_scratch, R_CheckUserInterrupt);
  }
  UNPROTECT(7);
  return out;
}
