// R glue of the thread convention (R/threads.R): what R cannot see for
// itself about the threads this process may use.
#include "base/parallel.h"
#include "lists_r.h"
#include "nuro.h"

// .Call entry.
//
// nuro_threads_info()
// Returns list(cores, forked): `cores` the number of cores in this
// process's affinity mask (an integer, 0 where the system does not say),
// `forked` whether this is a process forked after the library was loaded,
// in which native code runs on one thread whatever it is asked.
extern "C" SEXP nuro_threads_info() {
  const char* const names[] = {"cores", "forked"};
  SEXP values[2];
  values[0] = PROTECT(Rf_ScalarInteger(nuro::usable_cores()));
  values[1] = PROTECT(Rf_ScalarLogical(nuro::in_forked_child()));
  SEXP out = nuro::named_list(names, values, 2);
  UNPROTECT(2);
  return out;
}
