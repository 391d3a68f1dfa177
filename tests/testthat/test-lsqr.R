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
  expect_named(aprod(M, c(1, 2, 3), 2), c("a", "b"))  # as lsqr() names x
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
  expect_warning(fit <- lsqr(diag(3) + 1, 1:3, itnlim = 0), "iteration limit")
  expect_identical(fit$itn, 1L)
})

test_that("lsqr() and aprod() reject bad arguments before any native call", {
  rp <- list(m = 2L, n = 3L, iw = c(2L, 1L, 1L, 3L, 2L), rw = c(5, 7, 6))
  with_iw <- function(iw) modifyList(rp, list(iw = iw))
  M <- diag(3)
  errors <- list(
    list(quote(lsqr("a", 1)), "`A` must be a numeric matrix"),
    list(quote(lsqr(matrix(TRUE, 2, 2), 1:2)), "`A` must be a numeric matrix"),
    list(quote(lsqr(Matrix::Matrix(diag(2) > 0), 1:2)), "`A` must hold double"),
    list(quote(lsqr(as(c(2, 1, 3), "pMatrix"), 1:3)),
         "`A` must hold double values .*class \"pMatrix\""),
    list(quote(lsqr(M, 1:3, x0 = 1:2)), "`x0` must have length 3"),
    list(quote(lsqr(M, 1:3, se = "approximate")), "`se` must be TRUE or FALSE"),
    list(quote(lsqr(M, cbind(1:3, 1:3), x0 = diag(3))), "`x0` must be a vector"),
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
    list(quote(lsqr(M, 1:3, damp = -1)), "`damp` must not be negative"),
    list(quote(lsqr(M, 1:3, atol = NA)), "`atol` must be a single number"),
    list(quote(lsqr(M, 1:3, btol = -1e-6)), "`btol` must not be negative"),
    list(quote(lsqr(M, 1:3, conlim = -1)), "`conlim` must not be negative"),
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

# ---------------------------------------------------------------------------
# The matrix read in place, in every form (forms_of() in helper-lsqr.R),
# against the transcription.

test_that("lsqr() on every form of A and thread count matches the transcription", {
  for_transcription_cases(31, function(opt, D, b, label) {
    rp <- dense_row_packed(D)
    want <- oracle_fit(ref_lsqr(lsqr_args(rp, b, damp = opt$damp,
                                          conlim = opt$conlim,
                                          itnlim = opt$itnlim)))
    forms <- forms_of(D)
    storage.mode(D) <- "integer"  # an integer matrix of other values
    forms$integer <- D
    want_int <- oracle_fit(ref_lsqr(lsqr_args(dense_row_packed(D + 0), b,
                                              damp = opt$damp,
                                              conlim = opt$conlim,
                                              itnlim = opt$itnlim)))
    for (name in names(forms)) {
      expected <- if (name == "integer") want_int else want
      fit <- suppressWarnings(lsqr(forms[[name]], b, damp = opt$damp,
                                   atol = 1e-8, btol = 1e-8,
                                   conlim = opt$conlim, itnlim = opt$itnlim,
                                   se = TRUE))
      expect_identical(fit_parts(fit), expected, label = paste(name, label))
      for (threads in c(2, 3, 8)) {
        got <- native_lsqr(forms[[name]], b, threads, damp = opt$damp,
                           conlim = opt$conlim, itnlim = opt$itnlim)
        expect_identical(fit_parts(got), expected,
                         label = paste(name, threads, label))
      }
    }
  })
})

test_that("a row-packed list is read in its own storage order", {
  set.seed(32)
  # unsorted rows with repeated columns, and an empty row
  A <- random_row_packed(11, 5, max_per_row = 6, zero_rows = TRUE,
                         repeats = TRUE)
  b <- rnorm(11)
  want <- oracle_fit(ref_lsqr(lsqr_args(A, b, damp = 0.2)))
  for (threads in c(1, 2, 3, 8)) {
    expect_identical(fit_parts(native_lsqr(A, b, threads, damp = 0.2)), want,
                     label = threads)
  }
  x <- rnorm(5)
  y <- rnorm(11)
  for (threads in c(1, 3)) {
    expect_identical(as.vector(native_aprod(A, x, 1, threads)),
                     ref_aprod(1, 11, x, double(11), A$iw, A$rw)$y)
    expect_identical(as.vector(native_aprod(A, y, 2, threads)),
                     ref_aprod(2, 11, double(5), y, A$iw, A$rw)$x)
  }
})

test_that("the products and solves are identical on 1, 2, 3 and 8 threads", {
  # Sizes past the blocks of the vector passes (8192), of the products and
  # of the checks, and not multiples of them.
  set.seed(33)
  m <- 20011L
  n <- 8209L
  A <- Matrix::rsparsematrix(m, n, density = 6 / n)
  b <- rnorm(m)
  D <- as.matrix(Matrix::rsparsematrix(301, 263, density = 0.5))
  forms <- list(dgC = A, dgR = as(A, "RsparseMatrix"),
                packed = sparse_row_packed(A),
                dense = D)
  for (name in names(forms)) {
    F <- forms[[name]]
    bb <- if (name == "dense") rnorm(301) else b
    # past 32 iterations, where one thread starts walking dgC by row
    one <- native_lsqr(F, bb, 1, damp = 0.01, itnlim = 40L)
    xx <- rnorm(if (name == "dense") 263 else n)
    p1 <- native_aprod(F, xx, 1, 1)
    p2 <- native_aprod(F, bb, 2, 1)
    for (threads in c(2, 3, 8)) {
      expect_identical(native_lsqr(F, bb, threads, damp = 0.01, itnlim = 40L),
                       one, label = paste(name, threads))
      expect_identical(native_aprod(F, xx, 1, threads), p1)
      expect_identical(native_aprod(F, bb, 2, threads), p2)
    }
  }
  # and the row-packed form on many threads against lsqr_ itself
  rp <- forms$packed
  args <- lsqr_args(rp, b, damp = 0.01, itnlim = 30L)
  want <- call_lsqr(args)
  expect_identical(fit_parts(native_lsqr(rp, b, 8, damp = 0.01, itnlim = 30L)),
                   oracle_fit(want))
})

test_that("several right-hand sides give the solves of their columns", {
  set.seed(34)
  A <- Matrix::rsparsematrix(60, 12, density = 0.3)
  B <- matrix(rnorm(60 * 4), 60, dimnames = list(NULL, paste0("b", 1:4)))
  B[, 3] <- 0  # a zero column: x = 0 at once
  fit <- lsqr(A, B, damp = 0.1, se = TRUE)
  expect_identical(dim(fit$x), c(12L, 4L))
  expect_identical(colnames(fit$x), colnames(B))
  for (j in 1:4) {
    one <- lsqr(A, B[, j], damp = 0.1, se = TRUE)
    expect_identical(unname(fit$x[, j]), one$x)
    expect_identical(unname(fit$se[, j]), one$se)
    for (k in c("istop", "itn", "anorm", "acond", "rnorm", "arnorm", "xnorm")) {
      expect_identical(fit[[k]][j], one[[k]], label = paste(k, j))
    }
  }
  # columns side by side on threads, one after another on one thread
  for (threads in c(2, 3, 8)) {
    expect_identical(native_lsqr(A, B, threads, damp = 0.1),
                     native_lsqr(A, B, 1, damp = 0.1))
  }
  # a one-column Matrix is one right-hand side
  expect_identical(lsqr(A, Matrix::Matrix(B[, 1]))$x, lsqr(A, B[, 1])$x)
  expect_output(print(fit), "4 right-hand sides")
})

test_that("columns in lockstep keep every bit of their own solves", {
  fx <- lockstep_matrices(36, packed = TRUE)
  forms <- fx$forms
  cases <- list(list(threads = 1, columns = 1:4),  # one walk per product
                list(threads = 3, columns = c(1, 3)),  # walks on 3 threads
                list(threads = 1, columns = 1))
  settings <- list(list(), list(damp = 0.05, se = TRUE, scale = TRUE),
                   list(history = TRUE, x0 = "per column"))
  for (name in names(forms)) {
    F <- forms[[name]]
    fixture <- lockstep_columns(F, if (name == "dense") 263L else fx$n)
    B <- fixture$B
    X0 <- fixture$X0
    for (case in cases) for (set in settings) {
      k <- length(case$columns)
      args <- c(list(atol = 1e-7, btol = 1e-7, itnlim = 200L,
                     threads = case$threads), set)
      args$x0 <- if (is.null(set$x0)) NULL else X0[, case$columns, drop = FALSE]
      fit <- suppressWarnings(
        do.call(lsqr, c(list(F, B[, case$columns, drop = FALSE]), args)))
      if (k == 4) expect_gt(length(unique(fit$itn)), 2)
      for (j in seq_len(k)) {
        one_args <- args
        if (!is.null(args$x0)) one_args$x0 <- args$x0[, j]
        one <- suppressWarnings(
          do.call(lsqr, c(list(F, B[, case$columns[j]]), one_args)))
        expect_identical(column_of(fit, j, k),
                         unclass(one), label = paste(name, case$threads, k, j, names(set)[1]))
      }
    }
    # all four columns on many threads: the bits of one thread
    expect_identical(suppressWarnings(lsqr(F, B, threads = 8)),
                     suppressWarnings(lsqr(F, B, threads = 1)), label = name)
  }
})

test_that("every group of interleaved columns keeps the bits of its own solves", {
  # Groups of 2 and 4 lanes, a partly filled one (3), a single column left
  # over (5, 9) and two or four full groups (8, 16); a wide matrix, so that on one thread
  # the columns of a dgCMatrix are walked as held; sizes off the blocks of
  # the products; a zero column that leaves its group after one iteration.
  set.seed(37)
  m <- 1537L
  n <- 1103L
  A <- Matrix::rsparsematrix(m, n, density = 31 / n)
  R <- as(A, "RsparseMatrix")
  forms <- list(dgC = A, dgR = R,
                packed = list(m = m, n = n, iw = c(diff(R@p), R@j + 1L),
                              rw = R@x))
  B <- matrix(rnorm(m * 16), m)
  B[, 2] <- 0
  args <- list(atol = 0, btol = 0, conlim = 0, itnlim = 17L, damp = 0.02)
  for (name in names(forms)) {
    F <- forms[[name]]
    one <- lapply(1:16, function(j) {
      unclass(suppressWarnings(do.call(lsqr, c(list(F, B[, j]), args))))
    })
    for (k in c(2, 3, 5, 8, 9, 16)) for (threads in c(1, 2, 3, 8)) {
      if (k %in% c(3, 9) && threads %in% c(2, 8)) next
      fit <- suppressWarnings(do.call(lsqr, c(list(F, B[, seq_len(k)]), args,
                                              threads = threads)))
      for (j in seq_len(k)) {
        expect_identical(column_of(fit, j, k), one[[j]],
                         label = paste(name, k, threads, j))
      }
    }
  }
})

test_that("the plain build of the lane kernels gives the bits of the fast one", {
  # The lanes' kernels are built twice (plain and, where the processor has
  # it, AVX2); a fresh R process with NURO_PLAIN_LANES set runs the plain
  # build, whatever this one runs.
  set.seed(38)
  A <- Matrix::rsparsematrix(1537, 1103, density = 31 / 1103)
  B <- matrix(rnorm(1537 * 9), 1537)
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(input, output, script)))
  saveRDS(list(A = A, B = B), input)
  runs <- c(
    "fits <- list()",
    "for (F in list(d$A, as(d$A, 'RsparseMatrix'))) for (k in c(2, 4, 9)) for (th in c(1, 3)) {",
    "  fits[[length(fits) + 1]] <- suppressWarnings(lsqr(F, d$B[, seq_len(k)],",
    "    atol = 0, btol = 0, conlim = 0, itnlim = 12L, threads = th))",
    "}")
  writeLines(c(
    sprintf("library(NURO, lib.loc = %s)", deparse(dirname(find.package("NURO")))),
    sprintf("d <- readRDS(%s)", deparse(input)), runs,
    sprintf("saveRDS(fits, %s)", deparse(output))), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), script,
                    env = "NURO_PLAIN_LANES=1", stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  here <- list2env(list(d = list(A = A, B = B)))
  eval(parse(text = runs), here)
  expect_identical(readRDS(output), here$fits)
})

test_that("a start x0 solves the same (damped) problem in fewer iterations", {
  set.seed(35)
  A <- Matrix::rsparsematrix(300, 40, density = 0.2)
  b <- rnorm(300)
  tight <- list(atol = 1e-12, btol = 1e-12)
  Ad <- as.matrix(A)
  for (damp in c(0, 0.5)) {
    exact <- damped_solution(A, b, damp)
    cold <- do.call(lsqr, c(list(A, b, damp = damp), tight))
    near <- exact + 1e-4 * rnorm(40)
    warm <- do.call(lsqr, c(list(A, b, damp = damp, x0 = near), tight))
    expect_equal(warm$x, exact, tolerance = 1e-9, label = damp)
    expect_equal(cold$x, exact, tolerance = 1e-9, label = damp)
    expect_lt(warm$itn, cold$itn)
    # the estimates describe the returned x
    r <- b - drop(Ad %*% warm$x)
    expect_equal(warm$rnorm, sqrt(sum(r^2) + damp^2 * sum(warm$x^2)),
                 tolerance = 1e-8)
    expect_equal(warm$xnorm, sqrt(sum(warm$x^2)), tolerance = 1e-12)
    if (damp > 0) expect_identical(warm$istop, 3L)
  }
  # a start at the solution is kept; with b = 0 the solution is 0
  fit <- lsqr(diag(3), c(1, 2, 3), x0 = c(1, 2, 3))
  expect_identical(fit[c("x", "itn", "istop")],
                   list(x = c(1, 2, 3), itn = 0L, istop = 0L))
  expect_identical(lsqr(diag(3), c(0, 0, 0), x0 = c(1, 2, 3))$x, c(0, 0, 0))
})

test_that("scale = TRUE gives the unscaled solution on a well-scaled problem", {
  set.seed(36)
  A <- Matrix::rsparsematrix(200, 30, density = 0.3)
  b <- rnorm(200)
  tight <- list(atol = 1e-12, btol = 1e-12)
  for (damp in c(0, 0.3)) {
    exact <- damped_solution(A, b, damp)
    scaled <- do.call(lsqr, c(list(A, b, damp = damp, scale = TRUE), tight))
    plain <- do.call(lsqr, c(list(A, b, damp = damp), tight))
    expect_equal(scaled$x, plain$x, tolerance = 1e-9)
    expect_equal(scaled$x, exact, tolerance = 1e-9)
    expect_equal(scaled$xnorm, sqrt(sum(scaled$x^2)), tolerance = 1e-12)
  }
  # columns of norms from 1 to 1e-6: the same solution, fewer iterations
  Ab <- A %*% Matrix::Diagonal(x = 10^seq(0, -6, length.out = 30))
  scaled <- do.call(lsqr, c(list(Ab, b, scale = TRUE), tight))
  plain <- suppressWarnings(do.call(lsqr, c(list(Ab, b, itnlim = 1000),
                                            tight)))
  expect_lt(scaled$itn, plain$itn)
  expect_equal(scaled$x, qr.solve(as.matrix(Ab), b), tolerance = 1e-6)
})

test_that("exact standard errors match lm() and the dense formula", {
  set.seed(37)
  A <- matrix(rnorm(40 * 6), 40)
  b <- rnorm(40)
  fit <- lsqr(A, b, se = "exact", atol = 1e-12, btol = 1e-12)
  expect_equal(unname(fit$se), unname(summary(lm(b ~ A - 1))$coefficients[, 2]),
               tolerance = 1e-10)
  damp <- 0.7
  fit <- lsqr(A, b, damp = damp, se = "exact", atol = 1e-12, btol = 1e-12)
  r2 <- sum((b - A %*% fit$x)^2) + damp^2 * sum(fit$x^2)
  expect_equal(fit$se, sqrt(diag(solve(crossprod(A) + damp^2 * diag(6))) *
                              r2 / 40), tolerance = 1e-10)
  # The estimates sum over the directions the iteration took: lower bounds,
  # exact along the directions explored. In the well-conditioned 15 x 10
  # problem of ?lsqr the iteration has converged to machine precision after
  # 6 steps and never explores four directions of the first five unknowns.
  set.seed(1)
  A <- rbind(diag(3, 10), matrix(rnorm(50), 5, 10))
  A[11:15, 1:5] <- 0
  b <- rnorm(15)
  est <- lsqr(A, b, se = TRUE, atol = 0, btol = 0, conlim = 0)
  ex <- lsqr(A, b, se = "exact", atol = 0, btol = 0, conlim = 0)
  expect_identical(est$itn, 6L)
  expect_true(all(est$se <= ex$se * (1 + 1e-10)))
  expect_true(all(ex$se[1:5] / est$se[1:5] > 1.3))
  expect_equal(est$se[6:10], ex$se[6:10], tolerance = 1e-8)
  expect_error(lsqr(matrix(1, 3, 2), 1:3, se = "exact"), "rank 1 < 2")
  # With damp > 0 a rank-deficient A has exact values all the same. For
  # A = 1 (3 x 2), A'A has eigenvalues 6 and 0 on (1, 1) and (1, -1), so
  # diag((A'A + d^2 I)^-1) = 1 / (2 (6 + d^2)) + 1 / (2 d^2).
  A <- matrix(1, 3, 2)
  b <- c(1, 2, 4)
  for (d in c(1e-3, 1e-8, 1e-12)) {
    fit <- lsqr(A, b, damp = d, se = "exact", atol = 1e-12, btol = 1e-12)
    r2 <- sum((b - A %*% fit$x)^2) + d^2 * sum(fit$x^2)
    expect_equal(fit$se, rep(sqrt((1 / (2 * (6 + d^2)) + 1 / (2 * d^2)) * r2 / 3), 2),
                 tolerance = 1e-10, label = d)
  }
  expect_error(lsqr(A, b, damp = 1e-20, se = "exact"),
               "^`se` .*damp = 1e-20 it is singular in double precision")
})

test_that("scale = TRUE solves columns of subnormal norm", {
  # Their inverse norms lie beyond the double range. Subnormal values hold
  # fewer bits, so both solves are right to about 1e-14.
  A <- diag(c(1e-310, 2e-310))
  b <- c(1e-310, 1e-310)
  expect_equal(lsqr(A, b)$x, c(1, 0.5), tolerance = 1e-12)
  expect_equal(lsqr(A, b, scale = TRUE)$x, c(1, 0.5), tolerance = 1e-12)
  expect_equal(lsqr(cbind(A, c(3e-310, 0)), b, scale = TRUE, damp = 1e-311)$x,
               lsqr(cbind(A, c(3e-310, 0)), b, damp = 1e-311)$x, tolerance = 1e-8)
})

test_that("badly scaled problems are solved, or refused, never reported converged with NaN", {
  # norms that overflow: the matrix and b are scaled by powers of two
  fit <- lsqr(matrix(5e307, 4, 4), 1:4)
  expect_equal(fit$x * 5e307 * 16, rep(10, 4))  # the minimum-norm solution
  expect_identical(fit$istop, 2L)
  tiny <- lsqr(diag(c(2, 4)) * 2^-1040, c(1, 1) * 2^-1030)
  expect_equal(tiny$x, c(2^9, 2^8))
  # a huge damping parameter: cond([A; damp I]) is 1, not 0
  fit <- lsqr(diag(3), 1:3, damp = 1e200)
  expect_equal(fit$acond, 1, tolerance = 1e-6)
  # a solution beyond double range is an error
  expect_error(lsqr(diag(1e-300, 2), c(1e300, 1e300)), "non-finite solution")
})

test_that("a stop on the iteration or condition limit warns", {
  set.seed(38)
  A <- matrix(rnorm(50 * 10), 50)
  expect_warning(fit <- lsqr(A, rnorm(50), itnlim = 2), "itnlim = 2")
  expect_identical(fit$istop, 5L)
  H <- 1 / outer(1:8, 1:8, "+")  # Hilbert-like: ill-conditioned
  expect_warning(fit <- lsqr(H, rnorm(8), conlim = 10), "conlim = 10")
  expect_identical(fit$istop, 4L)
  expect_silent(lsqr(A, rnorm(50)))
  # with atol = btol = 0 a fixed number of iterations was asked for
  expect_silent(fit <- lsqr(A, rnorm(50), itnlim = 2, atol = 0, btol = 0))
  expect_identical(fit$istop, 5L)
})

test_that("verbose reports progress through message(), silenced by suppressMessages()", {
  # A diagonal system with singular values over six decades: long enough
  # for progress lines, which come between runs of iterations.
  N <- 2e5
  A <- list(m = N, n = N, iw = c(rep(1L, N), seq_len(N)),
            rw = 10^seq(-6, 0, length.out = N))
  msgs <- character(0)
  fit <- withCallingHandlers(
    lsqr(A, rep(1, N), atol = 0, btol = 0, itnlim = 100, verbose = TRUE),
    message = function(m) {
      msgs <<- c(msgs, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_gte(length(msgs), 2L)
  expect_match(msgs[1], "^lsqr: itn [0-9]+, norm\\(r\\) .*cond\\(A\\) .* s\n$")
  # the last line wrapped at the console's width
  last <- msgs[length(msgs)]
  expect_lte(max(nchar(strsplit(last, "\n")[[1]])), getOption("width"))
  expect_match(gsub("\\s+", " ", last), fit$message, fixed = TRUE)
  expect_match(gsub("\\s+", " ", last), "after 100 iterations")
  expect_silent(suppressMessages(lsqr(diag(1:4), c(1, 1, 1, 1),
                                      verbose = TRUE)))
})

test_that("coef(), fitted() and residuals() use the products", {
  set.seed(39)
  A <- Matrix::rsparsematrix(30, 5, density = 0.5)
  b <- rnorm(30)
  fit <- lsqr(A, b)
  expect_identical(coef(fit), fit$x)
  expect_identical(fitted(fit, A), aprod(A, fit$x, 1))
  expect_identical(residuals(fit, A, b), b - aprod(A, fit$x, 1))
  expect_error(fitted(fit), "does not keep its matrix")
  expect_error(residuals(fit, A), "`b` is needed")
  B <- cbind(b, -b)
  fits <- lsqr(A, B)
  expect_identical(dim(fitted(fits, A)), c(30L, 2L))
  expect_identical(residuals(fits, A, B)[, 2], residuals(lsqr(A, -b), A, -b))
})

test_that("print() and summary() of a fit show its figures in one format", {
  set.seed(5)
  A <- matrix(rnorm(60), 20)
  b <- rnorm(20)
  fit <- lsqr(A, b, se = TRUE)
  figures <- c(fit$anorm, fit$acond, fit$rnorm, fit$arnorm, fit$xnorm)
  g <- function(v) formatC(v, digits = 4, format = "g", flag = "#")
  printed <- capture.output(print(fit, digits = 4))
  expect_identical(strsplit(trimws(printed[length(printed)]), " +")[[1]],
                   g(figures))
  s <- summary(fit)
  expect_s3_class(s, "summary.lsqr")
  expect_identical(unname(s$coefficients), unname(cbind(fit$x, fit$se)))
  expect_identical(colnames(s$coefficients), c("Estimate", "Std. Error"))
  out <- capture.output(print(s, digits = 4, max = 2))
  # long lines are wrapped at the console's width
  expect_lte(max(nchar(out)), getOption("width"))
  expect_match(gsub(" +", " ", paste(out, collapse = " ")),
               sprintf("after %d iterations (istop = %d): %s", fit$itn,
                       fit$istop, fit$message), fixed = TRUE)
  expect_identical(strsplit(trimws(out[length(out)]), " +")[[1]],
                   c("x[2]", g(fit$x[2]), g(fit$se[2])))
  expect_true(any(grepl("first 2 of 3", out)))
  # several right-hand sides: a count per stop code, one column per side
  several <- summary(lsqr(A, cbind(b, 2 * b)))
  expect_identical(dim(several$coefficients), c(3L, 2L))
  expect_output(print(several), "istop = 2 for 2: x is a least-squares")
})

test_that("passes = 1 gives the same bits on 1, 2, 3 and 8 threads, near the two-pass solution", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))
  # Shapes past the blocks of the one pass and of the vector passes, tall
  # and wide, for each walk: along rows (dgR, row-packed with a repeated
  # column) and along columns (dgC).
  set.seed(61)
  shapes <- list(c(20011, 1203), c(1511, 9001))
  for (shape in shapes) {
    A <- Matrix::rsparsematrix(shape[1], shape[2], density = 7 / shape[2])
    R <- as(A, "RsparseMatrix")
    forms <- list(dgC = A, dgR = R,
                  packed = sparse_row_packed(A))
    b <- rnorm(shape[1])
    for (name in names(forms)) {
      label <- paste(name, shape[1], shape[2])
      solve <- function(threads, passes, damp = 0) {
        lsqr(forms[[name]], b, damp = damp, atol = 1e-12, btol = 1e-12,
             itnlim = 2000, se = TRUE, threads = threads, passes = passes)
      }
      one <- solve(1, 1)
      for (threads in c(2, 3, 8)) {
        expect_identical(solve(threads, 1), one, label = paste(label, threads))
      }
      two <- solve(1, 2)
      expect_lt(max(abs(one$x - two$x)) / max(abs(two$x)), 1e-8)
      expect_lt(abs(one$rnorm - two$rnorm) / sqrt(sum(b^2)), 1e-8)
      # damped, and a short fixed run, on a thread count that is not a
      # divisor of the blocks
      d1 <- solve(1, 1, damp = 0.3)
      expect_identical(solve(3, 1, damp = 0.3), d1, label = label)
      expect_lt(max(abs(d1$x - solve(1, 2, damp = 0.3)$x)), 1e-8)
    }
  }
  # a repeated column within a row is added in storage order by both walks
  rp <- list(m = 3L, n = 2L, iw = c(2L, 1L, 2L, 1L, 1L, 2L, 1L, 2L),
             rw = c(1, 2, 3, -1, 0.5))
  expect_equal(lsqr(rp, c(1, 2, 3), passes = 1)$x,
               lsqr(rp, c(1, 2, 3), passes = 2)$x, tolerance = 1e-10)
})

test_that("passes = 1 stands back where it does not apply, and `passes` is checked", {
  set.seed(62)
  A <- Matrix::rsparsematrix(300, 40, density = 0.2)
  b <- rnorm(300)
  D <- as.matrix(A)
  # dense, column scaling, damping rows stacked under a start: two passes
  expect_identical(lsqr(D, b, passes = 1), lsqr(D, b, passes = 2))
  expect_identical(lsqr(A, b, scale = TRUE, passes = 1),
                   lsqr(A, b, scale = TRUE, passes = 2))
  x0 <- rnorm(40)
  expect_identical(lsqr(A, b, damp = 0.5, x0 = x0, passes = 1),
                   lsqr(A, b, damp = 0.5, x0 = x0, passes = 2))
  # from a start without damping the one pass applies
  expect_equal(lsqr(A, b, x0 = x0, passes = 1)$x, lsqr(A, b, x0 = x0)$x,
               tolerance = 1e-8)
  for (bad in list(0, 3, 1.5, NA, "1", c(1, 2))) {
    expect_error(lsqr(A, b, passes = bad), "^`passes` must",
                 label = deparse(bad))
  }
})

test_that("more threads than cores, and one core for many threads, give the bits of one thread", {
  skip_on_os("windows")
  set.seed(63)
  A <- Matrix::rsparsematrix(20011, 3001, density = 5 / 3001)
  b <- rnorm(20011)
  many <- 4L * parallel::detectCores()
  for (passes in 1:2) {
    one <- native_lsqr(A, b, 1, itnlim = 40L, passes = passes)
    expect_identical(native_lsqr(A, b, many, itnlim = 40L, passes = passes),
                     one, label = paste(passes, "pass(es),", many, "threads"))
  }
  # the same on threads = 8 confined to one core, in a subprocess
  skip_if(!nzchar(Sys.which("taskset")), "taskset is not available")
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))
  dir <- tempfile("nuro-taskset")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  saveRDS(list(A = A, b = b), file.path(dir, "in.rds"))
  script <- file.path(dir, "run.R")
  writeLines(c(
    "p <- readRDS(commandArgs(TRUE)[1])",
    "suppressMessages(library(NURO))",
    "run <- function(th, passes) suppressWarnings(lsqr(p$A, p$b, atol = 0, btol = 0, conlim = 0, itnlim = 40, threads = th, passes = passes))",
    "saveRDS(list(run(8, 1), run(8, 2)), commandArgs(TRUE)[2])"), script)
  out <- file.path(dir, "out.rds")
  status <- system2("taskset", c("-c", "0", file.path(R.home("bin"), "Rscript"),
                                 script, file.path(dir, "in.rds"), out),
                    env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_identical(status, 0L)
  pinned <- readRDS(out)
  run <- function(passes) suppressWarnings(lsqr(A, b, atol = 0, btol = 0, conlim = 0, itnlim = 40, threads = 1, passes = passes))
  expect_identical(pinned[[1]], run(1))
  expect_identical(pinned[[2]], run(2))
})

