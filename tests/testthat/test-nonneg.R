# Non-negative Tikhonov solutions of the hybrid method against the
# active-set method of Lawson and Hanson (1974), written here from its
# definition with dense QR solves, on the stacked problem [A; lambda L].

# min ||M x - d|| subject to x >= 0 (Lawson and Hanson, algorithm NNLS).
lawson_hanson <- function(M, d, tol = 1e-10) {
  n <- ncol(M)
  x <- numeric(n)
  passive <- logical(n)
  w <- drop(crossprod(M, d - M %*% x))
  while (any(!passive) && max(w[!passive]) > tol * max(abs(crossprod(M, d)))) {
    j <- which(!passive)[which.max(w[!passive])]
    passive[j] <- TRUE
    repeat {
      z <- numeric(n)
      z[passive] <- qr.solve(M[, passive, drop = FALSE], d)
      if (all(z[passive] > 0)) break
      out <- passive & z <= 0
      alpha <- min(x[out] / (x[out] - z[out]))
      x <- x + alpha * (z - x)
      passive <- passive & x > 1e-14
    }
    x <- z
    w <- drop(crossprod(M, d - M %*% x))
  }
  x
}

objective <- function(A, L, b, lambda, x) {
  sum((A %*% x - b)^2) + lambda^2 * sum((L %*% x)^2)
}

test_that("x >= 0 is the constrained Tikhonov optimum at the hybrid lambda, no worse than clipping", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")), "dense active-set solves")
  n <- 48
  D <- diff(diag(n))
  cases <- list(
    `heat, standard form` = list(p = heat(n), L = NULL, W = NULL),
    `phillips, standard form` = list(p = phillips(n), L = NULL, W = NULL),
    `gravity, first differences` = list(p = gravity(n), L = D, W = matrix(1, n)))
  for (name in names(cases)) {
    cs <- cases[[name]]
    set.seed(41)
    e <- rnorm(n)
    b <- cs$p$b + 0.02 * sqrt(sum(cs$p$b^2)) * e / sqrt(sum(e^2))
    # gravity's weighted GCV minimum is shallow here: the safeguard (tested
    # with the hybrid method) warns and raises lambda, the same in both fits.
    free <- suppressWarnings(tikhonov_hybrid(cs$p$A, b, L = cs$L, nullspace = cs$W))
    fit <- suppressWarnings(tikhonov_hybrid(cs$p$A, b, L = cs$L, nullspace = cs$W,
                                            nonneg = TRUE))
    expect_identical(fit$lambda, free$lambda, label = name)
    expect_true(all(fit$x >= 0), label = name)
    expect_true(fit$nonneg$optimal, label = name)
    L <- if (is.null(cs$L)) diag(n) else cs$L
    M <- rbind(cs$p$A, fit$lambda * L)
    reference <- lawson_hanson(M, c(b, numeric(nrow(L))))
    expect_lt(max(abs(fit$x - reference)) / max(abs(reference)), 1e-6, label = name)
    clipped <- pmax(free$x, 0)
    expect_lte(objective(cs$p$A, L, b, fit$lambda, fit$x),
               objective(cs$p$A, L, b, fit$lambda, clipped) * (1 + 1e-12))
    # The error too, in standard form (with L the objective's optimum
    # need not be nearer the truth than the clipped solution).
    if (is.null(cs$L)) {
      expect_lte(sqrt(sum((fit$x - cs$p$x)^2)), sqrt(sum((clipped - cs$p$x)^2)),
                 label = name)
    }
  }
  expect_output(print(fit), "x >= 0 by an active-set loop over lsqr\\(\\)")
})

test_that("where nothing binds, x is the Tikhonov solution at lambda; the flag is checked", {
  p <- deriv2(32, 2)     # x = exp(t) times sqrt(h): far from zero
  set.seed(42)
  b <- p$b + 1e-5 * rnorm(32)
  free <- tikhonov_hybrid(p$A, b)
  expect_true(all(free$x > 0))
  # Nothing binds: x is the unconstrained Tikhonov solution at that lambda.
  fit <- tikhonov_hybrid(p$A, b, nonneg = TRUE)
  expect_true(all(fit$x > 0))
  expect_equal(fit$x, tikhonov_hybrid(p$A, b, solver = "lsqr")$x, tolerance = 1e-8)
  expect_error(tikhonov_hybrid(p$A, b, nonneg = NA), "`nonneg`")
})
