# Tikhonov regularisation of problems too large for a dense GSVD: the
# problem is brought to standard form (Elden 1982), projected onto a Krylov
# space by Golub-Kahan bidiagonalisation, and lambda is chosen on the small
# projected problem at every step (the hybrid method of O'Leary and Simmons
# 1981; Chung, Nagy and O'Leary 2008) until it settles. Without the noise
# level lambda is chosen by weighted GCV with the adaptive weight of Chung,
# Nagy and O'Leary; with it, by the discrepancy principle, whose projected
# residual is the residual of the full problem, so that the rule gives the
# lambda of tikhonov() and discrepancy() once the Krylov space holds the
# solution. The solution is the hybrid iterate or, on request, the lsqr()
# solution at that lambda.

tikhonov_hybrid <- function(A, b, noise, L = NULL, nullspace = NULL,
                            factor = 1, maxit = min(dim(A), 200),
                            tol, solver = c("krylov", "lsqr"),
                            rule = NULL, nonneg = FALSE, shared = FALSE) {
  solver <- match_choice(solver, c("krylov", "lsqr"), "solver")
  A <- as_product_matrix(A, "A")
  B <- check_rhs_columns(b, nrow(A))
  rule <- hybrid_rule(rule, !missing(noise))
  if (rule == "discrepancy") {
    if (ncol(B) == 1L) check_number(noise, "noise", lower = 0)
    check_number(factor, "factor", lower = 1)
  }
  check_whole(maxit, "maxit", lower = 1, upper = min(dim(A)))
  if (missing(tol)) tol <- if (rule %in% c("wgcv", "gcv")) 1e-6 else 1e-3
  check_number(tol, "tol", lower = 0)
  check_flag(nonneg, "nonneg")
  check_flag(shared, "shared")
  if (shared && rule == "lcurve") {
    arg_error("shared", "is not offered for rule = \"lcurve\": the corners of the columns' L-curves do not add up to one; use rule = \"wgcv\", \"gcv\" or \"discrepancy\".")
  }
  form <- standard_form(A, L, nullspace)
  targets <- if (rule == "discrepancy") factor * column_noise(noise, ncol(B))
  runs <- lapply(seq_len(ncol(B)), function(j) {
    data <- form$data(B[, j])
    list(data = data, run = hybrid_run(form, data, rule, targets[j], maxit, tol,
                                       own_lambda = !(shared && ncol(B) > 1L)))
  })
  if (shared && ncol(B) > 1L) runs <- at_shared_lambda(runs, rule, targets)
  fits <- lapply(seq_len(ncol(B)), function(j) {
    finish_hybrid(A, B[, j], runs[[j]]$data, runs[[j]]$run, L, rule, solver, nonneg)
  })
  if (ncol(B) == 1L) return(fits[[1]])
  structure(list(x = do.call(cbind, lapply(fits, `[[`, "x")),
                 lambda = vapply(fits, `[[`, numeric(1), "lambda"),
                 rule = rule, shared = shared, fits = fits),
            class = "tikhonov_hybrid_columns")
}

# The Golub-Kahan iteration for one right-hand side, on the standard
# form's factorisations; own_lambda is FALSE when lambda is to be shared
# by all columns (chosen afterwards from their summed criterion).
hybrid_run <- function(form, data, rule, target, maxit, tol, own_lambda = TRUE) {
  run <- hybrid_iterations(c(form, data), hybrid_chooser(rule, target), maxit, tol,
                           settle = if (rule %in% c("wgcv", "gcv")) settled_gcv else settled)
  if (own_lambda && rule == "wgcv" && is.null(run$safeguard) && !is.null(run$last)) {
    run <- unless_shallow(run, length(data$rhs))
  }
  run
}

