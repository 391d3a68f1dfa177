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

test_that("a sketched M makes A M^-1 well conditioned over ten decades", {
  A <- ten_decades(3000, 30, 6)
  P <- sketch_preconditioner(A, seed = 3)
  D <- as.matrix(A)
  AMinv <- D %*% factor_solve(right_factor(P, 30), diag(30))
  d <- svd(AMinv, 0, 0)$d
  expect_gt(kappa(D, exact = TRUE), 1e8)
  expect_lt(max(d) / min(d), 4)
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
