# The hybrid method without the noise level: the weighted GCV choice
# against a brute-force scan of its definition on an independently built
# projected problem, the adaptive weight against its defining identity,
# the error against the best lambda of a dense scan with the true solution
# known, steadiness under rounding-level changes of b, and the safeguards.

err <- function(x, truth) sqrt(sum((x - truth)^2))

# The smallest error of any dense Tikhonov solution over a fine grid.
best_error <- function(A, b, truth) {
  fit <- tikhonov(A, NULL, b, exp(seq(log(1e-7), log(10), length.out = 300)))
  min(sqrt(colSums((fit$x - truth)^2)))
}

noisy <- function(p, level, seed) {
  set.seed(seed)
  e <- rnorm(length(p$b))
  p$b + level * sqrt(sum(p$b^2)) * e / sqrt(sum(e^2))
}

test_that("the adaptive weight makes the smallest singular value a stationary point of G", {
  set.seed(3)
  B <- matrix(0, 9, 8)
  B[cbind(1:8, 1:8)] <- sort(runif(8, 0.01, 1), decreasing = TRUE)
  B[cbind(2:9, 1:8)] <- runif(8, 0.01, 0.5)
  fit <- tikhonov(B, NULL, c(2, numeric(8)), 1)
  omega <- NURO:::adaptive_weight(fit$spectrum)
  s <- min(svd(B)$d)
  h <- 1e-5 * s
  slope <- diff(projected_G(B, 2, s + c(-h, h), omega)) / (2 * h)
  scale <- projected_G(B, 2, s, omega) / s
  expect_lt(abs(slope) / scale, 1e-6)
  # With another weight, s is not stationary.
  other <- diff(projected_G(B, 2, s + c(-h, h), 1.5 * omega)) / (2 * h)
  expect_gt(abs(other) / scale, 1e-3)
})

test_that("without the noise level, lambda is the minimum of the weighted GCV function of the last projected problem", {
  p <- shaw(32)
  b <- noisy(p, 0.01, 4)
  fit <- tikhonov_hybrid(p$A, b)
  expect_identical(fit$rule, "wgcv")
  k <- fit$iterations
  h <- fit$history
  expect_true(all(h$omega > 0))
  gk <- bidiagonal(p$A, b, k)
  grid <- exp(seq(log(fit$lambda / 3), log(fit$lambda * 3), length.out = 201))
  g <- projected_G(gk$B, gk$beta1, grid, h$omega[k])
  expect_equal(fit$lambda, grid[which.min(g)], tolerance = 0.01)
  expect_equal(h$criterion[k], min(g), tolerance = 1e-4)
  # The solution is the projected Tikhonov solution, mapped back.
  y <- solve(crossprod(gk$B) + fit$lambda^2 * diag(k),
             crossprod(gk$B, c(gk$beta1, numeric(k))))
  expect_lt(err(fit$x, gk$V %*% y) / sqrt(sum(fit$x^2)), 1e-8)
  # Plain GCV is the same function with omega = 1.
  plain <- tikhonov_hybrid(p$A, b, rule = "gcv")
  expect_true(all(plain$history$omega == 1))
  gk <- bidiagonal(p$A, b, plain$iterations)
  grid <- exp(seq(log(plain$lambda / 3), log(plain$lambda * 3), length.out = 201))
  g <- projected_G(gk$B, gk$beta1, grid, 1)
  expect_equal(plain$lambda, grid[which.min(g)], tolerance = 0.01)
})

test_that("without the noise level the error is near the best lambda's, and steady under rounding", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")), "dense scans")
  problems <- list(shaw = shaw, deriv2 = deriv2, phillips = phillips, heat = heat)
  for (name in names(problems)) {
    p <- problems[[name]](64)
    for (seed in 1:2) {
      b <- noisy(p, 0.01, seed)
      fit <- tikhonov_hybrid(p$A, b)
      ratio <- err(fit$x, p$x) / best_error(p$A, b, p$x)
      # At n = 64 the worst of these is 1.65 (at n = 200 it is 1.37); dense
      # GCV's worst on such problems is 8.
      expect_lt(ratio, 1.75, label = paste(name, seed))
      expect_true(fit$converged, label = name)
      set.seed(100 + seed)
      shaken <- b * (1 + 1e-14 * rnorm(length(b)))
      again <- tikhonov_hybrid(p$A, shaken)
      moved <- abs(err(again$x, p$x) / best_error(p$A, shaken, p$x) - ratio)
      expect_lt(moved, 0.02, label = paste(name, seed))
    }
  }
})

