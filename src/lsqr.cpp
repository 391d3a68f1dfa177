// Sparse damped least squares: level-1 vector kernels, products with a
// row-packed sparse matrix, and the LSQR solver of
//
//   C. C. Paige and M. A. Saunders (1982), LSQR: An algorithm for sparse
//   linear equations and sparse least squares, ACM Transactions on
//   Mathematical Software 8(1), 43-71.
//
// Every numeric routine lives in namespace nuro and works on plain pointers
// and sizes, without R. The exported by-reference routines (lsqr_r.cpp) are
// thin wrappers around them, and the solver calls the internal functions only: R's own BLAS is
// loaded in the same process and exports dcopy_, dnrm2_ and dscal_ too, and a
// call through the exported names could be bound to its versions (whose
// dnrm2_ rounds differently). Floating-point expressions keep the order of
// the algorithm exactly, one rounding per operation (Makevars forbids fused
// multiply-add).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lsqr.h"

namespace nuro {

namespace {

// Moves one double as its 64-bit pattern, so that NaN payloads, signalling
// NaNs and the sign of zero arrive unchanged.
inline void copy_bits(const double* from, double* to) {
  std::uint64_t bits;
  std::memcpy(&bits, from, sizeof bits);
  std::memcpy(to, &bits, sizeof bits);
}

// Position (from 0) of logical element 1 of a strided vector walked with
// increment inc: the far end when inc is negative.
inline std::ptrdiff_t first_position(int n, int inc) {
  return inc < 0 ? static_cast<std::ptrdiff_t>(1 - n) * inc : 0;
}

}  // namespace

// y := x for n logical elements. Unit strides copy n mod 7 elements singly
// and the rest in passes of seven; any other pair of increments walks both
// vectors (negative increments from the far end, zero increments on the
// first element). Each element is read and then written before the next is
// read, so an overlapping copy behaves as a forward element-by-element copy.
void dcopy(int n, const double* dx, int incx, double* dy, int incy) {
  if (n <= 0) return;
  if (incx == 1 && incy == 1) {
    const int singles = n % 7;
    for (int i = 0; i < singles; ++i) copy_bits(dx + i, dy + i);
    if (n < 7) return;
    for (int i = singles; i < n; i += 7) {
      copy_bits(dx + i, dy + i);
      copy_bits(dx + i + 1, dy + i + 1);
      copy_bits(dx + i + 2, dy + i + 2);
      copy_bits(dx + i + 3, dy + i + 3);
      copy_bits(dx + i + 4, dy + i + 4);
      copy_bits(dx + i + 5, dy + i + 5);
      copy_bits(dx + i + 6, dy + i + 6);
    }
    return;
  }
  std::ptrdiff_t ix = first_position(n, incx);
  std::ptrdiff_t iy = first_position(n, incy);
  for (int i = 0; i < n; ++i) {
    copy_bits(dx + ix, dy + iy);
    ix += incx;
    iy += incy;
  }
}

namespace {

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

 private:
  double scale_ = 0.0;
  double ssq_ = 1.0;
};

}  // namespace

// Euclidean norm in one pass by the scaled recurrence above; a single
// element gives its magnitude directly.
double dnrm2(int n, const double* x, int incx) {
  if (n < 1 || incx < 1) return 0.0;
  if (n == 1) return std::fabs(x[0]);
  ScaledSumOfSquares sum;
  const std::ptrdiff_t step = incx;
  const std::ptrdiff_t last = static_cast<std::ptrdiff_t>(n - 1) * step;
  std::ptrdiff_t ix = 0;
  for (; ix + step <= last; ix += 2 * step) sum.add2(x[ix], x[ix + step]);
  if (ix <= last) sum.add(x[ix]);
  return sum.norm();
}

