// Level-1 vector kernels of the sparse least-squares service (kernels.cpp):
// the routines behind the exported dcopy_, dnrm2_, dscal_ and d2norm_, and
// the scaled sum of squares that every norm of the package follows.
//
// The solvers call these internal functions only: R's own BLAS is loaded in
// the same process and exports dcopy_, dnrm2_ and dscal_ too, and a call
// through the exported names could be bound to its versions (whose dnrm2_
// rounds differently).
#ifndef NURO_KERNELS_H
#define NURO_KERNELS_H

#include <cmath>

namespace nuro {

void dcopy(int n, const double* dx, int incx, double* dy, int incy);
double dnrm2(int n, const double* x, int incx);
void dscal(int n, double da, double* dx, int incx);
double d2norm(double a, double b);

// a0 / d and a1 / d, each correctly rounded. With GCC and Clang this is one
// two-lane division: the divider's throughput is what a norm costs.
inline void divide_pair(double a0, double a1, double d, double* q0,
                        double* q1) {
#if defined(__GNUC__)
  typedef double pair __attribute__((vector_size(2 * sizeof(double))));
  const pair a = {a0, a1};
  const pair q = a / d;
  *q0 = q[0];
  *q1 = q[1];
#else
  *q0 = a0 / d;
  *q1 = a1 / d;
#endif
}

// The recurrence of dnrm2: scale is the largest magnitude added so far and
// ssq the sum of the squares added divided by scale^2, rescaled whenever a
// larger magnitude arrives, so that no element is squared unscaled. Zeros
// are skipped; a NaN is not equal to zero and spreads into the norm.
class ScaledSumOfSquares {
 public:
  void add(double xi) {
    if (xi == 0.0) return;
    const double absxi = std::fabs(xi);
    if (absxi > scale_) {
      double t = scale_ / absxi;
      t = t * t;
      ssq_ = ssq_ * t;
      ssq_ = ssq_ + 1.0;
      scale_ = absxi;
    } else {
      double t = absxi / scale_;
      t = t * t;
      ssq_ = ssq_ + t;
    }
  }

  // add(x0) then add(x1). When neither magnitude exceeds a positive scale
  // (the common case, and false for a NaN), both take the second branch
  // with the same scale, so their quotients are formed together; a zero
  // there gives t = 0 and leaves ssq (>= 1, or NaN) as it is, as skipping
  // it would.
  void add2(double x0, double x1) {
    const double a0 = std::fabs(x0);
    const double a1 = std::fabs(x1);
    if (a0 <= scale_ && a1 <= scale_ && scale_ > 0.0) {
      double t0, t1;
      divide_pair(a0, a1, scale_, &t0, &t1);
      t0 = t0 * t0;
      t1 = t1 * t1;
      ssq_ = ssq_ + t0;
      ssq_ = ssq_ + t1;
    } else {
      add(x0);
      add(x1);
    }
  }

  double norm() const { return std::sqrt(ssq_) * scale_; }

  // The state of the recurrence, so that another process can go on with
  // it where this one stopped.
  double scale() const { return scale_; }
  double ssq() const { return ssq_; }
  void resume(double scale, double ssq) {
    scale_ = scale;
    ssq_ = ssq;
  }

 private:
  double scale_ = 0.0;
  double ssq_ = 1.0;
};

}  // namespace nuro

#endif  // NURO_KERNELS_H
