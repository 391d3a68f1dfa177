# Many right-hand sides: each column's fit and choice against the fit of
# that column alone (the same arithmetic, so identical()), and the shared
# parameter against a brute-force scan of the criterion summed over the
# columns.

columns_problem <- function(n = 30, q = 4) {
  set.seed(31)
  p <- deriv2(n, 2)
  levels <- c(1, 3, 10, 30)[seq_len(q)] * 1e-5
  B <- p$b + sweep(matrix(rnorm(n * q), n), 2, levels, `*`)
  list(A = p$A, B = B, L = diff(diag(n)), noise = levels * sqrt(n), x = p$x)
}

test_that("each column of B is fitted and chosen as that column alone", {
  pr <- columns_problem()
  fits <- list(tikhonov = tikhonov(pr$A, pr$L, pr$B),
               standard = tikhonov(pr$A, NULL, pr$B),
               truncated = tgsvd(pr$A, NULL, pr$B))
  single_of <- list(tikhonov = function(b) tikhonov(pr$A, pr$L, b),
                    standard = function(b) tikhonov(pr$A, NULL, b),
                    truncated = function(b) tgsvd(pr$A, NULL, b))
  for (name in names(fits)) {
    fit <- fits[[name]]
    expect_s3_class(fit, "regularized_columns")
    for (j in seq_len(ncol(pr$B))) {
      single <- single_of[[name]](pr$B[, j])
      expect_identical(fit$fits[[j]], single, label = paste(name, j))
      rules <- list(gcv = function(f) gcv(f),
                    discrepancy = function(f, noise) discrepancy(f, noise),
                    upre = function(f, noise) upre(f, noise))
      if (name != "truncated") rules$lcurve <- function(f) lcurve(f)
      for (rule in names(rules)) {
        many <- if (rule %in% c("discrepancy", "upre")) {
          rules[[rule]](fit, pr$noise)
        } else {
          suppressWarnings(rules[[rule]](fit))
        }
        one <- if (rule %in% c("discrepancy", "upre")) {
          rules[[rule]](single, pr$noise[j])
        } else {
          suppressWarnings(rules[[rule]](single))
        }
        expect_identical(many$choices[[j]], one, label = paste(name, rule, j))
        expect_identical(many$x[, j], drop(one$fit$x))
      }
    }
  }
  expect_identical(dim(coef(fits$tikhonov)), c(30L, 100L, 4L))
  expect_output(print(gcv(fits$tikhonov)), "lambda per column \\(4 columns\\)")
})

test_that("one lambda for all columns minimises the summed criterion", {
  pr <- columns_problem()
  fit <- tikhonov(pr$A, pr$L, pr$B)
  shared <- gcv(fit, shared = TRUE)
  expect_true(all(shared$lambda == shared$lambda[1]))
  # The sum of each column's GCV function, scanned near the choice.
  grid <- exp(seq(log(shared$lambda[1] / 3), log(shared$lambda[1] * 3), length.out = 201))
  summed <- Reduce(`+`, lapply(seq_len(ncol(pr$B)), function(j) {
    summary(tikhonov(pr$A, pr$L, pr$B[, j], grid))$table$gcv
  }))
  expect_lt(abs(log(shared$lambda[1] / grid[which.min(summed)])), 2 * diff(log(grid[1:2])))
  # Each column's solution is its own fit at the shared lambda.
  for (j in c(1, 4)) {
    expect_equal(shared$x[, j], drop(tikhonov(pr$A, pr$L, pr$B[, j], shared$lambda[1])$x),
                 tolerance = 1e-12)
  }
  # The shared discrepancy puts the summed squared residuals at the summed
  # squared noise norms.
  d <- discrepancy(fit, pr$noise, shared = TRUE)
  residuals <- vapply(d$choices, function(ch) ch$fit$residual, numeric(1))
  expect_equal(sum(residuals^2), sum(pr$noise^2), tolerance = 1e-8)
  expect_output(print(d), "for all 4 columns")
  expect_error(discrepancy(fit, pr$noise[1:2]), "`noise` must hold one noise norm for every column")
  expect_error(gcv(fit, shared = NA), "`shared`")
  expect_error(tikhonov(pr$A, pr$L, pr$B[1:5, ]), "`b` must have 30 rows")
})

test_that("the hybrid method fits each column of B as that column alone", {
  pr <- columns_problem(n = 40, q = 3)
  W <- matrix(1, 40)
  many <- tikhonov_hybrid(pr$A, pr$B, L = pr$L, nullspace = W)
  expect_s3_class(many, "tikhonov_hybrid_columns")
  for (j in 1:3) {
    expect_identical(many$fits[[j]], tikhonov_hybrid(pr$A, pr$B[, j], L = pr$L, nullspace = W))
  }
  expect_identical(many$x[, 2], many$fits[[2]]$x)
  by_noise <- tikhonov_hybrid(pr$A, pr$B, pr$noise)
  expect_identical(by_noise$fits[[3]], tikhonov_hybrid(pr$A, pr$B[, 3], pr$noise[3]))
  expect_output(print(many), "3 right-hand sides")
})

test_that("the hybrid method's shared lambda minimises the columns' summed criterion", {
  pr <- columns_problem(n = 40, q = 3)
  shared <- tikhonov_hybrid(pr$A, pr$B, shared = TRUE)
  expect_true(shared$shared)
  expect_true(all(shared$lambda == shared$lambda[1]))
  own <- tikhonov_hybrid(pr$A, pr$B)
  # Each column's own last projected problem (its Krylov space and weight),
  # built here, and the sum of their weighted GCV functions.
  projected <- lapply(1:3, function(j) {
    fit <- own$fits[[j]]
    c(bidiagonal(pr$A, pr$B[, j], fit$iterations),
      omega = fit$history$omega[fit$iterations])
  })
  summed <- function(lambda) {
    Reduce(`+`, lapply(projected, function(p) projected_G(p$B, p$beta1, lambda, p$omega)))
  }
  lambda <- shared$lambda[1]
  grid <- exp(seq(log(lambda / 3), log(lambda * 3), length.out = 201))
  expect_equal(lambda, grid[which.min(summed(grid))], tolerance = 0.01)
  y <- solve(crossprod(projected[[2]]$B) + lambda^2 * diag(ncol(projected[[2]]$B)),
             crossprod(projected[[2]]$B, c(projected[[2]]$beta1, numeric(nrow(projected[[2]]$B) - 1))))
  expect_lt(max(abs(shared$x[, 2] - projected[[2]]$V %*% y)) / max(abs(shared$x[, 2])), 1e-8)
  # The Krylov iterates and iteration counts are the columns' own.
  for (j in 1:3) {
    expect_identical(shared$fits[[j]]$iterations, own$fits[[j]]$iterations)
    expect_identical(shared$fits[[j]]$history, own$fits[[j]]$history)
  }
  # The shared discrepancy: the summed squared residuals at the summed
  # squared noise norms.
  d <- tikhonov_hybrid(pr$A, pr$B, pr$noise, shared = TRUE)
  residuals <- vapply(d$fits, `[[`, numeric(1), "residual")
  expect_equal(sum(residuals^2), sum(pr$noise^2), tolerance = 1e-8)
  expect_output(print(d), "for all by the discrepancy principle summed over them")
  expect_error(tikhonov_hybrid(pr$A, pr$B, rule = "lcurve", shared = TRUE),
               "`shared` is not offered for rule = \"lcurve\"")
  expect_error(tikhonov_hybrid(pr$A, pr$B, -pr$noise), "`noise` must be nonnegative")
})
