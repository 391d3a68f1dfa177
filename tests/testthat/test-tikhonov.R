# General-form Tikhonov and the truncated GSVD against dense base-R
# answers (normal equations, pseudo-inverses, explicit influence matrices),
# the parameter choices against brute-force scans and the definition of
# curvature, and the test problems against their defining properties.

rel <- function(x, y) max(abs(x - y)) / max(abs(y))

# The normal equations (A'A + lambda^2 L'L) x = A'b, solved densely.
normal_solution <- function(A, L, b, lambda) {
  as.vector(solve(crossprod(A) + lambda^2 * crossprod(L), crossprod(A, b)))
}

second_differences <- function(n) diff(diag(n), differences = 2)

test_that("solutions, residuals and seminorms match the normal equations", {
  set.seed(1)
  n <- 12
  A_tall <- matrix(rnorm(20 * n), 20, n)
  A_wide <- matrix(rnorm(8 * n), 8, n)
  L_square <- diag(n) + 0.3 * matrix(rnorm(n * n), n, n)
  cases <- list(
    `tall A, second differences` = list(A = A_tall, L = second_differences(n)),
    `wide A, square L` = list(A = A_wide, L = L_square),
    `wide A, tall L` = list(A = A_wide, L = rbind(diag(n), second_differences(n))),
    `standard form` = list(A = A_tall, L = NULL)
  )
  lambda <- c(0.05, 0.7, 4)
  for (name in names(cases)) {
    A <- cases[[name]]$A
    L <- cases[[name]]$L
    b <- rnorm(nrow(A))
    fit <- tikhonov(A, L, b, lambda)
    L_dense <- if (is.null(L)) diag(n) else L
    for (j in seq_along(lambda)) {
      x <- normal_solution(A, L_dense, b, lambda[j])
      expect_lt(rel(fit$x[, j], x), 1e-9, label = name)
      expect_equal(fit$residual[j], sqrt(sum((A %*% x - b)^2)),
                   tolerance = 1e-9, label = name)
      expect_equal(fit$seminorm[j], sqrt(sum((L_dense %*% x)^2)),
                   tolerance = 1e-9, label = name)
    }
  }
})

test_that("a sparse L, a gsvd() result and a sorted one give the same fit", {
  set.seed(2)
  n <- 15
  A <- matrix(rnorm(18 * n), 18, n)
  b <- rnorm(18)
  L <- Matrix::bandSparse(n - 1, n, k = 0:1,
                          diagonals = list(rep(-1, n - 1), rep(1, n - 1)))
  lambda <- c(0.1, 1, 10)
  dense <- tikhonov(A, as.matrix(L), b, lambda)
  expect_identical(tikhonov(A, L, b, lambda), dense)
  expect_identical(tikhonov(gsvd(A, L), b = b, lambda = lambda), dense)
  sorted <- tikhonov(gsvd(A, L, sort = TRUE), b = b, lambda = lambda)
  expect_lt(rel(sorted$x, dense$x), 1e-12)
  expect_equal(sorted$residual, dense$residual, tolerance = 1e-12)
  expect_equal(sorted$filter, dense$filter, tolerance = 1e-12)
})

test_that("filter factors are gamma^2 / (gamma^2 + lambda^2), largest gamma first", {
  set.seed(3)
  A <- matrix(rnorm(60), 10, 6)
  L <- second_differences(6)
  fit <- tikhonov(A, L, rnorm(10), c(0, 0.5, 2))
  gamma <- sort(gsvd(A, L)$values, decreasing = TRUE)
  expect_equal(fit$gamma, gamma, tolerance = 1e-12)
  expect_equal(fit$filter, outer(gamma^2, c(0, 0.5, 2)^2,
                                 function(g, l) g / (g + l)), tolerance = 1e-12)
  expect_equal(fit$trace, 2 + colSums(fit$filter), tolerance = 1e-12)
})

test_that("with a common null space the solution is the minimum-norm one", {
  set.seed(4)
  n <- 8
  A <- matrix(rnorm(10 * n), 10, n)
  A[, n] <- A[, 1]                     # e_1 - e_n is seen by neither matrix
  L <- second_differences(n)
  L[, 1] <- L[, 1] + L[, n]
  L[, n] <- L[, 1]
  b <- rnorm(10)
  for (lambda in c(0.2, 3)) {
    stacked <- rbind(A, lambda * L)
    s <- svd(stacked)
    keep <- s$d > 1e-10 * s$d[1]
    x <- s$v[, keep] %*% (crossprod(s$u[, keep], c(b, numeric(nrow(L)))) / s$d[keep])
    fit <- tikhonov(A, L, b, lambda)
    expect_lt(rel(fit$x[, 1], as.vector(x)), 1e-9)
  }
})

