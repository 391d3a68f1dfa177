# Right preconditioners of lsqr() and lsmr(): M such that A M^-1 is better
# conditioned than A. The iteration runs on A M^-1 (MATLAB's convention)
# and returns x = M^-1 y. M reaches native code as a right factor,
# M = S P' for a triangle S read in place and a column permutation P (see
# src/sparse/triangular.h), or as a pair of R functions. Also here:
# sketch_preconditioner(), which builds M from a random sparse embedding
# of A, and the products with M^-1 and M^-T behind both.

# ---------------------------------------------------------------------------
# The forms of M. right_factor() returns the list that the native solves
# read by name (contract$precondition$factor), holding M's slots in place.

right_factor <- function(M, n) {
  if (inherits(M, "sketch_preconditioner")) {
    return(factor_list(dense_storage(M$R), n, upper = TRUE, unit = FALSE))
  }
  if (isS4(M) && is(M, "sparseQR")) {
    # A P = Q R, so M = R P': the R slot read as it is held.
    R <- M@R
    check_factor_size(ncol(R), n, "the R of a sparse QR")
    return(factor_list(column_storage(R, ncol(R)), n, upper = TRUE,
                       unit = FALSE, perm = M@q))
  }
  if (isS4(M) && is(M, "CHMfactor")) {
    # P' A'A P = L L', so M = L' P': L once as a column-compressed matrix.
    L <- as(M, "CsparseMatrix")
    check_factor_size(ncol(L), n, "the Cholesky factor")
    return(factor_list(column_storage(L, ncol(L)), n, upper = FALSE,
                       unit = FALSE, transposed = TRUE, perm = M@perm))
  }
  if (isS4(M) && is(M, "diagonalMatrix")) {
    check_factor_size(ncol(M), n, "the Diagonal")
    unit <- M@diag == "U"
    x <- if (unit) double(0) else M@x
    if (!is.double(x)) x <- as.double(x)
    return(factor_list(list(storage = "diagonal", x = x), n, upper = TRUE,
                       unit = unit))
  }
  if (isS4(M) && is(M, "triangularMatrix") && is(M, "dMatrix")) {
    check_factor_size(ncol(M), n, "the triangular matrix")
    storage <- if (is(M, "CsparseMatrix")) {
      column_storage(M, ncol(M))
    } else if (is(M, "dtrMatrix")) {
      dense_storage(M@x, ncol(M))
    } else {
      column_storage(as(M, "CsparseMatrix"), ncol(M))
    }
    return(factor_list(storage, n, upper = M@uplo == "U",
                       unit = M@diag == "U"))
  }
  arg_error("M", paste("must be a triangular Matrix (\"dtCMatrix\" or",
                       "\"dtrMatrix\"), a Diagonal(), Matrix's qr() of a",
                       "sparse matrix or Cholesky() factor, a",
                       "sketch_preconditioner(), or list(solve =, tsolve =)",
                       "of two functions; not %s.%s"),
            describe(M), non_triangular_hint(M))
}

# A hint for an M that is triangular in its values but not in its class.
non_triangular_hint <- function(M) {
  tri <- tryCatch(
    (is.matrix(M) || (isS4(M) && is(M, "Matrix"))) &&
      nrow(M) == ncol(M) && Matrix::isTriangular(M),
    error = function(e) FALSE)
  if (isTRUE(tri)) {
    " Its values are triangular: as(Matrix::Matrix(M), \"triangularMatrix\") gives it that class."
  } else ""
}

check_factor_size <- function(size, n, what) {
  if (size != n) {
    arg_error("M", "must be %d x %d (the columns of `A`), but %s has %d columns.",
              n, n, what, size)
  }
}

column_storage <- function(T, n) {
  x <- T@x
  if (!is.double(x)) x <- as.double(x)
  list(storage = "columns", p = T@p, i = T@i, x = x)
}

dense_storage <- function(x, n = ncol(x)) {
  force(n)
  if (is.matrix(x)) x <- as.vector(x)
  if (!is.double(x)) x <- as.double(x)
  list(storage = "dense", x = x, ld = as.integer(length(x) %/% max(n, 1L)))
}