// x := da * x for n logical elements with a positive increment. The unit
// stride multiplies n mod 5 elements singly and the rest in passes of five.
// Every element is multiplied, also for da = 0 or 1, so NaNs and infinities
// behave as the product says.
void dscal(int n, double da, double* dx, int incx) {
  if (n <= 0 || incx <= 0) return;
  if (incx == 1) {
    const int singles = n % 5;
    for (int i = 0; i < singles; ++i) dx[i] = dx[i] * da;
    if (n < 5) return;
    for (int i = singles; i < n; i += 5) {
      dx[i] = dx[i] * da;
      dx[i + 1] = dx[i + 1] * da;
      dx[i + 2] = dx[i + 2] * da;
      dx[i + 3] = dx[i + 3] * da;
      dx[i + 4] = dx[i + 4] * da;
    }
    return;
  }
  const std::ptrdiff_t end = static_cast<std::ptrdiff_t>(n) * incx;
  for (std::ptrdiff_t p = 0; p < end; p += incx) dx[p] = dx[p] * da;
}

// sqrt(a^2 + b^2) with both arguments divided by |a| + |b| first, so that
// no square can overflow.
double d2norm(double a, double b) {
  const double s = std::fabs(a) + std::fabs(b);
  if (s == 0.0) return 0.0;
  const double p = a / s;
  const double q = b / s;
  return std::sqrt(p * p + q * q) * s;
}

namespace {

// What a product does with y(i) before using it. The exported products
// take y(i) as it is; the solver first scales it by a factor (a dscal of
// y, fused into the product's pass over the rows, which costs almost
// nothing there). Each y(i) gets the same operations as in separate passes,
// so the results are the same to the bit.
struct AsIs {
  double enter(double& yi) const { return yi; }
};

struct Scaled {
  double da;
  double enter(double& yi) const {
    yi = yi * da;
    return yi;
  }
};

// The sum from +0.0 of val(l) * x(col(l)), l = 1..count, added in entry
// order. Four entries are taken per loop turn (the same additions in the
// same order, with less loop overhead), and the index is widened before the
// shift to base 0 so that it folds into the address.
inline double row_sum(int count, const int* col, const double* val,
                      const double* x) {
  double s = 0.0;
  int l = 0;
  for (; l + 4 <= count; l += 4) {
    s = s + val[l] * x[static_cast<std::ptrdiff_t>(col[l]) - 1];
    s = s + val[l + 1] * x[static_cast<std::ptrdiff_t>(col[l + 1]) - 1];
    s = s + val[l + 2] * x[static_cast<std::ptrdiff_t>(col[l + 2]) - 1];
    s = s + val[l + 3] * x[static_cast<std::ptrdiff_t>(col[l + 3]) - 1];
  }
  for (; l < count; ++l) {
    s = s + val[l] * x[static_cast<std::ptrdiff_t>(col[l]) - 1];
  }
  return s;
}

// x(col(l)) := val(l) * yi + x(col(l)), l = 1..count in entry order, four
// entries per loop turn as in row_sum; a repeated column sees the previous
// store, as each statement reads x after the one before has written it.
inline void scatter_row(int count, const int* col, const double* val,
                        double yi, double* x) {
  int l = 0;
  for (; l + 4 <= count; l += 4) {
    double* x0 = x + (static_cast<std::ptrdiff_t>(col[l]) - 1);
    *x0 = val[l] * yi + *x0;
    double* x1 = x + (static_cast<std::ptrdiff_t>(col[l + 1]) - 1);
    *x1 = val[l + 1] * yi + *x1;
    double* x2 = x + (static_cast<std::ptrdiff_t>(col[l + 2]) - 1);
    *x2 = val[l + 2] * yi + *x2;
    double* x3 = x + (static_cast<std::ptrdiff_t>(col[l + 3]) - 1);
    *x3 = val[l + 3] * yi + *x3;
  }
  for (; l < count; ++l) {
    double* xj = x + (static_cast<std::ptrdiff_t>(col[l]) - 1);
    *xj = val[l] * yi + *xj;
  }
}

// y := A x + y, rows in ascending order: each row's products summed in
// entry order into a row sum that starts at +0.0 and reaches y(i) once,
// after the row's last entry (an empty row so adds +0.0 to y(i)).
template <class Hooks>
void add_row_products(int m, const double* x, double* y, const int* rowcnt,
                      const int* colind, const double* vals, Hooks hooks) {
  int offset = 0;
  for (int i = 0; i < m; ++i) {
    const int count = rowcnt[i];
    y[i] = row_sum(count, colind + offset, vals + offset, x) +
           hooks.enter(y[i]);
    offset += count;
  }
}

// x := A' y + x: y(i) read once per row, x(j) := vals(l) * y(i) + x(j) for
// the row's entries in order, rows in ascending order, so each x(j) receives
// its column's contributions in storage order. An empty row adds nothing.
template <class Hooks>
void add_column_products(int m, double* x, double* y, const int* rowcnt,
                         const int* colind, const double* vals, Hooks hooks) {
  int offset = 0;
  for (int i = 0; i < m; ++i) {
    const int count = rowcnt[i];
    scatter_row(count, colind + offset, vals + offset, hooks.enter(y[i]), x);
    offset += count;
  }
}

}  // namespace

