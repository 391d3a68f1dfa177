// The one stopping test of the Krylov iterations (LSQR, LSMR and any other
// method of the table): the tests of Paige and Saunders (1982), section 6,
// on the estimates each method forms.
#ifndef NURO_KRYLOV_STOP_H
#define NURO_KRYLOV_STOP_H

#include "krylov/state.h"

namespace nuro {

// The stop codes beyond those of stop_code(): a solve that the caller's
// callback stopped, and one whose estimates of the norms are no longer
// finite numbers (A or b too large or too small for their products), which
// proves nothing, so that it is never reported as converged.
constexpr int kStopByCallback = 6;
constexpr int kStopNotFinite = 7;

// Stop code of one iteration: 5 at the iteration limit, else 0, then each
// test in turn (condition, ||A'r|| relative to ||A|| ||r||, ||r|| relative
// to ||b|| and ||A|| ||x||), a later one overriding an earlier one;
// test3 = 1 / acond, r the residual test relative to 1 + ||A|| ||x|| /
// ||b||.
int stop_code(int itn, int itnlim, double test1, double test2, double test3,
              double r, double rtol, double atol, double ctol);

// The tests on st's estimates after an iteration, with ||x|| = xnorm (from
// a start y0: ||y0 + x||, against the right-hand side of the problem
// itself); sets st->xnorm_tested and st->istop, and st->finished when a
// test holds, which it returns. Under s.finite_estimates, a non-finite
// estimate of ||r||, ||A'r||, ||A|| or ||x|| stops the solve with
// kStopNotFinite.
bool stopping_test(const SolveSettings& s, SolveState* st, double xnorm);

}  // namespace nuro

#endif  // NURO_KRYLOV_STOP_H
