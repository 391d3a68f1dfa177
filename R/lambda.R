# Choosing the regularisation parameter of a tikhonov() or tgsvd() fit:
# generalised cross-validation (Golub, Heath and Wahba 1979), the corner of
# the L-curve (Hansen and O'Leary 1993) and the discrepancy principle
# (Morozov 1966). Each works on the fit's decomposition, where every
# lambda costs O(r): it scans a grid, refines the best point between its
# neighbours, and returns the parameter, the curve it was chosen on and the
# fit at that parameter.

gcv <- function(fit, lambda = NULL, shared = FALSE) {
  if (inherits(fit, "regularized_columns")) {
    return(column_choices(fit, function(f, noise) gcv(f, lambda), shared))
  }
  check_fit(fit)
  check_flag(shared, "shared")
  s <- fit$spectrum
  if (fit$method == "tgsvd") {
    k <- seq.int(0L, resolved_levels(s))
    norms <- filtered_norms(s, truncation_filters(s, k))
    g <- gcv_values(s, norms$residual, norms$trace)
    return(level_choice(fit, "gcv", k, g, data.frame(k = k, gcv = g),
                        "GCV function"))
  }
  grid <- search_grid(s, lambda)
  g_of <- function(l) {
    norms <- filtered_norms(s, tikhonov_filters(s, l))
    gcv_values(s, norms$residual, norms$trace)
  }
  g <- g_of(grid)
  best <- refine(grid, g, function(t) g_of(exp(t)), maximum = FALSE,
                 "GCV function")
  choice(fit, "gcv", best, data.frame(lambda = grid, gcv = g))
}

# G = ||Ax - b||^2 / (m - trace of the influence matrix)^2; not finite where
# the trace reaches m (an interpolating fit, about which GCV says nothing).
gcv_values <- function(spectrum, residual, trace) {
  free <- spectrum$m - trace
  ifelse(free > 0, residual^2 / free^2, NA_real_)
}

lcurve <- function(fit, lambda = NULL, shared = FALSE) {
  if (inherits(fit, "regularized_columns")) {
    return(column_choices(fit, function(f, noise) lcurve(f, lambda), shared))
  }
  check_fit(fit)
  check_flag(shared, "shared")
  if (fit$method == "tgsvd") {
    stop("`fit` is a tgsvd() fit: the L-curve corner by maximum curvature needs the smooth curve of tikhonov(); choose k by gcv() or discrepancy().",
         call. = FALSE)
  }
  s <- fit$spectrum
  grid <- search_grid(s, lambda)
  kappa <- lcurve_curvature(s, grid)
  best <- refine(grid, kappa, function(t) lcurve_curvature(s, exp(t)),
                 maximum = TRUE, "curvature of the L-curve")
  norms <- filtered_norms(s, tikhonov_filters(s, grid))
  choice(fit, "lcurve", best,
         data.frame(lambda = grid, residual = norms$residual,
                    seminorm = norms$seminorm, curvature = kappa))
}

# The signed curvature of the L-curve (log ||Ax - b||, log ||Lx||) at each
# lambda, positive at the corner. With t = log lambda, f = gamma^2 /
# (gamma^2 + lambda^2) has df/dt = -2 f (1 - f); the squared norms
# P = sum (1 - f)^2 c^2 + P0 and E = sum f^2 (c / gamma)^2 and their first
# two derivatives in t follow in closed form, and the curvature of
# (log P, log E) / 2 is (u'v'' - u''v') / (u'^2 + v'^2)^(3/2) in them.
lcurve_curvature <- function(spectrum, lambda) {
  pairs <- spectrum$ranked
  c2 <- spectrum$c[pairs]^2
  xi2 <- c2 / spectrum$gamma^2
  g2 <- spectrum$gamma^2
  l2 <- lambda^2
  f <- outer(g2, l2, function(g, l) g / (g + l))
  h <- outer(g2, l2, function(g, l) l / (g + l))   # 1 - f, directly
  out_of_reach <- spectrum$tail + sum(spectrum$c[spectrum$a == 0]^2)
  P <- colSums(h^2 * c2) + out_of_reach
  P1 <- colSums(4 * f * h^2 * c2)
  P2 <- colSums(-8 * f * h^2 * (1 - 3 * f) * c2)
  E <- colSums(f^2 * xi2)
  E1 <- colSums(-4 * f^2 * h * xi2)
  E2 <- colSums(8 * f^2 * h * (2 - 3 * f) * xi2)
  u1 <- P1 / (2 * P)
  u2 <- (P2 * P - P1^2) / (2 * P^2)
  v1 <- E1 / (2 * E)
  v2 <- (E2 * E - E1^2) / (2 * E^2)
  (u1 * v2 - u2 * v1) / (u1^2 + v1^2)^1.5
}

