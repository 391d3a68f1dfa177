# The codes and names that the native code and R share (method codes, the
# forms of a matrix, fault names, the elements of the lists passed down),
# served by each service's glue when the package loads, so that a new
# method, control or fault is written in one place, on the C++ side. Each
# service's table is a named list; `contract$<service>$<table>` reads one.
contract <- new.env(parent = emptyenv())

load_contracts <- function() {
  # One line per service: its glue's .Call entry nuro_<service>_contract.
  contract$interp <- .Call(C_nuro_interp_contract)
  contract$gsvd <- .Call(C_nuro_gsvd_contract)
  contract$lsq <- .Call(C_nuro_lsq_contract)
  contract$precondition <- .Call(C_nuro_precondition_contract)
  contract$warp <- .Call(C_nuro_warp_contract)
  invisible(NULL)
}