# GCV's other known failure: a minimum so shallow that G rises by less
# than a quarter from lambda to 4 lambda. G then cannot tell the noise
# fitted from the solution, and as the adaptive weight falls over the
# steps lambda drifts down to an unregularised solution (foxgood and
# gravity at 5 per cent noise: 5 to 23 times the best lambda's error).
# The discrepancy principle holds there, with the noise norm estimated from
# the weighted-GCV fit itself, ||e||^2 = m ||r||^2 / (m - trace), m the
# length of b (Wahba 1983's variance estimate, the trace from the
# projected problem). It only ever raises lambda.
unless_shallow <- function(run, m) {
  last <- run$last
  s <- last$spectrum
  lambda <- run$lambda
  g <- weighted_gcv(s, lambda * c(1, 4), last$omega)
  if (!all(is.finite(g)) || g[2] >= 1.25 * g[1]) return(run)
  norms <- filtered_norms(s, tikhonov_filters(s, lambda))
  noise <- sqrt(m * norms$residual^2 / (m - norms$trace))
  raised <- shared_discrepancy(list(s), noise)
  if (!(raised > lambda)) return(run)
  run$safeguard <- sprintf("The weighted GCV minimum at lambda = %s is shallow (G rises by %.0f%% up to 4 lambda); lambda = %s from the discrepancy principle with the noise norm estimated from that fit (%s) is used instead.",
                           format(lambda), 100 * (g[2] / g[1] - 1), format(raised),
                           format(noise))
  warning(run$safeguard, call. = FALSE)
  run$lambda <- raised
  run$y <- as.vector(run$basis %*% drop(solve_projected(s, raised)$x))
  run
}

# One lambda for all columns, from the columns' last projected problems:
# the minimum of the summed (weighted) GCV functions, each with its own
# weight, or the lambda at which the summed squared residuals reach the
# summed squared targets; each column's projected problem is then solved
# at it.
at_shared_lambda <- function(runs, rule, targets) {
  stepped <- vapply(runs, function(r) !is.null(r$run$last), logical(1))
  if (!any(stepped)) return(runs)
  spectra <- lapply(runs[stepped], function(r) r$run$last$spectrum)
  lambda <- if (rule == "discrepancy") {
    shared_discrepancy(spectra, targets[stepped])
  } else {
    weights <- vapply(runs[stepped], function(r) r$run$last$omega, numeric(1))
    shared_gcv(spectra, weights)
  }
  for (j in which(stepped)) {
    run <- runs[[j]]$run
    run$lambda <- lambda
    run$y <- as.vector(run$basis %*% drop(solve_projected(run$last$spectrum, lambda)$x))
    runs[[j]]$run <- run
  }
  runs
}

shared_gcv <- function(spectra, weights) {
  summed <- function(lambda) {
    Reduce(`+`, lapply(seq_along(spectra), function(j) {
      weighted_gcv(spectra[[j]], lambda, weights[j])
    }))
  }
  tops <- vapply(spectra, function(s) max(s$a), numeric(1))
  lows <- vapply(spectra, function(s) max(min(s$a) / 1000, 16 * .Machine$double.eps * max(s$a)),
                 numeric(1))
  grid <- exp(seq(log(min(lows)), log(max(tops)), length.out = 200))
  g <- summed(grid)
  i <- which.min(g)
  if (!length(i) || i == 1L || i == length(grid)) return(grid[max(1L, i)])
  found <- stats::optimize(function(t) summed(exp(t)), log(grid[c(i - 1L, i + 1L)]),
                           tol = 1e-10)
  if (isTRUE(found$objective < g[i])) exp(found$minimum) else grid[i]
}

shared_discrepancy <- function(spectra, targets) {
  residual_of <- function(lambda) {
    sqrt(sum(vapply(spectra, function(s) {
      filtered_norms(s, tikhonov_filters(s, lambda))$residual^2
    }, numeric(1))))
  }
  target <- sqrt(sum(targets^2))
  floor <- sqrt(sum(vapply(spectra, function(s) residual_limits(s)[1]^2, numeric(1))))
  if (floor >= target) return(0)
  top <- max(vapply(spectra, function(s) max(s$a), numeric(1)))
  bracket <- log(widen_bracket(residual_of, target, top * c(1e-6, 1)))
  exp(stats::uniroot(function(t) residual_of(exp(t)) - target, bracket,
                     tol = 1e-12 * max(1, abs(bracket)))$root)
}

