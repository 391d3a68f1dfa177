// Sparse damped least squares: level-1 vector kernels, products with a
// sparse matrix, and the LSQR solver of
//
//   C. C. Paige and M. A. Saunders (1982), LSQR: An algorithm for sparse
//   linear equations and sparse least squares, ACM Transactions on
//   Mathematical Software 8(1), 43-71.
//
// Every numeric routine lives in namespace nuro and works on plain pointers
// and sizes, without R. The exported by-reference routines (lsqr_r.cpp) are
// thin wrappers around them, and the solver calls the internal functions
// only: R's own BLAS is loaded in the same process and exports dcopy_,
// dnrm2_ and dscal_ too, and a call through the exported names could be
// bound to its versions (whose dnrm2_ rounds differently). Floating-point
// expressions keep the order of the algorithm exactly, one rounding per
// operation (Makevars forbids fused multiply-add).
//
// The file has four parts: the kernels and the row-packed products of the
// exported entries; the LSQR iteration, written once over an abstract pair
// of products; the checks of a matrix held by R; and the products on a
// matrix read in place (by column, by row, dense), with their threads.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

#include "lsqr.h"
#include "parallel.h"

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

// The position in x of index c counted from kBase (1 for the row-packed
// layout, 0 for R's compressed matrices), widened before the shift so that
// the shift folds into the address.
template <int kBase>
inline std::ptrdiff_t at(int c) {
  return static_cast<std::ptrdiff_t>(c) - kBase;
}

// The sum from +0.0 of val(l) * x(col(l)), l = 1..count, added in entry
// order. Four entries are taken per loop turn (the same additions in the
// same order, with less loop overhead).
template <int kBase = 1>
inline double row_sum(int count, const int* col, const double* val,
                      const double* x) {
  double s = 0.0;
  int l = 0;
  for (; l + 4 <= count; l += 4) {
    s = s + val[l] * x[at<kBase>(col[l])];
    s = s + val[l + 1] * x[at<kBase>(col[l + 1])];
    s = s + val[l + 2] * x[at<kBase>(col[l + 2])];
    s = s + val[l + 3] * x[at<kBase>(col[l + 3])];
  }
  for (; l < count; ++l) s = s + val[l] * x[at<kBase>(col[l])];
  return s;
}

// x(col(l)) := val(l) * yi + x(col(l)), l = 1..count in entry order, four
// entries per loop turn as in row_sum; a repeated column sees the previous
// store, as each statement reads x after the one before has written it.
template <int kBase = 1>
inline void scatter_row(int count, const int* col, const double* val,
                        double yi, double* x) {
  int l = 0;
  for (; l + 4 <= count; l += 4) {
    double* x0 = x + at<kBase>(col[l]);
    *x0 = val[l] * yi + *x0;
    double* x1 = x + at<kBase>(col[l + 1]);
    *x1 = val[l + 1] * yi + *x1;
    double* x2 = x + at<kBase>(col[l + 2]);
    *x2 = val[l + 2] * yi + *x2;
    double* x3 = x + at<kBase>(col[l + 3]);
    *x3 = val[l + 3] * yi + *x3;
  }
  for (; l < count; ++l) {
    double* xj = x + at<kBase>(col[l]);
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


// ---------------------------------------------------------------------------
// The LSQR iteration, once for both solvers. An operator Op supplies
//   int rows() const, int cols() const, int threads() const,
//   void forward(double da, const double* v, double* u, scratch) const:
//     u := A v + da u, each row sum from +0.0 reaching u(i) once;
//   void adjoint(double du, bool scale_v, double dv, double* u, double* v,
//                scratch) const:
//     u := du u, then v := dv v when scale_v, then v := A' u + v;
// with the scalings of u and v done element by element as dscal does.

namespace {

// Vector passes run over blocks of this many elements when threaded.
constexpr std::ptrdiff_t kVectorBlock = 8192;

template <class Body>
void over_blocks(std::ptrdiff_t n, int threads, const Body& body) {
  parallel_blocks(n, kVectorBlock, threads, body);
}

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

// dnrm2(n, v) with two running sums over w in the same sequential pass:
// s := s + (t3 w_i)^2 (the squared components of the next direction
// w / rho, for dnorm) and, when y0 is given, g := g + y0_i w_i. The norm
// follows dnrm2 to the bit (a single element gives its magnitude); the
// sums are formed in ascending order. `kNorm` false skips the norm.
template <bool kNorm, bool kStart>
double norm_and_sums(int n, const double* v, const double* w, double t3,
                     const double* y0, double* s_out, double* g_out) {
  ScaledSumOfSquares sum;
  double s = 0.0, g = 0.0;
  int i = 0;
  for (; i + 2 <= n; i += 2) {
    if (kNorm) sum.add2(v[i], v[i + 1]);
    double q0 = t3 * w[i];
    q0 = q0 * q0;
    s = s + q0;
    double q1 = t3 * w[i + 1];
    q1 = q1 * q1;
    s = s + q1;
    if (kStart) {
      g = g + y0[i] * w[i];
      g = g + y0[i + 1] * w[i + 1];
    }
  }
  if (i < n) {
    if (kNorm) sum.add(v[i]);
    double q = t3 * w[i];
    q = q * q;
    s = s + q;
    if (kStart) g = g + y0[i] * w[i];
  }
  *s_out = s;
  *g_out = g;
  if (!kNorm || n < 1) return 0.0;
  if (n == 1) return std::fabs(v[0]);
  return sum.norm();
}

double norm_and_sums(bool norm, int n, const double* v, const double* w,
                     double t3, const double* y0, double* s, double* g) {
  if (norm) {
    return y0 ? norm_and_sums<true, true>(n, v, w, t3, y0, s, g)
              : norm_and_sums<true, false>(n, v, w, t3, y0, s, g);
  }
  return y0 ? norm_and_sums<false, true>(n, v, w, t3, y0, s, g)
            : norm_and_sums<false, false>(n, v, w, t3, y0, s, g);
}

// One block of the update pass: v := fv v first when kScaleV (the dscal
// of v by 1/alfa, fused into this pass), then x := x + t1 w,
// w := v + t2 w, and the squared components of the direction t3 w added
// to se when kWantSe, all from w before the pass.
template <bool kScaleV, bool kWantSe>
void update_block(std::ptrdiff_t begin, std::ptrdiff_t end, double fv,
                  double t1, double t2, double t3, double* v, double* w,
                  double* x, double* se) {
  for (std::ptrdiff_t i = begin; i < end; ++i) {
    if (kScaleV) v[i] = v[i] * fv;
    const double t = w[i];
    x[i] = t1 * t + x[i];
    w[i] = t2 * t + v[i];
    if (kWantSe) {
      double q = t3 * t;
      q = q * q;
      se[i] = se[i] + q;
    }
  }
}

void update_solution(int n, bool scale_v, double fv, double t1, double t2,
                     double t3, double* v, double* w, double* x, double* se,
                     int threads) {
  over_blocks(n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    if (scale_v && se != nullptr) {
      update_block<true, true>(b, e, fv, t1, t2, t3, v, w, x, se);
    } else if (scale_v) {
      update_block<true, false>(b, e, fv, t1, t2, t3, v, w, x, se);
    } else if (se != nullptr) {
      update_block<false, true>(b, e, fv, t1, t2, t3, v, w, x, se);
    } else {
      update_block<false, false>(b, e, fv, t1, t2, t3, v, w, x, se);
    }
  });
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

// ||y0 + d|| from ||y0||, y0'd and ||d||, scaled so that no square
// overflows; the estimate of ||d|| comes from the recurrence.
double start_offset_norm(double y0norm, double y0dot, double dnorm_est) {
  const double s = std::fmax(y0norm, dnorm_est);
  if (!(s > 0.0)) return 0.0;
  const double a = y0norm / s, c = dnorm_est / s;
  const double sq = a * a + 2.0 * (y0dot / s / s) + c * c;
  return std::sqrt(std::fmax(sq, 0.0)) * s;
}

// Start of a solve, steps 1 to 6 of the iteration's set-up: x, v (and se)
// zeroed, beta u = b, alfa v = A' u, w = v. Returns true when the start
// product alfa * beta is zero: x = 0 is then exact and no iteration runs.
template <class Op>
bool iteration_start(const Op& op, double damp, bool wantse, double conlim,
                     SolveState* st, const SolveVectors& vec) {
  const int m = op.rows(), n = op.cols(), threads = op.threads();
  *st = SolveState();
  st->damped = damp > 0.0;
  st->ctol = conlim > 0.0 ? 1.0 / conlim : 0.0;
  double* const v = vec.v;
  double* const x = vec.x;
  double* const se = vec.se;
  over_blocks(n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t i = b; i < e; ++i) {
      v[i] = 0.0;
      x[i] = 0.0;
    }
    if (wantse) {
      for (std::ptrdiff_t i = b; i < e; ++i) se[i] = 0.0;
    }
  });

  st->beta = dnrm2(m, vec.u, 1);
  if (st->beta > 0.0) {
    op.adjoint(1.0 / st->beta, false, 1.0, vec.u, vec.v, vec.scratch);
    st->alfa = dnrm2(n, vec.v, 1);
  }
  if (st->alfa > 0.0) {
    const double f = 1.0 / st->alfa;
    double* const w = vec.w;
    over_blocks(n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      dscal(static_cast<int>(e - b), f, v + b, 1);
      dcopy(static_cast<int>(e - b), v + b, 1, w + b, 1);
    });
  }
  st->arnorm = st->alfa * st->beta;
  if (st->arnorm == 0.0) {
    st->finished = true;
    return true;
  }
  st->rhobar = st->alfa;
  st->phibar = st->beta;
  st->bnorm = st->beta;
  st->rnorm = st->beta;
  st->cs2 = -1.0;
  st->sn2 = 0.0;
  return false;
}

