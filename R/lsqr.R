# Sparse damped least squares by LSQR (Paige and Saunders 1982). lsqr() and
# aprod() check their scalar arguments and the shape of A here, and hand A
# to native code as its owner holds it (a dgCMatrix's or dgRMatrix's slots,
# a base matrix, a row-packed list), where one pass checks its contents and
# the products read it in place, or as a pair of R functions (operator.R).
# lsmr() (lsmr.R) shares the driver, the checks and the result class; the
# forms of A and the wording of their faults are matrix_form.R's, the
# methods of a fit fit.R's. The exported by-reference entry lsqr_ stays
# for .C callers; both paths share the same iteration.

# Stop reasons, indexed by istop + 1 (shared by lsqr() and lsmr()).
lsqr_messages <- c(
  "x = 0 is the exact solution (b = 0 or A'b = 0); no iteration was needed",
  "x solves A x = b to within the tolerances atol and btol",
  "x is a least-squares solution to within the tolerance atol",
  "x solves the damped least-squares problem to within the tolerance atol",
  "the condition estimate of A reached conlim",
  "the iteration limit was reached",
  "the callback asked to stop",
  paste("the estimates of the norms are no longer finite numbers (A or b",
        "too large or too small for their products); x is not a solution")
)

# The largest problem for se = "exact": its dense factorisation holds
# (m + n) x n doubles.
exact_se_limit <- list(n = 2000, doubles = 2e7)

lsqr <- least_squares_solver("lsqr")

# The scalar arguments of lsqr(), checked in R when the native check has
# found one unsound (or before a dense factorisation for se = "exact").
check_lsqr_scalars <- function(damp, atol, btol, conlim, itnlim, se, scale,
                               verbose, passes) {
  check_number(damp, "damp", lower = 0)
  check_finite(damp, "damp")
  check_tolerance(atol, "atol")
  check_tolerance(btol, "btol")
  check_number(conlim, "conlim", lower = 0)
  check_whole(itnlim, "itnlim", lower = 0)
  check_se(se)
  check_flag(scale, "scale")
  check_flag(verbose, "verbose")
  check_whole(passes, "passes", lower = 1, upper = 2)
}

# A relative accuracy: a number in [0, 1). One of 1 or more has no meaning;
# it is what a call in MATLAB's order, lsqr(A, b, tol, maxit), gives atol.
check_tolerance <- function(x, name) {
  check_number(x, name, lower = 0)
  if (x >= 1) {
    arg_error(name, paste("must be below 1 (a relative accuracy), not %s.",
                          "The arguments after `b` are damp, atol, btol,",
                          "conlim, itnlim: a call in MATLAB's order",
                          "lsqr(A, b, tol, maxit) is written",
                          "lsqr(A, b, atol = tol, btol = tol, itnlim = maxit)."),
              format(x))
  }
  invisible(x)
}

# b as a double m x k matrix of values for the native solve: a vector or a
# one-column Matrix is one right-hand side (k = 1, results as vectors); a
# base matrix or a Matrix with several columns holds one per column.
right_hand_sides <- function(b, m) {
  if (isS4(b) && inherits(b, "Matrix")) {
    b <- as.matrix(b)
    if (ncol(b) == 1L) b <- drop(b)
  }
  check_numeric(b, "b", "a numeric vector or matrix")
  several <- is.matrix(b)
  rows <- if (several) nrow(b) else length(b)
  if (rows != m) {
    arg_error("b", "must have %s %d (the number of rows of `A`), not %.0f.",
              if (several) "rows:" else "length", m, as.double(rows))
  }
  values <- b
  if (!is.double(values)) storage.mode(values) <- "double"
  list(values = values, k = if (several) ncol(b) else 1L, several = several,
       names = if (several) colnames(b) else NULL)
}

# x0 as NULL or doubles: n values (the start of every column of b) or, for
# a matrix b, an n x k matrix.
start_values <- function(x0, n, rhs) {
  if (is.null(x0)) return(NULL)
  check_numeric(x0, "x0", "a numeric vector or matrix")
  per_column <- is.matrix(x0) && ncol(x0) != 1L
  if (per_column) {
    if (!rhs$several || nrow(x0) != n || ncol(x0) != rhs$k) {
      arg_error("x0", "must be a vector of length %d or a %d x %d matrix (one column per column of `b`), not %s.",
                n, n, rhs$k, describe(x0))
    }
  } else if (length(x0) != n) {
    arg_error("x0", "must have length %d (the number of columns of `A`), not %.0f.",
              n, as.double(length(x0)))
  }
  values <- x0
  if (!is.double(values)) storage.mode(values) <- "double"
  if (!per_column) dim(values) <- NULL
  values
}

