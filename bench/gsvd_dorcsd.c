/* The CS route with LAPACK's own CS decomposition, for bench/gsvd.R only:
 * QR of [A; B], its orthonormal factor X, dorcsd2by1 on X (U1, U2, V1'),
 * then V1' Rq = R Q' by an RQ factorisation, as gsvd()'s CS route does
 * with its two SVDs in place of dorcsd2by1. It computes the same factors
 * (U, V, Q, R and the angles) and returns the values cot(theta), so that
 * the two CS decompositions are timed on the same work. Full column rank
 * is assumed (no rank checks, no fallback). Built with R CMD SHLIB. */
#define USE_FC_LEN_T
#include <R.h>
#include <R_ext/BLAS.h>
#include <R_ext/Lapack.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

extern void F77_NAME(dorcsd2by1)(const char* jobu1, const char* jobu2,
                                 const char* jobv1t, const int* m,
                                 const int* p, const int* q, double* x11,
                                 const int* ldx11, double* x21,
                                 const int* ldx21, double* theta, double* u1,
                                 const int* ldu1, double* u2, const int* ldu2,
                                 double* v1t, const int* ldv1t, double* work,
                                 const int* lwork, int* iwork,
                                 int* info FCLEN FCLEN FCLEN);

static int grow(double w, int lwork) { return w > lwork ? (int)w : lwork; }

/* a: m x n, b: p x n; values: min(m, p, n, m + p - n) cotangents. */
void csd_dorcsd(const int* m, const int* n, const int* p, const double* a,
                const double* b, double* values, int* info) {
  int mp = *m + *p, lwork = 1, query = -1;
  int pairs = *m < *p ? *m : *p;
  if (*n < pairs) pairs = *n;
  if (mp - *n < pairs) pairs = mp - *n;
  double w, one = 1.0;
  double* x = (double*)R_alloc((size_t)mp * *n, sizeof(double));
  for (int j = 0; j < *n; ++j) {
    memcpy(x + (size_t)j * mp, a + (size_t)j * *m, *m * sizeof(double));
    memcpy(x + (size_t)j * mp + *m, b + (size_t)j * *p, *p * sizeof(double));
  }
  double* tau = (double*)R_alloc(*n, sizeof(double));
  double* rq = (double*)R_alloc((size_t)*n * *n, sizeof(double));
  double* u1 = (double*)R_alloc((size_t)*m * *m, sizeof(double));
  double* u2 = (double*)R_alloc((size_t)*p * *p, sizeof(double));
  double* y = (double*)R_alloc((size_t)*n * *n, sizeof(double));
  double* theta = (double*)R_alloc(pairs > 0 ? pairs : 1, sizeof(double));
  int* iwork = (int*)R_alloc(mp, sizeof(int));
  F77_CALL(dgeqrf)(&mp, n, x, &mp, tau, &w, &query, info);
  lwork = grow(w, lwork);
  F77_CALL(dorgqr)(&mp, n, n, x, &mp, tau, &w, &query, info);
  lwork = grow(w, lwork);
  F77_CALL(dorcsd2by1)("Y", "Y", "Y", &mp, m, n, x, &mp, x + *m, &mp, theta,
                       u1, m, u2, p, y, n, &w, &query, iwork,
                       info FCONE FCONE FCONE);
  lwork = grow(w, lwork);
  F77_CALL(dgerqf)(n, n, y, n, tau, &w, &query, info);
  lwork = grow(w, lwork);
  F77_CALL(dorgrq)(n, n, n, y, n, tau, &w, &query, info);
  lwork = grow(w, lwork);
  double* work = (double*)R_alloc(lwork, sizeof(double));

  F77_CALL(dgeqrf)(&mp, n, x, &mp, tau, work, &lwork, info);
  for (int j = 0; j < *n; ++j)
    for (int i = 0; i < *n; ++i)
      rq[i + (size_t)j * *n] = i <= j ? x[i + (size_t)j * mp] : 0.0;
  F77_CALL(dorgqr)(&mp, n, n, x, &mp, tau, work, &lwork, info);
  F77_CALL(dorcsd2by1)("Y", "Y", "Y", &mp, m, n, x, &mp, x + *m, &mp, theta,
                       u1, m, u2, p, y, n, work, &lwork, iwork,
                       info FCONE FCONE FCONE);
  if (*info != 0) return;
  F77_CALL(dtrmm)("R", "U", "N", "N", n, n, &one, rq, n, y, n
                  FCONE FCONE FCONE FCONE);
  F77_CALL(dgerqf)(n, n, y, n, tau, work, &lwork, info);
  F77_CALL(dorgrq)(n, n, n, y, n, tau, work, &lwork, info);
  for (int i = 0; i < pairs; ++i) values[i] = cos(theta[i]) / sin(theta[i]);
}
