# lsqr_ against the literal transcription in helper-lsqr.R (every one of its
# 25 arguments, bit for bit), and lsqr() against dense least squares.

# A consistent right-hand side A x for a row-packed A.
consistent_rhs <- function(A) {
  ref_aprod(1, A$m, rnorm(A$n), double(A$m), A$iw, A$rw)$y
}

test_that("lsqr_ matches the transcription on every output argument", {
  set.seed(21)
  cases <- list(
    list(m = 12, n = 5),                                 # over-determined
    list(m = 12, n = 5, consistent = TRUE),
    list(m = 4, n = 9, consistent = TRUE),               # under-determined
    list(m = 4, n = 9),
    list(m = 7, n = 7, consistent = TRUE, wantse = 0),
    list(m = 12, n = 5, damp = 0.7),                     # damped: divisor m
    list(m = 4, n = 9, damp = 0.3, wantse = 0),
    list(m = 12, n = 5, damp = -0.5),                    # negative damp
    list(m = 14, n = 6, zero_rows = TRUE, repeats = TRUE),
    list(m = 14, n = 6, zero_rows = TRUE, repeats = TRUE, damp = 1.5),
    list(m = 25, n = 9, per_row = 9, zero_rows = TRUE, repeats = TRUE),
    list(m = 12, n = 5, itnlim = 0),                     # one iteration
    list(m = 12, n = 5, itnlim = -3, damp = 0.2),
    list(m = 12, n = 5, conlim = 0),
    list(m = 12, n = 5, conlim = -1, atol = 0, btol = 0, itnlim = 9),
    list(m = 30, n = 8, conlim = 3),                     # condition limit
    list(m = 12, n = 5, atol = 0, btol = 0, itnlim = 7),
    list(m = 30, n = 20, itnlim = 4),                    # iteration limit
    list(m = 12, n = 5, b = "zero"),                     # b = 0
    list(m = 12, n = 5, b = "zero", wantse = 0),
    list(m = 10, n = 4, b = "null"),                     # A'b = 0
    list(m = 0, n = 3),
    list(m = 3, n = 0)
  )
  for (case in cases) {
    opt <- modifyList(list(damp = 0, wantse = 1L, itnlim = 40L, atol = 1e-8,
                           btol = 1e-8, conlim = 1e8, consistent = FALSE,
                           zero_rows = FALSE, repeats = FALSE, per_row = 3L,
                           b = "random"),
                      case)
    if (opt$n == 0) {
      A <- list(m = as.integer(opt$m), n = 0L, iw = integer(opt$m),
                rw = double(0))
    } else {
      A <- random_row_packed(opt$m, opt$n, max_per_row = opt$per_row,
                             zero_rows = opt$zero_rows || opt$b == "null",
                             repeats = opt$repeats)
    }
    b <- switch(opt$b,
                zero = double(opt$m),
                null = rnorm(opt$m) * (A$iw[seq_len(A$m)] == 0),
                if (opt$consistent) consistent_rhs(A) else rnorm(opt$m))
    if (opt$b == "null") b[which(A$iw[seq_len(A$m)] == 0)[1]] <- 1
    args <- lsqr_args(A, b, damp = opt$damp, wantse = opt$wantse,
                      atol = opt$atol, btol = opt$btol, conlim = opt$conlim,
                      itnlim = opt$itnlim)
    label <- deparse(case)
    got <- call_lsqr(args)
    expect_identical(got, ref_lsqr(args), label = label)
    expect_identical(got$nout, 0L, label = label)
    early <- opt$b != "random" || opt$m == 0 || opt$n == 0
    if (early) {
      # nothing iterated: rnorm and w keep what the caller passed
      expect_identical(got[c("istop", "itn", "rnorm")],
                       list(istop = 0L, itn = 0L, rnorm = 13), label = label)
      expect_identical(got$x, double(opt$n), label = label)
      if (opt$b == "zero") expect_identical(got$w, args$w, label = label)
    } else if (opt$itnlim <= 0) {
      expect_identical(got$itn, 1L, label = label)
    }
    if (opt$wantse == 0) expect_identical(got$se, args$se, label = label)
    if (opt$damp > 0) expect_false(got$istop == 2L, label = label)
  }
})

