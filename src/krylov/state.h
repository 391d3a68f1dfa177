// The state that every Krylov iteration of the package shares: what a solve
// is asked to do (SolveSettings), the scalars that every method reports
// and the driver reads (SolveState), and the vectors of one right-hand
// side (SolveVectors). A method keeps its own scalars in the state's
// method storage (method_scalars<T>()), declared in its own file, so that
// no method's state lives in another's. The bottom of src/krylov/: it
// includes nothing of the folder.
#ifndef NURO_KRYLOV_STATE_H
#define NURO_KRYLOV_STATE_H

#include <cstddef>
#include <new>
#include <type_traits>

#include "sparse/linear_operator.h"

namespace nuro {

// The iterations of the method table (methods.h).
enum class Method { kLsqr, kLsmr };

struct SolveSettings {
  Method method = Method::kLsqr;
  double damp = 0.0;     // damping applied by the iteration (not stacked)
  bool wantse = false;
  double atol = 0.0, btol = 0.0, conlim = 0.0;
  int itnlim = 0;
  // Start from y0 (n values; nullptr: from 0). The iteration then solves
  // for the correction from the residual of y0, and its tests measure the
  // residual against `bnorm0` (the norm of the right-hand side of the
  // problem without a start) and ||y0 + correction||.
  const double* y0 = nullptr;
  double bnorm0 = 0.0;
  // 2: each iteration walks A twice, one product after the other, with
  // the rounding of lsqr_. 1: once, where the operator offers a walk for
  // both products (LinearOperator::one_pass); its rounding differs.
  int passes = 2;
  // Stop with kStopNotFinite (stop.h) once an estimate is not finite; off
  // for the exported lsqr_, whose stop codes are 0 to 5.
  bool finite_estimates = false;
};

// Room for a method's own scalars, in doubles.
constexpr std::size_t kMethodScalars = 32;

// The scalars of one solve that every method forms (see lsqr_ for their
// meaning), and the bookkeeping of the driver.
struct SolveState {
  int istop = 0, itn = 0;
  bool started = false, finished = false, damped = false, scale_v = false;
  double ctol = 0.0;
  // The Golub-Kahan bidiagonalization (bidiag.h): alpha and beta, the norm
  // of its start, and the factors left pending on u (u holds beta u) and,
  // along columns, the beta of the next step formed with this one.
  double alfa = 0.0, beta = 0.0, bnorm = 0.0;
  double du = 1.0, beta_next = 0.0;
  // The estimates, in the units of the solve.
  double anorm = 0.0, acond = 0.0, rnorm = 0.0, arnorm = 0.0, xnorm = 0.0;
  double xnorm_tested = 0.0;  // ||x|| in the stopping tests (y0 + x)
  double work = 0.0;  // elementary steps of one iteration, for polling
  // advance_solves() holds a solve once itn reaches pause_at (> 0), or
  // once its history rows fill the buffer, so that R's thread can look at
  // it between iterations.
  int pause_at = 0, history_len = 0;
  // The method's own scalars (method_scalars<T>()).
  alignas(double) unsigned char method[kMethodScalars * sizeof(double)] = {};
};

// The method's scalars of type T in st: `fresh` constructs them (at the
// start of a solve), else they are read as the last step left them.
template <class T>
T& method_scalars(SolveState* st, bool fresh = false) {
  static_assert(sizeof(T) <= sizeof(st->method), "method scalars too large");
  static_assert(std::is_trivially_copyable<T>::value &&
                    std::is_trivially_destructible<T>::value,
                "method scalars must be plain numbers");
  if (fresh) return *new (st->method) T();
  return *std::launder(reinterpret_cast<T*>(st->method));
}

// A method's own vectors of n values beside u, v, w and x (LSMR's hbar).
constexpr int kMostOwnVectors = 2;

struct SolveVectors {
  double* u = nullptr;   // rows(): the right-hand side on entry
  double* v = nullptr;   // n
  double* w = nullptr;   // n
  double* x = nullptr;   // n: the correction, the solution at the end
  double* se = nullptr;  // n, when wantse
  double* neg = nullptr;  // n scratch, when starting from y0
  ProductScratch scratch;
  double* own[kMostOwnVectors] = {nullptr, nullptr};
  // kHistoryColumns doubles per iteration for history_cap iterations
  // (nullptr: no history kept).
  double* history = nullptr;
  int history_cap = 0;
};

// A history row: rnorm, arnorm, anorm, acond and xnorm_tested after an
// iteration, in the units of the solve.
constexpr int kHistoryColumns = 5;

}  // namespace nuro

#endif  // NURO_KRYLOV_STATE_H
