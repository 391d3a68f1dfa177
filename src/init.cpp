// Registration of the routines that R calls: one table for .Call, one for .C
// (with argument types, so that R refuses a wrongly typed vector before the
// routine sees it). Dynamic lookup is off: a routine is found only in its
// own table, by its symbol or by its name as a string with
// PACKAGE = "NURO", so no symbol can be called through the wrong interface.
// R finds the unload hook R_unload_NURO by the same lookup, so it is in the
// .C table too (without arguments): with dynamic lookup off, a hook that is
// not registered is never found and never runs.
#include <R_ext/Rdynload.h>

#include "nuro.h"
#include "base/parallel.h"
#include "worker.h"

extern "C" NURO_EXPORT void R_unload_NURO(DllInfo*);

namespace {

#define CALLDEF(name, n) {#name, reinterpret_cast<DL_FUNC>(&name), n}

const R_CallMethodDef call_methods[] = {
    CALLDEF(interp2grid, 6),
    CALLDEF(nuro_dnrm2, 3),
    CALLDEF(nuro_d2norm, 2),
    CALLDEF(nuro_gsvd, 5),
    CALLDEF(nuro_gsvd_contract, 0),
    CALLDEF(nuro_interp, 7),
    CALLDEF(nuro_interp_rows, 3),
    CALLDEF(nuro_interp_contract, 0),
    CALLDEF(nuro_warp_contract, 0),
    CALLDEF(nuro_warp, 6),
    CALLDEF(nuro_warp_rows, 3),
    CALLDEF(nuro_warp_mesh, 4),
    CALLDEF(nuro_warp_quads, 5),
    CALLDEF(nuro_lsqr, 6),
    CALLDEF(nuro_lsmr, 6),
    CALLDEF(nuro_aprod, 4),
    CALLDEF(nuro_lsqr_ranks, 6),
    CALLDEF(nuro_threads_info, 0),
    CALLDEF(nuro_lsq_contract, 0),
    CALLDEF(nuro_precondition_contract, 0),
    CALLDEF(nuro_triangular_solve, 4),
    CALLDEF(nuro_sketch, 3),
    CALLDEF(nuro_householder_qr, 3),
    {nullptr, nullptr, 0}};

#define INT INTSXP
#define DBL REALSXP

R_NativePrimitiveArgType dcopy_types[] = {INT, DBL, INT, DBL, INT};
R_NativePrimitiveArgType dnrm2_types[] = {INT, DBL, INT};
R_NativePrimitiveArgType dscal_types[] = {INT, DBL, DBL, INT};
R_NativePrimitiveArgType d2norm_types[] = {DBL, DBL};
R_NativePrimitiveArgType aprod_types[] = {INT, INT, INT, DBL, DBL,
                                          INT, INT, INT, DBL};
R_NativePrimitiveArgType aprod1_types[] = {INT, INT, INT, DBL, DBL,
                                           INT, INT, INT, INT, DBL};
R_NativePrimitiveArgType lsqr_types[] = {
    INT, INT, DBL, INT, INT, INT, INT, DBL, DBL, DBL, DBL, DBL, DBL,
    DBL, DBL, DBL, INT, INT, INT, INT, DBL, DBL, DBL, DBL, DBL};
#ifdef NURO_HAVE_DGGSVD
R_NativePrimitiveArgType zdggsvd_types[] = {
    INT, INT, INT, INT, INT, INT, INT, INT, DBL, INT, DBL, INT,
    DBL, DBL, DBL, INT, DBL, INT, DBL, INT, DBL, INT, INT};
#endif

#undef INT
#undef DBL

#define CDEF(name, types) \
  {#name, reinterpret_cast<DL_FUNC>(&name), \
   static_cast<int>(sizeof(types) / sizeof(types[0])), types}

// dnrm2_ and d2norm_ return their result as a double, which .C discards;
// they are listed so that every exported routine is registered, and are
// reached with their result through nuro_dnrm2 and nuro_d2norm.
const R_CMethodDef c_methods[] = {
    CDEF(dcopy_, dcopy_types),
    CDEF(dnrm2_, dnrm2_types),
    CDEF(dscal_, dscal_types),
    CDEF(d2norm_, d2norm_types),
    CDEF(aprod_, aprod_types),
    CDEF(aprod1_, aprod1_types),
    CDEF(lsqr_, lsqr_types),
    {"R_unload_NURO", reinterpret_cast<DL_FUNC>(&R_unload_NURO), 0, nullptr},
#ifdef NURO_HAVE_DGGSVD
    CDEF(zdggsvd_, zdggsvd_types),
#endif
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

extern "C" NURO_EXPORT void R_init_NURO(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}

// Every thread of the library must be gone before its code is unmapped: the
// orphans of interrupted calls (waited for) and the pool's workers. Both
// start afresh if the library is used again.
extern "C" NURO_EXPORT void R_unload_NURO(DllInfo*) {
  nuro::join_orphans();
  nuro::stop_workers();
}