// One iteration: the next bidiagonalization step (beta u = A v - alfa u,
// alfa v = A' u - beta v), the two plane rotations, the update of x, w and
// the standard-error sums, the norm estimates and the stopping tests. Each
// scaling of u or v rides on a product or on a pass over the unknowns.
// Returns true when the solve is over.
template <class Op>
bool iteration_step(const Op& op, const SolveSettings& s, SolveState* st,
                    const SolveVectors& vec) {
  const int m = op.rows(), n = op.cols();
  st->itn = st->itn + 1;

  op.forward(-st->alfa, vec.v, vec.u, vec.scratch);
  st->beta = dnrm2(m, vec.u, 1);
  const double beta = st->beta;

  // Frobenius norm of the stacked matrix, from the previous alfa.
  double h = d2norm(st->alfa, beta);
  h = d2norm(h, s.damp);
  st->anorm = d2norm(st->anorm, h);

  // Rotation eliminating the damping term from the lower bidiagonal
  // system; the removed residual component psi feeds rnorm.
  double rhobar1 = st->rhobar;
  if (st->damped) {
    rhobar1 = d2norm(st->rhobar, s.damp);
    const double cs1 = st->rhobar / rhobar1;
    const double sn1 = s.damp / rhobar1;
    st->psi = sn1 * st->phibar;
    st->phibar = cs1 * st->phibar;
  }
  // Rotation eliminating beta, giving the upper bidiagonal factor; its
  // first quantities do not need the new alfa.
  const double rho = d2norm(rhobar1, beta);
  const double cs = rhobar1 / rho;
  const double sn = beta / rho;
  const double t3 = 1.0 / rho;

  // alfa v = A' u - beta v; the sums of the direction's squares (and the
  // start's y0'w) come with the norm of v, from w before the update.
  double dsum = 0.0, gsum = 0.0;
  st->scale_v = false;
  if (beta > 0.0) {
    op.adjoint(1.0 / beta, true, -beta, vec.u, vec.v, vec.scratch);
    st->alfa = norm_and_sums(true, n, vec.v, vec.w, t3, s.y0, &dsum, &gsum);
    st->scale_v = st->alfa > 0.0;
  } else {
    norm_and_sums(false, n, vec.v, vec.w, t3, s.y0, &dsum, &gsum);
  }
  const double alfa = st->alfa;
  const double theta = sn * alfa;
  st->rhobar = -(cs * alfa);
  const double phi = cs * st->phibar;
  st->phibar = sn * st->phibar;
  const double tau = sn * phi;

  // x, w and the standard-error sums in one pass; the direction's norm
  // accumulates into the norm of the direction matrix.
  const double t1 = phi / rho;
  const double t2 = -(theta / rho);
  update_solution(n, st->scale_v, st->scale_v ? 1.0 / alfa : 1.0, t1, t2, t3,
                  vec.v, vec.w, vec.x, s.wantse ? vec.se : nullptr,
                  op.threads());
  const double dknorm = std::sqrt(dsum);
  st->dnorm = d2norm(st->dnorm, dknorm);
  if (s.y0) st->y0dot = st->y0dot + t1 * gsum;

  // Norm of x by a rotation on the right of the upper bidiagonal factor.
  const double delta = st->sn2 * rho;
  const double gammabar = -(st->cs2 * rho);
  const double rhs = phi - delta * st->zeta;
  const double zetabar = rhs / gammabar;
  st->xnorm = d2norm(st->xnorm1, zetabar);
  const double gamma = d2norm(gammabar, theta);
  st->zeta = rhs / gamma;
  st->xnorm1 = d2norm(st->xnorm1, st->zeta);

  st->acond = st->anorm * st->dnorm;
  st->res2 = d2norm(st->res2, st->psi);
  st->rnorm = d2norm(st->res2, st->phibar);
  st->arnorm = alfa * std::fabs(tau);

  // From a start y0 the residual is that of y0 + x, measured against the
  // right-hand side of the problem itself.
  const double bnorm = s.y0 ? s.bnorm0 : st->bnorm;
  const double xnorm =
      s.y0 ? start_offset_norm(st->y0norm, st->y0dot, st->xnorm) : st->xnorm;
  const double test1 = st->rnorm / bnorm;
  const double test2 =
      st->rnorm > 0.0 ? st->arnorm / (st->anorm * st->rnorm) : 0.0;
  const double test3 = 1.0 / st->acond;
  const double r = test1 / (1.0 + (st->anorm * xnorm) / bnorm);
  const double rtol = s.btol + ((s.atol * st->anorm) * xnorm) / bnorm;
  st->istop = stop_code(st->itn, s.itnlim, test1, test2, test3, r, rtol,
                        s.atol, st->ctol);
  if (st->istop != 0) {
    st->finished = true;
    return true;
  }
  st->cs2 = gammabar / gamma;
  st->sn2 = theta / gamma;
  return false;
}