test_that("truncation keeps the k largest values: TSVD by the SVD, and the full level is lambda = 0", {
  set.seed(5)
  A <- matrix(rnorm(14 * 9), 14, 9)
  b <- rnorm(14)
  s <- svd(A)
  fit <- tgsvd(A, NULL, b, k = c(0, 3, 9))
  for (j in 1:3) {
    k <- c(0, 3, 9)[j]
    x <- s$v[, seq_len(k), drop = FALSE] %*%
      (crossprod(s$u[, seq_len(k), drop = FALSE], b) / s$d[seq_len(k)])
    expect_equal(fit$x[, j], as.vector(x), tolerance = 1e-10)
  }
  L <- second_differences(9)
  full <- tgsvd(A, L, b, k = 7)
  expect_equal(full$x, tikhonov(A, L, b, 0)$x, tolerance = 1e-10)
  expect_equal(drop(full$x), qr.solve(A, b), tolerance = 1e-10)
  none <- tgsvd(A, L, b, k = 0)
  # Only the null space of L (constants and lines) is fitted.
  basis <- cbind(1, seq_len(9))
  expect_equal(drop(none$x), drop(basis %*% qr.solve(A %*% basis, b)),
               tolerance = 1e-10)
})

# GCV as its definition states it: the influence matrix built densely.
brute_gcv <- function(A, L, b, lambda) {
  vapply(lambda, function(l) {
    H <- A %*% solve(crossprod(A) + l^2 * crossprod(L), t(A))
    sum((b - H %*% b)^2) / (nrow(A) - sum(diag(H)))^2
  }, numeric(1))
}

test_that("the GCV minimum is the minimum of a brute-force scan", {
  set.seed(6)
  p <- deriv2(40, 2)
  b <- p$b + 1e-4 * rnorm(40)
  L <- diff(diag(40))
  fit <- tikhonov(p$A, L, b)
  chosen <- gcv(fit)
  grid <- exp(seq(log(chosen$lambda / 3), log(chosen$lambda * 3), length.out = 301))
  brute <- brute_gcv(p$A, L, b, grid)
  expect_equal(summary(tikhonov(p$A, L, b, grid))$table$gcv, brute,
               tolerance = 1e-6)
  expect_lte(chosen$value, min(brute) * (1 + 1e-9))
  expect_lt(abs(log(chosen$lambda / grid[which.min(brute)])),
            2 * diff(log(grid[1:2])))
  expect_equal(chosen$value, brute_gcv(p$A, L, b, chosen$lambda), tolerance = 1e-6)
  expect_equal(drop(chosen$fit$x), normal_solution(p$A, L, b, chosen$lambda),
               tolerance = 1e-8)
})

test_that("an optimum at the end of the grid is named in a warning", {
  set.seed(14)
  p <- shaw(32)
  fit <- tikhonov(p$A, NULL, p$b + 1e-3 * rnorm(32))
  lambda <- gcv(fit)$lambda
  # Far above the minimum the fit is all regularisation error: G grows.
  expect_warning(low <- gcv(fit, lambda * c(1e3, 1e4, 1e5)),
                 "The GCV function is smallest at the lower end of the lambda grid")
  expect_true(all(diff(low$curve$gcv) > 0))
  expect_equal(low$lambda, lambda * 1e3, tolerance = 1e-6)
  expect_no_warning(gcv(fit, lambda * c(0.5, 1, 2)))
  expect_no_warning(lcurve(fit))
})

test_that("GCV over truncation levels is the minimum over every k", {
  set.seed(7)
  p <- shaw(32)
  b <- p$b + 1e-3 * rnorm(32)
  fit <- tgsvd(p$A, NULL, b)
  chosen <- gcv(fit)
  # Every level whose singular value stands above rounding (16 eps sigma_1).
  d <- svd(p$A)$d
  k <- fit$k[fit$k <= sum(d >= 16 * .Machine$double.eps * d[1])]
  g <- ifelse(k < 32, fit$residual[k + 1]^2 / (32 - k)^2, NA)
  expect_identical(chosen$k, k[which.min(g)])
  expect_equal(chosen$curve$gcv, g, tolerance = 1e-12)
})

