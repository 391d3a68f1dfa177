# Right preconditioners: the native triangular solves against base R's
# dense solve, one thread against three, compressed against dense; the
# sparse sketch's determinism and the conditioning it buys; the faults of
# M as rows of one table.

factor_solve <- NURO:::factor_solve
right_factor <- NURO:::right_factor

# An n x n upper triangle with a dominant diagonal of mixed signs.
upper_triangle <- function(n, seed) {
  set.seed(seed)
  U <- matrix(rnorm(n * n), n)
  U[lower.tri(U)] <- 0
  diag(U) <- diag(U) + sign(diag(U)) * sqrt(n) * 2
  U
}

test_that("triangular solves match a dense solve for every storage and side", {
  n <- 40
  U <- upper_triangle(n, 1)
  U[abs(U) < 0.8 & row(U) != col(U)] <- 0  # sparse enough to matter
  v <- matrix(rnorm(2 * n), n)
  for (upper in c(TRUE, FALSE)) for (unit in c(FALSE, TRUE)) {
    T <- if (upper) U else t(U)
    if (unit) {
      T <- T / (2 * sqrt(n))  # well conditioned with a unit diagonal
      diag(T) <- 1
    }
    dense <- Matrix::Matrix(T, sparse = FALSE)
    dense@diag <- if (unit) "U" else "N"
    sparse <- as(as(Matrix::Matrix(T, sparse = TRUE), "CsparseMatrix"),
                 "triangularMatrix")
    if (unit) sparse <- Matrix::diagN2U(sparse)
    for (transposed in c(FALSE, TRUE)) {
      want <- solve(if (transposed) t(T) else T, v)
      label <- sprintf("upper %s, unit %s, transposed %s", upper, unit,
                       transposed)
      got_dense <- factor_solve(right_factor(dense, n), v, transposed)
      got_sparse <- factor_solve(right_factor(sparse, n), v, transposed)
      expect_equal(got_dense, want, tolerance = 1e-12, label = label)
      # One arithmetic: the zeros a dense matrix forms change no value.
      expect_identical(got_sparse, got_dense, label = label)
    }
  }
  d <- runif(n, 1, 2) * sign(rnorm(n))
  expect_identical(factor_solve(right_factor(Matrix::Diagonal(x = d), n), v),
                   v / d)
  expect_identical(factor_solve(right_factor(Matrix::Diagonal(n), n), v,
                                TRUE), v)
})

test_that("a dense triangular solve has the same bits on 1 and 3 threads", {
  n <- 700  # past the size where the dense solve is threaded
  U <- upper_triangle(n, 2)
  v <- matrix(rnorm(n), n)
  for (T in list(U, t(U))) {
    f <- right_factor(as(Matrix::Matrix(T), "triangularMatrix"), n)
    for (transposed in c(FALSE, TRUE)) {
      one <- factor_solve(f, v, transposed, threads = 1L)
      expect_identical(factor_solve(f, v, transposed, threads = 3L), one)
      expect_equal(one, solve(if (transposed) t(T) else T, v),
                   tolerance = 1e-10)
    }
  }
})

test_that("factors of Matrix's sparse QR and Cholesky() are M with M'M = A'A", {
  set.seed(4)
  A <- Matrix::rsparsematrix(60, 12, 0.3)
  A <- A + Matrix::sparseMatrix(1:12, 1:12, x = 1, dims = c(60, 12))
  y <- matrix(rnorm(12), 12)
  # M^-T A'A M^-1 = I for each: M^-T (A'A (M^-1 y)) = y.
  for (M in list(Matrix::qr(A), Matrix::Cholesky(Matrix::crossprod(A),
                                                  super = FALSE),
                 Matrix::Cholesky(Matrix::crossprod(A), super = TRUE))) {
    f <- right_factor(M, 12)
    back <- factor_solve(f, as.matrix(Matrix::crossprod(A) %*%
                                        factor_solve(f, y)), TRUE)
    expect_equal(back, y, tolerance = 1e-10, label = class(M)[1L])
    expect_equal(NURO:::times_m(M, factor_solve(f, y)), drop(y),
                 tolerance = 1e-10, label = class(M)[1L])
  }
})

# A tall matrix whose columns span ten decades and are correlated.
ten_decades <- function(m, n, seed) {
  set.seed(seed)
  A <- Matrix::rsparsematrix(m, n, 0.05)
  A <- A + Matrix::rsparsematrix(m, 1, 0.5) %*% Matrix::Matrix(1, 1, n)
  as(A %*% Matrix::Diagonal(x = 10^seq(-5, 5, length.out = n)),
     "CsparseMatrix")
}

