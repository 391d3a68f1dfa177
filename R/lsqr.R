# Sparse damped least squares by LSQR (Paige and Saunders 1982). lsqr()
# checks its arguments, brings A into the row-packed layout that the native
# solver reads (row counts followed by column indices in `iw`, values in
# `rw`), and makes one .C call to lsqr_. aprod() exposes the products with
# the same layout.

# Stop reasons, indexed by istop + 1.
lsqr_messages <- c(
  "x = 0 is the exact solution (b = 0 or A'b = 0); no iteration was needed",
  "x solves A x = b to within the tolerances atol and btol",
  "x is a least-squares solution to within the tolerance atol",
  "x solves the damped least-squares problem to within the tolerance atol",
  "the condition estimate of A reached conlim",
  "the iteration limit was reached"
)

lsqr <- function(A, b, damp = 0, atol = 1e-6, btol = 1e-6, conlim = 1e8,
                 itnlim = 2 * ncol(A), se = FALSE) {
  rp <- as_row_packed(A)
  m <- rp$m
  n <- rp$n
  # The default is written against ncol(A); a row-packed list has no ncol().
  if (missing(itnlim)) itnlim <- min(2 * n, .Machine$integer.max)
  check_numeric(b, "b")
  if (length(b) != m) {
    arg_error("b", "must have length %d (the number of rows of `A`), not %.0f.",
              m, as.double(length(b)))
  }
  check_finite(b, "b")
  check_number(damp, "damp", lower = 0)
  check_finite(damp, "damp")
  check_number(atol, "atol", lower = 0)
  check_number(btol, "btol", lower = 0)
  check_number(conlim, "conlim", lower = 0)
  check_whole(itnlim, "itnlim", lower = 0)
  check_flag(se, "se")

  b <- as.double(b)
  # lsqr_ leaves rnorm alone when it stops before iterating (b = 0 or
  # A'b = 0). x = 0 then, so the residual is b itself: start rnorm at ||b||.
  bnorm <- .Call(C_nuro_dnrm2, m, b, 1L)
  out <- .C(C_lsqr_,
            m = m, n = n, damp = as.double(damp), wantse = as.integer(se),
            leniw = length(rp$iw), lenrw = length(rp$rw),
            iw = rp$iw, rw = rp$rw,
            u = b, v = double(n), w = double(n), x = double(n),
            se = double(if (se) n else 0L),
            atol = as.double(atol), btol = as.double(btol),
            conlim = as.double(conlim), itnlim = as.integer(itnlim),
            nout = 0L, istop = 0L, itn = 0L,
            anorm = 0, acond = 0, rnorm = bnorm, arnorm = 0, xnorm = 0,
            NAOK = TRUE)

  fit <- list(x = stats::setNames(out$x, rp$colnames), istop = out$istop,
              message = lsqr_messages[out$istop + 1L], itn = out$itn,
              anorm = out$anorm, acond = out$acond, rnorm = out$rnorm,
              arnorm = out$arnorm, xnorm = out$xnorm)
  if (se) fit$se <- stats::setNames(out$se, rp$colnames)
  structure(fit, class = "lsqr")
}

print.lsqr <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("LSQR solution with %d unknowns after %d iteration%s\n",
              length(x$x), x$itn, if (x$itn == 1L) "" else "s"))
  cat(sprintf("Stop reason (istop = %d): %s\n", x$istop, x$message))
  estimates <- c("norm(A)" = x$anorm, "cond(A)" = x$acond,
                 "norm(r)" = x$rnorm, "norm(A'r)" = x$arnorm,
                 "norm(x)" = x$xnorm)
  cat("Estimates:\n")
  print(estimates, digits = digits)
  invisible(x)
}

