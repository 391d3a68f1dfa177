# General-form Tikhonov regularisation and the truncated GSVD from one
# decomposition. With the GSVD of (A, L), A = U D1 [0 R] Q' and
# L = V D2 [0 R] Q', the unknowns z = R Q2' x (Q2 the last r columns of Q)
# decouple: min ||Ax - b||^2 + lambda^2 ||Lx||^2 becomes one scalar problem
# per pair, solved by z_i = alpha_i c_i / (alpha_i^2 + lambda^2 beta_i^2)
# with c = U'b (Hansen 1989, 1998). Every lambda costs O(r) for its norms
# and one triangular solve for its solution; nothing is refactored. In
# standard form (L = I) the SVD of A plays the part of the GSVD, with
# alpha = sigma and beta = 1.

tikhonov <- function(A, L = NULL, b, lambda = NULL) {
  spectra <- regularization_spectra(A, L, b)
  if (is.null(lambda)) lambda <- default_lambdas(spectra[[1]])
  check_parameters(lambda, "lambda", "nonnegative numbers")
  column_fits(lapply(spectra, function(spectrum) {
    regularized_fit(spectrum, "tikhonov", as.double(lambda),
                    tikhonov_filters(spectrum, lambda))
  }))
}

# The truncated GSVD (TSVD in standard form): the k largest finite
# generalized singular values are kept with filter factor 1, the others
# dropped; the components in the null space of L are always kept.
tgsvd <- function(A, L = NULL, b, k = NULL) {
  spectra <- regularization_spectra(A, L, b)
  levels <- length(spectra[[1]]$ranked)
  if (is.null(k)) k <- seq.int(0L, levels)
  check_parameters(k, "k", "whole numbers")
  check_whole_values(k, "k", "truncation levels", 0, levels)
  column_fits(lapply(spectra, function(spectrum) {
    regularized_fit(spectrum, "tgsvd", as.double(k),
                    truncation_filters(spectrum, k))
  }))
}

# The decompositions the fits work on, one per column of b, all from one
# decomposition of (A, L).
regularization_spectra <- function(A, L, b) {
  if (inherits(A, "xdgsvd")) foreign_gsvd("A")
  basis <- if (inherits(A, "gsvd")) gsvd_basis(A, L) else matrix_basis(A, L)
  B <- check_rhs_columns(b, basis$m)
  lapply(seq_len(ncol(B)), function(j) column_spectrum(basis, B[, j]))
}

# The decomposition that the fit works on, with c = U'b: per pair its
# alpha (a) and beta (w), the coefficient c, and the sum of squares of the
# part of b that no x reaches (tail); `ranked` lists the pairs with a
# finite, positive generalized singular value, largest first. Each column
# of a matrix b is projected on its own, by the same product as a single
# b, so that its fit has the bits of that column's own fit.
column_spectrum <- function(basis, b) {
  coef <- as.vector(crossprod(basis$U, b))
  r <- length(basis$a)
  paired <- c(coef, numeric(r))[seq_len(r)]   # 0 for pairs beyond U's columns
  # The thin SVD's U spans only A's columns: the rest of b is what it
  # leaves; the GSVD's U is square and holds the rest in its last columns.
  tail <- if (basis$thin) {
    sum((b - basis$U %*% coef)^2)
  } else {
    sum(coef[-seq_len(r)]^2)
  }
  finite <- which(basis$w > 0 & basis$a > 0)
  gamma <- basis$a[finite] / basis$w[finite]
  ranked <- finite[order(gamma, decreasing = TRUE)]
  basis$U <- NULL
  c(basis, list(c = paired, tail = tail, ranked = ranked,
                gamma = basis$a[ranked] / basis$w[ranked],
                null_pairs = sum(basis$w == 0)))
}