test_that("GCV never truncates at a singular value within rounding, and warns at the last level", {
  p <- shaw(64)
  d <- svd(p$A)$d
  floor <- 16 * .Machine$double.eps * d[1]
  warned <- 0
  for (seed in 1:40) {
    set.seed(seed)
    e <- rnorm(64)
    b <- p$b + 0.01 * sqrt(sum(p$b^2)) * e / sqrt(sum(e^2))
    chosen <- withCallingHandlers(gcv(tgsvd(p$A, NULL, b)), warning = function(w) {
      expect_match(conditionMessage(w), "upper end of the truncation levels")
      warned <<- warned + 1
      invokeRestart("muffleWarning")
    })
    expect_gte(d[chosen$k], floor)
    top <- max(chosen$curve$k[is.finite(chosen$curve$gcv)])
    if (chosen$k == top) expect_identical(warned, 1)
    warned <- 0
  }
})

test_that("a lambda whose square overflows gives the limit, not NaN", {
  p <- deriv2(40, 2)
  L <- diff(diag(40))
  lambda <- c(1e150, 1e154, 1e155, 1e200, .Machine$double.xmax)
  fit <- tikhonov(p$A, L, p$b, lambda)
  expect_true(all(is.finite(fit$x)) && all(is.finite(fit$residual)))
  # As lambda grows only the null space of L (the constants) is fitted:
  # x is the least-squares multiple of the ones vector.
  ones <- rep(1, 40)
  limit <- ones * sum((p$A %*% ones) * p$b) / sum((p$A %*% ones)^2)
  for (j in 2:5) {
    expect_lt(rel(fit$x[, j], limit), 1e-12)
    expect_equal(fit$residual[j], sqrt(sum((p$A %*% limit - p$b)^2)),
                 tolerance = 1e-12)
  }
  # In standard form x and the filter factors vanish like 1 / lambda^2.
  huge <- tikhonov(p$A, NULL, p$b, c(1e160, 1e300))
  expect_lt(max(abs(huge$x)), 1e-300)
  expect_equal(huge$residual, rep(sqrt(sum(p$b^2)), 2), tolerance = 1e-14)
  expect_lt(max(huge$filter), 1e-300)
  expect_true(all(huge$filter >= 0))
  # Below the overflow nothing changes.
  expect_identical(tikhonov(p$A, L, p$b, lambda[1])$x, fit$x[, 1, drop = FALSE])
})

test_that("the L-curve corner is the maximum of the curvature by its definition", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")), "two thousand dense solves")
  set.seed(8)
  p <- shaw(48)
  b <- p$b + 1e-3 * rnorm(48)
  fit <- tikhonov(p$A, diff(diag(48)), b)
  corner <- lcurve(fit)
  # Curvature of (log rho, log eta) by central differences in log lambda.
  t <- log(corner$lambda) + seq(-1.5, 1.5, length.out = 2001)
  norms <- vapply(exp(t), function(l) {
    x <- normal_solution(p$A, diff(diag(48)), b, l)
    log(c(sqrt(sum((p$A %*% x - b)^2)), sqrt(sum(diff(x)^2))))
  }, numeric(2))
  u <- norms[1, ]
  v <- norms[2, ]
  mid <- 2:(length(t) - 1)
  u1 <- (u[mid + 1] - u[mid - 1]) / 2
  v1 <- (v[mid + 1] - v[mid - 1]) / 2
  u2 <- u[mid + 1] - 2 * u[mid] + u[mid - 1]
  v2 <- v[mid + 1] - 2 * v[mid] + v[mid - 1]
  kappa <- (u1 * v2 - u2 * v1) / (u1^2 + v1^2)^1.5
  expect_lt(abs(t[mid][which.max(kappa)] - log(corner$lambda)), 5e-3)
  expect_equal(corner$value, max(kappa), tolerance = 1e-3)
  expect_equal(corner$curve$curvature[50],
               NURO:::lcurve_curvature(fit$spectrum, corner$curve$lambda[50]))
  # The corner balances the two norms: its error is near the best on the grid.
  error <- function(x) sqrt(sum((x - p$x)^2))
  expect_lt(error(coef(corner)), 1.5 * min(apply(fit$x, 2, error)))
})