# The solution of one column from its run: mapped back, by lsqr() at the
# chosen lambda on request, and made non-negative on request.
finish_hybrid <- function(A, b, data, run, L, rule, solver, nonneg) {
  x <- data$back(run$y)
  lsqr_fit <- NULL
  if (solver == "lsqr") {
    lsqr_fit <- damped_lsqr(A, b, L, run$lambda)
    x <- lsqr_fit$x
  }
  constrained <- NULL
  if (nonneg) {
    constrained <- nonneg_tikhonov(A, b, L, run$lambda, as.vector(x))
    x <- constrained$x
  }
  structure(list(x = as.vector(x), lambda = run$lambda, rule = rule,
                 iterations = nrow(run$history), converged = run$converged,
                 residual = sqrt(sum((as.vector(A %*% x) - b)^2)),
                 seminorm = sqrt(sum(apply_L(L, x)^2)),
                 history = run$history, safeguard = run$safeguard,
                 solver = solver, lsqr = lsqr_fit, nonneg = constrained),
            class = "tikhonov_hybrid")
}

hybrid_rules <- c("wgcv", "gcv", "discrepancy", "lcurve")

# The rule: as given, else the discrepancy principle when the noise level
# is given and weighted GCV when it is not.
hybrid_rule <- function(rule, has_noise) {
  if (is.null(rule)) return(if (has_noise) "discrepancy" else "wgcv")
  rule <- match_choice(rule, hybrid_rules, "rule")
  if (rule == "discrepancy" && !has_noise) {
    arg_error("noise", "must be given for rule = \"discrepancy\" (the norm ||e|| of the noise in `b`); without it use rule = \"wgcv\", the default.")
  }
  if (rule != "discrepancy" && has_noise) {
    arg_error("noise", "is used by rule = \"discrepancy\" only; leave it out for rule = \"%s\", which does not need it.", rule)
  }
  rule
}

# A as something %*% and crossprod() take: a base double matrix, or a
# double Matrix (sparse ones stay sparse).
as_product_matrix <- function(A, name) {
  if (isS4(A) && is(A, "Matrix")) {
    if (!is(A, "dMatrix")) {
      arg_error(name, "must be a numeric matrix or a double Matrix, not %s.",
                describe(A))
    }
    check_valid_object(A, name)
    values <- if (is(A, "sparseMatrix")) A@x else as.vector(A)
    check_finite(values, name)
    return(A)
  }
  A <- as_double_matrix(A, name)
  check_finite(A, name)
  A
}

apply_L <- function(L, x) if (is.null(L)) x else as.vector(L %*% x)

# The problem in standard form, min ||Abar y - bbar||^2 + lambda^2 ||y||^2,
# as a pair of products, with the map back x = L_A^+ y + x0:
#  - L = NULL: Abar = A, y = x;
#  - L square and invertible: Abar = A L^-1, by one sparse LU of L;
#  - L p x n of full row rank with null space spanned by the columns of W:
#    the A-weighted pseudo-inverse L_A^+ = (I - W (AW)^+ A) L^+, with
#    L^+ = L' (L L')^-1 by one sparse Cholesky factorisation of L L', and
#    x0 = W (AW)^+ b, so that ||Lx|| = ||y|| and ||Ax - b|| = ||Abar y - bbar||.
# The factorisations are made once; data(b) gives, for each right-hand
# side, bbar and the map back (x0 depends on b).
standard_form <- function(A, L, nullspace) {
  n <- ncol(A)
  forward_A <- function(v) as.vector(A %*% v)
  adjoint_A <- function(u) as.vector(Matrix::crossprod(A, u))
  if (is.null(L)) {
    if (!is.null(nullspace)) {
      arg_error("nullspace", "must be NULL when `L` is (the identity has no null space), not %s.",
                describe(nullspace))
    }
    return(list(forward = forward_A, adjoint = adjoint_A,
                data = function(b) list(rhs = b, back = identity)))
  }
  L <- as_sparse_L(L, n)
  if (nrow(L) == n && is.null(nullspace)) {
    inverse <- sparse_inverse(L)
    return(list(forward = function(v) forward_A(inverse$solve(v)),
                adjoint = function(u) inverse$solve_transposed(adjoint_A(u)),
                data = function(b) list(rhs = b, back = inverse$solve)))
  }
  W <- check_nullspace(nullspace, L)
  AW <- qr(as.matrix(A %*% W))
  if (AW$rank < ncol(W)) {
    arg_error("nullspace", "spans directions that `A` does not see either (A %%*%% nullspace has rank %d < %d): the problem has no unique solution.",
              AW$rank, ncol(W))
  }
  outside <- function(u) u - qr.fitted(AW, u)     # (I - P_AW) u
  chol_LL <- Matrix::Cholesky(Matrix::tcrossprod(L))
  pinv <- function(z) as.vector(Matrix::crossprod(L, Matrix::solve(chol_LL, z)))
  pinv_t <- function(v) as.vector(Matrix::solve(chol_LL, L %*% v))
  list(forward = function(v) outside(forward_A(pinv(v))),
       adjoint = function(u) pinv_t(adjoint_A(outside(u))),
       data = function(b) {
         x0 <- as.vector(W %*% qr.coef(AW, b))
         list(rhs = outside(b), back = function(y) {
           z <- pinv(y)
           z - as.vector(W %*% qr.coef(AW, forward_A(z))) + x0
         })
       })
}

