// Declarations of the routines that R calls. The registration table in
// init.cpp and the glue files that define them share this header.
//
// The library is built with hidden symbols; NURO_EXPORT marks the routines
// that its contract names, which alone stay in the shared library's dynamic
// symbol table. Every other entry is reached through registration only.
#ifndef NURO_H
#define NURO_H

// The results are defined by the order of their floating-point operations;
// -ffast-math (from a user's ~/.R/Makevars, say) would reorder and contract
// them without a word, so refuse to build.
#ifdef __FAST_MATH__
#error \
    "NURO must not be compiled with -ffast-math: its results depend on the exact order of floating-point operations"
#endif

#include <R.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#define NURO_EXPORT attribute_visible

extern "C" {

// Grid interpolation (interp_r.cpp), called through .Call.
NURO_EXPORT SEXP interp2grid(SEXP z, SEXP x, SEXP y, SEXP xnew, SEXP ynew,
                             SEXP method);

// The entries behind interp2grid(), interp2points() and the raster
// methods (interp_r.cpp).
SEXP nuro_interp(SEXP z, SEXP x, SEXP y, SEXP xt, SEXP yt, SEXP options,
                 SEXP threads);
SEXP nuro_interp_rows(SEXP y, SEXP yt, SEXP options);
// The codes and option names of interpolation, served to R at load.
SEXP nuro_interp_contract();

// Raster resampling by footprints (warp_r.cpp).
SEXP nuro_warp_contract();
SEXP nuro_warp(SEXP z, SEXP geometry, SEXP xt, SEXP yt, SEXP options,
               SEXP threads);
SEXP nuro_warp_rows(SEXP geometry, SEXP yt, SEXP options);
SEXP nuro_warp_mesh(SEXP mesh, SEXP rows, SEXP cols, SEXP threads);
SEXP nuro_warp_quads(SEXP z, SEXP geometry, SEXP corners, SEXP options,
                     SEXP threads);

// Level-1 vector kernels (lsqr_r.cpp), by reference.
NURO_EXPORT void dcopy_(const int* n, const double* dx, const int* incx,
                        double* dy, const int* incy);
NURO_EXPORT double dnrm2_(const int* n, const double* x, const int* incx);
NURO_EXPORT void dscal_(const int* n, const double* da, double* dx,
                        const int* incx);
NURO_EXPORT double d2norm_(const double* a, const double* b);

// .Call access to the two kernels that return a double, which .C cannot read.
SEXP nuro_dnrm2(SEXP n, SEXP x, SEXP incx);
SEXP nuro_d2norm(SEXP a, SEXP b);

// Products with a row-packed sparse matrix (lsqr_r.cpp), by reference.
NURO_EXPORT void aprod_(const int* mode, const int* m, const int* n, double* x,
                        double* y, const int* leniw, const int* lenrw,
                        const int* iw, const double* rw);
NURO_EXPORT void aprod1_(const int* mode, const int* m, const int* n, double* x,
                         double* y, const int* lencol, const int* lenval,
                         const int* rowcnt, const int* colind,
                         const double* vals);

// lsqr(), lsmr() and aprod() on a matrix read in place or an operator
// (lsqr_r.cpp), through .Call.
SEXP nuro_lsqr(SEXP a, SEXP b, SEXP x0, SEXP control, SEXP threads,
               SEXP track);
SEXP nuro_lsmr(SEXP a, SEXP b, SEXP x0, SEXP control, SEXP threads,
               SEXP track);
SEXP nuro_aprod(SEXP a, SEXP x, SEXP mode, SEXP threads);
SEXP nuro_lsq_contract(void);
// lsqr() on the rows of one MPI rank (mpi_r.cpp).
SEXP nuro_lsqr_ranks(SEXP a, SEXP b, SEXP x0, SEXP control, SEXP threads,
                     SEXP link);

// Right preconditioners of lsqr() and lsmr() (precondition_r.cpp).
SEXP nuro_precondition_contract();
SEXP nuro_triangular_solve(SEXP m, SEXP v, SEXP transposed, SEXP threads);
SEXP nuro_sketch(SEXP a, SEXP shape, SEXP threads);
SEXP nuro_householder_qr(SEXP x, SEXP damp, SEXP threads);

// Damped sparse least squares (lsqr_r.cpp), by reference.
NURO_EXPORT void lsqr_(const int* m, const int* n, const double* damp,
                       const int* wantse, const int* leniw, const int* lenrw,
                       const int* iw, const double* rw, double* u, double* v,
                       double* w, double* x, double* se, const double* atol,
                       const double* btol, const double* conlim,
                       const int* itnlim, int* nout, int* istop, int* itn,
                       double* anorm, double* acond, double* rnorm,
                       double* arnorm, double* xnorm);

// Generalized SVD through LAPACK's dggsvd (gsvd_r.cpp), by reference.
// Built only where LAPACK still provides dggsvd (configure checks).
#ifdef NURO_HAVE_DGGSVD
NURO_EXPORT void zdggsvd_(const int* ijobu, const int* ijobv, const int* ijobq,
                          int* m, int* n, int* p, int* k, int* l, double* a,
                          int* lda, double* b, int* ldb, double* alpha,
                          double* beta, double* u, int* ldu, double* v,
                          int* ldv, double* q, int* ldq, double* work,
                          int* iwork, int* info);
#endif

// .Call entries behind gsvd() (gsvd_r.cpp).
SEXP nuro_gsvd(SEXP a, SEXP b, SEXP jobs, SEXP sort, SEXP method);
// The route codes and the routes this build's LAPACK provides, served to R
// at load.
SEXP nuro_gsvd_contract();

// What R/threads.R cannot see for itself (threads_r.cpp).
SEXP nuro_threads_info();

}  // extern "C"

#endif  // NURO_H