discrepancy <- function(fit, noise, factor = 1, lambda = NULL, shared = FALSE) {
  if (inherits(fit, "regularized_columns")) {
    check_number(factor, "factor", lower = 1)
    return(column_choices(fit, function(f, noise) {
      discrepancy(f, noise, factor, lambda)
    }, shared, noise))
  }
  check_fit(fit)
  check_flag(shared, "shared")
  check_number(noise, "noise", lower = 0)
  check_number(factor, "factor", lower = 1)
  target <- factor * noise
  s <- fit$spectrum
  if (fit$method == "tgsvd") {
    k <- seq.int(0L, length(s$ranked))
    residual <- filtered_norms(s, truncation_filters(s, k))$residual
    reached <- which(residual <= target)
    if (!length(reached)) {
      unreachable(target, min(residual), "no truncation level k")
    }
    return(choice(fit, "discrepancy", k[reached[1]],
                  data.frame(k = k, residual = residual), target))
  }
  residual_of <- function(l) {
    filtered_norms(s, tikhonov_filters(s, l))$residual
  }
  limits <- residual_limits(s)
  if (!(target > limits[1] && target < limits[2])) {
    unreachable(target, limits[1], "no lambda", limits[2])
  }
  grid <- search_grid(s, lambda)
  bracket <- log(widen_bracket(residual_of, target, range(grid)))
  root <- stats::uniroot(function(t) residual_of(exp(t)) - target, bracket,
                         tol = 1e-12 * max(1, abs(bracket)))$root
  choice(fit, "discrepancy", exp(root),
         data.frame(lambda = grid, residual = residual_of(grid)), target)
}

# The unbiased predictive risk estimator (Mallows 1973; Vogel 2002,
# sec. 7.1): with sigma^2 = ||e||^2 / m the variance of independent noise,
# U = ||Ax - b||^2 + 2 sigma^2 trace - m sigma^2 estimates
# E ||A (x - x_true)||^2 without bias, and lambda (or k) minimises it.
upre <- function(fit, noise, lambda = NULL, shared = FALSE) {
  if (inherits(fit, "regularized_columns")) {
    return(column_choices(fit, function(f, noise) upre(f, noise, lambda), shared,
                          noise))
  }
  check_fit(fit)
  check_flag(shared, "shared")
  check_number(noise, "noise", lower = 0)
  s <- fit$spectrum
  variance <- noise^2 / s$m
  risk <- function(norms) norms$residual^2 + 2 * variance * norms$trace - s$m * variance
  if (fit$method == "tgsvd") {
    k <- seq.int(0L, resolved_levels(s))
    u <- risk(filtered_norms(s, truncation_filters(s, k)))
    return(level_choice(fit, "upre", k, u, data.frame(k = k, upre = u), "UPRE"))
  }
  u_of <- function(l) risk(filtered_norms(s, tikhonov_filters(s, l)))
  grid <- search_grid(s, lambda)
  u <- u_of(grid)
  best <- refine(grid, u, function(t) u_of(exp(t)), maximum = FALSE, "UPRE")
  choice(fit, "upre", best, data.frame(lambda = grid, upre = u), value = u_of(best))
}