# From A and L: the GSVD of the pair, or in standard form (L = NULL) the
# thin SVD of A.
matrix_basis <- function(A, L) {
  A <- as_gsvd_matrix(A, "A")
  check_finite(A, "A")
  if (is.null(L)) {
    s <- La.svd(A)
    return(list(a = s$d, w = rep(1, length(s$d)), U = s$u, Q = t(s$vt),
                R = NULL, m = nrow(A), n = ncol(A), thin = TRUE,
                form = "standard"))
  }
  L <- as_gsvd_matrix(L, "L")
  if (ncol(L) != ncol(A)) {
    arg_error("L", "must have as many columns as `A` (%d), not %d.", ncol(A),
              ncol(L))
  }
  check_finite(L, "L")
  gsvd_basis(gsvd(A, L, V = FALSE), NULL)
}

# From a gsvd() result of (A, L), which must hold U and Q.
gsvd_basis <- function(g, L) {
  if (!is.null(L)) {
    arg_error("L", "must be left out when `A` is a gsvd() result, which holds the decomposition of (A, L) already, not %s (give the right-hand side by name: b = ...).",
              describe(L))
  }
  for (factor in c("U", "Q")) {
    if (is.null(g[[factor]])) {
      arg_error("A", "is a gsvd() result without %s; compute it with %s = TRUE.",
                factor, factor)
    }
  }
  r <- g$k + g$l
  n <- nrow(g$Q)
  list(a = g$alpha, w = g$beta, U = g$U, Q = g$Q[, n - r + seq_len(r), drop = FALSE],
       R = g$R, m = nrow(g$U), n = n, thin = FALSE, form = "general")
}

# b as a double matrix of m rows (a vector is one column) with finite
# entries.
check_rhs_columns <- function(b, m) {
  check_numeric(b, "b", "a numeric vector or matrix")
  if (is.matrix(b) && ncol(b) > 1L) {
    if (nrow(b) != m) {
      arg_error("b", "must have %d rows (the rows of `A`), not %s.", m, describe(b))
    }
    check_finite(b, "b")
    storage.mode(b) <- "double"
    return(b)
  }
  matrix(check_rhs(b, m), ncol = 1L)
}

# b as a double vector of length m with finite entries.
check_rhs <- function(b, m) {
  check_numeric(b, "b", "a numeric vector")
  if (is.matrix(b) && ncol(b) != 1L || length(b) != m) {
    arg_error("b", "must be a numeric vector of length %d (the rows of `A`), not %s.",
              m, describe(b))
  }
  check_finite(b, "b")
  as.double(b)
}

# A nonempty vector of finite, nonnegative parameters.
check_parameters <- function(x, name, what) {
  check_numeric(x, name, paste("a numeric vector of", what))
  if (!length(x)) {
    arg_error(name, "must hold at least one value, not %s.", describe(x))
  }
  check_finite(x, name)
  if (any(x < 0)) {
    arg_error(name, "must be nonnegative (element %d is %s).", which(x < 0)[1],
              format(x[x < 0][1]))
  }
  invisible(x)
}

# 100 values, evenly spaced in log between the largest finite generalized
# singular value and the smallest one (but no lower than 16 eps times the
# largest, where rounding in the decomposition dominates).
default_lambdas <- function(spectrum, count = 100) {
  range <- lambda_range(spectrum)
  exp(seq(log(range[1]), log(range[2]), length.out = count))
}

lambda_range <- function(spectrum) {
  gamma <- spectrum$gamma
  if (!length(gamma)) {
    stop("The pair has no finite, positive generalized singular value: `L` sees no direction that `A` sees, so lambda changes nothing.",
         call. = FALSE)
  }
  top <- gamma[1]
  c(max(gamma[length(gamma)], 16 * .Machine$double.eps * top), top)
}

# Filter factors f and their complements 1 - f (pairs by lambdas), each
# computed directly so that neither loses digits when it is small:
# f = a^2 / (a^2 + lambda^2 w^2), 1 - f = lambda^2 w^2 / (a^2 + lambda^2 w^2).
# A pair with a = 0 is out of A's reach: f = 0 for every lambda.
tikhonov_filters <- function(spectrum, lambda) {
  a2 <- spectrum$a^2
  penalty <- outer(spectrum$w^2, lambda^2)
  total <- a2 + penalty
  keep <- a2 / total
  drop <- penalty / total
  lost <- !is.finite(total)
  if (any(lost)) {
    scaled <- scaled_filters(spectrum, lambda, lost)
    keep[lost] <- scaled$keep
    drop[lost] <- scaled$drop
  }
  unseen <- spectrum$a == 0
  keep[unseen, ] <- 0
  drop[unseen, ] <- 1
  list(keep = keep, drop = drop)
}