test_that("sketch_preconditioner() is a function of its seed, on any thread count", {
  A <- ten_decades(3000, 30, 5)
  one <- sketch_preconditioner(A, seed = 11, threads = 1)
  expect_identical(sketch_preconditioner(A, seed = 11, threads = 3), one)
  # Not of R's random number state, and not of how A is held.
  set.seed(99)
  expect_identical(sketch_preconditioner(as(A, "RsparseMatrix"), seed = 11),
                   one)
  expect_identical(sketch_preconditioner(as.matrix(A), seed = 11,
                                         threads = 3), one)
  expect_false(identical(sketch_preconditioner(A, seed = 12)$R, one$R))
  # Without a seed, one is drawn from R's generator and kept.
  set.seed(1)
  drawn <- sketch_preconditioner(A)
  set.seed(1)
  expect_identical(sketch_preconditioner(A), drawn)
  expect_output(print(one), "30 x 30 right preconditioner")
})

# The R factor of the package's own Householder QR of x stacked on damp I.
householder_r <- function(x, damp = 0, threads = 1L) {
  .Call(NURO:::C_nuro_householder_qr, x, as.double(damp), as.integer(threads))
}

# The defining identity R'R = X'X, each element to a few rounding errors
# of the norms of its two columns.
expect_gram <- function(R, X, label) {
  norms <- sqrt(colSums(X^2))
  scale <- outer(norms, norms)
  scale[scale == 0] <- 1
  expect_lt(max(abs(crossprod(R) - crossprod(X)) / scale), 1e-13,
            label = label)
}

test_that("the Householder R is base R's qr() up to signs, on any thread count", {
  set.seed(21)
  spread <- function(m, n) {
    matrix(rnorm(m * n), m) %*% diag(10^seq(-3, 3, length.out = n), n)
  }
  # Sizes across the panels of 32 columns, the blocks of 16 columns and the
  # tiles' remainders (rows not a multiple of 4 or 8, odd columns).
  staircase <- spread(40, 6)
  staircase[-1, 1] <- 0  # a column with nothing to reflect
  cases <- list(
    list(x = spread(1, 1), label = "1 x 1"),
    list(x = spread(7, 3), label = "7 x 3"),
    list(x = spread(67, 33), label = "one panel and a column"),
    list(x = spread(203, 97), label = "203 x 97"),
    list(x = spread(130, 130), label = "square"),
    list(x = staircase, label = "a column already reduced"),
    list(x = spread(25, 70), damp = 0.7, label = "wide, stacked on damp I"),
    list(x = spread(300, 80), damp = 1e-3, label = "tall, damped"))
  for (case in cases) {
    damp <- if (is.null(case$damp)) 0 else case$damp
    X <- if (damp > 0) rbind(case$x, diag(damp, ncol(case$x))) else case$x
    R <- householder_r(case$x, damp)
    expect_identical(householder_r(case$x, damp, threads = 3L), R,
                     label = case$label)
    expect_identical(R[lower.tri(R)], rep(0, sum(lower.tri(R))),
                     label = case$label)
    expect_gram(R, X, case$label)
    f <- qr(X)
    expect_identical(f$pivot, seq_len(ncol(X)), label = case$label)
    # R is unique up to the signs of its rows.
    tol <- 1e-12 * rep(sqrt(colSums(X^2)), each = ncol(X))
    expect_true(all(abs(abs(R) - abs(qr.R(f))) <= tol), label = case$label)
  }
  expect_identical(dim(householder_r(matrix(0, 3, 0))), c(0L, 0L))
  # A zero column: R keeps it as a zero column.
  Z <- spread(50, 40)
  Z[, 17] <- 0
  R <- householder_r(Z, threads = 3L)
  expect_identical(R[, 17], rep(0, 40))
  expect_gram(R, Z, "a zero column")
})

test_that("the plain build of the Householder kernels gives the bits of the fast one", {
  # Built twice, as the lanes of the solvers are (see test-lsqr.R): a fresh
  # R process with NURO_PLAIN_LANES set runs the plain build.
  set.seed(22)
  X <- matrix(rnorm(211 * 101), 211)
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".rds")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(input, output, script)))
  saveRDS(X, input)
  writeLines(c(
    sprintf("library(NURO, lib.loc = %s)", deparse(dirname(find.package("NURO")))),
    sprintf("X <- readRDS(%s)", deparse(input)),
    "R <- .Call(NURO:::C_nuro_householder_qr, X, 0.5, 3L)",
    sprintf("saveRDS(R, %s)", deparse(output))), script)
  status <- system2(file.path(R.home("bin"), "Rscript"), script,
                    env = "NURO_PLAIN_LANES=1", stdout = FALSE, stderr = FALSE)
  expect_identical(status, 0L)
  expect_identical(readRDS(output), householder_r(X, 0.5))
})