# The quasi-optimality criterion (Tikhonov and Glasko 1965; Hansen 1998,
# sec. 7.5): the lambda where the solution moves least with lambda,
# minimising Q = ||L lambda dx/dlambda||. With df/dlog(lambda) =
# -2 f (1 - f) and x's GSVD coefficients c_i / gamma_i, Q = 2 sqrt(sum
# (f_i (1 - f_i) c_i / gamma_i)^2). For truncation, the step from k - 1
# to k changes x by the component c_k / gamma_k: Q(k) = |c_k / gamma_k|.
quasi_optimality <- function(fit, lambda = NULL, shared = FALSE) {
  if (inherits(fit, "regularized_columns")) {
    return(column_choices(fit, function(f, noise) quasi_optimality(f, lambda),
                          shared))
  }
  check_fit(fit)
  check_flag(shared, "shared")
  s <- fit$spectrum
  xi <- s$c[s$ranked] / s$gamma
  if (fit$method == "tgsvd") {
    k <- seq_len(resolved_levels(s))
    q <- abs(xi[k])
    return(level_choice(fit, "quasi", k, q, data.frame(k = k, quasi = q),
                        "quasi-optimality function"))
  }
  q_of <- function(l) quasi_values(s, xi, l)
  grid <- search_grid(s, lambda)
  q <- q_of(grid)
  best <- refine(grid, q, function(t) q_of(exp(t)), maximum = FALSE,
                 "quasi-optimality function")
  choice(fit, "quasi", best, data.frame(lambda = grid, quasi = q), value = q_of(best))
}

quasi_values <- function(spectrum, xi, lambda) {
  f <- tikhonov_filters(spectrum, lambda)
  ranked <- spectrum$ranked
  2 * sqrt(colSums((f$keep[ranked, , drop = FALSE] * f$drop[ranked, , drop = FALSE] * xi)^2))
}

# The best of a criterion over truncation levels, with the warning of an
# optimum at the first or last level scanned.
level_choice <- function(fit, method, k, value, curve, criterion) {
  finite <- which(is.finite(value))
  if (!length(finite)) {
    stop(sprintf("The %s is not finite at any truncation level.", criterion),
         call. = FALSE)
  }
  best <- finite[which.min(value[finite])]
  ends <- finite[c(1L, length(finite))]
  if (ends[1] < ends[2] && best %in% ends) {
    end_warning(criterion, FALSE, best == ends[1], "truncation levels",
                sprintf("k = %d", k[best]),
                if (best == ends[2] && k[best] < length(fit$spectrum$ranked)) {
                  "; the levels above it keep generalized singular values below 16 eps times the largest, which rounding dominates."
                } else {
                  ""
                })
  }
  choice(fit, method, k[best], curve, value = value[best])
}

# The residual norm at lambda = 0 (every pair in reach fitted) and as lambda
# grows without bound (only the pairs in the null space of L fitted).
residual_limits <- function(spectrum) {
  floor <- spectrum$tail + sum(spectrum$c[spectrum$a == 0]^2)
  sqrt(c(floor, floor + sum(spectrum$c[spectrum$ranked]^2)))
}

unreachable <- function(target, low, what, high = NULL) {
  range <- if (is.null(high)) {
    sprintf("it is never below %s", format(low))
  } else {
    sprintf("it lies between %s (lambda = 0) and %s (lambda = Inf)",
            format(low), format(high))
  }
  stop(sprintf("`noise` times `factor` (%s) is a residual norm that %s reaches: %s. Check that `noise` is the norm of the noise vector, ||e||, not its standard deviation.",
               format(target), what, range), call. = FALSE)
}

