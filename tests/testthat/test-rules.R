# The dense route's further rules (UPRE, quasi-optimality) against
# brute-force scans of their definitions with explicit influence matrices
# and solutions, the pictures, and the refusal of a foreign decomposition.

normal_x <- function(A, L, b, lambda) {
  as.vector(solve(crossprod(A) + lambda^2 * crossprod(L), crossprod(A, b)))
}

test_that("UPRE is the minimum of ||r||^2 + 2 sigma^2 trace(H) - m sigma^2 by brute force", {
  set.seed(21)
  p <- deriv2(40, 2)
  e <- rnorm(40)
  noise <- 1e-4 * sqrt(40)
  b <- p$b + noise * e / sqrt(sum(e^2))
  L <- diff(diag(40))
  chosen <- upre(tikhonov(p$A, L, b), noise)
  sigma2 <- noise^2 / 40
  brute <- function(lambda) vapply(lambda, function(l) {
    H <- p$A %*% solve(crossprod(p$A) + l^2 * crossprod(L), t(p$A))
    sum((b - H %*% b)^2) + 2 * sigma2 * sum(diag(H)) - 40 * sigma2
  }, numeric(1))
  grid <- exp(seq(log(chosen$lambda / 3), log(chosen$lambda * 3), length.out = 201))
  u <- brute(grid)
  expect_lt(abs(log(chosen$lambda / grid[which.min(u)])), 2 * diff(log(grid[1:2])))
  expect_equal(chosen$value, brute(chosen$lambda), tolerance = 1e-6)
  expect_output(print(chosen), "chosen by the unbiased predictive risk estimator")
  # Over truncation levels: the same formula with trace = k.
  trunc <- tgsvd(p$A, NULL, b)
  level <- upre(trunc, noise)
  k <- level$curve$k
  expect_equal(level$curve$upre,
               trunc$residual[k + 1]^2 + 2 * sigma2 * k - 40 * sigma2, tolerance = 1e-10)
  expect_equal(level$k, k[which.min(level$curve$upre)])
  expect_error(upre(trunc, -1), "`noise`")
})

test_that("quasi-optimality minimises ||L lambda dx/dlambda|| by its definition", {
  set.seed(22)
  p <- shaw(30)
  b <- p$b + 1e-3 * rnorm(30)
  L <- diff(diag(30))
  chosen <- quasi_optimality(tikhonov(p$A, L, b))
  # lambda dx/dlambda by a central difference in log lambda of the normal
  # equations' solutions.
  brute <- function(lambda) vapply(lambda, function(l) {
    h <- 1e-4
    dx <- (normal_x(p$A, L, b, l * exp(h)) - normal_x(p$A, L, b, l * exp(-h))) / (2 * h)
    sqrt(sum((L %*% dx)^2))
  }, numeric(1))
  expect_equal(chosen$value, brute(chosen$lambda), tolerance = 1e-5)
  grid <- exp(seq(log(chosen$lambda / 2), log(chosen$lambda * 2), length.out = 41))
  expect_gte(min(brute(grid)), chosen$value * (1 - 1e-5))
  # Truncation: the size of the component each level adds, |c_k / gamma_k|.
  trunc <- tgsvd(p$A, NULL, b)
  q <- quasi_optimality(trunc)
  s <- svd(p$A)
  expect_equal(q$curve$quasi, abs(crossprod(s$u, b) / s$d)[q$curve$k], tolerance = 1e-8)
  expect_output(print(q), "quasi-optimality criterion")
})

test_that("pictures: Picard plot, a truncated fit's default, labelled L-curve and marked target", {
  set.seed(23)
  p <- shaw(24)
  b <- p$b + 1e-3 * rnorm(24)
  fit <- tikhonov(p$A, NULL, b)
  truncated <- tgsvd(p$A, NULL, b)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit, "picard"), fit)
  expect_identical(plot(truncated, "picard"), truncated)
  # A tgsvd() fit plots its GCV curve by default (it has no smooth L-curve).
  expect_identical(plot(truncated)$method, "gcv")
  expect_error(plot(truncated, "lcurve"), "tgsvd\\(\\) fit")
  for (rule in list(upre(fit, 1e-3 * sqrt(24)), quasi_optimality(fit),
                    lcurve(fit), discrepancy(fit, 1e-3 * sqrt(24)))) {
    expect_identical(plot(rule), rule)
  }
  expect_error(plot(fit, "picture"), "`which`")
})

test_that("a decomposition of geigen's gsvd() is refused with the way to NURO's", {
  foreign <- structure(list(A = diag(2), B = diag(2)), class = "xdgsvd")
  expect_error(tikhonov(foreign, b = 1:2),
               "`A` is a result of geigen's gsvd\\(\\).*masks NURO's gsvd\\(\\).*NURO::gsvd\\(A, L\\)")
  expect_error(tgsvd(foreign, b = 1:2), "geigen")
})
