# The Tikhonov sweep: solutions, residual norms and seminorms for 100
# values of lambda, min ||Ax - b||^2 + lambda^2 ||Lx||^2, L the first
# differences, on deriv2 (example 2) with 0.1 per cent noise, side by side:
#
#  - nuro:        tikhonov(A, L, b, lambda), the GSVD included;
#  - nuro_sweep:  tikhonov() on a GSVD computed beforehand (the sweep alone);
#  - dense_solve: per lambda, a Cholesky solve of the normal equations
#                 (A'A + lambda^2 L'L) x = A'b, with A'A, L'L, A'b formed
#                 once beforehand (what a user writes by hand);
#  - lsqr_each:   per lambda, lsqr() on the stacked sparse [A; lambda L]
#                 with atol = btol = 1e-10 (what a user of an iterative
#                 solver writes), over 10 of the 100 lambdas and scaled by
#                 10, since the small lambdas take many iterations;
#  - lm_ridge:    MASS::lm.ridge in standard form (L = I) only: it scales
#                 and centres the columns, so its problem differs, but its
#                 work (one SVD, then a product per lambda) is the same kind;
#  - floor_gsvd:  gsvd(A, L) alone, the decomposition every sweep needs;
#  - floor_io:    reading A once and writing the n x 100 solutions, the
#                 least any sweep does.
#
# A third table puts tikhonov_hybrid() (lambda by the discrepancy principle
# on the projected problem) against the dense route, tikhonov() and
# discrepancy(), on the same problems, and alone where the dense GSVD would
# take minutes: its time, Golub-Kahan steps, and the relative deviation of
# its lambda and solution from the dense ones.
#
# The table gives NURO's time in seconds and every other time as a multiple
# of it (above 1: slower). dev_dense and dev_lsqr: the largest relative
# deviation of those solutions from NURO's over the lambdas they solve
# (lsqr to its tolerance). The table is measured twice: on a quiet
# machine, and with a busy loop on half the cores, each stopping by itself.
#
# Run from the package root, NURO installed or on R_LIBS, on a shared
# machine under a lock so that no other timing overlaps:
#   flock /tmp/nuro-bench.lock Rscript bench/tikhonov.R [sizes n]

suppressPackageStartupMessages({
  library(NURO)
  library(Matrix)
})

# Medians over `rounds` of each method's time, the methods taking turns;
# a quick method is repeated within a round until it takes 50 ms or more.
interleaved_times <- function(methods, rounds = 5) {
  inner <- vapply(methods, function(f) {
    once <- system.time(f())[["elapsed"]]
    max(1, ceiling(0.05 / max(once, 1e-4)))
  }, numeric(1))
  times <- matrix(NA_real_, rounds, length(methods),
                  dimnames = list(NULL, names(methods)))
  for (r in seq_len(rounds)) {
    for (name in names(methods)[(seq_along(methods) + r) %% length(methods) + 1]) {
      f <- methods[[name]]
      times[r, name] <- system.time(for (i in seq_len(inner[[name]])) f())[["elapsed"]] /
        inner[[name]]
    }
  }
  apply(times, 2, median)
}

dense_sweep <- function(AtA, LtL, Atb, lambda) {
  vapply(lambda, function(l) {
    R <- chol(AtA + l^2 * LtL)
    backsolve(R, forwardsolve(t(R), Atb))
  }, numeric(length(Atb)))
}

lsqr_sweep <- function(A, L, b, lambda) {
  A <- Matrix(A, sparse = TRUE)
  rhs <- c(b, numeric(nrow(L)))
  vapply(lambda, function(l) {
    stacked <- as(rbind(A, l * L), "CsparseMatrix")
    lsqr(stacked, rhs, atol = 1e-10, btol = 1e-10, conlim = 1e14,
         itnlim = 50 * ncol(A))$x
  }, numeric(ncol(A)))
}

rel_dev <- function(X, Y) max(apply(abs(X - Y), 2, max) / apply(abs(Y), 2, max))

