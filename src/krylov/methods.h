// The table of Krylov methods: what the driver needs of each iteration.
// A new method is its own file (its scalars in the state's method storage,
// its start and step over bidiag.h and stop.h) and one row here, with its
// Method value in state.h; R learns the names from this table.
#ifndef NURO_KRYLOV_METHODS_H
#define NURO_KRYLOV_METHODS_H

#include "krylov/state.h"
#include "sparse/linear_operator.h"

namespace nuro {

// Starts a solve (u holds the right-hand side); true when it is over
// already. One iteration; true when a stopping test holds.
typedef bool (*MethodStart)(const LinearOperator& op, const SolveSettings& s,
                            SolveState* st, const SolveVectors& vec);
typedef bool (*MethodStep)(const LinearOperator& op, const SolveSettings& s,
                           SolveState* st, const SolveVectors& vec);

// One iteration of several solves in lockstep (see lsqr_lockstep()).
typedef void (*MethodLockstep)(const LinearOperator& op, int count,
                               const SolveSettings* const* s,
                               SolveState* const* st,
                               const SolveVectors* const* vec);

struct MethodEntry {
  Method method;
  const char* name;  // as R names it: the function and its progress lines
  MethodStart start;
  MethodStep step;
  bool standard_errors;  // forms the estimates of se = TRUE
  bool one_pass;         // can walk A once per iteration (passes = 1)
  int own_vectors;       // vectors of n values beyond u, v, w and x
  MethodLockstep lockstep;  // nullptr: its columns solve one by one
};

extern const MethodEntry kMethodTable[];
extern const int kMethodCount;

const MethodEntry& method_entry(Method m);
// The entry named `name`, or nullptr.
const MethodEntry* method_named(const char* name);

}  // namespace nuro

#endif  // NURO_KRYLOV_METHODS_H