// The products of lsqr_ on the row-packed arrays, one thread: the
// scalings of u fused into the passes over the rows (m >= 1 whenever a
// product is asked for), the scaling of v by dscal.
struct PackedRows {
  int m, n;
  const int* iw;
  const double* rw;
  int rows() const { return m; }
  int cols() const { return n; }
  int threads() const { return 1; }
  void forward(double da, const double* v, double* u,
               const ProductScratch&) const {
    add_row_products(m, v, u, iw, iw + m, rw, Scaled{da});
  }
  void adjoint(double du, bool scale_v, double dv, double* u, double* v,
               const ProductScratch&) const {
    if (scale_v) dscal(n, dv, v, 1);
    add_column_products(m, v, u, iw, iw + m, rw, Scaled{du});
  }
};

}  // namespace

// LSQR (Paige and Saunders 1982): Golub-Kahan bidiagonalization of A started
// from b, with the bidiagonal system reduced by plane rotations so that x, w
// and the estimates are updated by short recurrences. The arguments are those
// of lsqr_ (see there). damp and conlim are read once; atol, btol and itnlim
// are read in every iteration, and the outputs are written as the iteration
// forms them.
void lsqr(int m, int n, double damp, bool wantse, const int* iw,
          const double* rw, double* u, double* v, double* w, double* x,
          double* se, const double* atol, const double* btol, double conlim,
          const int* itnlim, int* nout, int* istop, int* itn, double* anorm,
          double* acond, double* rnorm, double* arnorm, double* xnorm,
          InterruptCheck check) {
  *nout = 0;
  *itn = 0;
  *istop = 0;
  const PackedRows op{m, n, iw, rw};
  SolveState st;
  const SolveVectors vec{u, v, w, x, wantse ? se : nullptr, nullptr,
                         ProductScratch()};
  const bool early = iteration_start(op, damp, wantse, conlim, &st, vec);
  *anorm = 0.0;
  *acond = 0.0;
  *xnorm = 0.0;
  *arnorm = st.arnorm;
  if (early) return;  // b = 0 or A'b = 0: x = 0 is exact
  *rnorm = st.rnorm;

  // One iteration touches every entry of A twice and the vectors a few
  // times; the interrupt check between iterations is rationed by that work.
  double entries = 0.0;
  for (int i = 0; i < m; ++i) entries += iw[i];
  const double steps_per_iteration = 2.0 * entries + 4.0 * (m + n);
  WorkPoll poll(check);
  SolveSettings s;
  s.damp = damp;
  s.wantse = wantse;
  for (;;) {
    poll.add(steps_per_iteration);
    s.atol = *atol;
    s.btol = *btol;
    s.itnlim = *itnlim;
    const bool done = iteration_step(op, s, &st, vec);
    *itn = st.itn;
    *anorm = st.anorm;
    *acond = st.acond;
    *rnorm = st.rnorm;
    *arnorm = st.arnorm;
    *xnorm = st.xnorm;
    *istop = st.istop;
    if (done) break;
  }
  if (wantse) scale_standard_errors(m, n, st.damped, st.rnorm, se);
  if (st.damped && *istop == 2) *istop = 3;
}

// ---------------------------------------------------------------------------
// Checks of a matrix held by R, in one pass over its arrays. Entries are
// checked in parallel blocks of lines; the first fault is that of the
// first block with one, so the report does not depend on the threads.

