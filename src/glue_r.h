// What the .Call glue of the interpolation and resampling entries shares:
// scratch, the thread count, and the R memory of one run.
//
// Each entry first checks its arguments and extracts plain pointers (where
// an R error is harmless: nothing runs yet), then runs the core, which
// calls no R API but the interrupt check it is handed. The R objects the
// run reads and writes are kept in one protected list, so that the run's
// inputs, scratch and result are named in one place. No C++ object with a
// destructor lives in these frames: a longjmp crosses none.
#ifndef NURO_GLUE_R_H
#define NURO_GLUE_R_H

#include <R.h>
#include <Rinternals.h>

#include <cstddef>

namespace nuro {

// Scratch for the duration of one .Call (R frees it when the call returns).
template <class T>
T* scratch(std::size_t n) {
  return reinterpret_cast<T*>(R_alloc(n > 0 ? n : 1, sizeof(T)));
}

// A thread count: its first element, at least 1.
inline int thread_count(SEXP threads) {
  const int n = Rf_asInteger(threads);
  return n == NA_INTEGER || n < 1 ? 1 : n;
}

// The R objects a run reads and writes, held in one list that the caller
// protects: the coerced inputs, the scratch and the result. Slot 0 is the
// result.
class RunMemory {
 public:
  static constexpr R_xlen_t kSlots = 24;

  // A new list of slots, unprotected.
  static SEXP new_list() { return Rf_allocVector(VECSXP, kSlots); }

  explicit RunMemory(SEXP list) : list_(list), used_(1) {}

  // Keeps v alive as long as the list; returns it.
  SEXP keep(SEXP v) {
    if (used_ >= kSlots) Rf_error("internal: a run holds too many objects");
    SET_VECTOR_ELT(list_, used_++, v);
    return v;
  }

  // n values of T (at least one) that live as long as the list.
  template <class T>
  T* take(std::size_t n) {
    const double bytes = static_cast<double>(n > 0 ? n : 1) * sizeof(T);
    if (bytes > static_cast<double>(R_XLEN_T_MAX)) {
      Rf_error("the scratch of %.0f bytes is longer than R's longest vector",
               bytes);
    }
    SEXP v = keep(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(bytes)));
    return reinterpret_cast<T*>(RAW(v));
  }

  // The result, in slot 0.
  SEXP set_result(SEXP out) {
    SET_VECTOR_ELT(list_, 0, out);
    return out;
  }

  // The result, once the run has ended, with every object let go of by
  // the list (unprotected: return it at once). The list must keep no
  // reference: R would count the result and the inputs as shared, and copy
  // them on their first change.
  static SEXP release_result(SEXP list) {
    SEXP out = VECTOR_ELT(list, 0);
    for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
      SET_VECTOR_ELT(list, i, R_NilValue);
    }
    return out;
  }

 private:
  SEXP list_;
  R_xlen_t used_;
};

}  // namespace nuro

#endif  // NURO_GLUE_R_H
