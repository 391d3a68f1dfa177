# lsmr() against its literal transcription (helper-lsmr.R) and dense
# solutions; A as R functions against A as a matrix; histories, iterates
# and callbacks of lsqr() and lsmr() against the fits they summarise.

lsmr_parts <- function(fit) fit_parts(fit, se = FALSE)

test_that("lsmr() on every form of A and thread count matches the transcription", {
  for_transcription_cases(41, function(opt, D, b, label) {
    want <- ref_lsmr(dense_row_packed(D), b, damp = opt$damp,
                     conlim = opt$conlim, itnlim = opt$itnlim)
    forms <- forms_of(D)
    for (name in names(forms)) {
      fit <- suppressWarnings(lsmr(forms[[name]], b, damp = opt$damp,
                                   atol = 1e-8, btol = 1e-8,
                                   conlim = opt$conlim, itnlim = opt$itnlim))
      expect_identical(lsmr_parts(fit), want, label = paste(name, label))
      for (threads in c(2, 3, 8)) {
        got <- native_lsqr(forms[[name]], b, threads, damp = opt$damp,
                           conlim = opt$conlim, itnlim = opt$itnlim,
                           se = FALSE, entry = C_nuro_lsmr)
        expect_identical(lsmr_parts(got), want,
                         label = paste(name, threads, label))
      }
    }
  })
})

test_that("lsmr() agrees with dense least squares", {
  set.seed(42)
  D <- matrix(rnorm(40 * 12), 40) * rep(c(1, 1e3, 1e-2, 1), each = 40 * 3)
  A <- Matrix::Matrix(D, sparse = TRUE)
  B <- matrix(rnorm(40 * 3), 40)
  start <- rnorm(12)
  cases <- list(
    list(damp = 0),
    list(damp = 0.4),
    list(damp = 0, x0 = start),
    list(damp = 0.4, x0 = start),
    list(damp = 0, scale = TRUE),
    list(damp = 0.4, scale = TRUE, x0 = start)
  )
  for (case in cases) {
    scale <- isTRUE(case$scale)
    fit <- lsmr(A, B, damp = case$damp, x0 = case$x0, scale = scale,
                atol = 1e-14, btol = 1e-14, itnlim = 2000)
    for (j in 1:3) {
      want <- damped_solution(D, B[, j], case$damp)
      expect_equal(fit$x[, j], want, tolerance = 1e-8,
                   label = paste(deparse(case), "column", j))
    }
    expect_identical(fit$istop <= 3L, rep(TRUE, 3))
    expect_equal(fit$r1norm, sqrt(colSums((B - D %*% fit$x)^2)),
                 tolerance = 1e-12)
    expect_identical(fit$r2norm, fit$rnorm)
    expect_s3_class(fit, c("lsmr", "lsqr"), exact = TRUE)
  }
  # an under-determined consistent system: the minimum-norm solution
  W <- matrix(rnorm(6 * 15), 6)
  y <- rnorm(6)
  fit <- lsmr(W, y, atol = 1e-14, btol = 1e-14)
  expect_equal(fit$x, drop(crossprod(W, solve(tcrossprod(W), y))),
               tolerance = 1e-10)
  expect_identical(fit$istop, 1L)
})

test_that("lsmr() gives identical bits on 1, 2, 3 and 8 threads", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))
  set.seed(43)
  # past the blocks of the vector passes (8192) and of the products
  m <- 20011L
  n <- 8209L
  A <- Matrix::rsparsematrix(m, n, density = 6 / n)
  b <- rnorm(m)
  B <- matrix(rnorm(m * 4), m)
  track <- list(history = 1L, every = 1L, callback = NULL)
  one <- native_lsqr(A, b, 1, damp = 0.01, itnlim = 40L, se = FALSE,
                     entry = C_nuro_lsmr, track = track)
  several <- native_lsqr(A, B, 1, itnlim = 12L, se = FALSE,
                         entry = C_nuro_lsmr, track = track)
  for (threads in c(2, 3, 8)) {
    expect_identical(native_lsqr(A, b, threads, damp = 0.01, itnlim = 40L,
                                 se = FALSE, entry = C_nuro_lsmr,
                                 track = track), one)
    expect_identical(native_lsqr(A, B, threads, itnlim = 12L, se = FALSE,
                                 entry = C_nuro_lsmr, track = track), several)
  }
})

