// A linear operator whose products call R functions (see operator_r.h).
#include "operator_r.h"

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "base/poll.h"

namespace nuro {

namespace {

// Arguments of one call, bundled because R_UnwindProtect passes its callback a single pointer.
// `in` is borrowed and must stay valid until evaluate() has copied it.
struct Evaluation {
  SEXP fun;
  const double* in;
  int len;
};

// fun(x) with x a fresh double vector holding the input (the function may
// keep it); an integer result is turned into doubles.
SEXP evaluate(void* data) {
  const Evaluation* e = static_cast<const Evaluation*>(data);
  SEXP x = PROTECT(Rf_allocVector(REALSXP, e->len));
  if (e->len > 0) {
    std::memcpy(REAL(x), e->in, static_cast<std::size_t>(e->len) *
                                    sizeof(double));
  }
  SEXP call = PROTECT(Rf_lang2(e->fun, x));
  SEXP y = Rf_eval(call, R_GlobalEnv);
  if (TYPEOF(y) == INTSXP) y = Rf_coerceVector(y, REALSXP);
  // Releases x and the call, so y leaves here unprotected; call() protects it as soon as
  // R_UnwindProtect returns.
  UNPROTECT(2);
  return y;
}

// On an R jump out of evaluate(): back to the setjmp of the call, which
// records the fault; R resumes the jump later from raise().
void on_jump(void* data, Rboolean jump) {
  // R also runs this handler after a normal return, with jump FALSE, and then it must do nothing.
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(data), 1);
}

}  // namespace

bool is_function_form(SEXP a) {
  // The type and length tests come first, since the later terms read element 0 and its first
  // integer.
  return TYPEOF(a) == VECSXP && XLENGTH(a) == 5 &&
         TYPEOF(VECTOR_ELT(a, 0)) == INTSXP &&
         XLENGTH(VECTOR_ELT(a, 0)) == 1 &&
         INTEGER(VECTOR_ELT(a, 0))[0] == kFormFunctions;
}

SEXP RFunctions::call(SEXP fun, const char* name, const double* in,
                      int len_in, int len_out) const {
  calls_ = calls_ + 1;
  Evaluation e{fun, in, len_in};
  std::jmp_buf jump;
  // Returns 0 when first reached; the longjmp in on_jump() comes back here with 1, before any
  // result exists to check or unprotect.
  if (setjmp(jump)) {
    fault_ = kJumped;
    return nullptr;
  }
  SEXP y = PROTECT(R_UnwindProtect(evaluate, &e, on_jump, &jump, cont_));
  const char* what = nullptr;
  char detail[128];
  if (TYPEOF(y) != REALSXP) {
    std::snprintf(detail, sizeof detail, "an object of type %s",
                  Rf_type2char(TYPEOF(y)));
    what = detail;
  } else if (XLENGTH(y) != len_out) {
    std::snprintf(detail, sizeof detail, "%.0f values",
                  static_cast<double>(XLENGTH(y)));
    what = detail;
  } else {
    const double* yv = REAL(y);
    for (int i = 0; i < len_out; ++i) {
      if (!std::isfinite(yv[i])) {
        // ISNA is asked first because R's NA is itself a NaN.
        std::snprintf(detail, sizeof detail, "%s in element %d",
                      ISNA(yv[i]) ? "NA" : std::isnan(yv[i]) ? "NaN"
                                   : yv[i] > 0 ? "Inf" : "-Inf",
                      i + 1);
        what = detail;
        break;
      }
    }
  }
  if (what != nullptr) {
    // calls_ counts both functions together. With m = 3, an Ax that returns two values on the
    // second call is reported as "call 2 of the solve returned 2 values".
    std::snprintf(message_, sizeof message_,
                  "`A`: the operator's %s() must return %d finite numbers "
                  "(one per %s of `A`), but call %d of the solve returned %s.",
                  name, len_out, fun == ax_ ? "row" : "column", calls_, what);
    fault_ = kBadResult;
    UNPROTECT(1);
    return nullptr;
  }
  return y;
}

void RFunctions::forward(double da, const double* v, double* u,
                         const ProductScratch&) const {
  if (failed()) return;
  SEXP y = call(ax_, "Ax", v, n_, m_);
  if (y == nullptr) return;
  const double* yv = REAL(y);
  // Computes u = A v + da u, and only once the whole result has passed its checks, so a fault
  // leaves u untouched.
  for (int i = 0; i < m_; ++i) u[i] = yv[i] + u[i] * da;
  UNPROTECT(1);
  if (stacked_damp > 0.0) {
    // The damping rows, as Products forms them.
    double* ub = u + m_;
    for (int j = 0; j < n_; ++j) {
      // Adding 0.0 is not idle: it turns a product of -0.0 into +0.0.
      const double sum = 0.0 + stacked_damp * v[j];
      ub[j] = sum + ub[j] * da;
    }
  }
}

void RFunctions::adjoint(double du, bool scale_v, double dv, double* u,
                         double* v, const ProductScratch&) const {
  if (failed()) return;
  // Scales the damping rows too, and must precede the call: both Aty and the damping loop below
  // read the scaled u. A fault in Aty therefore leaves u, and v if asked, already scaled.
  dscal(rows(), du, u, 1);
  if (scale_v) dscal(n_, dv, v, 1);
  SEXP y = call(aty_, "Aty", u, m_, n_);
  if (y == nullptr) return;
  const double* yv = REAL(y);
  for (int j = 0; j < n_; ++j) v[j] = yv[j] + v[j];
  UNPROTECT(1);
  if (stacked_damp > 0.0) {
    const double* ub = u + m_;
    for (int j = 0; j < n_; ++j) v[j] = stacked_damp * ub[j] + v[j];
  }
}

double RFunctions::work() const { return kPollWork; }

void RFunctions::raise() const {
  // Does not return, so the error below is reached only for a bad result, whose text call() stored
  // in message_. Call this only when failed() is true.
  if (fault_ == kJumped) R_ContinueUnwind(cont_);
  Rf_error("%s", message_);
}

}  // namespace nuro
