# A as an operator: a pair of R functions for A x and A' y, for matrices
# that are cheaper to apply than to store (a blur, a projection, a
# transform), as MATLAB's lsqr(afun, ...) and SciPy's LinearOperator take
# them. lsqr() and lsmr() run their iterations natively and call the
# functions back on R's thread, one product at a time; the native side
# checks every result (length, finite values) and stops the solve cleanly
# on an error inside a function.

linear_operator <- function(Ax, Aty, dim) {
  check_operator_parts(Ax, Aty, dim)
  structure(list(Ax = Ax, Aty = Aty, dim = as.integer(dim)),
            class = "linear_operator")
}

check_operator_parts <- function(Ax, Aty, dim) {
  if (!is.function(Ax)) {
    arg_error("Ax", "must be a function(x) returning A x, not %s.",
              describe(Ax))
  }
  if (!is.function(Aty)) {
    arg_error("Aty", "must be a function(y) returning t(A) y, not %s.",
              describe(Aty))
  }
  check_numeric(dim, "dim", "two whole numbers c(nrow, ncol)")
  if (length(dim) != 2L) {
    arg_error("dim", "must be two whole numbers c(nrow, ncol), not %s.",
              describe(dim))
  }
  for (k in 1:2) check_whole(dim[k], "dim", lower = 0)
  invisible()
}

dim.linear_operator <- function(x) x$dim

print.linear_operator <- function(x, ...) {
  cat(sprintf("A %d x %d linear operator (A x and t(A) y by R functions)\n",
              x$dim[1L], x$dim[2L]))
  invisible(x)
}

# The form that the native solve reads: list(5L, dim, Ax, Aty, NULL), the
# functions wrapped so that a Matrix result (from A %*% x on a Matrix
# object) reaches native code as a plain vector.
operator_form <- function(A) {
  check_operator_parts(A$Ax, A$Aty, A$dim)
  Ax <- A$Ax
  Aty <- A$Aty
  forward <- function(x) plain_values(Ax(x))
  adjoint <- function(y) plain_values(Aty(y))
  new_form("functions", as.integer(A$dim), forward, adjoint, NULL,
           list(NULL, NULL), c(x = "A"))
}

plain_values <- function(y) if (isS4(y)) as.vector(y) else y

# scale = TRUE needs the column norms and se = "exact" the dense matrix,
# which an operator does not give.
check_operator_options <- function(scale, exact) {
  if (isTRUE(scale)) {
    arg_error("scale", paste("= TRUE needs the column norms of `A`, which a",
                             "linear_operator() does not give; scale its",
                             "columns inside the functions instead."))
  }
  if (exact) {
    arg_error("se", paste("= \"exact\" needs `A` as a matrix, not a",
                          "linear_operator()."))
  }
}

# aprod() on an operator: its functions column by column of x, each result
# checked as in a solve.
operator_products <- function(form, x, mode) {
  f <- if (mode == 1) form$a[[3L]] else form$a[[4L]]
  rows <- if (mode == 1) form$m else form$n
  X <- as.matrix(x)
  out <- matrix(0, rows, ncol(X))
  for (j in seq_len(ncol(X))) {
    y <- f(X[, j])
    if (!is.numeric(y) || length(y) != rows || !all(is.finite(y))) {
      arg_error("A", "the operator's %s() must return %d finite numbers, not %s.",
                if (mode == 1) "Ax" else "Aty", rows, describe(y))
    }
    out[, j] <- y
  }
  out
}