test_that("the L-curve corner of two separated scales lies where both legs meet", {
  # Ten singular values near 1 carry the signal (coefficients 1), ten near
  # delta carry noise (coefficients eps). For delta eps < lambda^2 < eps both
  # norms are flat to first order: the curve's two straight legs (the
  # vertical one of the noise, lambda^2 < delta eps, and the horizontal one
  # of the signal, lambda^2 > eps) meet there, and the corner lies in the
  # middle of that interval in log lambda, at sqrt(eps) delta^(1/4).
  set.seed(9)
  n <- 20
  Q <- qr.Q(qr(matrix(rnorm(n * n), n)))
  for (eps in c(1e-6, 1e-4)) {
    for (delta in c(1e-8, 1e-10)) {
      d <- c(seq(1, 0.5, length.out = 10), seq(2 * delta, delta, length.out = 10))
      A <- Q %*% diag(d) %*% t(Q)
      b <- as.vector(Q %*% c(rep(1, 10), rep(eps, 10)))
      corner <- lcurve(tikhonov(A, NULL, b))
      expect_lt(abs(log(corner$lambda / (sqrt(eps) * delta^0.25))), log(2.5))
    }
  }
})

test_that("the discrepancy principle puts the residual at the noise level", {
  set.seed(10)
  p <- deriv2(50, 3)
  e <- rnorm(50)
  e <- 1e-4 * e
  b <- p$b + e
  noise <- sqrt(sum(e^2))
  for (L in list(NULL, diff(diag(50)))) {
    fit <- tikhonov(p$A, L, b)
    for (factor in c(1, 1.1)) {
      chosen <- discrepancy(fit, noise, factor)
      expect_equal(chosen$fit$residual, factor * noise, tolerance = 1e-10)
      x <- normal_solution(p$A, if (is.null(L)) diag(50) else L, b, chosen$lambda)
      expect_equal(sqrt(sum((p$A %*% x - b)^2)), factor * noise, tolerance = 1e-8)
    }
  }
  truncated <- discrepancy(tgsvd(p$A, NULL, b), noise)
  res <- tgsvd(p$A, NULL, b)$residual
  expect_identical(truncated$k, as.double(which(res <= noise)[1] - 1))
  expect_error(discrepancy(fit, 1e3), "`noise` times `factor` \\(1000\\) is a residual norm that no lambda reaches: it lies between")
  expect_error(discrepancy(fit, 0), "no lambda reaches")
})

test_that("print, summary and plot describe the fit and the choices", {
  set.seed(11)
  p <- shaw(24)
  b <- p$b + 1e-3 * rnorm(24)
  fit <- tikhonov(p$A, diff(diag(24)), b)
  truncated <- tgsvd(p$A, NULL, b, k = 0:8)
  expect_output(print(fit), "Tikhonov regularisation in general form: 24 x 24, 23 finite")
  expect_output(print(truncated), "Truncated SVD in standard form")
  expect_output(print(summary(truncated)), "k +residual +seminorm +dof +gcv")
  expect_identical(summary(fit)$table$residual, fit$residual)
  expect_output(print(gcv(fit)), "chosen by generalised cross-validation")
  expect_output(print(discrepancy(fit, 0.02)), "\\(target 0.02\\)")
  pdf(NULL)
  on.exit(dev.off())
  for (which in c("lcurve", "gcv", "filter")) {
    expect_s3_class(plot(fit, which), c("lambda_choice", "regularized")[1 + (which == "filter")])
  }
  expect_s3_class(plot(truncated, "filter"), "regularized")
  expect_s3_class(plot(discrepancy(truncated, 0.1)), "lambda_choice")
})