# se: TRUE or FALSE for the estimates, "exact" for the dense formula.
# Returns whether the exact values are asked for.
check_se <- function(se) {
  if (identical(se, "exact")) return(TRUE)
  if (!is.logical(se) || length(se) != 1L || is.na(se)) {
    arg_error("se", "must be TRUE or FALSE (or \"exact\"), not %s.",
              describe(se))
  }
  FALSE
}

check_exact_se_size <- function(m, n) {
  if (n > exact_se_limit$n ||
      (as.double(m) + n) * n > exact_se_limit$doubles) {
    arg_error("se", paste("= \"exact\" factorises the dense %s x %s matrix,",
                          "above the limit (n <= %.0f and (m + n) n <= %.0f);",
                          "use se = TRUE for the estimates."),
              format(as.double(m) + n), format(n), exact_se_limit$n,
              exact_se_limit$doubles)
  }
}

# A solve whose x (or se) is not finite has not converged to anything, so
# it is an error, whatever its stop code. The remedies offered are those
# not already taken.
check_solution <- function(out, k, method, scale, damp) {
  if (all(out$finite)) return(invisible())
  bad <- which(!out$finite)[1L]
  remedies <- c(if (!scale) "scale = TRUE", if (damp == 0) "damp > 0",
                if (damp > 0) "a larger damp")
  stop(sprintf(paste("%s() produced a non-finite solution%s (stop code",
                     "%d after %d iterations): the problem is too badly",
                     "scaled or conditioned for double precision; try %s."),
               method,
               if (k > 1) sprintf(" for column %d of `b`", bad) else "",
               out$istop[bad], out$itn[bad],
               paste(remedies, collapse = " or ")), call. = FALSE)
}

# Exact standard errors: sqrt(diag((A'A + damp^2 I)^-1)) times the residual
# scale sqrt(||r||^2 / d) of the returned x (r the residual of the damped
# problem, d as for the estimates), from a QR factorisation of [A; damp I].
exact_se <- function(form, fit, rhs, damp) {
  m <- form$m
  n <- form$n
  D <- dense_matrix(form)
  if (damp > 0) D <- rbind(D, diag(damp, n))
  f <- exact_se_factor(D, damp, n)
  dinv <- double(n)
  dinv[f$pivot] <- diag(chol2inv(qr.R(f)))
  d <- if (damp > 0) m else if (m > n) m - n else 1
  X <- as.matrix(fit$x)
  R <- as.matrix(rhs$values) - D[seq_len(m), , drop = FALSE] %*% X
  scale <- sqrt((colSums(R^2) + damp^2 * colSums(X^2)) / d)
  se <- sqrt(dinv) %o% scale
  if (rhs$several) {
    dimnames(se) <- dimnames(fit$x)
  } else {
    se <- as.vector(se)
    names(se) <- form$colnames
  }
  se
}

# The QR factorisation of D = [A; damp I] behind exact_se(). With damp = 0,
# A itself, whose rank qr() finds; below n columns' rank A'A is singular.
# With damp > 0, A'A + damp^2 I is always invertible, so no rank is guessed:
# Householder QR with column pivoting (LAPACK's dgeqp3) factorises it, and
# only a factor too close to singular for double precision (a reciprocal
# condition estimate below the unit roundoff, when damp is tiny against A)
# is refused.
exact_se_factor <- function(D, damp, n) {
  if (damp == 0) {
    f <- qr(D)
    if (f$rank < n) {
      arg_error("se", paste("= \"exact\" needs A'A to be invertible, but A",
                            "has rank %d < %d (damp = 0); use damp > 0, or",
                            "se = TRUE for the estimates."), f$rank, n)
    }
    return(f)
  }
  f <- qr(D, LAPACK = TRUE)
  if (n == 0L) return(f)
  rc <- rcond(qr.R(f), triangular = TRUE)
  if (!(rc >= .Machine$double.eps)) {
    arg_error("se", paste("= \"exact\" needs the inverse of A'A + damp^2 I,",
                          "which exists for damp > 0, but with damp = %g it",
                          "is singular in double precision (the reciprocal",
                          "condition estimate of [A; damp I] is %.2g, below",
                          "%.2g); raise damp, or use se = TRUE for the",
                          "estimates."), damp, rc, .Machine$double.eps)
  }
  f
}

