// R glue of grid interpolation: the .Call entries coerce their arguments,
// size and allocate the result and the scratch, and hand plain pointers to
// the R-free core in interp.cpp.
#include "interp.h"
#include "nuro.h"

namespace {

// Coerces each of the n objects in v to a double vector, in place, and
// protects it (n protections for the caller to release).
void coerce_to_doubles(SEXP* v, int n) {
  for (int i = 0; i < n; ++i) v[i] = PROTECT(Rf_coerceVector(v[i], REALSXP));
}

// The first element of `method` as an integer (an error when it is empty).
int method_code(SEXP method) {
  SEXP coded = PROTECT(Rf_coerceVector(method, INTSXP));
  if (Rf_xlength(coded) < 1) Rf_error("`method` is empty: a method code is needed");
  const int code = INTEGER(coded)[0];
  UNPROTECT(1);
  return code;
}

// An interpolation that reads the grid needs nx * ny values of z.
void check_grid_size(SEXP zd, R_xlen_t nx, R_xlen_t ny) {
  if (Rf_xlength(zd) / nx < ny) {
    Rf_error("`z` has %.0f values, fewer than the %.0f x %.0f = %.0f grid nodes",
             static_cast<double>(Rf_xlength(zd)), static_cast<double>(ny),
             static_cast<double>(nx), static_cast<double>(nx) * ny);
  }
}

// A new double vector for nynew x nxnew results.
SEXP alloc_grid_result(R_xlen_t nxnew, R_xlen_t nynew) {
  if (nxnew > 0 && nynew > R_XLEN_T_MAX / nxnew) {
    Rf_error("a result of %.0f x %.0f values is longer than R's longest vector",
             static_cast<double>(nynew), static_cast<double>(nxnew));
  }
  return Rf_allocVector(REALSXP, nxnew * nynew);
}

template <class T>
T* scratch(std::size_t n) {
  return reinterpret_cast<T*>(R_alloc(n > 0 ? n : 1, sizeof(T)));
}

// Runs the core's grid interpolation on the coerced arguments into res.
void run_grid(SEXP zd, SEXP xd, SEXP yd, SEXP xnewd, SEXP ynewd, int code,
              int threads, double* res) {
  const R_xlen_t nx = Rf_xlength(xd), ny = Rf_xlength(yd);
  const R_xlen_t nxnew = Rf_xlength(xnewd), nynew = Rf_xlength(ynewd);
  std::ptrdiff_t* index_scratch = scratch<std::ptrdiff_t>(
      nuro::interp_grid_index_scratch(nx, ny, nxnew, nynew));
  double* real_scratch =
      scratch<double>(nuro::interp_grid_real_scratch(code, nxnew, nynew));
  nuro::interp_grid(REAL(zd), REAL(xd), nx, REAL(yd), ny, REAL(xnewd), nxnew,
                    REAL(ynewd), nynew, code, NA_REAL, res, index_scratch,
                    real_scratch, threads, R_CheckUserInterrupt);
}

// A method code for the entries behind interp2grid() and interp2points():
// 1 to 5 (an error otherwise), and the grid size checked when it is read.
int checked_method(SEXP method, SEXP zd, R_xlen_t nx, R_xlen_t ny) {
  const int code = method_code(method);
  if (!nuro::interp_method_known(code)) {
    Rf_error("unknown interpolation method code %d (1 to 5 are known)", code);
  }
  if (nx >= 2 && ny >= 2) check_grid_size(zd, nx, ny);
  return code;
}

// A thread count: its first element, at least 1.
int thread_count(SEXP threads) {
  const int n = Rf_asInteger(threads);
  return n == NA_INTEGER || n < 1 ? 1 : n;
}

}  // namespace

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
// are NA. Runs on the calling thread only. Errors: an empty `method`; fewer
// than nx * ny values in `z` when a method would read the grid; a result
// longer than R's longest vector. A user interrupt is honoured every few
// milliseconds of work.
extern "C" SEXP interp2grid(SEXP z, SEXP x, SEXP y, SEXP xnew, SEXP ynew,
                            SEXP method) {
  SEXP v[5] = {z, x, y, xnew, ynew};
  coerce_to_doubles(v, 5);
  const R_xlen_t nx = Rf_xlength(v[1]), ny = Rf_xlength(v[2]);
  const int code = method_code(method);
  const bool reads_grid = nuro::interp_reads_grid(code, nx, ny);
  if (reads_grid) check_grid_size(v[0], nx, ny);
  SEXP out = PROTECT(alloc_grid_result(Rf_xlength(v[3]), Rf_xlength(v[4])));
  double* res = REAL(out);
  if (reads_grid) {
    run_grid(v[0], v[1], v[2], v[3], v[4], code, 1, res);
  } else {
    for (R_xlen_t i = 0; i < XLENGTH(out); ++i) res[i] = NA_REAL;
  }
  UNPROTECT(6);
  return out;
}