test_that("wrong arguments are named", {
  A <- shaw(6)$A
  b <- rep(1, 6)
  fit <- tikhonov(A, NULL, b)
  bad <- list(
    list(quote(tikhonov(A, NULL, b[-1])), "`b` must be a numeric vector of length 6"),
    list(quote(tikhonov(A, NULL, c(b[-1], NA))), "`b` must contain only finite values"),
    list(quote(tikhonov(A, diag(5), b)), "`L` must have as many columns as `A` \\(6\\), not 5"),
    list(quote(tikhonov(A, NULL, b, -1)), "`lambda` must be nonnegative \\(element 1 is -1\\)"),
    list(quote(tikhonov(A, NULL, b, numeric(0))), "`lambda` must hold at least one value"),
    list(quote(tikhonov(A, NULL, b, "1")), "`lambda` must be a numeric vector"),
    list(quote(tikhonov(gsvd(A, diag(6)), diag(6), b)), "`L` must be left out"),
    list(quote(tikhonov(gsvd(A, diag(6), U = FALSE), b = b)), "`A` is a gsvd\\(\\) result without U"),
    list(quote(tgsvd(A, NULL, b, 7)), "`k` must hold truncation levels as whole numbers in \\[0, 6\\]"),
    list(quote(tgsvd(A, NULL, b, 1.5)), "`k` must hold truncation levels"),
    list(quote(gcv(list())), "`fit` must be a result of tikhonov\\(\\) or tgsvd\\(\\)"),
    list(quote(gcv(fit, c(1, 2))), "`lambda` must hold at least 3 positive values"),
    list(quote(lcurve(tgsvd(A, NULL, b))), "`fit` is a tgsvd\\(\\) fit"),
    list(quote(discrepancy(fit, -1)), "`noise` must not be negative"),
    list(quote(discrepancy(fit, 1, 0.5)), "`factor` must lie in \\[1, Inf\\]"),
    list(quote(tikhonov(A, matrix(0, 2, 6), b)), "no finite, positive generalized singular value")
  )
  for (case in bad) expect_error(eval(case[[1]]), case[[2]])
})

test_that("shaw: symmetric kernel on the midpoints, b = A x exactly", {
  p <- shaw(20)
  expect_identical(dim(p$A), c(20L, 20L))
  expect_true(isSymmetric(p$A))
  expect_identical(p$b, as.vector(p$A %*% p$x))
  h <- pi / 20
  s <- -pi / 2 + (c(3, 17) - 0.5) * h
  u <- pi * (sin(s[1]) + sin(s[2]))
  expect_equal(p$A[3, 17], h * (cos(s[1]) + cos(s[2]))^2 * (sin(u) / u)^2)
  expect_equal(p$A[5, 16], h * (2 * cos(-pi / 2 + 4.5 * h))^2)   # s = -t: u = 0
  ends <- c(-1, 1) * (pi / 2 - h / 2)
  expect_equal(p$x[c(1, 20)], 2 * exp(-6 * (ends - 0.8)^2) + exp(-2 * (ends + 0.5)^2))
  # Ill-posed: the singular values fall to rounding level.
  d <- svd(p$A)$d
  expect_lt(d[20] / d[1], 1e-14)
})

test_that("deriv2: symmetric, negative definite, eigenvalues of the Green's function", {
  p <- deriv2(100)
  expect_true(isSymmetric(p$A))
  ev <- eigen(p$A, symmetric = TRUE, only.values = TRUE)$values
  expect_true(all(ev < 0))
  expect_equal(sort(ev)[1:3], -1 / ((1:3) * pi)^2, tolerance = 1e-3)
  # Entries are the integrals of K over pairs of cells (box functions 1/sqrt(h)).
  K <- function(s, t) ifelse(s < t, s * (t - 1), t * (s - 1))
  cell_integral <- function(i, j, n, points = 400) {
    h <- 1 / n
    q <- (seq_len(points) - 0.5) / points * h
    sum(outer((i - 1) * h + q, (j - 1) * h + q, K)) * (h / points)^2 / h
  }
  small <- deriv2(7)
  for (ij in list(c(2, 5), c(4, 4), c(7, 1))) {
    expect_equal(small$A[ij[1], ij[2]], cell_integral(ij[1], ij[2], 7),
                 tolerance = 1e-5)
  }
  # Example 1 is reproduced exactly; the others to O(h^2).
  expect_lt(max(abs(p$A %*% p$x - p$b)), 1e-14)
  for (example in 2:3) {
    miss <- vapply(c(25, 50), function(n) {
      q <- deriv2(n, example)
      sqrt(sum((q$A %*% q$x - q$b)^2))
    }, numeric(1))
    expect_equal(miss[1] / miss[2], 4, tolerance = 0.05)
  }
  expect_equal(deriv2(4, 3)$x, c(1, 3, 3, 1) / 32 / sqrt(1 / 4))
})

