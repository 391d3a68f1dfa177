// The one stopping test of the Krylov iterations (see stop.h).
#include "krylov/stop.h"

#include <cmath>

namespace nuro {

// A comparison with a NaN is false. The tests of the form 1 + e <= 1 hold
// when e is negligible against 1 in double precision.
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

bool stopping_test(const SolveSettings& s, SolveState* st, double xnorm) {
  const double bnorm = s.y0 ? s.bnorm0 : st->bnorm;
  st->xnorm_tested = xnorm;
  const double test1 = st->rnorm / bnorm;
  const double test2 =
      st->rnorm > 0.0 ? st->arnorm / (st->anorm * st->rnorm) : 0.0;
  const double test3 = 1.0 / st->acond;
  const double r = test1 / (1.0 + (st->anorm * xnorm) / bnorm);
  const double rtol = s.btol + ((s.atol * st->anorm) * xnorm) / bnorm;
  st->istop = stop_code(st->itn, s.itnlim, test1, test2, test3, r, rtol,
                        s.atol, st->ctol);
  if (s.finite_estimates &&
      (!std::isfinite(st->rnorm) || !std::isfinite(st->arnorm) ||
       !std::isfinite(st->anorm) || !std::isfinite(xnorm))) {
    st->istop = kStopNotFinite;
  }
  if (st->istop == 0) return false;
  st->finished = true;
  return true;
}

}  // namespace nuro