# Where a^2 or lambda^2 w^2 overflows (lambda above ~1e154, or a huge A),
# the quotients above are Inf / Inf. In the ratio q = (lambda w) / a, or
# its inverse where that is smaller, f = 1 / (1 + q^2) and
# 1 - f = q^2 / (1 + q^2) cannot overflow and reach the limits f = 0,
# 1 - f = 1 as lambda grows without bound.
scaled_filters <- function(spectrum, lambda, lost) {
  rows <- row(lost)[lost]
  a <- spectrum$a[rows]
  penalty <- (lambda[col(lost)[lost]] * spectrum$w[rows])
  small <- penalty <= a
  q <- ifelse(small, penalty / a, a / penalty)
  near <- 1 / (1 + q^2)
  far <- q^2 / (1 + q^2)
  list(keep = ifelse(small, near, far), drop = ifelse(small, far, near))
}

# 0/1 filter factors of the truncation levels k.
truncation_filters <- function(spectrum, k) {
  keep <- matrix(0, length(spectrum$a), length(k))
  keep[spectrum$w == 0 & spectrum$a > 0, ] <- 1
  for (j in seq_along(k)) keep[spectrum$ranked[seq_len(k[j])], j] <- 1
  list(keep = keep, drop = 1 - keep)
}

# Residual norms ||Ax - b||, seminorms ||Lx|| and the trace of the influence
# matrix (the sum of the filter factors) from the filter factors alone.
filtered_norms <- function(spectrum, filters) {
  seen <- spectrum$a > 0
  z <- filters$keep * (spectrum$c / ifelse(seen, spectrum$a, 1))
  list(residual = sqrt(colSums((filters$drop * spectrum$c)^2) + spectrum$tail),
       seminorm = sqrt(colSums((spectrum$w * z)^2)),
       trace = colSums(filters$keep), z = z)
}

# x = Q2 R^-1 z for every column of z (x = V z in standard form). R is
# triangular unless gsvd() sorted the pairs.
filtered_solutions <- function(spectrum, z) {
  R <- spectrum$R
  if (!is.null(R)) {
    z <- if (all(R[lower.tri(R)] == 0)) backsolve(R, z) else solve(R, z)
  }
  spectrum$Q %*% z
}

regularized_fit <- function(spectrum, method, parameter, filters) {
  norms <- filtered_norms(spectrum, filters)
  x <- filtered_solutions(spectrum, norms$z)
  name <- if (method == "tikhonov") "lambda" else "k"
  fit <- list(method = method, x = x, residual = norms$residual,
              seminorm = norms$seminorm, trace = norms$trace,
              filter = filters$keep[spectrum$ranked, , drop = FALSE],
              gamma = spectrum$gamma, spectrum = spectrum)
  fit[[name]] <- parameter
  class(fit) <- "regularized"
  fit
}

# The parameters of a fit: lambda or k.
fit_parameter <- function(fit) if (fit$method == "tikhonov") fit$lambda else fit$k

print.regularized <- function(x, digits = getOption("digits"), ...) {
  s <- x$spectrum
  what <- if (x$method == "tikhonov") "Tikhonov regularisation" else "Truncated GSVD"
  if (s$form == "standard" && x$method == "tgsvd") what <- "Truncated SVD"
  cat(sprintf("%s in %s form: %d x %d, %d finite generalized singular values",
              what, s$form, s$m, s$n, length(x$gamma)))
  cat(sprintf(" (%d in the null space of L)\n", s$null_pairs))
  p <- fit_parameter(x)
  name <- if (x$method == "tikhonov") "lambda" else "k"
  cat(sprintf("%d values of %s from %s to %s\n", length(p), name,
              format(min(p), digits = digits), format(max(p), digits = digits)))
  cat(sprintf("residual norm ||Ax - b|| from %s to %s, seminorm ||Lx|| from %s to %s\n",
              format(min(x$residual), digits = digits),
              format(max(x$residual), digits = digits),
              format(min(x$seminorm), digits = digits),
              format(max(x$seminorm), digits = digits)))
  invisible(x)
}