test_that("deriv2: b and x to full precision at every cell, however fine", {
  # The cell integrals of the polynomial examples from integer arithmetic,
  # exact below 2^53: with s = i / n, int s^3 - s over cell i is
  # ((i^4 - (i - 1)^4) / (4 n^4) - (2 i - 1) / (2 n^2)), and example 3's g
  # is (4 s^3 - 3 s) / 24 on the left half, symmetric about 1/2.
  for (n in c(64, 1000, 4000)) {
    i <- seq_len(n)
    quartic <- i^4 - (i - 1)^4
    box <- sqrt(n)   # 1 / sqrt(h)
    p1 <- deriv2(n, 1)
    b1 <- box * (quartic - 2 * n^2 * (2 * i - 1)) / (24 * n^4)
    expect_lt(max(abs(p1$b - b1) / abs(b1)), 4 * .Machine$double.eps, label = n)
    expect_lt(max(abs(p1$x - box * (2 * i - 1) / (2 * n^2)) / p1$x),
              4 * .Machine$double.eps, label = n)
    p3 <- deriv2(n, 3)
    half <- i[i <= n / 2]
    left <- box * (quartic[half] - 1.5 * n^2 * (2 * half - 1)) / (24 * n^4)
    b3 <- c(left, rev(left))
    expect_lt(max(abs(p3$b - b3) / abs(b3)), 8 * .Machine$double.eps, label = n)
    # Example 2 near s = 1 by its power series in u = 1 - s:
    # g = e (exp(-u) - 1 + u) - u, each power integrated over the cell.
    last <- n - 0:9
    u0 <- (n - last) / n
    moment <- function(k) ((u0 + 1 / n)^(k + 1) - u0^(k + 1)) / (k + 1)
    series <- -moment(1) + exp(1) * Reduce(`+`, lapply(2:12, function(k) {
      (-1)^k / factorial(k) * moment(k)
    }))
    b2 <- deriv2(n, 2)$b[last]
    expect_lt(max(abs(b2 - box * series) / abs(b2)), 16 * .Machine$double.eps,
              label = n)
  }
  # n odd: the cell holding 1/2 is split for the hat.
  odd <- deriv2(5, 3)
  expect_equal(odd$x[3], sqrt(5) * 2 * integrate(function(t) t, 0.4, 0.5)$value,
               tolerance = 1e-14)
})

test_that("tomo: ray lengths per cell, line integrals of the image", {
  set.seed(12)
  N <- 6
  p <- tomo(N, f = 2)
  expect_s4_class(p$A, "dgCMatrix")
  expect_identical(dim(p$A), c(72L, 36L))
  expect_true(all(p$A@x > 0))
  expect_identical(p$b, as.vector(p$A %*% p$x))
  # Each row holds the length of its ray's chord through the square.
  rays <- list(x0 = c(2.5, 0.3, 5.9), y0 = c(1.5, 4.2, 0.1),
               theta = c(0, pi / 2, 2.3))
  A <- NURO:::ray_matrix(N, rays$x0, rays$y0, rays$theta)
  expect_equal(as.vector(A[1, ]), as.numeric(seq_len(36) %% N == 2))  # row 2
  expect_equal(as.vector(A[2, ]), as.numeric((seq_len(36) - 1) %/% N == 0))
  # A random ray: sampled densely, the line integral of a cell image.
  image <- matrix(runif(36), N)
  dx <- cos(2.3)
  dy <- sin(2.3)
  t <- seq(-20, 20, length.out = 400001)
  px <- 5.9 + t * dx
  py <- 0.1 + t * dy
  inside <- px > 0 & px < N & py > 0 & py < N
  value <- image[cbind(floor(py[inside]) + 1, floor(px[inside]) + 1)]
  expect_equal(sum(A[3, ] * as.vector(image)), sum(value) * diff(t[1:2]),
               tolerance = 1e-3)
  expect_equal(sum(A[3, ]), sum(inside) * diff(t[1:2]), tolerance = 1e-3)
})