as_sparse_L <- function(L, n) {
  L <- if (isS4(L) && is(L, "sparseMatrix")) L else as_gsvd_matrix(L, "L")
  if (ncol(L) != n) {
    arg_error("L", "must have as many columns as `A` (%d), not %d.", n, ncol(L))
  }
  L <- as(as(methods::as(L, "dMatrix"), "generalMatrix"), "CsparseMatrix")
  check_valid_object(L, "L")
  check_finite(L@x, "L")
  if (nrow(L) > n) {
    arg_error("L", "must have at most as many rows as columns (%d) for the transformation to standard form, not %d.",
              n, nrow(L))
  }
  L
}

# x = L^-1 v and x = L^-T v from one sparse LU, L = P' Lo Up Q.
sparse_inverse <- function(L) {
  f <- tryCatch(Matrix::expand(Matrix::lu(L)), error = function(e) {
    arg_error("L", "is square but singular (%s); give its null space in `nullspace` if it has full row rank otherwise.",
              conditionMessage(e))
  })
  list(solve = function(v) {
    as.vector(Matrix::crossprod(f$Q, Matrix::solve(f$U, Matrix::solve(f$L, f$P %*% v))))
  }, solve_transposed = function(u) {
    as.vector(Matrix::crossprod(f$P, Matrix::solve(Matrix::t(f$L),
              Matrix::solve(Matrix::t(f$U), f$Q %*% u))))
  })
}

check_nullspace <- function(W, L) {
  n <- ncol(L)
  q <- n - nrow(L)
  if (is.null(W)) {
    arg_error("nullspace", "must be an %d x %d matrix whose columns span the null space of `L` (a p x n L with p < n has one), not NULL; for the first differences diff(diag(n)) it is matrix(1, n), for second differences cbind(1, seq_len(n)).",
              n, q)
  }
  W <- as_double_matrix(W, "nullspace")
  check_finite(W, "nullspace")
  if (nrow(W) != n || ncol(W) != q) {
    arg_error("nullspace", "must be %d x %d (n x (n - p) for `L` of size p x n), not %s.",
              n, q, describe(W))
  }
  scale <- max(abs(L@x)) * max(abs(W)) * n
  if (max(abs(as.matrix(L %*% W))) > 1e-10 * scale) {
    arg_error("nullspace", "must span the null space of `L`, but L %%*%% nullspace is not zero (largest entry %s).",
              format(max(abs(as.matrix(L %*% W)))))
  }
  W
}