// .Call entry behind interp2grid(), every method, on several threads.
//
// nuro_interp_grid(z, x, y, xnew, ynew, method, threads)
//   z, x, y, xnew, ynew  as for interp2grid above
//   method   integer code: 1 bilinear, 2 bicubic Hermite with slopes per
//            grid step, 3 bicubic Lagrange through nodes one cell apart,
//            4 bicubic Hermite with divided-difference slopes, 5 Lagrange
//            through the nearest real nodes (an error for any other code)
//   threads  integer: at most this many threads (values below 1 count as 1)
// Returns the plain vector of interp2grid, the same bits for methods 1 to 3,
// and the same bits for any thread count. Errors: an unknown method, a short
// `z` (when nx, ny >= 2), a result longer than R's longest vector. A user
// interrupt is honoured every few milliseconds of work.
extern "C" SEXP nuro_interp_grid(SEXP z, SEXP x, SEXP y, SEXP xnew,
                                 SEXP ynew, SEXP method, SEXP threads) {
  SEXP v[5] = {z, x, y, xnew, ynew};
  coerce_to_doubles(v, 5);
  const int code =
      checked_method(method, v[0], Rf_xlength(v[1]), Rf_xlength(v[2]));
  SEXP out = PROTECT(alloc_grid_result(Rf_xlength(v[3]), Rf_xlength(v[4])));
  run_grid(v[0], v[1], v[2], v[3], v[4], code, thread_count(threads),
           REAL(out));
  UNPROTECT(6);
  return out;
}

// .Call entry behind interp2points().
//
// nuro_interp_points(z, x, y, xp, yp, method, threads)
//   z, x, y  as for interp2grid above
//   xp, yp   point coordinates, coerced to double, both of length np
//   method, threads  as for nuro_interp_grid
// Returns a double vector of length np: at p, the value that
// nuro_interp_grid gives for xnew = xp[p], ynew = yp[p], bit for bit; NA
// for a point in no cell. Errors: those of nuro_interp_grid, and xp and yp
// of different lengths.
extern "C" SEXP nuro_interp_points(SEXP z, SEXP x, SEXP y, SEXP xp, SEXP yp,
                                   SEXP method, SEXP threads) {
  SEXP v[5] = {z, x, y, xp, yp};
  coerce_to_doubles(v, 5);
  const R_xlen_t nx = Rf_xlength(v[1]), ny = Rf_xlength(v[2]);
  const R_xlen_t np = Rf_xlength(v[3]);
  if (Rf_xlength(v[4]) != np) {
    Rf_error("`xp` and `yp` have different lengths (%.0f and %.0f)",
             static_cast<double>(np), static_cast<double>(Rf_xlength(v[4])));
  }
  const int code = checked_method(method, v[0], nx, ny);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, np));
  std::ptrdiff_t* index_scratch =
      scratch<std::ptrdiff_t>(nuro::interp_points_index_scratch(nx, ny));
  nuro::interp_points(REAL(v[0]), REAL(v[1]), nx, REAL(v[2]), ny, REAL(v[3]),
                      REAL(v[4]), np, code, NA_REAL, REAL(out), index_scratch,
                      thread_count(threads), R_CheckUserInterrupt);
  UNPROTECT(6);
  return out;
}
