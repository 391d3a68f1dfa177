// The lists and tables that cross between R and the glue by name. R passes
// its lists with names and the glue reads each element by its name, so that
// a new element is added in one place; the codes that the cores use
// (methods, forms, faults, option slots) are served to R from the glue's
// own tables when the package loads (R/contract.R), so that R never writes
// a code by hand.
#ifndef NURO_LISTS_R_H
#define NURO_LISTS_R_H

#include <R.h>
#include <Rinternals.h>

#include <cstddef>
#include <cstring>

namespace nuro {

// The element of `list` named `name`, or R_NilValue when it has none.
inline SEXP list_get(SEXP list, const char* name) {
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  for (R_xlen_t i = 0; i < XLENGTH(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
      return VECTOR_ELT(list, i);
    }
  }
  return R_NilValue;
}

// One row of a table of codes: the name R uses and the code the core uses.
struct NamedCode {
  const char* name;
  int code;
};

// The table as a named integer vector c(name = code, ...), unprotected.
template <std::size_t N>
SEXP code_table(const NamedCode (&table)[N]) {
  SEXP codes = PROTECT(Rf_allocVector(INTSXP, N));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, N));
  for (std::size_t i = 0; i < N; ++i) {
    INTEGER(codes)[i] = table[i].code;
    SET_STRING_ELT(names, i, Rf_mkChar(table[i].name));
  }
  Rf_setAttrib(codes, R_NamesSymbol, names);
  UNPROTECT(2);
  return codes;
}

// The names of a list's elements, in order, as a character vector,
// unprotected: what R must pass for the glue to read.
template <std::size_t N>
SEXP name_table(const char* const (&names)[N]) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, N));
  for (std::size_t i = 0; i < N; ++i) SET_STRING_ELT(out, i, Rf_mkChar(names[i]));
  UNPROTECT(1);
  return out;
}

// A named list of the `n` values in `values` (protected by the caller),
// unprotected.
inline SEXP named_list(const char* const* names, const SEXP* values, int n) {
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) {
    SET_VECTOR_ELT(out, i, values[i]);
    SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  }
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

}  // namespace nuro

#endif  // NURO_LISTS_R_H
