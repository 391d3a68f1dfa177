# Attach-time note: LAPACK 3.6 deprecated dggsvd, and a LAPACK built
# without its deprecated routines lacks it. The package is then built
# without the by-reference entry zdggsvd_ that forwards to it, and says so
# when it is attached (startup messages belong in .onAttach).
.onAttach <- function(libname, pkgname) {
  available <- gsvd_available()
  if (!available[["dggsvd"]]) {
    packageStartupMessage(
      "NURO: this LAPACK has no dggsvd, so the entry zdggsvd_ is not built; ",
      if (available[["dggsvd3"]]) "gsvd() uses dggsvd3."
      else "gsvd() is not available (no dggsvd3 either).")
  }
}

.onLoad <- function(libname, pkgname) {
  load_contracts()
}

# The native library goes with the namespace, so that unloading the package
# (as pkgload and devtools do, and a reinstall in a running session) stops
# its threads before its code is unmapped: R calls its hook R_unload_NURO.
.onUnload <- function(libpath) {
  library.dynam.unload("NURO", libpath)
}