test_that("the hybrid method finds the discrepancy lambda of the dense fit, in every standard form", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")), "a few hundred R-level Krylov steps")
  set.seed(13)
  n <- 64
  p <- deriv2(n, 2)
  e <- rnorm(n)
  e <- 0.003 * e / sqrt(sum(e^2)) * sqrt(sum(p$b^2))
  b <- p$b + e
  noise <- sqrt(sum(e^2))
  first <- Matrix::bandSparse(n - 1, n, k = 0:1,
                              diagonals = list(rep(-1, n - 1), rep(1, n - 1)))
  square <- Matrix::bandSparse(n, n, k = 0:1,
                               diagonals = list(rep(1, n), rep(-0.9, n - 1)))
  cases <- list(identity = list(L = NULL, W = NULL),
                `first differences` = list(L = first, W = matrix(1, n)),
                `second differences` = list(L = diff(diag(n), differences = 2),
                                            W = cbind(1, seq_len(n))),
                `square and invertible` = list(L = square, W = NULL))
  for (name in names(cases)) {
    L <- cases[[name]]$L
    dense_L <- if (is.null(L)) NULL else as.matrix(L)
    dense <- discrepancy(tikhonov(p$A, dense_L, b), noise)
    at <- function(lambda) drop(tikhonov(p$A, dense_L, b, lambda)$x)
    hybrid <- tikhonov_hybrid(p$A, b, noise, L, cases[[name]]$W)
    expect_true(hybrid$converged, label = name)
    expect_lt(hybrid$iterations, 30)
    expect_equal(hybrid$lambda, dense$lambda, tolerance = 1e-6, label = name)
    expect_equal(hybrid$residual, noise, tolerance = 1e-6, label = name)
    expect_lt(rel(hybrid$x, at(hybrid$lambda)), 1e-3, label = name)
    full <- tikhonov_hybrid(p$A, b, noise, L, cases[[name]]$W, maxit = n, tol = 0)
    expect_equal(full$lambda, dense$lambda, tolerance = 1e-10, label = name)
    expect_lt(rel(full$x, at(full$lambda)), 1e-10, label = name)
    expect_equal(full$seminorm, dense$fit$seminorm, tolerance = 1e-8, label = name)
    by_lsqr <- tikhonov_hybrid(p$A, b, noise, L, cases[[name]]$W, solver = "lsqr")
    expect_lt(rel(by_lsqr$x, at(by_lsqr$lambda)), 1e-8, label = name)
  }
  expect_output(print(by_lsqr), "solution by lsqr\\(\\) at that lambda")
  sparse <- tikhonov_hybrid(Matrix::Matrix(p$A, sparse = TRUE), b, noise, first,
                            matrix(1, n))
  dense <- tikhonov_hybrid(p$A, b, noise, as.matrix(first), matrix(1, n))
  expect_equal(sparse$x, dense$x, tolerance = 1e-12)
  expect_equal(sparse$lambda, dense$lambda, tolerance = 1e-12)
  zero <- tikhonov_hybrid(p$A, numeric(n), noise, first, matrix(1, n))
  expect_identical(zero$x, numeric(n))
  expect_identical(zero$iterations, 0L)
})

test_that("the hybrid method names what it cannot transform", {
  A <- deriv2(8)$A
  b <- deriv2(8)$b
  D <- diff(diag(8))
  bad <- list(
    list(quote(tikhonov_hybrid(A, b, 1e-6, D)), "`nullspace` must be an 8 x 1 matrix whose columns span the null space of `L`"),
    list(quote(tikhonov_hybrid(A, b, 1e-6, D, matrix(1:8))), "`nullspace` must span the null space of `L`"),
    list(quote(tikhonov_hybrid(A, b, 1e-6, D, matrix(1, 8, 2))), "`nullspace` must be 8 x 1"),
    list(quote(tikhonov_hybrid(A, b, 1e-6, NULL, matrix(1, 8))), "`nullspace` must be NULL when `L` is"),
    list(quote(tikhonov_hybrid(A, b, 1e-6, rbind(D, D))), "`L` must have at most as many rows as columns"),
    list(quote(tikhonov_hybrid(A, b, 1e-6, diag(c(1:7, 0)))), "`L` is square but singular"),
    list(quote(tikhonov_hybrid(A, b, 10)), "`noise` times `factor` is at least the norm of b"),
    list(quote(tikhonov_hybrid(A, b, 1e-6, maxit = 9)), "`maxit` must lie in \\[1, 8\\]"),
    list(quote(tikhonov_hybrid(A > 0, b, 1e-6)), "`A` must be a numeric matrix")
  )
  for (case in bad) expect_error(eval(case[[1]]), case[[2]])
})
