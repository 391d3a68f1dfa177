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

test_that("least-squares columns in lockstep keep every bit of their own solves", {
  fx <- lockstep_matrices(37)
  A <- fx$A
  D <- fx$D
  n <- fx$n
  forms <- fx$forms
  # Right preconditioners of the columns of A (or D): sparse banded upper
  # and lower factors, a dense one, a diagonal and a sketch (permuted).
  banded <- function(n, upper) {
    U <- Matrix::bandSparse(n, k = 0:2, diagonals = list(1 + runif(n), runif(n - 1),
                                                         runif(n - 2)))
    as(if (upper) U else Matrix::t(U), "triangularMatrix")
  }
  factors <- list(
    upper = banded(n, TRUE), lower = banded(n, FALSE),
    dense = as(Matrix::Matrix(chol(crossprod(D) + diag(263))), "triangularMatrix"),
    diagonal = Matrix::Diagonal(x = 1 + runif(n)),
    sketch = sketch_preconditioner(A, rows = 2 * n, seed = 5))
  plain <- list(list(threads = 1, columns = 1:4, set = list()),
                list(threads = 2, columns = c(1, 3, 4), set = list(damp = 0.05, scale = TRUE)),
                list(threads = 3, columns = c(1, 3), set = list(history = TRUE, x0 = TRUE)),
                list(threads = 8, columns = 1:4, set = list(damp = 0.05, history = TRUE)),
                list(threads = 1, columns = 1, set = list(x0 = TRUE)))
  with_M <- list(list(form = "dgC", M = "upper", threads = 1, columns = 1:4, set = list()),
                 list(form = "dgR", M = "lower", threads = 3, columns = 1:4,
                      set = list(damp = 0.05, x0 = TRUE)),
                 list(form = "dense", M = "dense", threads = 2, columns = 1:4,
                      set = list(history = "iterates", every = 3L)),
                 list(form = "dgC", M = "diagonal", threads = 8, columns = 1:4,
                      set = list(history = TRUE)),
                 list(form = "dgC", M = "sketch", threads = 3, columns = c(2, 4),
                      set = list(x0 = TRUE)))
  cases <- c(unlist(lapply(names(forms), function(form) {
    lapply(plain, function(case) c(case, form = form))
  }), recursive = FALSE), with_M)
  # columns that stop at different iterations, and starting points
  problems <- lapply(forms, function(F) lockstep_columns(F, ncol(F)))
  for (solver in c("lsqr", "lsmr")) for (case in cases) {
    F <- forms[[case$form]]
    B <- problems[[case$form]]$B
    k <- length(case$columns)
    args <- c(list(atol = 1e-7, btol = 1e-7, itnlim = 200L, threads = case$threads),
              case$set)
    if (!is.null(case$M)) args$M <- factors[[case$M]]
    if (isTRUE(case$set$x0)) {
      args$x0 <- problems[[case$form]]$X0[, case$columns, drop = FALSE]
    }
    fit <- suppressWarnings(
      do.call(solver, c(list(F, B[, case$columns, drop = FALSE]), args)))
    label <- paste(solver, case$form, case$M, case$threads, k)
    if (k == 4) expect_gt(length(unique(fit$itn)), 2, label = label)
    for (j in seq_len(k)) {
      one_args <- args
      if (!is.null(args$x0)) one_args$x0 <- args$x0[, j]
      one <- suppressWarnings(
        do.call(solver, c(list(F, B[, case$columns[j]]), one_args)))
      expect_identical(column_of(fit, j, k), unclass(one), label = paste(label, j))
    }
  }
})

test_that("lockstep columns of far apart scales keep their own norms' bits", {
  # The columns of a group share one vector recurrence for their norms
  # wherever none of them meets a new largest magnitude: scales 1e300
  # apart, a column whose every entry is a new largest one, exact zeros
  # (empty rows of A, zeros of b) and a lone spike in the last row make
  # the lanes leave that branch at different places.
  set.seed(41)
  m <- 3001L
  A <- Matrix::rsparsematrix(m, 400, density = 0.02)
  A[sample(m, 300), ] <- 0
  growing <- seq_len(m) * (seq_len(m) %% 2)
  spike <- c(numeric(m - 1), 7)
  B <- cbind(rnorm(m) * 1e-150, rnorm(m) * 1e150, growing, spike, rnorm(m))
  for (solver in c("lsqr", "lsmr")) for (threads in c(1, 3)) {
    for (form in list(A, as(A, "RsparseMatrix"))) {
      fit <- do.call(solver, list(form, B, itnlim = 30L, threads = threads))
      for (j in seq_len(ncol(B))) {
        one <- do.call(solver, list(form, B[, j], itnlim = 30L, threads = threads))
        expect_identical(fit$x[, j], one$x, label = paste(solver, threads, class(form), j))
        expect_identical(fit$rnorm[j], one$rnorm)
      }
    }
  }
})
