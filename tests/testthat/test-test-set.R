# The standard test set against the defining properties of each problem:
# data in closed form reproduced to the order of the discretisation,
# symmetry and structure where the kernel has them, entries against an
# independent quadrature of the kernel, and ill-conditioning.

rel_residual <- function(p) sqrt(sum((p$A %*% p$x - p$b)^2)) / sqrt(sum(p$b^2))

test_that("closed-form data are reproduced to the discretisation's order", {
  # each problem with the power of h at which Ax - b falls
  cases <- list(
    phillips = list(make = phillips, order = 2),
    baart = list(make = baart, order = 2),
    foxgood = list(make = foxgood, order = 2),
    wing = list(make = wing, order = 2)
  )
  for (name in names(cases)) {
    miss <- vapply(c(32, 64), function(n) rel_residual(cases[[name]]$make(n)),
                   numeric(1))
    expect_lt(miss[1], 5e-3, label = name)
    expect_gt(miss[1] / miss[2], 2^cases[[name]]$order * 0.8, label = name)
  }
  # With the jumps of wing's f on cell edges f lies in the span of the
  # boxes, and Galerkin reproduces the data to rounding.
  expect_lt(rel_residual(wing(32, 0.25, 0.5)), 1e-14)
  # Gauss-Laguerre is exact for polynomials times exp(-t) up to degree 2n - 1;
  # example 3's rows at the small nodes are integrated to rounding.
  p <- i_laplace(32, 3)
  small <- 1:5
  expect_lt(max(abs(p$A[small, ] %*% p$x - p$b[small]) / p$b[small]), 1e-10)
  for (example in 1:3) expect_lt(rel_residual(i_laplace(32, example)), 0.02)
})

test_that("each kernel's entries match a plain quadrature of its definition", {
  cell_integral <- function(K, s_range, t_range, n, i, j, points = 300) {
    hs <- diff(s_range) / n
    ht <- diff(t_range) / n
    q <- (seq_len(points) - 0.5) / points
    s <- s_range[1] + (i - 1 + q) * hs
    t <- t_range[1] + (j - 1 + q) * ht
    sum(outer(s, t, K)) * hs * ht / points^2 / sqrt(hs * ht)
  }
  n <- 8
  phi <- function(u) ifelse(abs(u) < 3, 1 + cos(pi * u / 3), 0)
  cases <- list(
    phillips = list(p = phillips(n), K = function(s, t) phi(s - t),
                    s = c(-6, 6), t = c(-6, 6)),
    baart = list(p = baart(n), K = function(s, t) exp(s * cos(t)),
                 s = c(0, pi / 2), t = c(0, pi)),
    wing = list(p = wing(n), K = function(s, t) t * exp(-s * t^2),
                s = c(0, 1), t = c(0, 1)),
    ursell = list(p = ursell(n), K = function(s, t) 1 / (s + t + 1),
                  s = c(0, 1), t = c(0, 1)))
  for (name in names(cases)) {
    cs <- cases[[name]]
    for (ij in list(c(1, 1), c(3, 6), c(8, 2))) {
      expect_equal(cs$p$A[ij[1], ij[2]],
                   cell_integral(cs$K, cs$s, cs$t, n, ij[1], ij[2]),
                   tolerance = 1e-4, label = paste(name, ij[1], ij[2]))
    }
  }
  # Midpoint problems: h K(s_i, t_j) at the midpoints.
  t <- (seq_len(n) - 0.5) / n
  expect_equal(foxgood(n)$A, sqrt(outer(t^2, t^2, "+")) / n, tolerance = 1e-15)
  expect_equal(gravity(n, 0.3)$A, 0.3 * (0.09 + outer(t, t, "-")^2)^-1.5 / n,
               tolerance = 1e-15)
  expect_equal(foxgood(n)$x, t)
  expect_equal(gravity(n)$x, sin(pi * t) + sin(2 * pi * t) / 2)
})

test_that("structure: symmetry, Toeplitz, Volterra, and ill-conditioning", {
  n <- 32
  ph <- phillips(n)
  expect_true(isSymmetric(ph$A))
  expect_identical(ph$A[cbind(2:n, 1:(n - 1))], rep(ph$A[2, 1], n - 1))
  expect_true(isSymmetric(foxgood(n)$A) && isSymmetric(gravity(n)$A) &&
                isSymmetric(ursell(n)$A))
  h <- heat(n)
  expect_true(all(h$A[upper.tri(h$A)] == 0))
  expect_identical(h$A[cbind(3:n, 1:(n - 2))], rep(h$A[3, 1], n - 2))
  # A row of the heat matrix integrates the kernel over [0, s_i]: the
  # whole row sums to erfc(1 / (2 kappa sqrt(s_i))).
  kappa <- 2
  hk <- heat(n, kappa)
  s <- seq_len(n) / n
  expect_equal(rowSums(hk$A), 2 * pnorm(-sqrt(2) / (2 * kappa * sqrt(s))),
               tolerance = 1e-13)
  # heat's solution: Carasso's pulse.
  t <- (seq_len(n) - 0.5) / n
  expect_equal(h$x[t <= 0.1], 75 * t[t <= 0.1]^2)
  expect_true(all(h$x[t > 0.5] == 0))
  expect_identical(h$b, as.vector(h$A %*% h$x))
  # Every problem is ill-conditioned; the severe ones to rounding level.
  cond <- function(A) { d <- svd(A)$d; d[1] / d[length(d)] }
  for (make in list(baart, foxgood, wing, heat, i_laplace, ursell)) {
    expect_gt(cond(make(n)$A), 1e10)
  }
  expect_gt(cond(phillips(n)$A), 1e3)
  # spikes: one-cell pulses of decreasing height under heat's kernel.
  sp <- spikes(50, 0.5)
  expect_identical(sp$A, heat(50)$A)
  expect_identical(which(sp$x > 0), c(6L, 11L, 16L, 21L, 26L))
  expect_true(all(diff(sp$x[sp$x > 0]) < 0))
  expect_null(ursell(4)$x)
  expect_equal(ursell(4)$b, rep(sqrt(1 / 4), 4))
})

test_that("test problems name their wrong arguments", {
  expect_error(phillips(30), "`n` must be a multiple of 4")
  expect_error(heat(10, kappa = 0), "`kappa`")
  expect_error(wing(10, 0.6, 0.5), "`t2` must be larger than `t1`")
  expect_error(i_laplace(10, 4), "`example`")
  expect_error(spikes(5), "`n`")
  expect_error(tomo(5, 0), "`f` must give at least one ray")
})
