// What the .Call glue of the interpolation and resampling entries shares:
// scratch, the thread count, and a run that goes on beside R's thread.
//
// A raster written block by block spends as long in terra's writer as in
// the interpolation; the background run lets the next block be computed
// while R's thread writes the current one. The glue checks the arguments
// and extracts plain pointers on R's thread (where an R error is harmless:
// nothing runs yet), then start_background() runs the core on a thread of
// its own that never touches R, and join_background() (a second .Call)
// waits for it and hands back the result. The handle is an external
// pointer whose protected field holds every R object the run reads or
// writes (the coerced inputs, the scratch, the result), so none is freed
// while the thread runs; its finalizer joins the thread first, so even a
// handle dropped by an R error or an interrupt is safe. No C++ object with
// a destructor lives in these frames: a longjmp crosses none.
#ifndef NURO_GLUE_R_H
#define NURO_GLUE_R_H

#include <R.h>
#include <Rinternals.h>
#include <pthread.h>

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
// protects (and, for a background run, the handle keeps): the coerced
// inputs, the scratch and the result. Slot 0 is the result.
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
  SEXP list() const { return list_; }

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

// A run on a thread of its own: `run(job)` calls no R API and throws
// nothing; `job` lives in the run's memory.
struct Background {
  void (*run)(const void* job);
  const void* job;
  pthread_t thread;
  bool threaded;
  bool joined;
};

inline SEXP background_tag() { return Rf_install("nuro_background_run"); }

inline void* background_main(void* data) {
  const Background* b = static_cast<const Background*>(data);
  b->run(b->job);
  return nullptr;
}

// Waits for the run to end (once).
inline void background_wait(Background* b) {
  if (b->joined) return;
  if (b->threaded) pthread_join(b->thread, nullptr);
  b->joined = true;
}

inline void background_finalize(SEXP handle) {
  Background* b = static_cast<Background*>(R_ExternalPtrAddr(handle));
  if (b != nullptr) background_wait(b);
  R_ClearExternalPtr(handle);
}

template <class Job, void (*Run)(const Job&)>
void run_job(const void* job) {
  Run(*static_cast<const Job*>(job));
}

// Starts Run(job) on a new thread (or, when none can be started, runs it
// here to the end) and returns the handle that owns `memory`'s list.
// Everything that may raise an R error happens before the thread starts.
template <class Job, void (*Run)(const Job&)>
SEXP start_background(RunMemory* memory, const Job& job) {
  Job* held = memory->take<Job>(1);
  *held = job;
  Background* b = memory->take<Background>(1);
  b->run = run_job<Job, Run>;
  b->job = held;
  b->joined = false;
  SEXP handle = PROTECT(R_MakeExternalPtr(b, background_tag(), memory->list()));
  R_RegisterCFinalizerEx(handle, background_finalize, TRUE);
  b->threaded = pthread_create(&b->thread, nullptr, background_main, b) == 0;
  if (!b->threaded) Run(*held);
  UNPROTECT(1);
  return handle;
}

// Waits for the run of `handle` and returns its result; the handle lets go
// of the run's memory. An R error for anything but a handle not yet joined.
inline SEXP join_background(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || R_ExternalPtrTag(handle) != background_tag()) {
    Rf_error("`handle` must be the handle of a run started in the background");
  }
  Background* b = static_cast<Background*>(R_ExternalPtrAddr(handle));
  if (b == nullptr) Rf_error("`handle`'s run has been joined already");
  background_wait(b);
  SEXP out = PROTECT(RunMemory::release_result(R_ExternalPtrProtected(handle)));
  R_ClearExternalPtr(handle);
  R_SetExternalPtrProtected(handle, R_NilValue);
  UNPROTECT(1);
  return out;
}

}  // namespace nuro

#endif  // NURO_GLUE_R_H