# Golub-Kahan bidiagonalisation of the standard-form operator with full
# reorthogonalisation, lambda chosen on the projected problem
# min ||B_k y - beta_1 e_1||^2 + lambda^2 ||y||^2 at every step by
# `choose`; stops when `settle` says the choice has settled, when the
# Krylov space is exhausted, or at maxit.
hybrid_iterations <- function(form, choose, maxit, tol, settle) {
  beta1 <- sqrt(sum(form$rhs^2))
  U <- matrix(0, length(form$rhs), maxit + 1L)
  v <- if (beta1 > 0) form$adjoint(form$rhs / beta1) else form$adjoint(form$rhs)
  V <- matrix(0, length(v), maxit)
  alpha <- beta <- numeric(maxit)
  history <- data.frame(iteration = integer(0), lambda = numeric(0),
                        residual = numeric(0), seminorm = numeric(0),
                        criterion = numeric(0), omega = numeric(0),
                        flag = character(0))
  y <- numeric(length(v))
  lambda <- 0
  converged <- TRUE
  state <- list()
  step <- NULL
  if (beta1 > 0) {
    U[, 1] <- form$rhs / beta1
    converged <- FALSE
  }
  for (k in seq_len(if (converged) 0L else maxit)) {
    if (k > 1L) {
      v <- reorthogonalise(form$adjoint(U[, k]) - beta[k - 1L] * V[, k - 1L],
                           V, k - 1L)
    }
    alpha[k] <- sqrt(sum(v^2))
    # A new direction at rounding level: the Krylov space is exhausted.
    if (alpha[k] <= 1e-14 * max(alpha[1], beta1)) {
      converged <- TRUE
      break
    }
    V[, k] <- v / alpha[k]
    u <- reorthogonalise(form$forward(V[, k]) - alpha[k] * U[, k], U, k)
    beta[k] <- sqrt(sum(u^2))
    exhausted <- beta[k] <= 1e-14 * alpha[k]
    if (!exhausted) U[, k + 1L] <- u / beta[k]
    B <- matrix(0, k + 1L, k)
    B[cbind(seq_len(k), seq_len(k))] <- alpha[seq_len(k)]
    B[cbind(seq_len(k) + 1L, seq_len(k))] <- beta[seq_len(k)]
    step <- choose(B, beta1, state)
    state <- step$state
    lambda <- step$lambda
    history[k, ] <- list(k, lambda, step$residual, step$seminorm,
                         step$criterion, step$omega, step$flag)
    y <- as.vector(V[, seq_len(k), drop = FALSE] %*% step$y)
    if (exhausted || settle(history, tol)) {
      converged <- TRUE
      break
    }
  }
  safeguard <- NULL
  if (!is.null(step) && nzchar(step$flag)) {
    fallback <- safeguarded(step, history)
    safeguard <- fallback$note
    if (!is.null(fallback$step)) {
      lambda <- fallback$step$lambda
      y <- as.vector(V[, seq_len(nrow(history)), drop = FALSE] %*% drop(fallback$step$x))
    }
  }
  list(y = y, lambda = lambda, converged = converged, history = history,
       safeguard = safeguard, last = step,
       basis = V[, seq_len(nrow(history)), drop = FALSE])
}

# v made orthogonal to the first `count` columns of Q, twice (Giraud et al.
# 2005: twice is enough).
reorthogonalise <- function(v, Q, count) {
  if (count == 0L) return(v)
  basis <- Q[, seq_len(count), drop = FALSE]
  for (pass in 1:2) v <- v - as.vector(basis %*% crossprod(basis, v))
  v
}

# Lambda changed by less than tol (relative) over the last three steps,
# and regularises (a lambda of 0 is a discrepancy not reached yet).
settled <- function(history, tol) {
  lambdas <- history$lambda
  k <- length(lambdas)
  if (k < 4L || lambdas[k] == 0) return(FALSE)
  recent <- lambdas[(k - 3L):k]
  all(abs(diff(recent)) <= tol * recent[-1])
}

# The stopping rule of Chung, Nagy and O'Leary (2008): the minimum of the
# GCV function has changed by less than tol relative to its value at the
# first step. A boundary minimum has not settled.
settled_gcv <- function(history, tol) {
  k <- nrow(history)
  if (k < 3L || nzchar(history$flag[k])) return(FALSE)
  g <- history$criterion
  abs(g[k] - g[k - 1L]) < tol * g[1]
}

# The chooser of one rule: from the projected matrix B, beta_1 and the
# state it carried from the last step, lambda with its solution y, the
# norms of the projected problem, the criterion, and a flag when the
# criterion has no interior optimum.
hybrid_chooser <- function(rule, target) {
  switch(rule,
    discrepancy = function(B, beta1, state) {
      projected_discrepancy(B, beta1, target)
    },
    lcurve = function(B, beta1, state) projected_lcurve(B, beta1),
    gcv = function(B, beta1, state) projected_gcv(B, beta1, 1, state),
    wgcv = function(B, beta1, state) {
      # The weight of each step is found at lambda = the smallest singular
      # value of B_k; the weight used is their mean over the steps so far.
      fit <- projected_fit(B, beta1)
      weights <- c(state$weights, adaptive_weight(fit$spectrum))
      step <- projected_gcv(B, beta1, mean(weights), state, fit)
      step$state$weights <- weights
      step
    })
}

# The projected problem's decomposition: tikhonov() on B with the
# right-hand side beta_1 e_1 (an SVD of the (k + 1) x k matrix).
projected_fit <- function(B, beta1) {
  tikhonov(B, NULL, c(beta1, numeric(nrow(B) - 1L)), 1)
}