test_that("long rows summed two at a time give the same bits on 1 and 3 threads", {
  # Long rows (the two-row walk) of odd and even lengths, on both walks,
  # both pass counts, 1 and 3 threads.
  set.seed(64)
  A <- Matrix::rsparsematrix(3001, 700, density = 37 / 700)
  R <- as(A, "RsparseMatrix")
  expect_true(any(diff(R@p) %% 4 != 0))
  b <- rnorm(3001)
  packed <- sparse_row_packed(A)
  for (F in list(A, R, packed)) {
    for (passes in 1:2) {
      one <- native_lsqr(F, b, 1, passes = passes, itnlim = 60L)
      three <- native_lsqr(F, b, 3, passes = passes, itnlim = 60L)
      expect_identical(three, one)
    }
  }
})

test_that("bad scalars and MATLAB-order calls are told what is wrong", {
  A <- diag(3)
  b <- 1:3
  op <- linear_operator(function(x) x, function(y) y, c(3L, 3L))
  cases <- list(
    list(quote(lsqr(A, b, 1e-8, 500)), "`atol` must be below 1 .*itnlim = maxit"),
    list(quote(lsmr(A, b, 1e-8, 500)), "`atol` must be below 1"),
    list(quote(lsqr(A, b, btol = 1)), "`btol` must be below 1"),
    list(quote(lsqr(op, b, atol = 2)), "`atol` must be below 1"),
    list(quote(lsqr(A, b, damp = NaN)), "`damp` must not be NaN: give a number"),
    list(quote(lsmr(A, b, damp = NA_real_)), "`damp` must not be NA: give a number"),
    list(quote(lsqr(A, b, damp = -1)), "`damp` must not be negative \\(it is -1\\)"),
    list(quote(lsqr(A, b, conlim = -2)), "`conlim` must not be negative"),
    list(quote(lsqr(cbind(1, 1:5), c(2, 1, 4, 3, 5), callback = function(state) NA)),
         "`callback` must return TRUE \\(stop\\), FALSE or NULL \\(go on\\), not NA"),
    list(quote(plot(lsqr(A, b))), "`x` has no history to plot")
  )
  for (case in cases) {
    expect_error(eval(case[[1L]]), case[[2L]], label = deparse(case[[1L]]))
  }
  # Tolerances just below 1 are still tolerances.
  expect_identical(lsqr(A, b, atol = 0.5, btol = 0.5)$x, lsqr(A, b, atol = 0.5, btol = 0.5)$x)
})