# Lambdas [lo, hi] on either side of the root of residual(lambda) = target:
# the residual grows with lambda from its limit at 0 to its limit at
# infinity, so widening by factors of 10 finds a bracket unless the target
# lies within rounding of a limit.
widen_bracket <- function(residual_of, target, bracket) {
  for (step in 1:64) {
    low <- residual_of(bracket[1]) < target
    high <- residual_of(bracket[2]) > target
    if (low && high) return(bracket)
    if (!low) bracket[1] <- bracket[1] / 10
    if (!high) bracket[2] <- bracket[2] * 10
  }
  stop("`noise` lies within rounding of the residual norm's limit at lambda = 0 or Inf; no lambda reaches it.",
       call. = FALSE)
}

check_fit <- function(fit) {
  if (!inherits(fit, "regularized")) {
    arg_error("fit", "must be a result of tikhonov() or tgsvd(), not %s.",
              describe(fit))
  }
  invisible(fit)
}

# The lambdas scanned: the given ones (positive, increasing) or 200 over
# the range of the finite generalized singular values.
search_grid <- function(spectrum, lambda) {
  if (is.null(lambda)) return(default_lambdas(spectrum, 200))
  check_parameters(lambda, "lambda", "positive numbers")
  if (length(lambda) < 3L || any(lambda == 0)) {
    arg_error("lambda", "must hold at least 3 positive values to search, not %s.",
              describe(lambda))
  }
  sort(as.double(lambda))
}

# The best grid point refined by a one-dimensional search in log lambda
# between its neighbours; the grid point stands if the search does no
# better. The best point at an end of the grid is no interior optimum: the
# criterion may go on improving beyond it, which a warning says.
refine <- function(grid, value, objective, maximum, criterion) {
  ok <- which(is.finite(value))
  if (!length(ok)) {
    stop(sprintf("The %s is not finite at any lambda of the grid.", criterion),
         call. = FALSE)
  }
  i <- ok[if (maximum) which.max(value[ok]) else which.min(value[ok])]
  if (i == ok[1] || i == ok[length(ok)]) {
    end_warning(criterion, maximum, i == ok[1], "lambda grid", format(grid[i]),
                "; widen `lambda`.")
  }
  t <- log(grid[c(max(1L, i - 1L), min(length(grid), i + 1L))])
  if (t[1] == t[2]) return(grid[i])
  found <- stats::optimize(objective, t, maximum = maximum, tol = 1e-10)
  better <- if (maximum) found$objective > value[i] else found$objective < value[i]
  if (isTRUE(better)) exp(if (maximum) found$maximum else found$minimum) else grid[i]
}

# The optimum of a criterion at an end of the parameters scanned is no
# interior optimum: the criterion may go on improving beyond it.
end_warning <- function(criterion, maximum, lower, range, where, advice) {
  warning(sprintf("The %s is %s at the %s end of the %s (%s): it may have no %s inside it%s",
                  criterion, if (maximum) "largest" else "smallest",
                  if (lower) "lower" else "upper", range, where,
                  if (maximum) "maximum" else "minimum",
                  if (nzchar(advice)) advice else "."), call. = FALSE)
}

# The truncation levels worth scanning: those whose smallest kept
# generalized singular value is at least 16 eps times the largest (the
# floor of the lambda grid). Below it the value is rounding in the
# decomposition, and its component c / gamma is noise amplified by 1e15.
resolved_levels <- function(spectrum) {
  gamma <- spectrum$gamma
  if (!length(gamma)) return(0L)
  sum(gamma >= 16 * .Machine$double.eps * gamma[1])
}

# The chosen parameter, the criterion there, the curve and the fit there.
choice <- function(fit, method, parameter, curve, target = NULL, value = NULL) {
  s <- fit$spectrum
  parameter <- as.double(parameter)
  filters <- if (fit$method == "tikhonov") {
    tikhonov_filters(s, parameter)
  } else {
    truncation_filters(s, parameter)
  }
  chosen <- regularized_fit(s, fit$method, parameter, filters)
  value <- switch(method,
    gcv = gcv_values(s, chosen$residual, chosen$trace),
    upre = , quasi = value,
    lcurve = lcurve_curvature(s, parameter),
    discrepancy = chosen$residual)
  result <- list(method = method, parameter = parameter, value = value,
                 curve = curve, fit = chosen, target = target)
  result[[names(curve)[1]]] <- parameter
  class(result) <- "lambda_choice"
  result
}