test_that("a minimum at the end of the range is flagged, warned about and replaced", {
  # Pure noise through a well-conditioned A: GCV wants x = 0, lambda
  # beyond every singular value, at every step.
  set.seed(5)
  n <- 30
  A <- diag(seq(1, 2, length.out = n))
  expect_warning(fit <- tikhonov_hybrid(A, rnorm(n)),
                 "minimum was at the end of the lambda range at every step")
  expect_true(all(fit$history$flag == "boundary"))
  expect_match(fit$safeguard, "may not regularise well")
  expect_output(print(fit), "Safeguard:")
  # Sound choices carry no flag and no note.
  p <- deriv2(32)
  expect_no_warning(sound <- tikhonov_hybrid(p$A, noisy(p, 0.01, 1)))
  expect_null(sound$safeguard)
  expect_identical(sound$history$flag[sound$iterations], "")
})

test_that("a shallow weighted GCV minimum is raised to the discrepancy principle's", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")), "dense scans")
  # gravity(48) at 5 per cent noise: without the safeguard lambda drifts
  # down as the adaptive weight falls, to 2.7e12 and 27 times the best
  # error in these seeds; with it both are within 1.05.
  p <- gravity(48)
  for (seed in 1:2) {
    b <- noisy(p, 0.05, seed)
    expect_warning(fit <- tikhonov_hybrid(p$A, b), "is shallow")
    expect_match(fit$safeguard, "discrepancy principle")
    expect_lt(err(fit$x, p$x) / best_error(p$A, b, p$x), 1.5, label = seed)
    # The estimate of the noise norm it uses is near the true one.
    noise <- as.numeric(sub(".*from that fit \\(([^)]*)\\).*", "\\1", fit$safeguard))
    expect_equal(noise, sqrt(sum((b - p$b)^2)), tolerance = 0.1)
  }
})

test_that("the L-curve rule and the rule's arguments", {
  p <- deriv2(32)
  b <- noisy(p, 0.01, 2)
  corner <- tikhonov_hybrid(p$A, b, rule = "lcurve")
  expect_gt(corner$lambda, 0)
  expect_lt(err(corner$x, p$x) / best_error(p$A, b, p$x), 3)
  expect_output(print(corner), "the corner of the L-curve")
  noise <- sqrt(sum((b - p$b)^2))
  expect_identical(tikhonov_hybrid(p$A, b, noise)$rule, "discrepancy")
  expect_error(tikhonov_hybrid(p$A, b, rule = "discrepancy"),
               "`noise` must be given for rule = \"discrepancy\"")
  expect_error(tikhonov_hybrid(p$A, b, noise, rule = "wgcv"),
               "`noise` is used by rule = \"discrepancy\" only")
  expect_error(tikhonov_hybrid(p$A, b, rule = "aic"), "`rule`")
  expect_error(tikhonov_hybrid(p$A, b, tol = -1), "`tol`")
})

test_that("the lambda-by-step plot draws the history", {
  skip_if_not(capabilities("png"))
  p <- deriv2(32)
  fit <- tikhonov_hybrid(p$A, noisy(p, 0.01, 3))
  file <- tempfile(fileext = ".png")
  on.exit(unlink(file))
  png(file)
  expect_identical(plot(fit), fit)
  dev.off()
  expect_gt(file.size(file), 1000)
})

test_that("a second GCV minimum at a tiny lambda does not take over (general form)", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")), "dense scans")
  # deriv2 with first differences: past 20 steps the global minimum of the
  # GCV function jumps to lambda ~ 1e-5, 300 times the best error.
  p <- deriv2(64)
  b <- noisy(p, 0.01, 1)
  D <- diff(diag(64))
  fit <- tikhonov_hybrid(p$A, b, L = D, nullspace = matrix(1, 64))
  dense <- tikhonov(p$A, D, b, exp(seq(log(1e-6), log(10), length.out = 300)))
  best <- min(sqrt(colSums((dense$x - p$x)^2)))
  expect_lt(err(fit$x, p$x) / best, 1.5)
  expect_gt(fit$lambda, 1e-3)
})