// Products with an m-row matrix given by its row counts, the column indices
// (from 1) of its entries row by row, and their values: mode 1 adds A x to
// y; any other mode adds A' y to x. Rows are visited in ascending order,
// their boundaries found from a running 32-bit offset.
void aprod1(int mode, int m, double* x, double* y, const int* rowcnt,
            const int* colind, const double* vals) {
  if (m <= 0) return;
  if (mode == 1) {
    add_row_products(m, x, y, rowcnt, colind, vals, AsIs{});
  } else {
    add_column_products(m, x, y, rowcnt, colind, vals, AsIs{});
  }
}

// The same products with the matrix in row-packed form: iw holds the m row
// counts followed by the column indices, rw the values.
void aprod(int mode, int m, double* x, double* y, const int* iw,
           const double* rw) {
  if (m <= 0) return;  // no rows: nothing to do, and no column section
  aprod1(mode, m, x, y, iw, iw + m, rw);
}

namespace {

// Stop code of one iteration: 5 at the iteration limit, else 0, then each
// test in turn, a later one overriding an earlier one. A comparison with a
// NaN is false. The tests of the form 1 + e <= 1 hold when e is negligible
// against 1 in double precision.
int stop_code(int itn, int itnlim, double test1, double test2, double test3,
              double r, double rtol, double atol, double ctol) {
  int code = itn >= itnlim ? 5 : 0;
  if (1.0 + test3 <= 1.0) code = 4;
  if (1.0 + test2 <= 1.0) code = 2;
  if (1.0 + r <= 1.0) code = 1;
  if (test3 <= ctol) code = 4;
  if (test2 <= atol) code = 2;
  if (test1 <= rtol) code = 1;
  return code;
}

// u := A v + da u: dscal of u and the mode-1 product in one pass over the
// rows (m >= 1). The norm of u stays a pass of its own: folded into this
// one, its divisions would lengthen every row instead of overlapping.
void scale_add_row_products(int m, double da, const double* v, double* u,
                            const int* iw, const double* rw) {
  add_row_products(m, v, u, iw, iw + m, rw, Scaled{da});
}

// u := da u, then v := A' u + v: dscal of u and the mode-2 product in one
// pass over the rows (m >= 1).
void scale_add_column_products(int m, double da, double* v, double* u,
                               const int* iw, const double* rw) {
  add_column_products(m, v, u, iw, iw + m, rw, Scaled{da});
}

// One pass over the n unknowns: v := fv v first when kScaleV (the dscal
// of v by 1/alfa, fused into this pass), then x := x + t1 w, w := v + t2 w,
// and the squared components of the direction t3 w added to se when
// kWantSe and to the returned running sum, all from w before the pass.
template <bool kScaleV, bool kWantSe>
double update_pass(int n, double fv, double t1, double t2, double t3,
                   double* v, double* w, double* x, double* se) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) {
    if (kScaleV) v[i] = v[i] * fv;
    const double t = w[i];
    x[i] = t1 * t + x[i];
    w[i] = t2 * t + v[i];
    double q = t3 * t;
    q = q * q;
    if (kWantSe) se[i] = se[i] + q;
    s = s + q;
  }
  return s;
}