namespace {

constexpr std::ptrdiff_t kCheckBlock = 1 << 15;  // entries per check block

// Faults of the indices come before those of the values (a value is only
// a value where its index is sound).
struct BlockFaults {
  MatrixCheck index, value;
  double max_abs = 0.0;
};

void note(MatrixCheck* c, Fault f, double position, double value) {
  if (c->fault == Fault::kNone) {
    c->fault = f;
    c->position = position;
    c->value = value;
  }
}

// Combines per-block findings in block order.
MatrixCheck first_fault(const BlockFaults* blocks, std::ptrdiff_t count) {
  MatrixCheck out;
  for (std::ptrdiff_t b = 0; b < count; ++b) {
    if (blocks[b].index.fault != Fault::kNone) return blocks[b].index;
  }
  for (std::ptrdiff_t b = 0; b < count; ++b) {
    if (blocks[b].value.fault != Fault::kNone) return blocks[b].value;
    out.max_abs = std::max(out.max_abs, blocks[b].max_abs);
  }
  return out;
}

// The lines [begin, end) of `a`: indices in range (and increasing), values
// finite, the largest magnitude. A first pass only accumulates whether
// anything is wrong, without a branch per entry; a block where something
// is wrong is then read again to find its first fault.
void find_line_faults(const Lines& a, int begin, int end, bool increasing,
                      BlockFaults* f) {
  for (int k = begin; k < end; ++k) {
    long long prev = -1;
    for (int l = a.ptr[k]; l < a.ptr[k + 1]; ++l) {
      const int raw = a.idx[l];
      const long long i = static_cast<long long>(raw) - a.base;
      if (i < 0 || i >= a.span) {
        note(&f->index, Fault::kIndexRange, l + 1.0, raw);
      } else if (increasing && i <= prev) {
        note(&f->index, Fault::kIndexOrder, l + 1.0, raw);
      }
      prev = i;
      if (!std::isfinite(a.val[l])) {
        note(&f->value, Fault::kNotFinite, l + 1.0, a.val[l]);
      }
    }
  }
}

// Whether any of the values val[lo..hi) is not finite, and their largest
// magnitude. Magnitudes are compared as the bit patterns of |x|, which
// order like the numbers for everything but NaNs; NaNs and infinities have
// all exponent bits set and so the largest patterns, which flags them.
unsigned values_faulty(const double* val, std::ptrdiff_t lo, std::ptrdiff_t hi,
                       double* top) {
  const std::uint64_t mask = 0x7fffffffffffffffULL;
  const std::uint64_t inf = 0x7ff0000000000000ULL;
  std::uint64_t m0 = 0, m1 = 0;
  std::ptrdiff_t l = lo;
  for (; l + 2 <= hi; l += 2) {
    std::uint64_t a0, a1;
    std::memcpy(&a0, val + l, sizeof a0);
    std::memcpy(&a1, val + l + 1, sizeof a1);
    a0 &= mask;
    a1 &= mask;
    m0 = a0 > m0 ? a0 : m0;
    m1 = a1 > m1 ? a1 : m1;
  }
  if (l < hi) {
    std::uint64_t a0;
    std::memcpy(&a0, val + l, sizeof a0);
    a0 &= mask;
    m0 = a0 > m0 ? a0 : m0;
  }
  const std::uint64_t mm = m0 > m1 ? m0 : m1;
  std::memcpy(top, &mm, sizeof mm);
  return mm >= inf;
}

// Whether an index of idx[lo..hi) lies outside [base, base + span), and
// how many entries are not greater than the entry before them (from lo +
// 1 on). Four indices at a time where the compiler has vector types.
void index_sweep(const int* idx, std::ptrdiff_t lo, std::ptrdiff_t hi,
                 int base, int span, unsigned* outside, long long* steps) {
  // Indices are compared as unsigned after the shift by base, so that a
  // negative one lies outside too; flipping the sign bit turns the
  // unsigned comparison into a signed one.
  const unsigned ubase = static_cast<unsigned>(base);
  const int limit = static_cast<int>(static_cast<unsigned>(span) ^ 0x80000000u);
  unsigned out = 0;
  long long down = 0;
  std::ptrdiff_t l = lo;
#if defined(__GNUC__)
  typedef int v4 __attribute__((vector_size(16)));
  typedef unsigned u4 __attribute__((vector_size(16)));
  v4 out4 = {0, 0, 0, 0}, down4 = {0, 0, 0, 0};
  const u4 vbase = {ubase, ubase, ubase, ubase};
  const u4 vflip = {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u};
  const v4 vlimit = {limit, limit, limit, limit};
  if (l == lo && l + 1 <= hi) {
    out |= static_cast<unsigned>(idx[l]) - ubase >= static_cast<unsigned>(span);
    ++l;
  }
  for (; l + 4 <= hi; l += 4) {
    v4 cur, prev;
    std::memcpy(&cur, idx + l, sizeof cur);
    std::memcpy(&prev, idx + l - 1, sizeof prev);
    const v4 shifted = reinterpret_cast<v4>(
        (reinterpret_cast<u4>(cur) - vbase) ^ vflip);
    out4 |= shifted >= vlimit;
    down4 -= cur <= prev;
  }
  for (int q = 0; q < 4; ++q) {
    out |= out4[q] != 0;
    down += down4[q];
  }
#endif
  for (; l < hi; ++l) {
    out |= static_cast<unsigned>(idx[l]) - ubase >= static_cast<unsigned>(span);
    if (l > lo) down += idx[l] <= idx[l - 1];
  }
  *outside = out;
  *steps = down;
}

void check_line_block(const Lines& a, int begin, int end, bool increasing,
                      BlockFaults* f) {
  const std::ptrdiff_t lo = a.ptr[begin], hi = a.ptr[end];
  unsigned bad = values_faulty(a.val, lo, hi, &f->max_abs);
  unsigned outside = 0;
  long long steps = 0;
  index_sweep(a.idx, lo, hi, a.base, a.span, &outside, &steps);
  bad |= outside;
  if (increasing) {
    // Steps down are allowed only where a line starts.
    long long at_starts = 0;
    for (int k = begin + 1; k < end; ++k) {
      const int first = a.ptr[k];
      if (first > lo && first < a.ptr[k + 1]) {
        at_starts += a.idx[first] <= a.idx[first - 1];
      }
    }
    bad |= steps != at_starts;
  }
  if (bad) find_line_faults(a, begin, end, increasing, f);
}

// At most this many check blocks, so that their findings fit on the stack.
constexpr std::ptrdiff_t kMaxCheckBlocks = 256;

// Elements per block for `count` elements: about kCheckBlock, more when
// that would make too many blocks; at least 1.
std::ptrdiff_t check_block_size(std::ptrdiff_t count, std::ptrdiff_t work,
                                std::ptrdiff_t per_work) {
  if (count <= 0) return 1;
  std::ptrdiff_t size = work > 0 ? static_cast<std::ptrdiff_t>(
                                       static_cast<double>(per_work) *
                                       count / work)
                                 : count;
  size = std::max<std::ptrdiff_t>(size, (count + kMaxCheckBlocks - 1) /
                                            kMaxCheckBlocks);
  return std::min(std::max<std::ptrdiff_t>(size, 1), count);
}

MatrixCheck check_entries(const Lines& a, bool increasing, int threads) {
  const std::ptrdiff_t nnz = a.ptr[a.lines];
  const std::ptrdiff_t per = check_block_size(a.lines, nnz, kCheckBlock);
  BlockFaults faults[kMaxCheckBlocks];
  parallel_blocks(a.lines, per, threads,
                  [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                    check_line_block(a, static_cast<int>(b),
                                     static_cast<int>(e), increasing,
                                     faults + b / per);
                  });
  return first_fault(faults, a.lines > 0 ? (a.lines + per - 1) / per : 0);
}

}  // namespace

MatrixCheck check_lines(const Lines& a, std::ptrdiff_t ptr_len,
                        std::ptrdiff_t idx_len, std::ptrdiff_t val_len,
                        bool increasing, int threads) {
  MatrixCheck c;
  if (ptr_len != static_cast<std::ptrdiff_t>(a.lines) + 1) {
    note(&c, Fault::kPointerLength, ptr_len, ptr_len);
    return c;
  }
  if (a.ptr[0] != 0) {
    note(&c, Fault::kPointerStart, 1.0, a.ptr[0]);
    return c;
  }
  for (int k = 0; k < a.lines; ++k) {
    if (a.ptr[k + 1] < a.ptr[k]) {
      note(&c, Fault::kPointerOrder, k + 2.0, a.ptr[k + 1]);
      return c;
    }
  }
  if (a.ptr[a.lines] != idx_len) {
    note(&c, Fault::kPointerEnd, a.lines + 1.0, a.ptr[a.lines]);
    return c;
  }
  if (val_len != idx_len) {
    note(&c, Fault::kValueLength, val_len, val_len);
    return c;
  }
  return check_entries(a, increasing, threads);
}

MatrixCheck check_row_packed(int m, int n, const int* iw,
                             std::ptrdiff_t iw_len, const double* rw,
                             std::ptrdiff_t rw_len, int* ptr, int threads) {
  MatrixCheck c;
  if (iw_len < m) {
    note(&c, Fault::kIndexCount, iw_len, iw_len);
    return c;
  }
  long long total = 0;
  for (int i = 0; i < m; ++i) {
    if (iw[i] < 0) {
      note(&c, Fault::kCountNegative, i + 1.0, iw[i]);
      return c;
    }
    total += iw[i];
  }
  if (total + m > std::numeric_limits<int>::max()) {
    note(&c, Fault::kCountsTooMany, static_cast<double>(total + m),
         static_cast<double>(total + m));
    return c;
  }
  if (iw_len != m + total) {
    note(&c, Fault::kIndexCount, iw_len, iw_len);
    return c;
  }
  ptr[0] = 0;
  for (int i = 0; i < m; ++i) ptr[i + 1] = ptr[i] + iw[i];
  Lines a;
  a.lines = m;
  a.span = n;
  a.ptr = ptr;
  a.idx = iw + m;
  a.base = 1;
  a.val = rw;
  if (rw_len != total) {
    // The indices are checked first all the same.
    a.val = nullptr;
    MatrixCheck idx;
    for (int k = 0; k < m && idx.fault == Fault::kNone; ++k) {
      for (int l = ptr[k]; l < ptr[k + 1]; ++l) {
        if (iw[m + l] < 1 || iw[m + l] > n) {
          note(&idx, Fault::kIndexRange, l + 1.0, iw[m + l]);
          break;
        }
      }
    }
    if (idx.fault != Fault::kNone) return idx;
    note(&c, Fault::kValueLength, rw_len, rw_len);
    return c;
  }
  return check_entries(a, false, threads);
}