test_that("lsqr_ uses its own scaled norm, not the BLAS dnrm2 of the process", {
  # R's BLAS is loaded in this process and exports dnrm2_ as well; a current
  # reference BLAS computes it by another algorithm (for (1, 2, 5) it gives
  # sqrt(30) correctly rounded, the scaled recurrence one unit lower). R's
  # LAPACK reaches that BLAS dnrm2: for the column (0, x) the Householder
  # step of qr(LAPACK = TRUE) sets R[1, 1] to -dnrm2(x) exactly (the norm of
  # (0, dnrm2(x)) is taken as dnrm2(x) itself).
  blas_dnrm2 <- function(x) -qr(matrix(c(0, x)), LAPACK = TRUE)$qr[1, 1]
  set.seed(24)
  candidates <- c(list(c(1, 2, 5)), replicate(20, rnorm(6), simplify = FALSE))
  differs <- vapply(candidates, function(x) {
    !identical(blas_dnrm2(x), ref_dnrm2(length(x), x, 1))
  }, logical(1))
  x <- candidates[[if (any(differs)) which(differs)[1] else 1L]]
  # A has entries in the last row only, where b is 0: A'b = 0, so lsqr_
  # stops at once with u = b * (1 / ||b||), which shows the norm it took.
  b <- c(x, 0)
  m <- length(b)
  A <- list(m = m, n = 2L, iw = c(integer(m - 1), 2L, 1L, 2L), rw = c(1, 1))
  got <- call_lsqr(lsqr_args(A, b))
  expect_identical(got[c("istop", "itn")], list(istop = 0L, itn = 0L))
  expect_identical(got$u, b * (1 / ref_dnrm2(m, b, 1)))
  if (!any(differs)) {
    skip("R's BLAS dnrm2 agrees with the scaled recurrence on every candidate")
  }
  expect_false(identical(got$u, b * (1 / blas_dnrm2(x))))
})

test_that("lsqr() agrees with dense least squares", {
  set.seed(22)
  tight <- list(atol = 1e-12, btol = 1e-12)
  A <- matrix(rnorm(40 * 6), 40)
  b <- rnorm(40)
  fit <- do.call(lsqr, c(list(A, b, se = TRUE), tight))
  expect_identical(fit$istop, 2L)
  expect_equal(fit$x, qr.solve(A, b), tolerance = 1e-10)
  expect_equal(fit$rnorm, sqrt(sum(qr.resid(qr(A), b)^2)), tolerance = 1e-10)
  expect_equal(unname(fit$se),
               unname(summary(lm(b ~ A - 1))$coefficients[, 2]),
               tolerance = 1e-6)

  damp <- 0.8  # the augmented system [A; damp I] x = [b; 0]
  fit <- do.call(lsqr, c(list(A, b, damp = damp), tight))
  expect_identical(fit$istop, 3L)
  expect_equal(fit$x, qr.solve(rbind(A, damp * diag(6)), c(b, double(6))),
               tolerance = 1e-10)

  W <- matrix(rnorm(5 * 12), 5)  # consistent, under-determined: min-norm x
  y <- rnorm(5)
  fit <- do.call(lsqr, c(list(W, y), tight))
  expect_identical(fit$istop, 1L)
  expect_equal(fit$x, drop(t(W) %*% solve(W %*% t(W), y)), tolerance = 1e-10)
})

test_that("every accepted form of A gives the same solution", {
  set.seed(23)
  D <- matrix(rnorm(8 * 5) * (runif(40) < 0.5), 8)
  D[3, ] <- 0
  b <- rnorm(8)
  S <- D[1:5, ] + t(D[1:5, ])
  dense <- lsqr(D, b, se = TRUE)
  forms <- list(Matrix::Matrix(D, sparse = TRUE),
                as(Matrix::Matrix(D, sparse = TRUE), "RsparseMatrix"),
                as(Matrix::Matrix(D, sparse = TRUE), "TsparseMatrix"),
                Matrix::Matrix(D, sparse = FALSE))
  for (form in forms) {
    expect_identical(lsqr(form, b, se = TRUE), dense, label = class(form))
  }
  rp <- list(m = 8L, n = 5L, iw = c(rowSums(D != 0), t(col(D))[t(D) != 0]),
             rw = t(D)[t(D) != 0])
  expect_identical(lsqr(rp, b, se = TRUE), dense)
  # symmetric and triangular storage are expanded before packing
  expect_identical(lsqr(Matrix::forceSymmetric(Matrix::Matrix(S, sparse = TRUE)),
                        b[1:5]), lsqr(S, b[1:5]))
  U <- Matrix::Matrix(upper.tri(diag(5), diag = TRUE) * S, sparse = TRUE)
  expect_s4_class(U, "dtCMatrix")
  expect_identical(lsqr(U, b[1:5]), lsqr(as.matrix(U), b[1:5]))
  expect_equal(lsqr(Matrix::Diagonal(3, 2), 1:3)$x, c(0.5, 1, 1.5))

  M <- matrix(1:6, 3, dimnames = list(NULL, c("a", "b")))
  expect_named(lsqr(M, c(1, 2, 3), se = TRUE)$se, c("a", "b"))
  expect_identical(aprod(M, c(1, 1), 1), c(5, 7, 9))
  expect_equal(aprod(rp, b, 2), drop(crossprod(D, b)))
})