factor_list <- function(storage, n, upper, unit, transposed = FALSE,
                        perm = NULL) {
  codes <- contract$precondition$storages
  out <- list(storage = codes[[storage$storage]], n = as.integer(n),
              upper = upper, unit = unit, transposed = transposed,
              p = storage$p, i = storage$i, x = storage$x,
              ld = if (is.null(storage$ld)) 0L else storage$ld,
              perm = if (is.null(perm)) NULL else as.integer(perm))
  out[contract$precondition$factor]
}

# M as a pair of R functions: list(solve = M^-1 v, tsolve = M^-T u), or
# two unnamed functions in that order; NULL when M is not a list.
function_pair <- function(M) {
  if (!is.list(M) || is.object(M)) return(NULL)
  if (length(M) != 2L || !all(vapply(M, is.function, NA))) {
    arg_error("M", "as functions must be list(solve = function(v) M^-1 v, tsolve = function(u) M^-T u), not %s.",
              describe(M))
  }
  if (!is.null(names(M)) && all(c("solve", "tsolve") %in% names(M))) {
    M <- M[c("solve", "tsolve")]
  }
  M
}

# The faults of a factor, worded (codes from contract$precondition$faults).
stop_factor_fault <- function(out) {
  pos <- out$position
  switch(out$fault,
    "pointers" = arg_error("M", "has malformed column pointers (@p element %.0f).", pos),
    "index range" = arg_error("M", "has a row index outside the matrix (@i element %.0f).", pos),
    "index order" = arg_error("M", "must hold its row indices in increasing order within each column (@i element %.0f).", pos),
    "outside" = arg_error("M", "is not triangular: stored entry %.0f lies on the other side of the diagonal.", pos),
    "diagonal missing" = arg_error("M", "is singular: the diagonal entry of column %.0f is not stored (a zero).", pos),
    "diagonal stored" = arg_error("M", "has a unit diagonal (diag = \"U\") but stores a diagonal entry (@x element %.0f).", pos),
    "zero diagonal" = arg_error("M", "is singular: the diagonal entry of column %.0f is zero.", pos),
    "not finite" = arg_error("M", "must contain only finite values (element %.0f is not).", pos))
}

# M^-1 v (transposed FALSE) or M^-T v for the columns of v.
factor_solve <- function(factor, v, transposed = FALSE, threads = 1L) {
  out <- .Call(C_nuro_triangular_solve, factor, v, transposed,
               as.integer(threads))
  if (is.list(out)) stop_factor_fault(out)
  out
}

# M x for the start of a preconditioned solve (y0 = M x0), from M itself.
times_m <- function(M, x) {
  x <- as.matrix(x)
  out <- if (inherits(M, "sketch_preconditioner")) {
    M$R %*% x
  } else if (isS4(M) && is(M, "sparseQR")) {
    n <- ncol(M@R)
    M@R[seq_len(n), , drop = FALSE] %*% x[M@q + 1L, , drop = FALSE]
  } else if (isS4(M) && is(M, "CHMfactor")) {
    Matrix::t(as(M, "CsparseMatrix")) %*% x[M@perm + 1L, , drop = FALSE]
  } else {
    M %*% x
  }
  out <- as.matrix(out)
  if (ncol(out) == 1L) drop(out) else out
}

# ---------------------------------------------------------------------------
# A preconditioner from a sketch of A.

