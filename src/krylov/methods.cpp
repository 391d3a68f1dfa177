// The table of Krylov methods (see methods.h).
#include "krylov/methods.h"

#include <cstring>

#include "krylov/lsmr.h"
#include "krylov/lsqr.h"

namespace nuro {

// Both lookups scan these rows in order. Initializers are positional, so they must follow the
// field order of MethodEntry; own_vectors must stay within kMostOwnVectors.
const MethodEntry kMethodTable[] = {
    {Method::kLsqr, "lsqr", lsqr_start, lsqr_step, true, true, 0,
     lsqr_lockstep},
    {Method::kLsmr, "lsmr", lsmr_start, lsmr_step, false, false, 1,
     lsmr_lockstep},
};
const int kMethodCount =
    static_cast<int>(sizeof kMethodTable / sizeof kMethodTable[0]);

const MethodEntry& method_entry(Method m) {
  for (int i = 0; i < kMethodCount; ++i) {
    if (kMethodTable[i].method == m) return kMethodTable[i];
  }
  // A value with no row falls back to row 0, LSQR, so moving the rows changes this default.
  return kMethodTable[0];
}

// The match is exact and case-sensitive; the result points into the static table, so callers don't
// free it.
const MethodEntry* method_named(const char* name) {
  for (int i = 0; i < kMethodCount; ++i) {
    if (std::strcmp(kMethodTable[i].name, name) == 0) return kMethodTable + i;
  }
  return nullptr;
}

}  // namespace nuro