# The projected problem at lambda as a step: its solution y, the norms,
# the criterion there and a flag, with the decomposition kept for a later
# re-solve at another lambda.
projected_step <- function(spectrum, lambda, criterion, omega = NA_real_,
                           flag = "", state = list()) {
  chosen <- solve_projected(spectrum, lambda)
  list(lambda = lambda, y = drop(chosen$x), residual = chosen$residual,
       seminorm = chosen$seminorm, criterion = criterion, omega = omega,
       flag = flag, state = state, spectrum = spectrum)
}

solve_projected <- function(spectrum, lambda) {
  regularized_fit(spectrum, "tikhonov", lambda, tikhonov_filters(spectrum, lambda))
}

# The parameter of the projected problem by the discrepancy principle, with
# its solution; 0 while the Krylov space cannot reach the target.
projected_discrepancy <- function(B, beta1, target) {
  fit <- projected_fit(B, beta1)
  s <- fit$spectrum
  lambda <- if (residual_limits(s)[1] >= target) {
    0
  } else if (residual_limits(s)[2] <= target) {
    stop("`noise` times `factor` is at least the norm of b in standard form: no lambda reaches it, and x = 0 (or the null-space part of x) fits the data to the noise level.",
         call. = FALSE)
  } else {
    discrepancy(fit, target)$lambda
  }
  step <- projected_step(s, lambda, NA_real_)
  step$criterion <- step$residual
  step
}

# The corner of the projected L-curve: sound once the Krylov space holds
# the noise-dominated directions that make the curve's vertical leg, so a
# corner at the smallest lambda (no corner yet) is flagged.
projected_lcurve <- function(B, beta1) {
  fit <- projected_fit(B, beta1)
  flag <- ""
  chosen <- withCallingHandlers(lcurve(fit), warning = function(w) {
    flag <<- "boundary"
    invokeRestart("muffleWarning")
  })
  projected_step(fit$spectrum, chosen$lambda, chosen$value, flag = flag)
}

# Weighted GCV of the projected problem (Chung, Nagy and O'Leary 2008):
# G(omega, lambda) = (k + 1) ||B_k y - beta_1 e_1||^2 /
# ((k + 1) - omega sum f_i)^2, f_i the filter factors; omega = 1 is plain
# GCV, omega < 1 chooses less smoothing and omega > 1 more.
weighted_gcv <- function(spectrum, lambda, omega) {
  norms <- filtered_norms(spectrum, tikhonov_filters(spectrum, lambda))
  size <- spectrum$m
  free <- size - omega * norms$trace
  ifelse(free > 0, size * norms$residual^2 / free^2, NA_real_)
}

# The adaptive weight: the omega for which lambda = s_k, the smallest
# singular value of B_k, is a stationary point of G(omega, .). With
# R = ||B y - beta_1 e_1||^2 and F = sum f_i, dG/dlambda = 0 is
# R' ((k + 1) - omega F) + 2 omega R F' = 0, so omega =
# (k + 1) R' / (R' F - 2 R F'), in the singular values s_i and the
# coefficients c_i of beta_1 e_1 (d_i = s_i^2 + lambda^2):
# R' = 4 lambda^3 sum s_i^2 c_i^2 / d_i^3, F' = -2 lambda sum s_i^2 / d_i^2.
adaptive_weight <- function(spectrum) {
  s <- spectrum$a
  lambda <- min(s)
  if (!(lambda > 0)) return(1)
  s2 <- s^2
  d <- s2 + lambda^2
  c2 <- spectrum$c^2
  R <- sum((lambda^2 / d)^2 * c2) + spectrum$tail
  F <- sum(s2 / d)
  curvature <- lambda^2 * sum(s2 * c2 / d^3)
  omega <- spectrum$m * curvature / (F * curvature + sum(s2 / d^2) * R)
  if (is.finite(omega) && omega > 0) omega else 1
}