choice_labels <- c(gcv = "generalised cross-validation",
                   upre = "the unbiased predictive risk estimator",
                   quasi = "the quasi-optimality criterion",
                   lcurve = "the corner of the L-curve (maximum curvature)",
                   discrepancy = "the discrepancy principle")
value_labels <- c(gcv = "GCV function", upre = "UPRE", quasi = "quasi-optimality function",
                  lcurve = "curvature",
                  discrepancy = "residual norm")

print.lambda_choice <- function(x, digits = getOption("digits"), ...) {
  name <- names(x$curve)[1]
  cat(sprintf("%s = %s chosen by %s\n", name,
              format(x$parameter, digits = digits), choice_labels[[x$method]]))
  cat(sprintf("%s there: %s", value_labels[[x$method]],
              format(x$value, digits = digits)))
  if (!is.null(x$target)) {
    cat(sprintf(" (target %s)", format(x$target, digits = digits)))
  }
  cat(sprintf("\nresidual norm ||Ax - b||: %s, seminorm ||Lx||: %s\n",
              format(x$fit$residual, digits = digits),
              format(x$fit$seminorm, digits = digits)))
  invisible(x)
}

coef.lambda_choice <- function(object, ...) drop(object$fit$x)

plot.lambda_choice <- function(x, ...) {
  curve <- x$curve
  name <- names(curve)[1]
  mark <- function(px, py) {
    graphics::points(px, py, pch = 19, col = "red")
  }
  log_x <- if (name == "lambda") "x" else ""
  switch(x$method,
    gcv = , upre = , quasi = {
      values <- curve[[2]]
      # UPRE may be negative (it estimates a risk minus a constant).
      log_y <- if (all(values[is.finite(values)] > 0)) "y" else ""
      graphics::plot(curve[[1]], values, type = "l", log = paste0(log_x, log_y),
                     xlab = name, ylab = value_labels[[x$method]], ...)
      mark(x$parameter, x$value)
    },
    lcurve = {
      graphics::plot(curve$residual, curve$seminorm, type = "l", log = "xy",
                     xlab = "residual norm ||Ax - b||",
                     ylab = "seminorm ||Lx||", ...)
      label_lcurve(curve)
      mark(x$fit$residual, x$fit$seminorm)
    },
    discrepancy = {
      graphics::plot(curve[[1]], curve$residual, type = "l",
                     log = paste0(log_x, "y"), xlab = name,
                     ylab = "residual norm ||Ax - b||", ...)
      graphics::abline(h = x$target, lty = 2, col = "grey40")
      graphics::mtext(sprintf("target %s", format(x$target, digits = 3)),
                      side = 4, at = x$target, las = 1, line = 0.3,
                      cex = 0.7, col = "grey40")
      mark(x$parameter, x$fit$residual)
    })
  graphics::title(main = sprintf("%s = %s", name, format(x$parameter, digits = 3)),
                  font.main = 1, cex.main = 0.9)
  invisible(x)
}

# Five lambdas along the L-curve, one per stretch of the grid, so that the
# reader sees which way lambda runs and where the corner lies in it.
label_lcurve <- function(curve) {
  at <- unique(round(seq(1, nrow(curve), length.out = 7)[2:6]))
  graphics::points(curve$residual[at], curve$seminorm[at], pch = 3, cex = 0.6)
  graphics::text(curve$residual[at], curve$seminorm[at],
                 sprintf("%s", format(curve$lambda[at], digits = 2)),
                 pos = 4, cex = 0.7, col = "grey30")
}
