// Declarations of the routines that R calls by name. The registration table
// in init.cpp and the service files that define them share this header.
#ifndef NURO_H
#define NURO_H

#include <R.h>
#include <Rinternals.h>

extern "C" {

// Grid interpolation (interp.cpp), called through .Call.
SEXP interp2grid(SEXP z, SEXP x, SEXP y, SEXP xnew, SEXP ynew, SEXP method);

// Level-1 vector kernels (lsqr.cpp), by reference.
void dcopy_(const int* n, const double* dx, const int* incx, double* dy,
            const int* incy);
double dnrm2_(const int* n, const double* x, const int* incx);
void dscal_(const int* n, const double* da, double* dx, const int* incx);
double d2norm_(const double* a, const double* b);

// .Call access to the two kernels that return a double, which .C cannot read.
SEXP nuro_dnrm2(SEXP n, SEXP x, SEXP incx);
SEXP nuro_d2norm(SEXP a, SEXP b);

// Products with a row-packed sparse matrix (lsqr.cpp), by reference.
void aprod_(const int* mode, const int* m, const int* n, double* x, double* y,
            const int* leniw, const int* lenrw, const int* iw,
            const double* rw);
void aprod1_(const int* mode, const int* m, const int* n, double* x,
             double* y, const int* lencol, const int* lenval,
             const int* rowcnt, const int* colind, const double* vals);

// Damped sparse least squares (lsqr.cpp), by reference.
void lsqr_(const int* m, const int* n, const double* damp, const int* wantse,
           const int* leniw, const int* lenrw, const int* iw,
           const double* rw, double* u, double* v, double* w, double* x,
           double* se, const double* atol, const double* btol,
           const double* conlim, const int* itnlim, int* nout, int* istop,
           int* itn, double* anorm, double* acond, double* rnorm,
           double* arnorm, double* xnorm);

// Generalized SVD through LAPACK (gsvd.cpp), by reference.
void zdggsvd_(const int* ijobu, const int* ijobv, const int* ijobq,
              int* m, int* n, int* p, int* k, int* l, double* a, int* lda,
              double* b, int* ldb, double* alpha, double* beta, double* u,
              int* ldu, double* v, int* ldv, double* q, int* ldq,
              double* work, int* iwork, int* info);

}  // extern "C"

#endif  // NURO_H