# ---------------------------------------------------------------------------
# A as R functions.

# A as a linear_operator() whose functions are NURO's own products.
products_operator <- function(A) {
  linear_operator(function(x) aprod(A, x, 1, threads = 1),
                  function(y) aprod(A, y, 2, threads = 1), dim(A))
}

test_that("an operator of the same products gives the bits of the matrix", {
  # One entry per column: each element of A' u is a single product, so the
  # operator's A' u formed apart and added to v rounds as the matrix's
  # products do; A v is the same row sums either way.
  set.seed(44)
  m <- 30L
  n <- 70L
  A <- Matrix::sparseMatrix(i = sample.int(m, n, replace = TRUE), j = 1:n,
                            x = rnorm(n), dims = c(m, n))
  op <- products_operator(A)
  b <- rnorm(m)
  for (solve in list(lsqr, lsmr)) {
    for (case in list(list(damp = 0), list(damp = 0.3),
                      list(damp = 0.3, x0 = rnorm(n)))) {
      args <- c(list(b = b, atol = 1e-10, btol = 1e-10, history = TRUE),
                case)
      expect_identical(do.call(solve, c(list(op), args)),
                       do.call(solve, c(list(A), args)),
                       label = deparse(case))
    }
  }
})

test_that("an operator agrees with its matrix on general problems", {
  set.seed(45)
  D <- matrix(rnorm(50 * 20), 50)
  op <- linear_operator(function(x) D %*% x, function(y) crossprod(D, y),
                        dim(D))
  B <- matrix(rnorm(100), 50)
  for (solve in list(lsqr, lsmr)) {
    for (damp in c(0, 0.5)) {
      got <- solve(op, B, damp = damp, x0 = rep(0.1, 20), atol = 1e-12,
                   btol = 1e-12)
      want <- solve(D, B, damp = damp, x0 = rep(0.1, 20), atol = 1e-12,
                    btol = 1e-12)
      expect_equal(got$x, want$x, tolerance = 1e-10)
      expect_equal(got$itn, want$itn, tolerance = 2)
    }
  }
  # the products of aprod() and fitted() call the functions too
  x <- rnorm(20)
  expect_equal(aprod(op, x, 1), drop(D %*% x))
  fit <- lsqr(op, B[, 1])
  expect_equal(fitted(fit, op), drop(D %*% fit$x))
  expect_output(print(op), "50 x 20 linear operator")
  expect_identical(dim(op), c(50L, 20L))
})

test_that("an error inside an operator's function ends the solve cleanly", {
  set.seed(49)
  D <- matrix(rnorm(40), 8)
  calls <- 0
  fails_late <- linear_operator(function(x) {
    calls <<- calls + 1
    if (calls == 3) stop("the blur failed")
    D %*% x
  }, function(y) crossprod(D, y), dim(D))
  cond <- tryCatch(lsmr(fails_late, rnorm(8)), error = identity)
  expect_identical(conditionMessage(cond), "the blur failed")
  expect_identical(calls, 3)  # no product after the failed one
  # the error is the function's own, with its class; R is intact after it
  classed <- linear_operator(function(x) {
    stop(structure(class = c("blur_error", "error", "condition"),
                   list(message = "no", call = NULL)))
  }, function(y) y, c(3, 3))
  expect_error(lsqr(classed, c(1, 2, 3)), class = "blur_error")
  expect_equal(lsqr(diag(3), c(1, 2, 3))$x, c(1, 2, 3))
  # a warning inside a function is a warning, one per call
  noisy <- linear_operator(function(x) {
    warning("coarse")
    x
  }, function(y) y, c(3, 3))
  warned <- 0
  fit <- withCallingHandlers(lsqr(noisy, c(1, 2, 3)), warning = function(w) {
    warned <<- warned + 1
    invokeRestart("muffleWarning")
  })
  expect_identical(warned, 2)  # one iteration's Ax, then r1norm's
  expect_equal(fit$x, c(1, 2, 3))
})

# ---------------------------------------------------------------------------
# Histories, iterates and callbacks.