sketch_preconditioner <- function(A, rows = NULL, seed = NULL, per_row = 8L,
                                  damp = 0, threads = NULL) {
  if (inherits(A, "linear_operator")) {
    arg_error("A", "must be a matrix for a sketch: a linear_operator() does not give its entries.")
  }
  form <- matrix_form(A)
  n <- form$n
  # 2 n rows: A M^-1 then has a condition number near 6, some 45
  # iterations to 1e-8 where 4 n rows take some 25; the QR, the whole cost
  # of building M, is half as long.
  if (is.null(rows)) rows <- 2 * n
  check_whole(per_row, "per_row", lower = 1)
  check_whole(rows, "rows", lower = max(n, 1))
  if (rows < per_row) {
    arg_error("rows", "must be at least `per_row` (%d), not %.0f.",
              as.integer(per_row), as.double(rows))
  }
  if (as.double(rows) * n > 2^31 - 1) {
    arg_error("rows", "times the columns of `A` must stay below 2^31 values (the dense sketch), not %.0f x %d.",
              as.double(rows), n)
  }
  if (as.double(form$m) * per_row > 2^31 - 1) {
    arg_error("per_row", "times the rows of `A` must stay below 2^31 (the targets of the sketch), not %.0f x %d.",
              as.double(per_row), form$m)
  }
  if (is.null(seed)) seed <- sample.int(.Machine$integer.max, 1L)
  check_whole(seed, "seed", lower = 0, upper = 2^53)
  check_number(damp, "damp", lower = 0)
  check_finite(damp, "damp")
  threads <- resolve_threads(threads)
  shape <- list(rows = as.integer(rows), per_row = as.integer(per_row),
                seed = as.double(seed))
  SA <- .Call(C_nuro_sketch, form$a, shape, product_threads(threads, form))
  if (is.list(SA)) stop_fault(SA, form, list())
  # The R of [S A; damp I] by the package's own blocked Householder QR:
  # no pivoting is needed (see sketch_rank_check()), and it is the whole
  # cost of M through the reference BLAS, where qr() took several times
  # as long.
  R <- .Call(C_nuro_householder_qr, SA, as.double(damp), threads)
  sketch_rank_check(R)
  structure(list(R = R, rows = as.integer(rows),
                 per_row = as.integer(per_row), seed = seed, damp = damp,
                 dim = c(n, n)),
            class = "sketch_preconditioner")
}

# The refusal of an R that cannot precondition: R singular in double
# precision, A rank deficient. Measured with R's columns at unit norm: a
# column scaling is exact in M^-1 and costs the iteration nothing, a
# dependence is what matters. Householder QR without pivoting is backward
# stable column by column, so a column that depends on those before it
# leaves a residue of rounding errors of its norm on R's diagonal, wherever
# it stands: reciprocal conditions near 1e-17 were measured for such
# columns (first, middle and last, n from 10 to 400), as with pivoting.
sketch_rank_check <- function(R) {
  n <- ncol(R)
  if (!all(is.finite(R))) {
    arg_error("A", "has entries too large for its sketch: the sketch's R factor is not finite.")
  }
  norms <- sqrt(colSums(R^2))
  rc <- if (n > 0 && all(norms > 0)) {
    rcond(R / rep(norms, each = n), triangular = TRUE)
  } else if (n > 0) 0 else 1
  limit <- .Machine$double.eps
  if (!(rc >= limit)) {
    arg_error("A", paste("appears rank deficient: the R factor of its sketch",
                         "(its columns at unit norm) has reciprocal condition",
                         "%.2g, below %.2g, so it cannot precondition; use",
                         "damp > 0 (here and in the solve), or drop",
                         "dependent columns."),
              rc, limit)
  }
  invisible(rc)
}

dim.sketch_preconditioner <- function(x) x$dim

print.sketch_preconditioner <- function(x, ...) {
  cat(sprintf(paste("A %d x %d right preconditioner M = R from a sparse",
                    "sketch of %d rows (%d per row of A, seed %.0f%s)\n"),
              x$dim[1L], x$dim[2L], x$rows, x$per_row, x$seed,
              if (x$damp > 0) sprintf(", damp %g", x$damp) else ""))
  invisible(x)
}