# Lambda by the (weighted) GCV function of the projected problem: scanned
# on 100 values from s_k / 1000 (at least 16 eps s_1) to s_1, the best
# refined between its neighbours. A minimum at the lower end, or one on a
# plateau (G within 1e-3 over a factor of 4 either side), is flagged.
projected_gcv <- function(B, beta1, omega, state, fit = projected_fit(B, beta1)) {
  s <- fit$spectrum
  top <- max(s$a)
  grid <- exp(seq(log(max(min(s$a) / 1000, 16 * .Machine$double.eps * top)),
                  log(top), length.out = 100))
  g <- weighted_gcv(s, grid, omega)
  if (!any(is.finite(g))) {
    return(projected_step(s, grid[1], NA_real_, omega, "boundary", state))
  }
  i <- tracked_minimum(grid, g, state$lambda)
  flag <- ""
  lambda <- grid[i]
  value <- g[i]
  state$lambda <- lambda
  if (i == 1L || i == length(grid)) {
    flag <- "boundary"
  } else {
    found <- stats::optimize(function(t) weighted_gcv(s, exp(t), omega),
                             log(grid[c(i - 1L, i + 1L)]), tol = 1e-10)
    if (isTRUE(found$objective < value)) {
      lambda <- exp(found$minimum)
      value <- found$objective
    }
    around <- weighted_gcv(s, lambda * c(1 / 4, 4), omega)
    if (all(is.finite(around)) && all(around - value <= 1e-3 * value)) flag <- "flat"
  }
  state$lambda <- lambda
  projected_step(s, lambda, value, omega, flag, state)
}

# The grid point of the GCV minimum to take: the global one, unless it lies
# more than a factor of 10 below the last step's lambda while a local
# minimum stays within that factor of it. Once the Krylov space holds
# noise-dominated directions, a second minimum at a tiny lambda (the noise
# fitted) can overtake the one that regularises; GCV's value there says
# nothing about which is sound, and the jump would end the iteration at an
# unregularised solution. The minimum that was followed is kept instead.
tracked_minimum <- function(grid, g, previous) {
  best <- which.min(g)
  if (is.null(previous) || !(grid[best] < previous / 10)) return(best)
  inner <- seq.int(2L, length(g) - 1L)
  local <- inner[is.finite(g[inner]) & g[inner] <= g[inner - 1L] &
                   g[inner] <= g[inner + 1L]]
  near <- local[abs(log(grid[local] / previous)) <= log(10)]
  if (!length(near)) return(best)
  near[which.min(abs(log(grid[near] / previous)))]
}

# When the last choice has no interior, well-defined minimum (GCV's known
# failures: a boundary or flat minimum), fall back to the last step whose
# choice was sound, re-solved at the final Krylov space; say so.
safeguarded <- function(last, history) {
  k <- nrow(history)
  sound <- which(!nzchar(history$flag))
  what <- history$flag[k]
  if (!length(sound)) {
    note <- sprintf("The criterion's minimum was %s at every step: lambda = %s may not regularise well; give `noise` for the discrepancy principle if it is known.",
                    if (what == "boundary") "at the end of the lambda range" else "flat",
                    format(last$lambda))
    warning(note, call. = FALSE)
    return(list(step = NULL, note = note))
  }
  j <- sound[length(sound)]
  note <- sprintf("The criterion's minimum at step %d is %s; lambda = %s from step %d, the last with a sound minimum, is used instead.",
                  k, if (what == "boundary") "at the end of the lambda range" else "flat",
                  format(history$lambda[j]), j)
  warning(note, call. = FALSE)
  list(step = solve_projected(last$spectrum, history$lambda[j]), note = note)
}

# The Tikhonov solution at lambda by lsqr(): min ||Ax - b||^2 + lambda^2
# ||x||^2 is lsqr's damped problem; a general L is stacked under A.
damped_lsqr <- function(A, b, L, lambda) {
  control <- list(atol = 1e-12, btol = 1e-12, conlim = 1e12,
                  itnlim = 20 * ncol(A))
  args <- if (is.null(L)) {
    list(lsqr_matrix(A), b, damp = lambda)
  } else {
    list(lsqr_matrix(rbind(Matrix::Matrix(A, sparse = TRUE),
                           lambda * as_sparse_L(L, ncol(A)))),
         c(b, numeric(nrow(L))))
  }
  # lsqr()'s own warning would advise arguments (itnlim, conlim, damp)
  # that the caller of tikhonov_hybrid() does not set: say what it means
  # here instead.
  fit <- withCallingHandlers(do.call(lsqr, c(args, control)),
                             warning = function(w) {
                               if (startsWith(conditionMessage(w), "lsqr() stopped")) {
                                 invokeRestart("muffleWarning")
                               }
                             })
  if (any(fit$istop %in% c(4L, 5L))) {
    warning(sprintf("The lsqr() solve at lambda = %s stopped %s before reaching its tolerances of 1e-12 (istop = %d): x is less accurate than the Krylov iterate may be; solver = \"krylov\" gives that iterate.",
                    format(lambda), if (fit$istop == 5L) sprintf("at its iteration limit (%d)", control$itnlim) else "at its condition limit (1e12)",
                    fit$istop), call. = FALSE)
  }
  fit
}