lsqr_final_message <- function(fit, seconds, method) {
  if (length(fit$istop) == 1L) {
    message(wrapped(sprintf("%s: %s (istop = %d) after %s, %.2f s",
                            method, fit$message, fit$istop,
                            iterations(fit$itn), seconds)))
  } else {
    codes <- table(fit$istop)
    message(wrapped(sprintf("%s: %d right-hand sides solved in %.2f s; stop codes: %s",
                            method, length(fit$istop), seconds,
                            paste(sprintf("%s (%d)", names(codes), codes),
                                  collapse = ", "))))
  }
}

# A warning when a solve stops on the iteration limit or on the condition
# limit, neither of which means that atol and btol were met. With both at
# 0 there is nothing to meet: the caller asked for a fixed run. A stop by
# the callback is the caller's own.
warn_unconverged <- function(fit, itnlim, atol, btol, conlim, method) {
  not_finite <- which(fit$istop == contract$lsq$stops[["not finite"]])
  if (length(not_finite)) {
    warning(sprintf(paste("%s() stopped%s because its estimates of the norms",
                          "overflowed or underflowed (istop = %d); scale A",
                          "(and b) towards 1."),
                    method,
                    if (length(fit$istop) > 1L) {
                      sprintf(" for column %d of `b`", not_finite[1L])
                    } else "",
                    contract$lsq$stops[["not finite"]]),
            call. = FALSE)
  }
  cols <- which(fit$istop == 4L | fit$istop == 5L)
  if (!length(cols) || (atol == 0 && btol == 0)) return(invisible())
  which_cols <- if (length(fit$istop) > 1L) {
    sprintf(" for column%s %s of `b`", if (length(cols) > 1L) "s" else "",
            paste(cols[seq_len(min(5L, length(cols)))], collapse = ", "))
  } else ""
  if (any(fit$istop[cols] == 5L)) {
    warning(sprintf(paste("%s() stopped at the iteration limit itnlim = %.0f%s",
                          "before meeting atol = %g or btol = %g (istop = 5);",
                          "increase itnlim, or try scale = TRUE or damp > 0",
                          "if the problem is ill-conditioned."),
                    method, itnlim, which_cols, atol, btol),
            call. = FALSE)
  } else {
    warning(sprintf(paste("%s() stopped because the condition estimate",
                          "reached conlim = %g%s before meeting atol or btol",
                          "(istop = 4): A appears ill-conditioned and x may",
                          "be inaccurate; try damp > 0 or scale = TRUE, or",
                          "raise conlim."),
                    method, conlim, which_cols),
            call. = FALSE)
  }
}

aprod <- function(A, x, mode, threads = NULL) {
  form <- matrix_form(A)
  check_whole(mode, "mode", lower = 1, upper = 2)
  len <- if (mode == 1) form$n else form$m
  check_numeric(x, "x", "a numeric vector or matrix")
  threads <- resolve_threads(threads)
  several <- is.matrix(x)
  rows <- if (several) nrow(x) else length(x)
  if (rows != len) {
    arg_error("x", "must have %s %d (the number of %s of `A`), not %.0f.",
              if (several) "rows:" else "length", len,
              if (mode == 1) "columns" else "rows", as.double(rows))
  }
  values <- x
  if (!is.double(values)) storage.mode(values) <- "double"
  out <- if (form_kind(form) == "functions") {
    operator_products(form, values, mode)
  } else {
    .Call(C_nuro_aprod, form$a, values, as.integer(mode),
          product_threads(threads, form))
  }
  if (is.list(out)) stop_fault(out, form, list(x = values))
  names_out <- if (mode == 1) form$rownames else form$colnames
  if (several) {
    dimnames(out) <- list(names_out, colnames(x))
    out
  } else {
    out <- as.vector(out)
    names(out) <- names_out
    out
  }
}

# Threads pay for themselves only with enough work each: a thread per
# 2^16 entries and vector elements at most, so that small problems run on
# the calling thread and mid-sized ones on a few (the results are the same
# on any number). Sizes are added as doubles: rows, columns and stored
# entries can each come near 2^31.
product_threads <- function(threads, form) {
  kind <- form_kind(form)
  entries <- if (kind == "dense") as.double(form$m) * form$n else
    if (kind == "functions") 0 else as.double(length(form$a[[5L]]))
  work <- entries + as.double(form$m) + as.double(form$n)
  as.integer(max(1, min(threads, work %/% 65536)))
}