namespace {

// Integer NA is the smallest int; R's NA_real_ is a NaN and so not finite.
inline bool is_missing(int a) { return a == std::numeric_limits<int>::min(); }
inline bool is_missing(double a) { return !std::isfinite(a); }

// One block of a dense array: a fast pass for the largest magnitude and
// whether anything is missing, then a search for the first missing value.
void check_dense_block(const double* a, std::ptrdiff_t b, std::ptrdiff_t e,
                       BlockFaults* f) {
  if (!values_faulty(a, b, e, &f->max_abs)) return;
  for (std::ptrdiff_t k = b; k < e; ++k) {
    if (!std::isfinite(a[k])) {
      note(&f->value, Fault::kNotFinite, k + 1.0, a[k]);
      return;
    }
  }
}

void check_dense_block(const int* a, std::ptrdiff_t b, std::ptrdiff_t e,
                       BlockFaults* f) {
  double top = 0.0;
  bool missing = false;
  for (std::ptrdiff_t k = b; k < e; ++k) {
    missing |= is_missing(a[k]);
    const double v = std::fabs(static_cast<double>(a[k]));
    top = v > top ? v : top;
  }
  f->max_abs = top;
  if (missing) {
    for (std::ptrdiff_t k = b; k < e; ++k) {
      if (is_missing(a[k])) {
        note(&f->value, Fault::kNotFinite, k + 1.0,
             std::numeric_limits<double>::quiet_NaN());
        return;
      }
    }
  }
}

template <class T>
MatrixCheck check_dense_values(const T* a, std::ptrdiff_t len, int threads) {
  const std::ptrdiff_t per = check_block_size(len, len, kCheckBlock);
  BlockFaults faults[kMaxCheckBlocks];
  parallel_blocks(len, per, threads, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
    check_dense_block(a, b, e, faults + b / per);
  });
  return first_fault(faults, len > 0 ? (len + per - 1) / per : 0);
}

}  // namespace

MatrixCheck check_dense(const double* a, std::ptrdiff_t len, int threads) {
  return check_dense_values(a, len, threads);
}

MatrixCheck check_dense_int(const int* a, std::ptrdiff_t len, int threads) {
  return check_dense_values(a, len, threads);
}

double max_abs(const double* x, std::ptrdiff_t n) {
  double m = 0.0;
  values_faulty(x, 0, n, &m);
  return m;
}

// ---------------------------------------------------------------------------
// Products on a matrix read in place.