sweep_row <- function(n) {
  set.seed(n)
  p <- deriv2(n, 2)
  b <- p$b + 1e-3 * sqrt(sum(p$b^2) / n) * rnorm(n)
  A <- p$A
  L_sparse <- bandSparse(n - 1, n, k = 0:1,
                         diagonals = list(rep(-1, n - 1), rep(1, n - 1)))
  L <- as.matrix(L_sparse)
  g <- gsvd(A, L)
  lambda <- exp(seq(log(1e-5), log(1), length.out = 100))
  few <- lambda[seq(5, 95, by = 10)]
  AtA <- crossprod(A)
  LtL <- crossprod(L)
  Atb <- crossprod(A, b)
  times <- interleaved_times(list(
    nuro = function() tikhonov(A, L, b, lambda),
    nuro_sweep = function() tikhonov(g, b = b, lambda = lambda),
    dense_solve = function() dense_sweep(AtA, LtL, Atb, lambda),
    lsqr_each = function() lsqr_sweep(A, L_sparse, b, few),
    floor_gsvd = function() gsvd(A, L),
    floor_io = function() {
      s <- sum(A)
      matrix(s, n, 100)
    }), rounds = if (n > 500) 3 else 5)
  times[["lsqr_each"]] <- 10 * times[["lsqr_each"]]
  fit <- tikhonov(A, L, b, lambda)
  data.frame(n = n, nuro_s = times[["nuro"]],
             as.list(times[names(times) != "nuro"] / times[["nuro"]]),
             dev_dense = rel_dev(dense_sweep(AtA, LtL, Atb, lambda), fit$x),
             dev_lsqr = rel_dev(lsqr_sweep(A, L_sparse, b, few),
                                fit$x[, seq(5, 95, by = 10)]))
}

standard_row <- function(n) {
  set.seed(n)
  p <- deriv2(n, 2)
  b <- p$b + 1e-3 * sqrt(sum(p$b^2) / n) * rnorm(n)
  lambda <- exp(seq(log(1e-5), log(1), length.out = 100))
  frame <- data.frame(y = b, p$A)
  times <- interleaved_times(list(
    nuro = function() tikhonov(p$A, NULL, b, lambda),
    lm_ridge = function() MASS::lm.ridge(y ~ . - 1, frame, lambda = lambda^2),
    floor_svd = function() La.svd(p$A)))
  data.frame(n = n, nuro_s = times[["nuro"]],
             as.list(times[names(times) != "nuro"] / times[["nuro"]]))
}

hybrid_row <- function(n, dense = TRUE) {
  set.seed(n)
  p <- deriv2(n, 2)
  e <- rnorm(n)
  e <- 1e-3 * e / sqrt(sum(e^2)) * sqrt(sum(p$b^2))
  b <- p$b + e
  L <- bandSparse(n - 1, n, k = 0:1,
                  diagonals = list(rep(-1, n - 1), rep(1, n - 1)))
  hybrid_s <- system.time(
    h <- tikhonov_hybrid(p$A, b, sqrt(sum(e^2)), L, matrix(1, n)))[["elapsed"]]
  row <- data.frame(n = n, hybrid_s = hybrid_s, steps = h$iterations,
                    dense_s = NA, dev_lambda = NA, dev_x = NA)
  if (dense) {
    row$dense_s <- system.time(
      d <- discrepancy(tikhonov(p$A, L, b), sqrt(sum(e^2))))[["elapsed"]]
    row$dev_lambda <- abs(h$lambda / d$lambda - 1)
    row$dev_x <- max(abs(h$x - coef(d))) / max(abs(coef(d)))
  }
  row
}

# Busy loops on half the cores, each ending by itself after `seconds`.
background_load <- function(seconds) {
  cores <- max(1L, parallel::detectCores() %/% 2L)
  loop <- sprintf("t0 <- proc.time()[[3]]; while (proc.time()[[3]] - t0 < %d) sqrt(runif(1e5))",
                  seconds)
  for (i in seq_len(cores)) {
    system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(loop)),
            wait = FALSE, stdout = FALSE, stderr = FALSE)
  }
  cores
}

tables <- function(sizes) {
  list(general = do.call(rbind, lapply(sizes, sweep_row)),
       standard = do.call(rbind, lapply(sizes, standard_row)),
       hybrid = rbind(do.call(rbind, lapply(sizes, hybrid_row)),
                      hybrid_row(4 * max(sizes), dense = FALSE)))
}

report <- function(result, title) {
  cat("\n==", title, "==\n")
  cat("General form, L = first differences, 100 lambdas: NURO's time in",
      "seconds, the others as multiples of it (above 1: slower).\n")
  print(format(result$general, digits = 3), row.names = FALSE)
  cat("\nStandard form (L = I), 100 lambdas: NURO from one SVD against",
      "MASS::lm.ridge and one SVD alone.\n")
  print(format(result$standard, digits = 3), row.names = FALSE)
  cat("\nThe hybrid method (lambda by the discrepancy principle) against",
      "tikhonov() + discrepancy(): seconds, Golub-Kahan steps, and the",
      "relative deviations of lambda and x from the dense ones.\n")
  print(format(result$hybrid, digits = 3), row.names = FALSE)
}

sizes <- as.numeric(commandArgs(TRUE))
if (!length(sizes)) sizes <- c(200, 400, 800)
quiet <- system.time(report(tables(sizes), "quiet machine"))[["elapsed"]]
cores <- background_load(ceiling(2 * quiet) + 10)
Sys.sleep(1)
report(tables(sizes), sprintf("busy machine: a busy loop on each of %d cores", cores))
