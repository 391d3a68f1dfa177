# How well each rule chooses lambda, over the standard test set: for every
# problem with a known solution, noise of 0.1, 1 and 5 per cent of ||b||
# (Gaussian, scaled to that norm exactly) and five seeds, the error
# ||x - x_true|| of each rule's solution divided by the error at the best
# lambda, found by a dense scan of 400 values of tikhonov() with the true
# solution known (standard form, L = I). Below 1: better than any dense
# Tikhonov solution (the hybrid method's Krylov iterate can be). The rules:
#
#  - hybrid_wgcv:  tikhonov_hybrid(A, b), no noise level: weighted GCV;
#  - hybrid_gcv:   tikhonov_hybrid(A, b, rule = "gcv"): plain projected GCV;
#  - hybrid_discr: tikhonov_hybrid(A, b, noise): the discrepancy principle;
#  - dense_gcv, dense_lcurve, dense_quasi: gcv(), lcurve(),
#                  quasi_optimality() on tikhonov(A, NULL, b), no noise level;
#  - dense_discr, dense_upre: discrepancy() and upre() with the noise level.
#
# The tables give the median and the worst ratio per problem and noise level
# over the seeds, the median time of each rule in seconds (the dense rules
# include the SVD), and a summary over the four problems of the hybrid
# method's anchor (shaw, deriv2, phillips, heat at n = 200, 1 per cent
# noise, three seeds). A second part changes b by a relative 1e-14
# (b * (1 + 1e-14 randn)) and reports how far the hybrid ratio and its
# iteration count move.
#
# Run from the package root, NURO installed or on R_LIBS:
#   Rscript bench/regularisation.R [n] [seeds]

suppressPackageStartupMessages(library(NURO))

args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 200L
seeds <- if (length(args) >= 2) seq_len(as.integer(args[2])) else 1:5
levels <- c(0.001, 0.01, 0.05)

problems <- list(shaw = shaw, deriv2 = deriv2, phillips = phillips, heat = heat,
                 baart = baart, foxgood = foxgood, gravity = gravity, wing = wing,
                 i_laplace = function(n) i_laplace(n), spikes = spikes)

noisy <- function(b, level, seed) {
  set.seed(seed)
  e <- rnorm(length(b))
  e <- level * sqrt(sum(b^2)) * e / sqrt(sum(e^2))
  list(b = b + e, noise = sqrt(sum(e^2)))
}

error <- function(x, truth) sqrt(sum((x - truth)^2))

best_error <- function(A, b, truth) {
  fit <- tikhonov(A, NULL, b, exp(seq(log(1e-10), log(10 * norm(A, "2")), length.out = 400)))
  min(sqrt(colSums((fit$x - truth)^2)))
}

timed <- function(expr) {
  start <- proc.time()[["elapsed"]]
  value <- suppressWarnings(expr)
  list(value = value, time = proc.time()[["elapsed"]] - start)
}

rules <- list(
  hybrid_wgcv = function(A, b, noise) coef(tikhonov_hybrid(A, b)),
  hybrid_gcv = function(A, b, noise) coef(tikhonov_hybrid(A, b, rule = "gcv")),
  hybrid_discr = function(A, b, noise) coef(tikhonov_hybrid(A, b, noise)),
  dense_gcv = function(A, b, noise) coef(gcv(tikhonov(A, NULL, b))),
  dense_lcurve = function(A, b, noise) coef(lcurve(tikhonov(A, NULL, b))),
  dense_quasi = function(A, b, noise) coef(quasi_optimality(tikhonov(A, NULL, b))),
  dense_discr = function(A, b, noise) coef(discrepancy(tikhonov(A, NULL, b), noise)),
  dense_upre = function(A, b, noise) coef(upre(tikhonov(A, NULL, b), noise)))

rows <- list()
for (name in names(problems)) {
  p <- problems[[name]](n)
  for (level in levels) {
    for (seed in seeds) {
      data <- noisy(p$b, level, seed)
      best <- best_error(p$A, data$b, p$x)
      for (rule in names(rules)) {
        run <- tryCatch(timed(rules[[rule]](p$A, data$b, data$noise)),
                        error = function(e) list(value = NULL, time = NA_real_))
        ratio <- if (is.null(run$value)) NA_real_ else error(run$value, p$x) / best
        rows[[length(rows) + 1L]] <- data.frame(problem = name, noise = level,
                                                seed = seed, rule = rule,
                                                ratio = ratio, time = run$time)
      }
    }
  }
}
results <- do.call(rbind, rows)

table_of <- function(d, f, digits = 2) {
  wide <- tapply(d$ratio, list(paste(d$problem, d$noise), d$rule), f)
  round(wide[, names(rules), drop = FALSE], digits)
}

cat(sprintf("n = %d, seeds %s, noise levels %s\n\n", n, paste(range(seeds), collapse = "-"),
            paste(levels, collapse = ", ")))
cat("Median ratio (error / best-lambda error) per problem and noise level:\n")
print(table_of(results, function(v) median(v, na.rm = TRUE)))
cat("\nWorst ratio:\n")
print(table_of(results, function(v) max(v, na.rm = TRUE)))
cat("\nMedian time per call (s):\n")
print(round(tapply(results$time, results$rule, median, na.rm = TRUE)[names(rules)], 4))
cat("\nOver all problems and levels: median and worst ratio per rule:\n")
print(round(rbind(median = tapply(results$ratio, results$rule, median, na.rm = TRUE),
                  worst = tapply(results$ratio, results$rule, max, na.rm = TRUE))[, names(rules)], 2))

anchor <- subset(results, problem %in% c("shaw", "deriv2", "phillips", "heat") &
                   noise == 0.01 & seed %in% 1:3)
cat("\nshaw, deriv2, phillips, heat at 1 per cent noise, seeds 1-3: median and worst ratio per rule:\n")
print(round(rbind(median = tapply(anchor$ratio, anchor$rule, median, na.rm = TRUE),
                  worst = tapply(anchor$ratio, anchor$rule, max, na.rm = TRUE))[, names(rules)], 3))

cat("\nSteadiness: b * (1 + 1e-14 randn), hybrid_wgcv, 1 per cent noise, seeds 1-3:\n")
steady <- list()
for (name in c("shaw", "deriv2", "phillips", "heat")) {
  p <- problems[[name]](n)
  for (seed in 1:3) {
    data <- noisy(p$b, 0.01, seed)
    fit <- tikhonov_hybrid(p$A, data$b)
    set.seed(1000 + seed)
    shaken <- data$b * (1 + 1e-14 * rnorm(length(data$b)))
    again <- tikhonov_hybrid(p$A, shaken)
    steady[[length(steady) + 1L]] <- data.frame(
      problem = name, seed = seed,
      ratio_moved = abs(error(again$x, p$x) / best_error(p$A, shaken, p$x) -
                          error(fit$x, p$x) / best_error(p$A, data$b, p$x)),
      steps_moved = abs(again$iterations - fit$iterations))
  }
}
steady <- do.call(rbind, steady)
print(steady, row.names = FALSE, digits = 3)