namespace {

// Rows (or columns) per parallel block of a product: about kLineWork
// entries, depending on the matrix's shape only, never on the threads.
constexpr double kLineWork = 32768.0;

std::ptrdiff_t line_block(int lines, double entries) {
  if (lines <= 0) return 1;
  const double per = entries > 0.0 ? kLineWork * lines / entries : lines;
  return static_cast<std::ptrdiff_t>(
      std::fmin(std::fmax(per, 16.0), static_cast<double>(lines)));
}

std::ptrdiff_t nonzeros(const Lines& a) { return a.ptr[a.lines]; }

// The two sums of the products along a line: a row sum adds each product
// to the running sum (s + p), a column's chain adds the running value to
// each product (p + x(j)), as the row-packed products write them.
struct RowSum {
  static double add(double s, double p) { return s + p; }
};
struct ColumnChain {
  static double add(double acc, double p) { return p + acc; }
};

// Rows at least this long on average are summed two at a time: each of
// the two keeps its own running sum, with its own operations in its own
// order, but the additions of one need not wait for those of the other.
// (A row's additions are a chain of dependent roundings; on long rows that
// chain, not the memory, sets the pace. On short rows the processor
// overlaps consecutive rows by itself.)
constexpr double kPairLength = 24.0;

// Elements ahead of the walk that two lines fetch, so that both streams
// stay ahead of the walk beyond the cache.
constexpr int kFetchAhead = 256;

inline void fetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// One line: acc := add(acc, val(l) * g(idx(l))) for its entries in order.
template <int kBase, class Add>
inline double walk_line(const int* idx, const double* val, int count,
                        const double* g, double acc) {
  int l = 0;
  for (; l + 4 <= count; l += 4) {
    acc = Add::add(acc, val[l] * g[at<kBase>(idx[l])]);
    acc = Add::add(acc, val[l + 1] * g[at<kBase>(idx[l + 1])]);
    acc = Add::add(acc, val[l + 2] * g[at<kBase>(idx[l + 2])]);
    acc = Add::add(acc, val[l + 3] * g[at<kBase>(idx[l + 3])]);
  }
  for (; l < count; ++l) acc = Add::add(acc, val[l] * g[at<kBase>(idx[l])]);
  return acc;
}

// Lines k0 and k1 side by side over their common length, then each alone.
template <int kBase, class Add>
inline void walk_two_lines(const Lines& a, std::ptrdiff_t k0, const double* g,
                           double* acc0, double* acc1) {
  const int b0 = a.ptr[k0], b1 = a.ptr[k0 + 1], e1 = a.ptr[k0 + 2];
  const int n0 = b1 - b0, n1 = e1 - b1;
  const int len = n0 < n1 ? n0 : n1;
  const int* c0 = a.idx + b0;
  const int* c1 = a.idx + b1;
  const double* v0 = a.val + b0;
  const double* v1 = a.val + b1;
  double s0 = *acc0, s1 = *acc1;
  int l = 0;
  for (; l + 8 <= len; l += 8) {
    fetch(v0 + l + kFetchAhead);
    fetch(v1 + l + kFetchAhead);
    fetch(c0 + l + 2 * kFetchAhead);
    fetch(c1 + l + 2 * kFetchAhead);
    for (int q = l; q < l + 8; ++q) {
      s0 = Add::add(s0, v0[q] * g[at<kBase>(c0[q])]);
      s1 = Add::add(s1, v1[q] * g[at<kBase>(c1[q])]);
    }
  }
  for (; l < len; ++l) {
    s0 = Add::add(s0, v0[l] * g[at<kBase>(c0[l])]);
    s1 = Add::add(s1, v1[l] * g[at<kBase>(c1[l])]);
  }
  *acc0 = walk_line<kBase, Add>(c0 + len, v0 + len, n0 - len, g, s0);
  *acc1 = walk_line<kBase, Add>(c1 + len, v1 + len, n1 - len, g, s1);
}

bool long_lines(const Lines& a) {
  return a.lines > 0 &&
         static_cast<double>(a.ptr[a.lines]) >= kPairLength * a.lines;
}

// out[k] := (sum from +0.0 over line k of val * g[idx]) + out[k] * da for
// the lines [begin, end): the row sums of a matrix held by row.
template <int kBase>
void gather_lines(const Lines& a, std::ptrdiff_t begin, std::ptrdiff_t end,
                  double da, const double* g, double* out) {
  std::ptrdiff_t k = begin;
  if (long_lines(a)) {
    for (; k + 2 <= end; k += 2) {
      double s0 = 0.0, s1 = 0.0;
      walk_two_lines<kBase, RowSum>(a, k, g, &s0, &s1);
      out[k] = s0 + out[k] * da;
      out[k + 1] = s1 + out[k + 1] * da;
    }
  }
  for (; k < end; ++k) {
    const int first = a.ptr[k];
    const double s =
        row_sum<kBase>(a.ptr[k + 1] - first, a.idx + first, a.val + first, g);
    out[k] = s + out[k] * da;
  }
}

// acc := val * g[idx] + acc along line k from acc = out[k] (times dv when
// kScale), for the lines [begin, end): A' u on a matrix held by column,
// each out[k] receiving its contributions in ascending row order.
// (Walking two columns side by side was measured slower here: a column's
// products gather from the long vector u, and the second stream of
// gathers costs more than the shorter chain saves.)
template <int kBase, bool kScale>
void chain_lines(const Lines& a, std::ptrdiff_t begin, std::ptrdiff_t end,
                 double dv, const double* g, double* out) {
  for (std::ptrdiff_t k = begin; k < end; ++k) {
    const double acc = kScale ? out[k] * dv : out[k];
    const int first = a.ptr[k];
    out[k] = walk_line<kBase, ColumnChain>(a.idx + first, a.val + first,
                                           a.ptr[k + 1] - first, g, acc);
  }
}

template <int kBase>
void chain_lines(const Lines& a, std::ptrdiff_t begin, std::ptrdiff_t end,
                 bool scale, double dv, const double* g, double* out) {
  if (scale) {
    chain_lines<kBase, true>(a, begin, end, dv, g, out);
  } else {
    chain_lines<kBase, false>(a, begin, end, dv, g, out);
  }
}

// t[i] := t[i] + val * x[j] over the columns j = 0..n-1 in ascending order,
// entries start[j] .. end[j] - 1 of each: the row sums of a matrix held by
// column, accumulated in ascending column order for every row.
void scatter_columns(const Lines& a, const int* start, const int* end,
                     const double* x, double* t) {
  const int* idx = a.idx;
  const double* val = a.val;
  for (int j = 0; j < a.lines; ++j) {
    const double xj = x[j];
    int l = start[j];
    const int last = end[j];
    for (; l + 4 <= last; l += 4) {
      double* t0 = t + idx[l];
      *t0 = *t0 + val[l] * xj;
      double* t1 = t + idx[l + 1];
      *t1 = *t1 + val[l + 1] * xj;
      double* t2 = t + idx[l + 2];
      *t2 = *t2 + val[l + 2] * xj;
      double* t3 = t + idx[l + 3];
      *t3 = *t3 + val[l + 3] * xj;
    }
    for (; l < last; ++l) {
      double* ti = t + idx[l];
      *ti = *ti + val[l] * xj;
    }
  }
}

// u[i] := t[i] + u[i] * da and t[i] := +0.0 for rows [begin, end), so that
// t is zero again for the next product.
void add_row_sums(std::ptrdiff_t begin, std::ptrdiff_t end, double da,
                  double* t, double* u) {
  for (std::ptrdiff_t i = begin; i < end; ++i) {
    u[i] = t[i] + u[i] * da;
    t[i] = 0.0;
  }
}

// x(j) := val * yi + x(j) for the rows [0, m) in ascending order, with
// yi := u[i] * du stored back first: A' u on a matrix held by row, on one
// thread.
template <int kBase>
void scatter_rows(const Lines& a, double du, double* u, double* x) {
  for (int i = 0; i < a.lines; ++i) {
    const double yi = u[i] * du;
    u[i] = yi;
    const int first = a.ptr[i];
    scatter_row<kBase>(a.ptr[i + 1] - first, a.idx + first, a.val + first, yi,
                       x);
  }
}

// A dense column-major matrix, its zeros skipped as in the row-packed
// form of it (which stores only nonzeros). Rows per block of A v.
constexpr std::ptrdiff_t kDenseRows = 256;

// Row sums for the rows [begin, end) (at most kDenseRows): each from +0.0
// over the nonzero entries in ascending column order. Adding +0.0 in place
// of a skipped entry leaves a sum that started at +0.0 unchanged (such a
// sum is never -0.0), and the product with a skipped zero is not formed.
template <class T>
void dense_row_sums(const T* a, std::ptrdiff_t m, int n, std::ptrdiff_t begin,
                    std::ptrdiff_t end, double da, const double* x,
                    double* u) {
  double s[kDenseRows];
  const std::ptrdiff_t len = end - begin;
  for (std::ptrdiff_t k = 0; k < len; ++k) s[k] = 0.0;
  for (int j = 0; j < n; ++j) {
    const T* col = a + begin + static_cast<std::ptrdiff_t>(j) * m;
    const double xj = x[j];
    for (std::ptrdiff_t k = 0; k < len; ++k) {
      const double aij = static_cast<double>(col[k]);
      const double p = aij != 0.0 ? aij * xj : 0.0;
      s[k] = s[k] + p;
    }
  }
  for (std::ptrdiff_t k = 0; k < len; ++k) {
    u[begin + k] = s[k] + u[begin + k] * da;
  }
}

// acc := a(i, j) * u(i) + acc over the nonzero a(i, j) of column j in
// ascending row order, from acc = v(j) (times dv when scale), for the
// columns [begin, end).
template <class T>
void dense_column_chains(const T* a, std::ptrdiff_t m, std::ptrdiff_t begin,
                         std::ptrdiff_t end, bool scale, double dv,
                         const double* u, double* v) {
  for (std::ptrdiff_t j = begin; j < end; ++j) {
    const T* col = a + j * m;
    double acc = scale ? v[j] * dv : v[j];
    for (std::ptrdiff_t i = 0; i < m; ++i) {
      const double aij = static_cast<double>(col[i]);
      const double next = aij * u[i] + acc;
      acc = aij != 0.0 ? next : acc;
    }
    v[j] = acc;
  }
}

// x := f x over blocks (the dscal of a vector by f, in parallel).
void scale_vector(std::ptrdiff_t n, double f, double* x, int threads) {
  over_blocks(n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t i = b; i < e; ++i) x[i] = x[i] * f;
  });
}

}  // namespace