aprod <- function(A, x, mode) {
  rp <- as_row_packed(A)
  check_whole(mode, "mode", lower = 1, upper = 2)
  len <- if (mode == 1) rp$n else rp$m
  check_numeric(x, "x")
  if (length(x) != len) {
    arg_error("x", "must have length %d (the number of %s of `A`), not %.0f.",
              len, if (mode == 1) "columns" else "rows",
              as.double(length(x)))
  }
  check_finite(x, "x")
  x <- as.double(x)
  out <- .C(C_aprod_,
            mode = as.integer(mode), m = rp$m, n = rp$n,
            x = if (mode == 1) x else double(rp$n),
            y = if (mode == 1) double(rp$m) else x,
            leniw = length(rp$iw), lenrw = length(rp$rw),
            iw = rp$iw, rw = rp$rw, NAOK = TRUE)
  if (mode == 1) out$y else out$x
}

# The row-packed form list(m, n, iw, rw, colnames) of any accepted `A`, with
# every count, index and value checked; nothing here calls native code.
as_row_packed <- function(A) {
  if (is.list(A) && !is.object(A)) return(check_row_packed(A))
  if (is(A, "Matrix")) return(sparse_row_packed(A))
  if (is.matrix(A)) return(dense_row_packed(A))
  arg_error("A", paste("must be a numeric matrix, a matrix of the Matrix",
                       "package or a row-packed list(m, n, iw, rw), not %s."),
            describe(A))
}

# A base matrix: its nonzero entries, row by row, columns ascending.
dense_row_packed <- function(A) {
  check_numeric(A, "A", "a numeric matrix")
  check_finite(A, "A")
  m <- nrow(A)
  n <- ncol(A)
  At <- t(A)
  stored <- which(At != 0)  # row-major positions of the nonzero entries
  check_int32_size(length(stored) + m,
                   "The number of rows plus nonzero entries of `A`")
  row <- (stored - 1) %/% n + 1
  col <- (stored - 1) %% n + 1
  list(m = m, n = n, iw = c(tabulate(row, m), as.integer(col)),
       rw = as.double(At[stored]), colnames = colnames(A))
}

# A matrix of the Matrix package, through its row-compressed general form
# (symmetric and triangular storage expanded): O(nnz), no dense copy.
sparse_row_packed <- function(A) {
  if (!is(A, "dMatrix")) {
    arg_error("A", "must hold double values, not a %s (class %s).",
              "logical or pattern matrix", class(A)[1L])
  }
  R <- as(as(A, "RsparseMatrix"), "generalMatrix")
  m <- nrow(R)
  check_int32_size(as.double(length(R@x)) + m,
                   "The number of rows plus stored entries of `A`")
  check_finite(R@x, "A")
  list(m = m, n = ncol(R), iw = c(diff(R@p), R@j + 1L), rw = R@x,
       colnames = colnames(A))
}

# A row-packed list(m, n, iw, rw): iw holds the m row counts followed by the
# column index (1..n) of every stored entry, row by row; rw their values.
check_row_packed <- function(A) {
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
  if (length(iw) < m) {
    arg_error("A$iw", "must start with the %d row counts, but has %.0f elements.",
              m, as.double(length(iw)))
  }
  counts <- iw[seq_len(m)]
  check_whole_values(counts, "A$iw", "row counts", 0, .Machine$integer.max)
  nnz <- sum(as.double(counts))
  check_int32_size(nnz + m, "The number of rows plus stored entries of `A`")
  if (length(iw) != m + nnz) {
    arg_error("A$iw", "must have %.0f elements (%d row counts and %.0f column indices), not %.0f.",
              m + nnz, m, nnz, as.double(length(iw)))
  }
  check_whole_values(iw[m + seq_len(nnz)], "A$iw", "column indices", 1, n,
                     offset = m)
  check_numeric(rw, "A$rw")
  if (length(rw) != nnz) {
    arg_error("A$rw", "must have one value per stored entry (%.0f), not %.0f.",
              nnz, as.double(length(rw)))
  }
  check_finite(rw, "A$rw")
  list(m = m, n = n, iw = as.integer(iw), rw = as.double(rw),
       colnames = NULL)
}