# A form lsqr() reads: a base matrix or a dgCMatrix.
lsqr_matrix <- function(A) {
  if (!isS4(A)) return(A)
  as(as(as(A, "dMatrix"), "generalMatrix"), "CsparseMatrix")
}

hybrid_rule_labels <- c(wgcv = "weighted GCV (adaptive weight)",
                        gcv = "GCV", discrepancy = "the discrepancy principle",
                        lcurve = "the corner of the L-curve")

print.tikhonov_hybrid <- function(x, digits = getOption("digits"), ...) {
  cat(sprintf("Hybrid Tikhonov regularisation: lambda = %s by %s on the projected problem\n",
              format(x$lambda, digits = digits), hybrid_rule_labels[[x$rule]]))
  cat(sprintf("%d Golub-Kahan steps (%s); solution by %s\n", x$iterations,
              if (x$converged) "converged" else "lambda not settled at maxit",
              if (x$solver == "lsqr") "lsqr() at that lambda" else "the Krylov iterate"))
  cat(sprintf("residual norm ||Ax - b||: %s, seminorm ||Lx||: %s\n",
              format(x$residual, digits = digits), format(x$seminorm, digits = digits)))
  if (!is.null(x$nonneg)) {
    cat(sprintf("x >= 0 by an active-set loop over lsqr() (%d solves, %s): %d of %d entries at zero\n",
                x$nonneg$solves, if (x$nonneg$optimal) "optimal" else "stopped",
                sum(x$x == 0), length(x$x)))
  }
  if (!is.null(x$safeguard)) cat("Safeguard:", x$safeguard, "\n")
  invisible(x)
}

# Lambda against the Golub-Kahan step (log scale where it is positive),
# the chosen one marked, and the criterion of the rule on a second axis.
plot.tikhonov_hybrid <- function(x, ...) {
  h <- x$history
  if (!nrow(h)) {
    stop("`x` took no Golub-Kahan step (b is zero): there is no lambda to plot.",
         call. = FALSE)
  }
  positive <- h$lambda > 0
  shown <- ifelse(positive, h$lambda, NA_real_)
  graphics::plot(h$iteration, shown, type = "b", pch = 20,
                 log = if (any(positive)) "y" else "", xlab = "Golub-Kahan step",
                 ylab = "lambda", ...)
  graphics::abline(h = if (x$lambda > 0) x$lambda, lty = 2, col = "red")
  graphics::points(nrow(h), if (x$lambda > 0) x$lambda else NA, pch = 19,
                   col = "red")
  flagged <- nzchar(h$flag)
  if (any(flagged)) {
    graphics::points(h$iteration[flagged], shown[flagged], pch = 4, col = "orange")
  }
  graphics::title(main = sprintf("lambda = %s by %s after %d steps",
                                 format(x$lambda, digits = 3),
                                 hybrid_rule_labels[[x$rule]], nrow(h)),
                  font.main = 1, cex.main = 0.9)
  invisible(x)
}

coef.tikhonov_hybrid <- function(object, ...) object$x

print.tikhonov_hybrid_columns <- function(x, digits = getOption("digits"), ...) {
  if (x$shared) {
    cat(sprintf("Hybrid Tikhonov regularisation of %d right-hand sides, lambda = %s for all by %s summed over them\n",
                length(x$fits), format(x$lambda[1], digits = digits),
                hybrid_rule_labels[[x$rule]]))
  } else {
    cat(sprintf("Hybrid Tikhonov regularisation of %d right-hand sides, lambda per column by %s:\n",
                length(x$fits), hybrid_rule_labels[[x$rule]]))
    print(x$lambda, digits = digits)
  }
  cat(sprintf("Golub-Kahan steps per column: %s\n",
              paste(vapply(x$fits, `[[`, integer(1), "iterations"), collapse = " ")))
  invisible(x)
}

coef.tikhonov_hybrid_columns <- function(object, ...) object$x