test_that("a sketch's M is the R of the sketch itself, damped or not, on any thread count", {
  A <- ten_decades(2000, 90, 8)
  form <- NURO:::matrix_form(A)
  SA <- .Call(NURO:::C_nuro_sketch, form$a,
              list(rows = 180L, per_row = 8L, seed = 11), 1L)
  for (damp in c(0, 1e-2)) {
    P <- sketch_preconditioner(A, seed = 11, damp = damp, threads = 1)
    expect_identical(sketch_preconditioner(A, seed = 11, damp = damp,
                                           threads = 3), P)
    X <- if (damp > 0) rbind(SA, diag(damp, 90)) else SA
    expect_gram(P$R, X, sprintf("damp %g", damp))
  }
})

test_that("a sketched M makes A M^-1 well conditioned over ten decades", {
  A <- ten_decades(3000, 30, 6)
  D <- as.matrix(A)
  expect_gt(kappa(D, exact = TRUE), 1e8)
  # r rows of a sketch of n columns leave singular values of about
  # sqrt(r) +- sqrt(n): a condition near 5.8 at r = 2 n (the default), 3
  # at 4 n.
  cases <- list(list(rows = NULL, below = 8), list(rows = 4 * 30, below = 4))
  for (case in cases) {
    P <- sketch_preconditioner(A, rows = case$rows, seed = 3)
    AMinv <- D %*% factor_solve(right_factor(P, 30), diag(30))
    d <- svd(AMinv, 0, 0)$d
    expect_lt(max(d) / min(d), case$below, label = format(case$rows))
  }
})

test_that("faults of M are errors naming `M`", {
  n <- 4
  U <- upper_triangle(n, 7)
  sparse <- as(as(Matrix::Matrix(U, sparse = TRUE), "CsparseMatrix"),
               "triangularMatrix")
  zero_diag <- sparse
  zero_diag@x[length(zero_diag@x)] <- 0
  nan_dense <- as(Matrix::Matrix(U), "triangularMatrix")
  nan_dense@x[n + 1] <- NaN
  outside <- sparse
  outside@uplo <- "L"  # the same entries, now on the wrong side
  cases <- list(
    list(M = zero_diag, msg = "singular: the diagonal entry of column 4"),
    list(M = Matrix::Diagonal(x = c(1, 0, 2, 3)), msg = "singular"),
    list(M = nan_dense, msg = "finite"),
    list(M = Matrix::Diagonal(x = c(1, Inf, 2, 3)), msg = "finite"),
    list(M = outside, msg = "not triangular"),
    list(M = Matrix::Matrix(U + t(U)), msg = "triangular Matrix"),
    list(M = U, msg = "Its values are triangular"),
    list(M = Matrix::Diagonal(3), msg = "must be 4 x 4"),
    list(M = list(function(v) v), msg = "two functions")
  )
  for (case in cases) {
    expect_error(factor_solve(right_factor(case$M, n), diag(n)),
                 case$msg, fixed = TRUE, class = "error")
  }
})

# A dense tall problem whose singular values spread over five decades and
# whose columns are scaled over six more: scale = TRUE leaves the spread.
spread_problem <- function(m = 1200, n = 80, seed = 8) {
  set.seed(seed)
  Q <- qr.Q(qr(matrix(rnorm(m * n), m)))
  V <- qr.Q(qr(matrix(rnorm(n * n), n)))
  A <- Q %*% diag(10^seq(0, -5, length.out = n)) %*% t(V) %*%
    diag(10^seq(-3, 3, length.out = n))
  list(A = A, b = rnorm(m))
}

# The least-squares solution through the preconditioned normal equations
# (M^-T A'A M^-1) y = M^-T A'b, x = M^-1 y, densely.
normal_equations_solution <- function(A, b, Mdense) {
  AM <- A %*% solve(Mdense)
  solve(Mdense, solve(crossprod(AM), crossprod(AM, b)))
}

relative_error <- function(x, ref) max(abs(x - ref)) / max(abs(ref))