void Products::forward(double da, const double* v, double* u,
                       const ProductScratch& s) const {
  const int m = a.m, n = a.n;
  const double* x = v;
  if (colfac != nullptr) {
    double* c = s.cols;
    const double* f = colfac;
    over_blocks(n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t j = b; j < e; ++j) c[j] = f[j] * v[j];
    });
    x = c;
  }
  switch (a.storage) {
    case Storage::kRows: {
      const Lines& L = a.lines;
      const std::ptrdiff_t blk = line_block(m, nonzeros(L));
      parallel_blocks(m, blk, threads, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
        if (L.base == 1) {
          gather_lines<1>(L, b, e, da, x, u);
        } else {
          gather_lines<0>(L, b, e, da, x, u);
        }
      });
      break;
    }
    case Storage::kColumns:
      if (cross.ptr != nullptr) {
        // The rows of the cross index, in parallel blocks.
        const std::ptrdiff_t blk = line_block(m, nonzeros(cross));
        parallel_blocks(m, blk, threads,
                        [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                          gather_lines<0>(cross, b, e, da, x, u);
                        });
      } else {
        // One thread: the columns scattered into row sums, then added.
        scatter_columns(a.lines, a.lines.ptr, a.lines.ptr + 1, x, s.rows);
        add_row_sums(0, m, da, s.rows, u);
      }
      break;
    case Storage::kDense:
    case Storage::kDenseInt:
      parallel_blocks(m, kDenseRows, threads,
                      [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                        if (a.storage == Storage::kDense) {
                          dense_row_sums(a.dense, m, n, b, e, da, x, u);
                        } else {
                          dense_row_sums(a.dense_int, m, n, b, e, da, x, u);
                        }
                      });
      break;
  }
  if (stacked_damp > 0.0) {
    // The damping rows: one entry each, delta in column j.
    double* ub = u + m;
    const double delta = stacked_damp;
    over_blocks(n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t j = b; j < e; ++j) {
        const double sum = 0.0 + delta * x[j];
        ub[j] = sum + ub[j] * da;
      }
    });
  }
}

void Products::adjoint(double du, bool scale_v, double dv, double* u,
                       double* v, const ProductScratch& s) const {
  const int m = a.m, n = a.n;
  // With column factors, A' u is formed from zero apart and scaled into v.
  double* target = v;
  bool scale = scale_v;
  if (colfac != nullptr) {
    target = s.cols;
    scale = false;
    over_blocks(n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t j = b; j < e; ++j) target[j] = 0.0;
    });
  }
  // The matrix by row, where it is at hand: as held, or its cross index.
  const Lines* by_row = a.storage == Storage::kRows ? &a.lines
                        : cross.ptr != nullptr     ? &cross
                                                   : nullptr;
  // Scattering the rows is the faster walk on one thread; on several, A' u
  // goes over blocks of columns unless only the rows are at hand.
  const bool row_scatter =
      by_row != nullptr && (threads == 1 || cross.ptr == nullptr);
  if (row_scatter) {
    // One thread over the rows: u scaled row by row within the pass.
    if (scale) scale_vector(n, dv, target, 1);
    if (by_row->base == 1) {
      scatter_rows<1>(*by_row, du, u, target);
    } else {
      scatter_rows<0>(*by_row, du, u, target);
    }
    if (stacked_damp > 0.0) scale_vector(n, du, u + m, threads);
  } else {
    scale_vector(rows(), du, u, threads);
    switch (a.storage) {
      case Storage::kRows:
      case Storage::kColumns: {
        const Lines& L = a.storage == Storage::kRows ? cross : a.lines;
        const std::ptrdiff_t blk = line_block(n, nonzeros(L));
        parallel_blocks(n, blk, threads,
                        [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                          if (L.base == 1) {
                            chain_lines<1>(L, b, e, scale, dv, u, target);
                          } else {
                            chain_lines<0>(L, b, e, scale, dv, u, target);
                          }
                        });
        break;
      }
      case Storage::kDense:
      case Storage::kDenseInt: {
        const std::ptrdiff_t blk =
            std::max<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(
                                            kLineWork / std::max(m, 1)));
        parallel_blocks(n, blk, threads,
                        [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                          if (a.storage == Storage::kDense) {
                            dense_column_chains(a.dense, m, b, e, scale, dv, u,
                                                target);
                          } else {
                            dense_column_chains(a.dense_int, m, b, e, scale,
                                                dv, u, target);
                          }
                        });
        break;
      }
    }
  }
  if (stacked_damp > 0.0) {
    // The damping rows come after the rows of A.
    const double* ub = u + m;
    const double delta = stacked_damp;
    over_blocks(n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t j = b; j < e; ++j) {
        target[j] = delta * ub[j] + target[j];
      }
    });
  }
  if (colfac != nullptr) {
    const double* c = target;
    const double* f = colfac;
    over_blocks(n, threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t j = b; j < e; ++j) {
        const double vj = scale_v ? v[j] * dv : v[j];
        v[j] = f[j] * c[j] + vj;
      }
    });
  }
}

// ---------------------------------------------------------------------------
// The cross index: the matrix compressed the other way, built once per call
// when the products run on several threads, or when a long solve on one
// thread walks a matrix held by column by row. A matrix held by row then
// forms A' u over blocks of columns, one held by column A v over blocks of
// rows, each output element still receiving its contributions in the one
// order of the single-thread products.

namespace {

bool compressed(const MatrixView& a) {
  return a.storage == Storage::kRows || a.storage == Storage::kColumns;
}

// Blocks of lines in building the cross index: two per thread, so that the
// work spreads, but no more than keep their counts per cross line (blocks x
// span ints) within twice the matrix's entries. The index itself does not
// depend on the blocks: it is the stable order of the entries.
int cross_blocks(const Lines& L, int threads) {
  const double by_size =
      2.0 * static_cast<double>(nonzeros(L)) / std::max(L.span, 1);
  const double wanted = 2.0 * std::max(threads, 1);
  return static_cast<int>(std::fmax(
      1.0, std::fmin(std::fmin(wanted, 64.0), std::fmin(by_size, L.lines))));
}

// The entries of the lines [begin, end) counted per cross line into cnt.
void count_cross(const Lines& L, std::ptrdiff_t begin, std::ptrdiff_t end,
                 int* cnt) {
  for (int j = 0; j < L.span; ++j) cnt[j] = 0;
  for (std::ptrdiff_t k = begin; k < end; ++k) {
    for (int l = L.ptr[k]; l < L.ptr[k + 1]; ++l) ++cnt[L.idx[l] - L.base];
  }
}

// A stable counting sort of the entries by their other index: cross line
// j holds the entries with other index j in ascending line order and,
// within a line, in storage order; its indices are line numbers from 0.
// The lines are split into fixed blocks, counted and then placed in
// parallel, each block writing its own places.
void build_cross(const Lines& L, int threads, int* ints, double* doubles,
                 Lines* out) {
  const int lines = L.lines, span = L.span;
  const std::ptrdiff_t nnz = nonzeros(L);
  int* ptr = ints;
  int* idx = ptr + (span + 1);
  int* cnt = idx + nnz;  // blocks x span: counts, then write positions
  const int wanted = cross_blocks(L, threads);
  const std::ptrdiff_t per = (lines + wanted - 1) / wanted;
  const int blocks = static_cast<int>((lines + per - 1) / per);
  parallel_blocks(lines, per, threads,
                  [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                    count_cross(L, b, e, cnt + (b / per) * span);
                  });
  // Totals per cross line, their running sum, then each block's first
  // place in each cross line.
  over_blocks(span, threads, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t j = b; j < e; ++j) {
      int total = 0;
      for (int k = 0; k < blocks; ++k) total += cnt[k * span + j];
      ptr[j + 1] = total;
    }
  });
  ptr[0] = 0;
  for (int j = 0; j < span; ++j) ptr[j + 1] += ptr[j];
  over_blocks(span, threads, [&](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t j = b; j < e; ++j) {
      int pos = ptr[j];
      for (int k = 0; k < blocks; ++k) {
        const int c = cnt[k * span + j];
        cnt[k * span + j] = pos;
        pos += c;
      }
    }
  });
  parallel_blocks(lines, per, threads,
                  [&](std::ptrdiff_t b, std::ptrdiff_t e) {
                    int* place = cnt + (b / per) * span;
                    for (std::ptrdiff_t k = b; k < e; ++k) {
                      for (int l = L.ptr[k]; l < L.ptr[k + 1]; ++l) {
                        const int q = place[L.idx[l] - L.base]++;
                        idx[q] = static_cast<int>(k);
                        doubles[q] = L.val[l];
                      }
                    }
                  });
  out->lines = span;
  out->span = lines;
  out->ptr = ptr;
  out->idx = idx;
  out->base = 0;
  out->val = doubles;
}

}  // namespace