// The update pass for the case at hand: v scaled by fv or left alone, se
// accumulated when not null.
double update_solution(int n, bool scale_v, double fv, double t1, double t2,
                       double t3, double* v, double* w, double* x,
                       double* se) {
  if (scale_v && se != nullptr) {
    return update_pass<true, true>(n, fv, t1, t2, t3, v, w, x, se);
  }
  if (scale_v) return update_pass<true, false>(n, fv, t1, t2, t3, v, w, x, se);
  if (se != nullptr) {
    return update_pass<false, true>(n, fv, t1, t2, t3, v, w, x, se);
  }
  return update_pass<false, false>(n, fv, t1, t2, t3, v, w, x, se);
}

// Turns the accumulated squared directions into standard errors: se_i :=
// sqrt(se_i) * rnorm / sqrt(d), with d = m for a damped problem, m - n for
// an over-determined undamped one, and 1 otherwise.
void scale_standard_errors(int m, int n, bool damped, double rnorm,
                           double* se) {
  double d = 1.0;
  if (m > n) d = static_cast<double>(m - n);
  if (damped) d = static_cast<double>(m);
  const double f = rnorm / std::sqrt(d);
  for (int i = 0; i < n; ++i) se[i] = std::sqrt(se[i]) * f;
}

}  // namespace