test_that("lsqr() reports the stop reason and the untouched residual", {
  fit <- lsqr(diag(2), c(0, 0))
  expect_identical(fit[c("istop", "itn", "rnorm")],
                   list(istop = 0L, itn = 0L, rnorm = 0))
  # A'b = 0 with b != 0: x = 0, so the residual norm is ||b||
  fit <- lsqr(rbind(diag(2), 0), c(0, 0, 2))
  expect_identical(fit$rnorm, 2)
  expect_match(fit$message, "exact solution")
  expect_output(print(lsqr(diag(3), c(1, 2, 3))),
                "after 1 iteration\nStop reason \\(istop = 1\\)")
  expect_identical(lsqr(diag(3) + 1, 1:3, itnlim = 0)$itn, 1L)
})

test_that("lsqr() and aprod() reject bad arguments before any native call", {
  rp <- list(m = 2L, n = 3L, iw = c(2L, 1L, 1L, 3L, 2L), rw = c(5, 7, 6))
  with_iw <- function(iw) modifyList(rp, list(iw = iw))
  M <- diag(3)
  errors <- list(
    list(quote(lsqr("a", 1)), "`A` must be a numeric matrix"),
    list(quote(lsqr(matrix(TRUE, 2, 2), 1:2)), "`A` must be a numeric matrix"),
    list(quote(lsqr(Matrix::Matrix(diag(2) > 0), 1:2)), "`A` must hold double"),
    list(quote(lsqr(M, letters[1:3])), "`b` must be a numeric vector"),
    list(quote(lsqr(M, 1:2)), "`b` must have length 3"),
    list(quote(lsqr(M, c(1, NA, 3))), "`b` must contain only finite"),
    list(quote(lsqr(replace(M, 2, Inf), 1:3)), "`A` must contain only finite"),
    list(quote(lsqr(Matrix::Matrix(replace(M, 2, NaN), sparse = TRUE), 1:3)),
         "`A` must contain only finite"),
    list(quote(lsqr(rp[-3], 1:2)), "missing: iw"),
    list(quote(lsqr(modifyList(rp, list(m = -1)), 1:2)), "`A\\$m` must lie in"),
    list(quote(lsqr(with_iw(c(2L, -1L, 1L)), 1:2)), "row counts"),
    list(quote(lsqr(with_iw(c(2L, 1L, 1L, 3L)), 1:2)), "must have 5 elements"),
    list(quote(lsqr(with_iw(c(2L, 1L, 1L, 4L, 2L)), 1:2)),
         "column indices .* \\(element 4 is 4\\)"),
    list(quote(lsqr(with_iw(c(2L, 1L, 1L, 1.5, 2L)), 1:2)), "column indices"),
    list(quote(lsqr(modifyList(rp, list(rw = 1:2)), 1:2)), "one value per"),
    list(quote(lsqr(modifyList(rp, list(rw = c(1, NaN, 2))), 1:2)),
         "`A\\$rw` must contain only finite"),
    # counts whose sum passes 2^31 - 1, caught before any length is needed
    list(quote(lsqr(with_iw(c(2e9, 2e9)), 1:2)), "above the largest 32-bit"),
    list(quote(lsqr(M, 1:3, damp = -1)), "`damp` must lie in"),
    list(quote(lsqr(M, 1:3, atol = NA)), "`atol` must be a single number"),
    list(quote(lsqr(M, 1:3, btol = -1e-6)), "`btol` must lie in"),
    list(quote(lsqr(M, 1:3, conlim = -1)), "`conlim` must lie in"),
    list(quote(lsqr(M, 1:3, itnlim = -1)), "`itnlim` must lie in"),
    list(quote(lsqr(M, 1:3, itnlim = 2.5)), "`itnlim` must be a whole"),
    list(quote(lsqr(M, 1:3, se = NA)), "`se` must be TRUE or FALSE"),
    list(quote(aprod(rp, 1:2, 1)), "`x` must have length 3"),
    list(quote(aprod(rp, 1:3, 3)), "`mode` must lie in")
  )
  for (e in errors) {
    expect_error(eval(e[[1]]), e[[2]], label = deparse(e[[1]]))
  }
})
