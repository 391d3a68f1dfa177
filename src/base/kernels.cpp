// Level-1 vector kernels: the copies, norms and scalings of the sparse
// least-squares service, on plain pointers and sizes. Floating-point
// expressions keep their written order, one rounding per operation
// (Makevars forbids fused multiply-add).
#include "base/kernels.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// Euclidean norm in one pass by the scaled recurrence (kernels.h); a single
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

}  // namespace nuro