test_that("print() of a fit shows NURO's stop code only", {
  fit <- lsqr(matrix(c(1, 1, 0, 1, 2, 1), 3), c(1, 2, 4), damp = 0.1)
  out <- capture.output(print(fit))
  expect_true(any(grepl(sprintf("istop = %d", fit$istop), out)))
  expect_false(any(grepl("SciPy", out)))
})

test_that("plot() draws a fit's history and returns it", {
  set.seed(19)
  A <- Matrix::rsparsematrix(40, 10, 0.4)
  B <- matrix(rnorm(80), 40, 2)
  fit <- lsqr(A, B, history = TRUE)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit, column = 2), fit$history[[2L]])
  expect_error(plot(fit, column = 3), "`column` must lie in")
  one <- lsmr(A, B[, 1], history = TRUE)
  expect_identical(plot(one), one$history)
})

test_that("LSMR keeps its norms in range where LSQR does", {
  set.seed(7)
  A <- Matrix::rsparsematrix(60, 20, 0.3) + Matrix::Diagonal(60, 1)[, 1:20]
  b <- rnorm(60)
  x <- qr.solve(as.matrix(A), b)
  for (s in c(1e160, 1e250)) {
    op <- linear_operator(function(v) as.vector(A %*% v) * s,
                          function(y) as.vector(Matrix::crossprod(A, y)) * s,
                          dim(A))
    for (solver in list(lsqr, lsmr)) {
      fit <- solver(op, b, atol = 1e-12, btol = 1e-12)
      expect_true(is.finite(fit$anorm))
      expect_true(fit$istop %in% 1:3)
      expect_lt(max(abs(fit$x * s - x)) / max(abs(x)), 1e-10)
    }
  }
})
