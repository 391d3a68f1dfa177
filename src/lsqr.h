// R-free core of the sparse least-squares service (lsqr.cpp), shared by the
// R glue in lsqr_r.cpp and by native programs (fuzzing harnesses) that link
// lsqr.cpp alone. Every routine works on plain pointers and sizes; the
// meaning of each argument is that of the exported entry of the same name
// (dcopy_, dnrm2_, dscal_, d2norm_, aprod1_, aprod_, lsqr_), documented in
// lsqr_r.cpp.
#ifndef NURO_LSQR_H
#define NURO_LSQR_H

#include "poll.h"

namespace nuro {

void dcopy(int n, const double* dx, int incx, double* dy, int incy);
double dnrm2(int n, const double* x, int incx);
void dscal(int n, double da, double* dx, int incx);
double d2norm(double a, double b);

// Products with a matrix of m rows: its row counts, then the column indices
// (from 1) and values of its entries, row by row. Mode 1: y := y + A x;
// any other mode: x := x + A' y.
void aprod1(int mode, int m, double* x, double* y, const int* rowcnt,
            const int* colind, const double* vals);
// The same with iw = row counts followed by column indices, rw = values.
void aprod(int mode, int m, double* x, double* y, const int* iw,
           const double* rw);

// LSQR on the row-packed matrix (iw, rw); `check` is called between
// iterations to let the caller stop a long run (nullptr: never).
void lsqr(int m, int n, double damp, bool wantse, const int* iw,
          const double* rw, double* u, double* v, double* w, double* x,
          double* se, const double* atol, const double* btol, double conlim,
          const int* itnlim, int* nout, int* istop, int* itn, double* anorm,
          double* acond, double* rnorm, double* arnorm, double* xnorm,
          InterruptCheck check);

}  // namespace nuro

#endif  // NURO_LSQR_H