std::ptrdiff_t products_index_ints(const MatrixView& a, int threads) {
  if (!compressed(a)) return 0;
  const Lines& L = a.lines;
  return (static_cast<std::ptrdiff_t>(L.span) + 1) + nonzeros(L) +
         static_cast<std::ptrdiff_t>(cross_blocks(L, threads)) * L.span;
}

std::ptrdiff_t products_index_doubles(const MatrixView& a) {
  if (!compressed(a)) return 0;
  return nonzeros(a.lines);
}

void prepare_products(Products* p, int threads, int* ints, double* doubles) {
  if (!compressed(p->a) || p->a.m == 0 || p->a.n == 0) return;
  build_cross(p->a.lines, threads, ints, doubles, &p->cross);
}

std::ptrdiff_t products_scratch_rows(const Products& p) {
  return p.a.storage == Storage::kColumns && p.cross.ptr == nullptr ? p.a.m
                                                                    : 0;
}

std::ptrdiff_t products_scratch_cols(const Products& p) {
  return p.colfac != nullptr ? p.a.n : 0;
}

// ---------------------------------------------------------------------------
// Column norms, for the column scaling of lsqr(scale = TRUE).

void column_norms(const MatrixView& a, double f, double* norm,
                  double* scratch) {
  const int n = a.n;
  // The recurrence of dnrm2 for every column at once, in ascending row
  // order, from the scratch space.
  ScaledSumOfSquares* sums = reinterpret_cast<ScaledSumOfSquares*>(scratch);
  for (int j = 0; j < n; ++j) new (sums + j) ScaledSumOfSquares();
  switch (a.storage) {
    case Storage::kColumns:
    case Storage::kRows: {
      const Lines& L = a.lines;
      const bool by_row = a.storage == Storage::kRows;
      for (int k = 0; k < L.lines; ++k) {
        for (int l = L.ptr[k]; l < L.ptr[k + 1]; ++l) {
          sums[by_row ? L.idx[l] - L.base : k].add(f * L.val[l]);
        }
      }
      break;
    }
    case Storage::kDense:
    case Storage::kDenseInt:
      for (int j = 0; j < n; ++j) {
        const std::ptrdiff_t col = static_cast<std::ptrdiff_t>(j) * a.m;
        for (int i = 0; i < a.m; ++i) {
          const double aij = a.storage == Storage::kDense
                                 ? a.dense[col + i]
                                 : static_cast<double>(a.dense_int[col + i]);
          sums[j].add(f * aij);
        }
      }
      break;
  }
  for (int j = 0; j < n; ++j) norm[j] = sums[j].norm();
}

// ---------------------------------------------------------------------------
// The solver behind lsqr().

namespace {

// The operator seen by the iteration: the products and their team.
struct General {
  const Products& p;
  int rows() const { return p.rows(); }
  int cols() const { return p.a.n; }
  int threads() const { return p.threads; }
  void forward(double da, const double* v, double* u,
               const ProductScratch& s) const {
    p.forward(da, v, u, s);
  }
  void adjoint(double du, bool scale_v, double dv, double* u, double* v,
               const ProductScratch& s) const {
    p.adjoint(du, scale_v, dv, u, v, s);
  }
};

double entries(const MatrixView& a) {
  if (a.storage == Storage::kRows || a.storage == Storage::kColumns) {
    return static_cast<double>(a.lines.ptr[a.lines.lines]);
  }
  return static_cast<double>(a.m) * a.n;
}

}  // namespace

bool solve_start(const Products& p, const SolveSettings& s, SolveState* st,
                 const SolveVectors& vec) {
  const bool early =
      iteration_start(General{p}, s.damp, s.wantse, s.conlim, st, vec);
  st->started = true;
  if (s.y0 != nullptr) st->y0norm = dnrm2(p.a.n, s.y0, 1);
  st->work = iteration_work(p);
  return early;
}

double iteration_work(const Products& p) {
  return 2.0 * entries(p.a) + 4.0 * (p.rows() + p.a.n);
}

bool solve_step(const Products& p, const SolveSettings& s, SolveState* st,
                const SolveVectors& vec) {
  return iteration_step(General{p}, s, st, vec);
}

void solve_finish(const Products& p, const SolveSettings& s,
                  SolveState* st, const SolveVectors& vec, int m_data,
                  bool damped_problem) {
  const int n = p.a.n;
  if (s.wantse && st->itn > 0) {
    scale_standard_errors(m_data, n, damped_problem, st->rnorm, vec.se);
  }
  if (damped_problem && st->istop == 2) st->istop = 3;
  if (s.y0 != nullptr) {
    double* x = vec.x;
    const double* y0 = s.y0;
    over_blocks(n, p.threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
      for (std::ptrdiff_t i = b; i < e; ++i) x[i] = y0[i] + x[i];
    });
  }
}

int advance_solves(const Products& p, const SolveSettings* s,
                   SolveState* st, const SolveVectors* vec, int count,
                   double work, int threads) {
  parallel_blocks(count, 1, threads, [&](std::ptrdiff_t c, std::ptrdiff_t) {
    double spent = 0.0;
    if (!st[c].started) {
      if (s[c].y0 != nullptr) {
        start_residual(p, s[c].y0, vec[c].neg, vec[c].u, vec[c].scratch);
      }
      solve_start(p, s[c], st + c, vec[c]);
      st[c].started = true;
      spent += st[c].work / 2.0;
    }
    while (!st[c].finished && spent < work) {
      solve_step(p, s[c], st + c, vec[c]);
      spent += st[c].work;
    }
  });
  int running = 0;
  for (int c = 0; c < count; ++c) running += st[c].finished ? 0 : 1;
  return running;
}

void start_residual(const Products& p, const double* x, double* neg,
                    double* u, const ProductScratch& s) {
  const int n = p.a.n;
  over_blocks(n, p.threads, [=](std::ptrdiff_t b, std::ptrdiff_t e) {
    for (std::ptrdiff_t j = b; j < e; ++j) neg[j] = -x[j];
  });
  p.forward(1.0, neg, u, s);
}

}  // namespace nuro