summary.regularized <- function(object, ...) {
  p <- fit_parameter(object)
  table <- data.frame(p, object$residual, object$seminorm, object$trace,
                      gcv_values(object$spectrum, object$residual, object$trace))
  names(table) <- c(if (object$method == "tikhonov") "lambda" else "k",
                    "residual", "seminorm", "dof", "gcv")
  structure(list(fit = object, table = table), class = "summary.regularized")
}

print.summary.regularized <- function(x, digits = getOption("digits"), ...) {
  print(x$fit, digits = digits)
  cat("\nPer parameter: residual ||Ax - b||, seminorm ||Lx||, degrees of freedom (sum of filter factors) and the GCV function:\n")
  print(x$table, digits = digits, row.names = FALSE, ...)
  invisible(x)
}

coef.regularized <- function(object, ...) object$x

# The L-curve with its corner, the GCV curve (both over the fit's lambdas
# when it has at least three, else over the default grid), the filter
# factors against the generalized singular values, or the Picard plot. A
# truncated fit has no smooth L-curve: its default is the GCV curve.
plot.regularized <- function(x, which = c("lcurve", "gcv", "filter", "picard"), ...) {
  choices <- c("lcurve", "gcv", "filter", "picard")
  if (missing(which)) which <- if (x$method == "tgsvd") "gcv" else "lcurve"
  which <- match_choice(which, choices, "which")
  if (which == "filter") return(plot_filters(x, ...))
  if (which == "picard") return(plot_picard(x, ...))
  p <- fit_parameter(x)
  grid <- if (x$method == "tikhonov" && sum(p > 0) >= 3L) p[p > 0] else NULL
  chosen <- if (which == "gcv") gcv(x, grid) else lcurve(x, grid)
  plot(chosen, ...)
  invisible(chosen)
}

# The discrete Picard condition (Hansen 1990): the generalized singular
# values gamma_i, the coefficients |c_i| of b and the solution's
# coefficients |c_i| / gamma_i, largest gamma first. Where |c_i| stops
# falling faster than gamma_i (the noise level), |c_i| / gamma_i grows and
# regularisation must cut the components off.
plot_picard <- function(fit, ...) {
  s <- fit$spectrum
  coef <- abs(s$c[s$ranked])
  series <- cbind(s$gamma, coef, coef / s$gamma)
  series[series <= 0] <- NA
  index <- seq_along(s$gamma)
  graphics::matplot(index, series, type = "o", pch = c(20, 1, 4), cex = 0.6,
                    lty = 1, col = c("black", "blue", "red"), log = "y",
                    xlab = "i (largest generalized singular value first)",
                    ylab = "", ...)
  graphics::legend("topleft", c("gamma_i", "|c_i|", "|c_i| / gamma_i"),
                   pch = c(20, 1, 4), lty = 1, col = c("black", "blue", "red"),
                   bg = "white", box.col = NA, cex = 0.8)
  graphics::title(main = "Picard plot", font.main = 1, cex.main = 0.9)
  invisible(fit)
}

# At most 5 of the fit's parameters, spread over its range.
plot_filters <- function(fit, ...) {
  p <- fit_parameter(fit)
  shown <- unique(round(seq(1, length(p), length.out = min(5L, length(p)))))
  # Values far below the smallest lambda shown have filter factor 0 there.
  floor <- if (fit$method == "tikhonov") min(p[shown]) / 1e3 else 0
  positive <- fit$gamma > floor
  graphics::matplot(fit$gamma[positive], fit$filter[positive, shown, drop = FALSE],
                    type = if (fit$method == "tikhonov") "l" else "s",
                    log = "x", lty = 1, col = seq_along(shown),
                    xlab = "generalized singular value gamma",
                    ylab = "filter factor", ylim = c(0, 1), ...)
  name <- if (fit$method == "tikhonov") "lambda" else "k"
  graphics::legend("topleft", sprintf("%s = %s", name, format(p[shown], digits = 3)),
                   lty = 1, col = seq_along(shown), bg = "white",
                   box.col = NA, cex = 0.8)
  invisible(fit)
}