test_that("M = the exact Cholesky factor of A'A solves in a few iterations", {
  p <- spread_problem()
  A <- p$A
  b <- p$b
  xq <- qr.coef(qr(A), b)
  R <- chol(crossprod(A))
  As <- as(Matrix::Matrix(A, sparse = TRUE), "CsparseMatrix")
  factors <- list(dense = list(A = A, M = as(Matrix::Matrix(R), "triangularMatrix")),
                  sparse = list(A = As, M = Matrix::Cholesky(Matrix::crossprod(As),
                                                             super = FALSE)))
  for (case in names(factors)) for (solver in c("lsqr", "lsmr")) {
    f <- get(solver)(factors[[case]]$A, b, M = factors[[case]]$M,
                     atol = 1e-12, btol = 1e-12)
    label <- paste(case, solver)
    expect_lte(f$itn, 5, label = label)
    expect_lt(relative_error(f$x, xq), 1e-6, label = label)
    expect_equal(f$r1norm, sqrt(sum((b - A %*% f$x)^2)), tolerance = 1e-10,
                 label = label)
  }
})

test_that("M from a row sample needs a tenth of the iterations of scale = TRUE", {
  p <- spread_problem()
  A <- p$A
  b <- p$b
  set.seed(9)
  R <- chol(crossprod(A[sample(nrow(A), 4 * ncol(A)), ]))
  want <- normal_equations_solution(A, b, R)
  As <- as(Matrix::Matrix(A, sparse = TRUE), "CsparseMatrix")
  for (form in list(A, As)) for (solver in c("lsqr", "lsmr")) {
    label <- paste(class(form)[1L], solver)
    f <- get(solver)(form, b, M = as(Matrix::Matrix(R), "triangularMatrix"),
                     atol = 1e-10, btol = 1e-10)
    expect_lt(relative_error(f$x, want), 1e-6, label = label)
    # scale = TRUE, given ten times the iterations, is still far off.
    scaled <- suppressWarnings(get(solver)(form, b, scale = TRUE, atol = 1e-10,
                                           btol = 1e-10, itnlim = 10 * f$itn))
    expect_identical(scaled$istop, 5L, label = label)
    expect_gt(relative_error(scaled$x, want), 1e3 * relative_error(f$x, want),
              label = label)
  }
})

test_that("a sketched M needs few iterations over ten decades, on any thread count", {
  A <- ten_decades(3000, 30, 10)
  set.seed(2)
  b <- rnorm(3000)
  xq <- qr.coef(qr(as.matrix(A)), b)
  for (solver in c("lsqr", "lsmr")) {
    f <- get(solver)(A, b, M = sketch_preconditioner(A, seed = 5),
                     atol = 1e-10, btol = 1e-10, threads = 1)
    expect_lte(f$itn, 60, label = solver)
    expect_lt(relative_error(f$x, xq), 1e-6, label = solver)
    f3 <- get(solver)(A, b, M = sketch_preconditioner(A, seed = 5, threads = 3),
                      atol = 1e-10, btol = 1e-10, threads = 3)
    expect_identical(f3, f, label = solver)
  }
})

test_that("with M, damp weighs x, x0 starts from M x0, and columns of b are separate solves", {
  p <- spread_problem(600, 40, 12)
  A <- p$A
  b <- p$b
  damp <- 1e-3
  want <- solve(crossprod(A) + damp^2 * diag(40), crossprod(A, b))
  M <- sketch_preconditioner(A, seed = 1, damp = damp)
  f <- lsqr(A, b, damp = damp, M = M, atol = 1e-12, btol = 1e-12)
  expect_lt(relative_error(f$x, want), 1e-6)
  expect_identical(f$istop, 3L)
  # The exact factor from the solution itself: the start is the answer.
  xq <- qr.coef(qr(A), b)
  R <- as(Matrix::Matrix(chol(crossprod(A))), "triangularMatrix")
  started <- lsqr(A, b, M = R, x0 = xq, atol = 1e-10, btol = 1e-10)
  expect_lte(started$itn, 1)
  expect_lt(relative_error(started$x, xq), 1e-8)
  # k columns, each as its own solve, on 1 and 3 threads.
  M <- sketch_preconditioner(A, seed = 1)
  B <- cbind(b, rev(b), 0)
  all <- lsqr(A, B, M = M, atol = 1e-10, btol = 1e-10, threads = 3)
  for (j in 1:3) {
    one <- lsqr(A, B[, j], M = M, atol = 1e-10, btol = 1e-10, threads = 1)
    expect_identical(unname(all$x[, j]), unname(one$x))
    expect_identical(all$itn[j], one$itn)
  }
  expect_identical(all$istop[3], 0L)
})