// LSQR (Paige and Saunders 1982): Golub-Kahan bidiagonalization of A started
// from b, with the bidiagonal system reduced by plane rotations so that x, w
// and the estimates are updated by short recurrences. The arguments are those
// of lsqr_ (see there). damp and conlim are read once; atol, btol and itnlim
// are read in every iteration.
void lsqr(int m, int n, double damp, bool wantse, const int* iw,
          const double* rw, double* u, double* v, double* w, double* x,
          double* se, const double* atol, const double* btol, double conlim,
          const int* itnlim, int* nout, int* istop, int* itn, double* anorm,
          double* acond, double* rnorm, double* arnorm, double* xnorm,
          InterruptCheck check) {
  *nout = 0;
  *itn = 0;
  *istop = 0;
  const bool damped = damp > 0.0;
  const double ctol = conlim > 0.0 ? 1.0 / conlim : 0.0;
  *anorm = 0.0;
  *acond = 0.0;
  *xnorm = 0.0;
  double dnorm = 0.0, res2 = 0.0, psi = 0.0, xnorm1 = 0.0, zeta = 0.0;
  for (int i = 0; i < n; ++i) {
    v[i] = 0.0;
    x[i] = 0.0;
  }
  if (wantse) {
    for (int i = 0; i < n; ++i) se[i] = 0.0;
  }

  // First step of the bidiagonalization: beta u = b, alfa v = A' u.
  double alfa = 0.0;
  double beta = dnrm2(m, u, 1);
  if (beta > 0.0) {
    scale_add_column_products(m, 1.0 / beta, v, u, iw, rw);
    alfa = dnrm2(n, v, 1);
  }
  if (alfa > 0.0) {
    dscal(n, 1.0 / alfa, v, 1);
    dcopy(n, v, 1, w, 1);
  }
  *arnorm = alfa * beta;
  if (*arnorm == 0.0) return;  // b = 0 or A'b = 0: x = 0 is exact

  double rhobar = alfa, phibar = beta;
  const double bnorm = beta;
  *rnorm = beta;
  double cs2 = -1.0, sn2 = 0.0;
  double* const se_sum = wantse ? se : nullptr;

  // One iteration touches every entry of A twice and the vectors a few
  // times; the interrupt check between iterations is rationed by that work.
  double entries = 0.0;
  for (int i = 0; i < m; ++i) entries += iw[i];
  const double steps_per_iteration = 2.0 * entries + 4.0 * (m + n);
  WorkPoll poll(check);

  for (;;) {
    poll.add(steps_per_iteration);
    *itn = *itn + 1;

    // Next bidiagonalization step: beta u = A v - alfa u, then
    // alfa v = A' u - beta v. Each scaling of u rides on the pass of a
    // product over the rows, and the scaling of v by 1/alfa on the update
    // pass below; v is not read in between.
    scale_add_row_products(m, -alfa, v, u, iw, rw);
    beta = dnrm2(m, u, 1);

    // Frobenius norm of the stacked matrix, from the previous alfa.
    double h = d2norm(alfa, beta);
    h = d2norm(h, damp);
    *anorm = d2norm(*anorm, h);

    bool scale_v = false;
    if (beta > 0.0) {
      dscal(n, -beta, v, 1);
      scale_add_column_products(m, 1.0 / beta, v, u, iw, rw);
      alfa = dnrm2(n, v, 1);
      scale_v = alfa > 0.0;
    }

    // Rotation eliminating the damping term from the lower bidiagonal
    // system; the removed residual component psi feeds rnorm.
    double rhobar1 = rhobar;
    if (damped) {
      rhobar1 = d2norm(rhobar, damp);
      const double cs1 = rhobar / rhobar1;
      const double sn1 = damp / rhobar1;
      psi = sn1 * phibar;
      phibar = cs1 * phibar;
    }

    // Rotation eliminating beta, giving the upper bidiagonal factor.
    const double rho = d2norm(rhobar1, beta);
    const double cs = rhobar1 / rho;
    const double sn = beta / rho;
    const double theta = sn * alfa;
    rhobar = -(cs * alfa);
    const double phi = cs * phibar;
    phibar = sn * phibar;
    const double tau = sn * phi;

    // x, w and the standard-error sums in one pass; the direction's norm
    // accumulates into the norm of the direction matrix.
    const double t1 = phi / rho;
    const double t2 = -(theta / rho);
    const double t3 = 1.0 / rho;
    const double dknorm = std::sqrt(update_solution(
        n, scale_v, scale_v ? 1.0 / alfa : 1.0, t1, t2, t3, v, w, x, se_sum));
    dnorm = d2norm(dnorm, dknorm);

    // Norm of x by a rotation on the right of the upper bidiagonal factor.
    const double delta = sn2 * rho;
    const double gammabar = -(cs2 * rho);
    const double rhs = phi - delta * zeta;
    const double zetabar = rhs / gammabar;
    *xnorm = d2norm(xnorm1, zetabar);
    const double gamma = d2norm(gammabar, theta);
    zeta = rhs / gamma;
    xnorm1 = d2norm(xnorm1, zeta);

    *acond = *anorm * dnorm;
    res2 = d2norm(res2, psi);
    *rnorm = d2norm(res2, phibar);
    *arnorm = alfa * std::fabs(tau);

    const double test1 = *rnorm / bnorm;
    const double test2 = *rnorm > 0.0 ? *arnorm / (*anorm * *rnorm) : 0.0;
    const double test3 = 1.0 / *acond;
    const double r = test1 / (1.0 + (*anorm * *xnorm) / bnorm);
    const double rtol = *btol + ((*atol * *anorm) * *xnorm) / bnorm;
    *istop = stop_code(*itn, *itnlim, test1, test2, test3, r, rtol, *atol,
                       ctol);
    if (*istop != 0) break;
    cs2 = gammabar / gamma;
    sn2 = theta / gamma;
  }

  if (wantse) scale_standard_errors(m, n, damped, *rnorm, se);
  if (damped && *istop == 2) *istop = 3;
}

}  // namespace nuro
