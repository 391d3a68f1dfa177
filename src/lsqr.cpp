// Placeholder: kernels, products and LSQR are being written.
#include "nuro.h"

extern "C" {
void dcopy_(const int*, const double*, const int*, double*, const int*) {}
double dnrm2_(const int*, const double*, const int*) { return 0.0; }
void dscal_(const int*, const double*, double*, const int*) {}
double d2norm_(const double*, const double*) { return 0.0; }
SEXP nuro_dnrm2(SEXP, SEXP, SEXP) { return R_NilValue; }
SEXP nuro_d2norm(SEXP, SEXP) { return R_NilValue; }
void aprod_(const int*, const int*, const int*, double*, double*, const int*,
            const int*, const int*, const double*) {}
void aprod1_(const int*, const int*, const int*, double*, double*, const int*,
             const int*, const int*, const int*, const double*) {}
void lsqr_(const int*, const int*, const double*, const int*, const int*,
           const int*, const int*, const double*, double*, double*, double*,
           double*, double*, const double*, const double*, const double*,
           const int*, int*, int*, int*, double*, double*, double*, double*,
           double*) {}
}