test_that("M as a pair of functions gives the factor's solution, iterates and callback in x", {
  p <- spread_problem(600, 40, 13)
  A <- p$A
  b <- p$b
  R <- chol(crossprod(A[1:200, ]))
  Rinv <- solve(R)
  pair <- list(solve = function(v) Rinv %*% v, tsolve = function(u) crossprod(Rinv, u))
  seen <- NULL
  f <- lsqr(A, b, M = pair, atol = 1e-10, btol = 1e-10, history = "iterates",
            callback = function(state) { seen <<- state$x; FALSE })
  g <- lsqr(A, b, M = as(Matrix::Matrix(R), "triangularMatrix"), atol = 1e-10,
            btol = 1e-10, history = "iterates")
  expect_equal(f$x, g$x, tolerance = 1e-8)
  expect_equal(f$itn, g$itn)
  expect_equal(f$iterates[, f$itn], g$x, tolerance = 1e-8)
  expect_equal(g$iterates[, g$itn], g$x)
  expect_equal(seen, f$x, tolerance = 1e-8)
  expect_equal(f$xnorm, sqrt(sum(f$x^2)))
})

test_that("unsound M and combinations with M are errors naming the argument", {
  A <- matrix(c(2, 1, 0, 1, 3, 1, 0, 1, 4, 1, 1, 1), 4, 3)
  b <- c(1, 2, 3, 4)
  U <- chol(crossprod(A))
  singular <- as(Matrix::Matrix(U, sparse = TRUE), "triangularMatrix")
  singular@x[length(singular@x)] <- 0
  nan <- as(Matrix::Matrix(U), "triangularMatrix")
  nan@x[4] <- NA
  M <- as(Matrix::Matrix(U), "triangularMatrix")
  pair <- list(function(v) v, function(u) u)
  cases <- list(
    list(args = list(M = singular), name = "M", msg = "singular"),
    list(args = list(M = Matrix::Matrix(crossprod(A), sparse = TRUE)),
         name = "M", msg = "triangular"),
    list(args = list(M = Matrix::Diagonal(4)), name = "M", msg = "3 x 3"),
    list(args = list(M = nan), name = "M", msg = "finite"),
    list(args = list(M = "chol"), name = "M", msg = "triangular"),
    list(args = list(M = M, scale = TRUE), name = "scale", msg = "replaces"),
    list(args = list(M = M, se = TRUE), name = "se", msg = "exact"),
    list(args = list(M = pair, x0 = c(1, 1, 1)), name = "x0", msg = "M x0"),
    list(args = list(M = pair, damp = 1), name = "damp", msg = "functions"),
    list(args = list(M = list(function(v) v[-1], function(u) u)), name = "M",
         msg = "3 finite numbers"))
  for (case in cases) {
    err <- tryCatch(do.call(lsqr, c(list(A, b), case$args)),
                    error = function(e) conditionMessage(e))
    expect_match(err, sprintf("`%s`", case$name), fixed = TRUE)
    expect_match(err, case$msg, fixed = TRUE)
  }
  # se = "exact" is that of A itself.
  exact <- lsqr(A, b, M = M, se = "exact")
  expect_equal(exact$se, lsqr(A, b, se = "exact")$se, tolerance = 1e-10)
})

test_that("sketch_preconditioner() names the argument of each unsound input", {
  A <- ten_decades(300, 10, 14)
  cases <- list(
    list(args = list(A = A, rows = 9), name = "rows"),
    list(args = list(A = A, per_row = 0), name = "per_row"),
    list(args = list(A = A, rows = 10, per_row = 11), name = "rows"),
    list(args = list(A = A, seed = -1), name = "seed"),
    list(args = list(A = A, seed = 1.5), name = "seed"),
    list(args = list(A = A, damp = NA), name = "damp"),
    list(args = list(A = linear_operator(function(x) x, function(y) y, c(3, 3))),
         name = "A"),
    list(args = list(A = cbind(as.matrix(A), as.matrix(A)[, 1])), name = "A"))
  for (case in cases) {
    err <- tryCatch(do.call(sketch_preconditioner, case$args),
                    error = function(e) conditionMessage(e))
    expect_match(err, sprintf("`%s`", case$name), fixed = TRUE)
  }
  # A rank-deficient A is preconditioned once damped.
  D <- cbind(as.matrix(A), as.matrix(A)[, 1])
  expect_s3_class(sketch_preconditioner(D, seed = 1, damp = 1e-3),
                  "sketch_preconditioner")
})
