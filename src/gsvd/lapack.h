// The LAPACK and BLAS routines that the generalized SVD calls, declared here
// so that the core needs no R header: the Fortran routines of the LAPACK
// and BLAS that R links (LAPACK_LIBS, BLAS_LIBS), with the trailing
// underscore of their Fortran names. Every character argument carries a
// hidden length after the last visible argument, in order; gfortran takes
// it as a size_t, and each of these characters is one long, so the calls
// pass 1 for each.
#ifndef NURO_GSVD_LAPACK_H
#define NURO_GSVD_LAPACK_H

#include <cstddef>

extern "C" {

typedef std::size_t fortran_length;

void dgeqrf_(const int* m, const int* n, double* a, const int* lda,
             double* tau, double* work, const int* lwork, int* info);
void dorgqr_(const int* m, const int* n, const int* k, double* a,
             const int* lda, const double* tau, double* work,
             const int* lwork, int* info);
void dgerqf_(const int* m, const int* n, double* a, const int* lda,
             double* tau, double* work, const int* lwork, int* info);
void dorgrq_(const int* m, const int* n, const int* k, double* a,
             const int* lda, const double* tau, double* work,
             const int* lwork, int* info);
void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n,
             double* a, const int* lda, double* s, double* u, const int* ldu,
             double* vt, const int* ldvt, double* work, const int* lwork,
             int* info, fortran_length jobu_length,
             fortran_length jobvt_length);
void dtrcon_(const char* norm, const char* uplo, const char* diag,
             const int* n, const double* a, const int* lda, double* rcond,
             double* work, int* iwork, int* info, fortran_length norm_length,
             fortran_length uplo_length, fortran_length diag_length);
void dgemm_(const char* transa, const char* transb, const int* m,
            const int* n, const int* k, const double* alpha, const double* a,
            const int* lda, const double* b, const int* ldb,
            const double* beta, double* c, const int* ldc,
            fortran_length transa_length, fortran_length transb_length);
void dtrmm_(const char* side, const char* uplo, const char* transa,
            const char* diag, const int* m, const int* n,
            const double* alpha, const double* a, const int* lda, double* b,
            const int* ldb, fortran_length side_length,
            fortran_length uplo_length, fortran_length transa_length,
            fortran_length diag_length);
#ifdef NURO_HAVE_DGGSVD
void dggsvd_(const char* jobu, const char* jobv, const char* jobq,
             const int* m, const int* n, const int* p, int* k, int* l,
             double* a, const int* lda, double* b, const int* ldb,
             double* alpha, double* beta, double* u, const int* ldu,
             double* v, const int* ldv, double* q, const int* ldq,
             double* work, int* iwork, int* info, fortran_length jobu_length,
             fortran_length jobv_length, fortran_length jobq_length);
#endif
#ifdef NURO_HAVE_DGGSVD3
void dggsvd3_(const char* jobu, const char* jobv, const char* jobq,
              const int* m, const int* n, const int* p, int* k, int* l,
              double* a, const int* lda, double* b, const int* ldb,
              double* alpha, double* beta, double* u, const int* ldu,
              double* v, const int* ldv, double* q, const int* ldq,
              double* work, const int* lwork, int* iwork, int* info,
              fortran_length jobu_length, fortran_length jobv_length,
              fortran_length jobq_length);
#endif

}  // extern "C"

#endif  // NURO_GSVD_LAPACK_H