test_that("the history ends on the final estimates", {
  set.seed(46)
  A <- Matrix::rsparsematrix(80, 30, 0.2)
  b <- rnorm(80)
  for (solve in list(lsqr, lsmr)) {
    for (damp in c(0, 0.2)) {
      fit <- solve(A, b, damp = damp, history = TRUE, atol = 1e-10,
                   btol = 1e-10)
      h <- fit$history
      expect_identical(nrow(h), fit$itn)
      expect_identical(h$itn, seq_len(fit$itn))
      last <- h[fit$itn, ]
      expect_identical(c(last$rnorm, last$arnorm, last$anorm, last$acond,
                         last$xnorm),
                       c(fit$rnorm, fit$arnorm, fit$anorm, fit$acond,
                         fit$xnorm))
      # r1norm: ||b - A x|| from the damped norm and ||x||
      expect_equal(last$r1norm, fit$r1norm, tolerance = 1e-8)
      if (damp == 0) expect_identical(h$r1norm, h$rnorm)
    }
  }
  # LSMR's ||A'r|| falls at every iteration
  fit <- lsmr(A, b, history = TRUE, atol = 1e-12, btol = 1e-12)
  expect_true(all(diff(fit$history$arnorm) < 0))
  # several right-hand sides: one history each, that of its own solve
  B <- cbind(b, rev(b))
  both <- lsmr(A, B, history = TRUE)
  expect_identical(both$history[[2]], lsmr(A, rev(b), history = TRUE)$history)
})

test_that("iterates and callbacks see the solves' own iterates", {
  set.seed(47)
  A <- Matrix::rsparsematrix(60, 25, 0.3)
  b <- rnorm(60)
  x0 <- rnorm(25)
  for (solve in list(lsqr, lsmr)) {
    fit <- solve(A, b, x0 = x0, history = "iterates", every = 4,
                 atol = 1e-12, btol = 1e-12)
    kept <- fit$iterates
    expect_identical(colnames(kept), as.character(4 * seq_len(fit$itn %/% 4)))
    # the iterate at k is the solution of a run stopped at k
    for (k in c(4, 12)) {
      short <- solve(A, b, x0 = x0, atol = 0, btol = 0, itnlim = k)
      expect_identical(kept[, as.character(k)], short$x)
    }
    # a callback every 3 iterations, stopping at the second call
    seen <- list()
    stopped <- solve(A, b, x0 = x0, every = 3, callback = function(state) {
      seen[[length(seen) + 1L]] <<- state
      state$itn >= 6
    })
    expect_identical(vapply(seen, `[[`, 1L, "itn"), c(3L, 6L))
    expect_identical(stopped$itn, 6L)
    expect_identical(stopped$istop, 6L)
    expect_identical(stopped$message, "the callback asked to stop")
    six <- solve(A, b, x0 = x0, atol = 0, btol = 0, itnlim = 6)
    expect_identical(stopped$x, six$x)
    expect_identical(seen[[2]]$x, six$x)
    expect_identical(seen[[2]]$rnorm, six$rnorm)
    expect_identical(seen[[2]]$column, 1L)
  }
  # a callback's stopping rule on several right-hand sides, side by side
  B <- cbind(b, 2 * b, -b)
  fit <- lsmr(A, B, threads = 3, callback = function(s) s$itn >= s$column)
  expect_identical(fit$itn, 1:3)
  expect_identical(fit$istop, rep(6L, 3))
})

test_that("a callback's errors and answers are checked", {
  A <- diag(c(1, 2, 3, 4))
  b <- c(1, 1, 1, 1)
  expect_error(lsqr(A, b, callback = function(s) stop("rule broke")),
               "rule broke")
  for (answer in list("yes", NA, c(TRUE, TRUE), 1)) {
    expect_error(lsmr(A, b, callback = function(s) answer), "`callback`")
  }
  expect_identical(lsmr(A, b, callback = function(s) NULL)$istop,
                   lsmr(A, b)$istop)
})

test_that("LSMR's standard errors are the exact ones only", {
  set.seed(48)
  D <- matrix(rnorm(30 * 4), 30)
  b <- rnorm(30)
  expect_error(lsmr(D, b, se = TRUE), "`se`")
  expect_equal(lsmr(D, b, se = "exact", atol = 1e-12, btol = 1e-12)$se,
               lsqr(D, b, se = "exact", atol = 1e-12, btol = 1e-12)$se,
               tolerance = 1e-8)
})
