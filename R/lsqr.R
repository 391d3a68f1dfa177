# Sparse damped least squares by LSQR (Paige and Saunders 1982). lsqr() and
# aprod() check their scalar arguments and the shape of A here, and hand A
# to native code as its owner holds it (a dgCMatrix's or dgRMatrix's slots,
# a base matrix, a row-packed list), where one pass checks its contents and
# the products read it in place, or as a pair of R functions (operator.R).
# lsmr() (lsmr.R) shares the driver, the checks and the result class. The
# exported by-reference entry lsqr_ stays for .C callers; both paths share
# the same iteration.

# Stop reasons, indexed by istop + 1 (shared by lsqr() and lsmr()).
lsqr_messages <- c(
  "x = 0 is the exact solution (b = 0 or A'b = 0); no iteration was needed",
  "x solves A x = b to within the tolerances atol and btol",
  "x is a least-squares solution to within the tolerance atol",
  "x solves the damped least-squares problem to within the tolerance atol",
  "the condition estimate of A reached conlim",
  "the iteration limit was reached",
  "the callback asked to stop"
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
  check_number(atol, "atol", lower = 0)
  check_number(btol, "btol", lower = 0)
  check_number(conlim, "conlim", lower = 0)
  check_whole(itnlim, "itnlim", lower = 0)
  check_se(se)
  check_flag(scale, "scale")
  check_flag(verbose, "verbose")
  check_whole(passes, "passes", lower = 1, upper = 2)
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

# The "lsqr" object (c("lsmr", "lsqr") from LSMR) from the native results:
# vectors for one right-hand side, an n x k x and length-k estimates for
# several; histories as data frames and iterates as matrices (lists of
# them for several).
lsqr_fit <- function(out, form, rhs, method, damp, every) {
  names_x <- form$colnames
  if (rhs$several) {
    x <- out$x
    dimnames(x) <- list(names_x, rhs$names)
    se <- out$se
    if (!is.null(se)) dimnames(se) <- dimnames(x)
  } else {
    x <- as.vector(out$x)
    names(x) <- names_x
    se <- out$se
    if (!is.null(se)) {
      se <- as.vector(se)
      names(se) <- names_x
    }
  }
  fit <- list(x = x, istop = out$istop, message = lsqr_messages[out$istop + 1L],
              itn = out$itn, anorm = out$anorm, acond = out$acond,
              rnorm = out$rnorm, arnorm = out$arnorm, xnorm = out$xnorm,
              r1norm = out$r1norm, r2norm = out$rnorm)
  if (!is.null(se)) fit$se <- se
  one <- function(parts) if (rhs$several) parts else parts[[1L]]
  if (!is.null(out$history)) {
    fit$history <- one(lapply(out$history, history_frame, damp = damp))
  }
  if (!is.null(out$iterates)) {
    fit$iterates <- one(lapply(out$iterates, function(X) {
      dimnames(X) <- list(names_x, every * seq_len(ncol(X)))
      X
    }))
  }
  structure(fit, class = if (method == "lsmr") c("lsmr", "lsqr") else "lsqr")
}

# A solve's history: the native 5 x itn matrix of rnorm, arnorm, anorm,
# acond and xnorm per iteration, as a data frame with r1norm beside rnorm.
history_frame <- function(h, damp) {
  data.frame(itn = seq_len(ncol(h)), rnorm = h[1L, ],
             r1norm = undamped_residual(h[1L, ], damp, h[5L, ]),
             arnorm = h[2L, ], anorm = h[3L, ], acond = h[4L, ],
             xnorm = h[5L, ])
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

print.lsqr <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  k <- length(x$istop)
  unknowns <- if (k > 1L) nrow(x$x) else length(x$x)
  if (k == 1L) {
    cat(sprintf("%s solution with %d unknowns after %s\n",
                toupper(class(x)[1L]), unknowns, iterations(x$itn)))
    say_wrapped(sprintf("Stop reason (istop = %d): %s", x$istop, x$message))
  } else {
    cat(sprintf("%s solutions with %d unknowns for %d right-hand sides\n",
                toupper(class(x)[1L]), unknowns, k))
  }
  cat("Estimates:\n")
  print_estimates(x, digits, per_column = k > 1L)
  invisible(x)
}

# A line of text wrapped at the console's width, later lines indented.
wrapped <- function(text) {
  paste(strwrap(text, width = getOption("width"), exdent = 2),
        collapse = "\n")
}

say_wrapped <- function(text) cat(wrapped(text), "\n", sep = "")

# "1 iteration", "12 iterations".
iterations <- function(itn) {
  sprintf("%d iteration%s", itn, if (itn == 1L) "" else "s")
}

# The norm and condition estimates of a fit, one row per right-hand side,
# in one number format (%g with `digits` significant digits); with
# `per_column`, each row led by its iterations and stop code.
print_estimates <- function(fit, digits, per_column) {
  values <- cbind("norm(A)" = fit$anorm, "cond(A)" = fit$acond,
                  "norm(r)" = fit$rnorm, "norm(A'r)" = fit$arnorm,
                  "norm(x)" = fit$xnorm)
  rownames(values) <- if (per_column) seq_len(nrow(values)) else ""
  shown <- format_g(values, digits)
  if (per_column) {
    shown <- cbind(itn = fit$itn, istop = fit$istop, shown)
  }
  print(noquote(shown), right = TRUE)
}

# Numbers as %#g: `digits` significant digits each, trailing zeros kept so
# that a column reads evenly; dim and dimnames are kept.
format_g <- function(values, digits) {
  formatC(values, digits = digits, format = "g", flag = "#")
}

# A summary of a fit: the stop reason, iterations, norm estimates and the
# solution with its standard errors (when the fit has them).
summary.lsqr <- function(object, ...) {
  k <- length(object$istop)
  x <- object$x
  coefficients <- if (k == 1L) {
    cbind(Estimate = x, "Std. Error" = object$se)
  } else {
    x
  }
  if (is.null(rownames(coefficients))) {
    rownames(coefficients) <- sprintf("x[%d]", seq_len(NROW(coefficients)))
  }
  structure(list(fit = object[setdiff(names(object), c("x", "se"))],
                 coefficients = coefficients, se = if (k > 1L) object$se,
                 method = toupper(class(object)[1L])),
            class = "summary.lsqr")
}

print.summary.lsqr <- function(x, digits = max(3L, getOption("digits") - 3L),
                               max = 10L, ...) {
  fit <- x$fit
  k <- length(fit$istop)
  co <- x$coefficients
  unknowns <- nrow(co)
  cat(sprintf("%s fit: %d unknowns, %d right-hand side%s\n", x$method,
              unknowns, k, if (k == 1L) "" else "s"))
  if (k == 1L) {
    say_wrapped(sprintf("Stopped after %s (istop = %d): %s",
                        iterations(fit$itn), fit$istop, fit$message))
  } else {
    codes <- table(factor(fit$istop, levels = seq_along(lsqr_messages) - 1L))
    for (code in names(codes)[codes > 0]) {
      say_wrapped(sprintf("istop = %s for %d: %s", code, codes[[code]],
                          lsqr_messages[as.integer(code) + 1L]))
    }
  }
  cat("\nEstimates:\n")
  print_estimates(fit, digits, per_column = k > 1L)
  shown <- seq_len(min(unknowns, max))
  cat("\n")
  say_wrapped(sprintf("%s%s:", if (k == 1L) "Solution" else "Solutions, one column per right-hand side",
                      if (length(shown) < unknowns) {
                        sprintf(" (the first %d of %d unknowns; print(summary(fit), max = Inf) shows all)",
                                length(shown), unknowns)
                      } else ""))
  print(noquote(format_g(co[shown, , drop = FALSE], digits)), right = TRUE)
  invisible(x)
}

coef.lsqr <- function(object, ...) object$x

# A x through the products; the fit does not keep A, so it is asked for.
fitted.lsqr <- function(object, A, threads = NULL, ...) {
  if (missing(A)) {
    arg_error("A", "is needed: an \"lsqr\" fit does not keep its matrix, so call fitted(fit, A).")
  }
  aprod(A, object$x, 1, threads = threads)
}

residuals.lsqr <- function(object, A, b, threads = NULL, ...) {
  if (missing(A) || missing(b)) {
    arg_error(if (missing(A)) "A" else "b",
              "is needed: an \"lsqr\" fit keeps neither A nor b, so call residuals(fit, A, b).")
  }
  fit <- fitted.lsqr(object, A, threads)
  rhs <- right_hand_sides(b, NROW(fit))
  rhs$values - fit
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
  out <- if (form$a[[1L]] == operator_kind) {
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
  kind <- form$a[[1L]]
  entries <- if (kind == 4L) as.double(form$m) * form$n else
    if (kind == operator_kind) 0 else as.double(length(form$a[[5L]]))
  work <- entries + as.double(form$m) + as.double(form$n)
  as.integer(max(1, min(threads, work %/% 65536)))
}

# ---------------------------------------------------------------------------
# Forms of A. matrix_form() returns list(a, m, n, colnames, rownames, what)
# where `a` = list(kind, dim, p, idx, x) is what the native entries read in
# place (kind 1: by column, 2: by row, 3: row-packed, 4: dense; 5: R
# functions, see operator.R) and `what` names its arrays for messages. Only
# classes that the products do not read directly are converted, once.

matrix_form <- function(A) {
  if (inherits(A, "linear_operator")) return(operator_form(A))
  if (is.list(A) && !is.object(A)) return(packed_form(A))
  if (isS4(A) && inherits(A, "Matrix")) return(Matrix_form(A))
  if (is.matrix(A)) return(dense_form(A))
  arg_error("A", paste("must be a numeric matrix, a matrix of the Matrix",
                       "package, a row-packed list(m, n, iw, rw) or a",
                       "linear_operator(), not %s."),
            describe(A))
}

new_form <- function(kind, dim, p, idx, x, dimnames, what) {
  list(a = list(kind, dim, p, idx, x), m = dim[1L], n = dim[2L],
       rownames = dimnames[[1L]], colnames = dimnames[[2L]], what = what)
}

dense_form <- function(A) {
  check_numeric(A, "A", "a numeric matrix")
  dn <- dimnames(A)
  if (is.null(dn)) dn <- list(NULL, NULL)
  new_form(4L, dim(A), NULL, NULL, A, dn, c(x = "A"))
}

Matrix_form <- function(A) {
  cls <- class(A)[1L]
  read <- c("dgCMatrix", "dgRMatrix", "dgeMatrix")
  if (cls %in% read || inherits(A, read)) return(slots_form(A))
  if (!inherits(A, "dMatrix")) {
    arg_error("A", "must hold double values (a \"dMatrix\"), not %s.",
              describe(A))
  }
  # Symmetric, triangular, diagonal, triplet and other storage: checked by
  # the Matrix package and converted once to the general column form.
  valid <- tryCatch(validObject(A, complete = TRUE),
                    error = function(e) conditionMessage(e))
  if (is.character(valid)) {
    arg_error("A", "is not a valid \"%s\" object: %s", cls, valid)
  }
  slots_form(as(as(A, "CsparseMatrix"), "generalMatrix"))
}

# A dgCMatrix, dgRMatrix or dgeMatrix: its slots as they are. The slots'
# types and Dim are checked here; their contents natively.
slots_form <- function(A) {
  cls <- class(A)[1L]
  dim <- A@Dim
  if (!is.integer(dim) || length(dim) != 2L || anyNA(dim) || any(dim < 0L)) {
    arg_error("A@Dim", "must be two whole numbers >= 0, not %s.",
              describe(dim))
  }
  dn <- check_dimnames(A@Dimnames, dim)
  x <- A@x
  if (!is.double(x)) {
    arg_error("A@x", "must be a double vector, not %s.", describe(x))
  }
  if (cls == "dgeMatrix" || (cls != "dgCMatrix" && cls != "dgRMatrix" &&
                            inherits(A, "dgeMatrix"))) {
    if (length(x) != as.double(dim[1L]) * dim[2L]) {
      arg_error("A@x", "must hold the %.0f values of the %d x %d matrix, not %.0f.",
                as.double(dim[1L]) * dim[2L], dim[1L], dim[2L],
                as.double(length(x)))
    }
    return(new_form(4L, dim, NULL, NULL, x, dn, c(x = "A@x")))
  }
  by_column <- cls == "dgCMatrix" ||
    (cls != "dgRMatrix" && inherits(A, "CsparseMatrix"))
  p <- A@p
  idx <- if (by_column) A@i else A@j
  slot_i <- if (by_column) "A@i" else "A@j"
  if (!is.integer(p)) {
    arg_error("A@p", "must be an integer vector, not %s.", describe(p))
  }
  if (!is.integer(idx)) {
    arg_error(slot_i, "must be an integer vector, not %s.", describe(idx))
  }
  new_form(if (by_column) 1L else 2L, dim, p, idx, x, dn,
           c(p = "A@p", idx = slot_i, x = "A@x"))
}

# A Matrix object's Dimnames: a list of the row names and the column names,
# each NULL or one name per row or column (a name too few or too many would
# shift every name of the result). Names that are not strings become
# strings, as dimnames<-() makes them.
check_dimnames <- function(dn, dim) {
  if (!is.list(dn) || length(dn) != 2L) {
    arg_error("A@Dimnames", "must be a list of two elements (row names and column names), not %s.",
              describe(dn))
  }
  what <- c("row", "column")
  for (k in 1:2) {
    names_k <- dn[[k]]
    if (is.null(names_k)) next
    if (!is.atomic(names_k) || length(names_k) != dim[k]) {
      arg_error("A@Dimnames", "must hold NULL or %d %s names as its element %d, not %s.",
                dim[k], what[k], k, describe(names_k))
    }
    dn[[k]] <- as.character(names_k)
  }
  dn
}

# A row-packed list(m, n, iw, rw): iw holds the m row counts followed by the
# column index (1..n) of every stored entry, row by row; rw their values.
# Integer iw and double rw are read in place; other numeric types are
# converted once (iw after a check that it holds whole numbers).
packed_form <- function(A) {
  absent <- setdiff(c("m", "n", "iw", "rw"), names(A))
  if (length(absent)) {
    arg_error("A", "as a row-packed list must have elements m, n, iw and rw (missing: %s).",
              paste(absent, collapse = ", "))
  }
  check_whole(A$m, "A$m", lower = 0)
  check_whole(A$n, "A$n", lower = 0)
  m <- as.integer(A$m)
  n <- as.integer(A$n)
  iw <- A$iw
  rw <- A$rw
  check_numeric(iw, "A$iw")
  if (!is.integer(iw)) {
    bad <- which(is.na(iw) | iw != round(iw) | abs(iw) > .Machine$integer.max)
    if (length(bad)) {
      in_counts <- bad[1L] <= m
      check_whole_values(iw[bad[1L]], "A$iw",
                         if (in_counts) "row counts" else "column indices",
                         if (in_counts) 0 else 1,
                         if (in_counts) .Machine$integer.max else n,
                         offset = bad[1L] - 1)
    }
    iw <- as.integer(iw)
  }
  check_numeric(rw, "A$rw")
  if (!is.double(rw)) rw <- as.double(rw)
  new_form(3L, c(m, n), NULL, iw, rw, list(NULL, NULL),
           c(idx = "A$iw", x = "A$rw"))
}

# Faults that the native check reports, in the order of its codes.
matrix_faults <- c("pointer length", "pointer start", "pointer order",
                   "pointer end", "value length", "index range",
                   "index order", "negative count", "too many entries",
                   "index count", "not finite")

# A fault found natively: in a vector argument (not finite), or in A.
stop_fault <- function(out, form, vectors) {
  if (out$what != "A") {
    arg_error(out$what, "must contain only finite values (element %.0f is %s).",
              out$position, format(vectors[[out$what]][out$position]))
  }
  stop_matrix_fault(out, form)
}

stop_matrix_fault <- function(out, form) {
  fault <- matrix_faults[out$fault]
  pos <- out$position
  a <- form$a
  what <- form$what
  kind <- a[[1L]]
  value <- function(x) format(x[pos])
  lines <- if (kind == 1L) "columns" else "rows"
  span <- if (kind == 1L) form$m else form$n
  switch(fault,
    "pointer length" = arg_error("A@p", "must have %.0f elements (the number of %s plus one), not %.0f.",
                                 as.double(if (kind == 1L) form$n else form$m) + 1,
                                 lines, pos),
    "pointer start" = arg_error("A@p", "must start at 0, not %s.", value(a[[3L]])),
    "pointer order" = arg_error("A@p", "must be nondecreasing (element %.0f is %s, less than the element before).",
                                pos, value(a[[3L]])),
    "pointer end" = arg_error("A@p", "must end at the number of stored entries (%.0f), not %s.",
                              as.double(length(a[[4L]])), value(a[[3L]])),
    "value length" = arg_error(what[["x"]], "must have one value per stored entry (%.0f), not %.0f.",
                               as.double(length(a[[4L]])) -
                                 (if (kind == 3L) form$m else 0), pos),
    "index range" = if (kind == 3L) {
      check_whole_values(a[[4L]][form$m + pos], "A$iw", "column indices", 1,
                         form$n, offset = form$m + pos - 1)
    } else {
      arg_error(what[["idx"]], "must hold %s indices in [0, %d] (element %.0f is %s).",
                if (kind == 1L) "row" else "column", span - 1L, pos,
                value(a[[4L]]))
    },
    "index order" = arg_error(what[["idx"]], "must increase strictly within each %s (element %.0f is %s).",
                              if (kind == 1L) "column" else "row", pos,
                              value(a[[4L]])),
    "negative count" = check_whole_values(a[[4L]][pos], "A$iw", "row counts",
                                          0, .Machine$integer.max,
                                          offset = pos - 1),
    "too many entries" = check_int32_size(pos, "The number of rows plus stored entries of `A`"),
    "index count" = packed_length_error(a[[4L]], form$m),
    "not finite" = if (kind == 4L) {
      arg_error("A", "must contain only finite values (element %.0f is %s).",
                pos, value(a[[5L]]))
    } else if (kind == 3L) {
      arg_error("A$rw", "must contain only finite values (element %.0f is %s).",
                pos, value(a[[5L]]))
    } else {
      arg_error("A", "must contain only finite values (element %.0f of `A@x` is %s).",
                pos, value(a[[5L]]))
    })
}

packed_length_error <- function(iw, m) {
  if (length(iw) < m) {
    arg_error("A$iw", "must start with the %d row counts, but has %.0f elements.",
              m, as.double(length(iw)))
  }
  nnz <- sum(as.double(iw[seq_len(m)]))
  arg_error("A$iw", "must have %.0f elements (%d row counts and %.0f column indices), not %.0f.",
            m + nnz, m, nnz, as.double(length(iw)))
}

# The dense m x n matrix of any form (for exact standard errors).
dense_matrix <- function(form) {
  a <- form$a
  m <- form$m
  n <- form$n
  switch(a[[1L]],
    as.matrix(Matrix::sparseMatrix(i = a[[4L]] + 1L, p = a[[3L]],
                                   x = a[[5L]], dims = c(m, n))),
    as.matrix(Matrix::sparseMatrix(j = a[[4L]] + 1L, p = a[[3L]],
                                   x = a[[5L]], dims = c(m, n))),
    {
      iw <- a[[4L]]
      # repeated entries add up, as in the products
      as.matrix(Matrix::sparseMatrix(i = rep.int(seq_len(m), iw[seq_len(m)]),
                                     j = iw[m + seq_len(length(iw) - m)],
                                     x = a[[5L]], dims = c(m, n)))
    },
    matrix(as.double(a[[5L]]), m, n))
}