# ---------------------------------------------------------------------------
# What lsqr() and lsmr() do with M. NULL without one; else a list of
#   factor  the factor list for the native solve (control$M), or NULL
#   form    the form to solve on: A itself, or, for M as R functions, the
#           operator A M^-1 built from them
#   start   y0 = M x0 (the start in the variables of A M^-1), or NULL
#   track   the tracking with the callback seeing x = M^-1 y
#   finish  function(fit): the fit of x = M^-1 y from that of y (R
#           functions only; native factors are applied natively)
preconditioning <- function(M, A, form, method, damp, se, start, scale, track,
                            threads) {
  if (is.null(M)) return(NULL)
  if (isTRUE(scale)) {
    arg_error("scale", paste("= TRUE cannot be combined with `M`: M replaces",
                             "the column scaling (a Diagonal() M of column",
                             "norms is that scaling)."))
  }
  if (isTRUE(se)) {
    arg_error("se", paste("= TRUE cannot be combined with `M`: the estimates",
                          "of the iteration are those of y = M x, whose",
                          "covariance is not diagonal; use se = \"exact\"."))
  }
  pair <- function_pair(M)
  if (is.null(pair)) {
    factor <- right_factor(M, form$n)
    # Checked here, so that the solve reads a sound factor.
    factor_solve(factor, matrix(0, form$n, 0L))
    return(list(factor = factor, form = form,
                start = if (is.null(start)) NULL else times_m(M, start),
                track = track, finish = identity))
  }
  if (!is.null(start)) {
    arg_error("x0", paste("cannot be combined with `M` as functions: the",
                          "start of A M^-1 y = b is M x0, which needs M",
                          "itself; give M as a matrix, or solve for the",
                          "correction from b - A x0."))
  }
  if (is.numeric(damp) && length(damp) == 1L && isTRUE(damp > 0)) {
    arg_error("damp", paste("> 0 cannot be combined with `M` as functions:",
                            "damp weighs x = M^-1 y, which needs M's rows",
                            "stacked natively; give M as a matrix."))
  }
  list(factor = NULL, form = function_pair_form(pair, A, form, threads),
       start = NULL, track = pair_tracking(track, pair[[1L]]),
       finish = function(fit) pair_fit(fit, pair[[1L]], form$n))
}

# A M^-1 as a linear_operator() from A and the pair (M^-1 v, M^-T u).
function_pair_form <- function(pair, A, form, threads) {
  n <- form$n
  minv <- checked_function(pair[[1L]], n, "solve")
  mtinv <- checked_function(pair[[2L]], n, "tsolve")
  product <- if (form_kind(form) == "functions") {
    function(x, mode) if (mode == 1) form$a[[3L]](x) else form$a[[4L]](x)
  } else {
    function(x, mode) aprod(A, x, mode, threads = threads)
  }
  op <- linear_operator(function(y) product(minv(y), 1),
                        function(u) mtinv(product(u, 2)), c(form$m, n))
  out <- operator_form(op)
  out$colnames <- form$colnames
  out$rownames <- form$rownames
  out
}

# A function of M's pair, its result checked: n finite numbers.
checked_function <- function(f, n, what) {
  force(f)
  function(v) {
    y <- plain_values(f(v))
    if (!is.numeric(y) || length(y) != n || !all(is.finite(y))) {
      arg_error("M", "the %s() function must return %d finite numbers, not %s.",
                what, n, describe(y))
    }
    as.double(y)
  }
}

# The callback sees x = M^-1 y.
pair_tracking <- function(track, minv) {
  cb <- track$callback
  if (is.null(cb)) return(track)
  track$callback <- function(state) {
    state$x <- as.double(plain_values(minv(state$x)))
    cb(state)
  }
  track
}

pair_fit <- function(fit, minv, n) {
  to_x <- function(y) {
    x <- as.double(plain_values(minv(as.vector(y))))
    names(x) <- names(y)
    x
  }
  if (is.matrix(fit$x)) {
    for (j in seq_len(ncol(fit$x))) fit$x[, j] <- to_x(fit$x[, j])
    fit$xnorm <- sqrt(colSums(fit$x^2))
  } else {
    fit$x <- to_x(fit$x)
    fit$xnorm <- sqrt(sum(fit$x^2))
  }
  iterates_x <- function(Y) {
    for (j in seq_len(ncol(Y))) Y[, j] <- to_x(Y[, j])
    Y
  }
  if (!is.null(fit$iterates)) {
    fit$iterates <- if (is.list(fit$iterates)) lapply(fit$iterates, iterates_x)
                    else iterates_x(fit$iterates)
  }
  fit
}
