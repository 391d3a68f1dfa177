# Tikhonov regularisation of problems too large for a dense GSVD, with the
# parameter chosen as discrepancy() chooses it: the problem is brought
# to standard form (Elden 1982), projected onto a Krylov space by
# Golub-Kahan bidiagonalisation, and lambda is chosen on the small
# projected problem at every step (the hybrid method of O'Leary and Simmons
# 1981; Chung, Nagy and O'Leary 2008) by the discrepancy principle, until it
# settles. The projected residual is the residual of the full problem, so
# the rule gives the lambda that tikhonov() and discrepancy() give once the
# Krylov space holds the solution. The solution is the hybrid iterate or,
# on request, the lsqr() solution at that lambda.

tikhonov_hybrid <- function(A, b, noise, L = NULL, nullspace = NULL,
                            factor = 1, maxit = min(dim(A), 200),
                            tol = 1e-3, solver = c("krylov", "lsqr")) {
  solver <- match_choice(solver, c("krylov", "lsqr"), "solver")
  A <- as_product_matrix(A, "A")
  b <- check_rhs(b, nrow(A))
  check_number(noise, "noise", lower = 0)
  check_number(factor, "factor", lower = 1)
  check_whole(maxit, "maxit", lower = 1, upper = min(dim(A)))
  check_number(tol, "tol", lower = 0)
  form <- standard_form(A, b, L, nullspace)
  run <- hybrid_iterations(form, factor * noise, maxit, tol)
  x <- form$back(run$y)
  lsqr_fit <- NULL
  if (solver == "lsqr") {
    lsqr_fit <- damped_lsqr(A, b, L, run$lambda)
    x <- lsqr_fit$x
  }
  structure(list(x = as.vector(x), lambda = run$lambda,
                 iterations = nrow(run$history), converged = run$converged,
                 residual = sqrt(sum((as.vector(A %*% x) - b)^2)),
                 seminorm = sqrt(sum(apply_L(L, x)^2)),
                 history = run$history, solver = solver, lsqr = lsqr_fit),
            class = "tikhonov_hybrid")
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
standard_form <- function(A, b, L, nullspace) {
  n <- ncol(A)
  forward_A <- function(v) as.vector(A %*% v)
  adjoint_A <- function(u) as.vector(Matrix::crossprod(A, u))
  if (is.null(L)) {
    if (!is.null(nullspace)) {
      arg_error("nullspace", "must be NULL when `L` is (the identity has no null space), not %s.",
                describe(nullspace))
    }
    return(list(forward = forward_A, adjoint = adjoint_A, rhs = b,
                back = identity))
  }
  L <- as_sparse_L(L, n)
  if (nrow(L) == n && is.null(nullspace)) {
    inverse <- sparse_inverse(L)
    return(list(forward = function(v) forward_A(inverse$solve(v)),
                adjoint = function(u) inverse$solve_transposed(adjoint_A(u)),
                rhs = b, back = inverse$solve))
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
  x0 <- as.vector(W %*% qr.coef(AW, b))
  list(forward = function(v) outside(forward_A(pinv(v))),
       adjoint = function(u) pinv_t(adjoint_A(outside(u))),
       rhs = outside(b),
       back = function(y) {
         z <- pinv(y)
         z - as.vector(W %*% qr.coef(AW, forward_A(z))) + x0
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
# min ||B_k y - beta_1 e_1||^2 + lambda^2 ||y||^2 at every step; stops when
# lambda has changed by less than `tol` (relative) over three steps, when
# the Krylov space is exhausted, or at maxit.
hybrid_iterations <- function(form, target, maxit, tol) {
  beta1 <- sqrt(sum(form$rhs^2))
  U <- matrix(0, length(form$rhs), maxit + 1L)
  v <- if (beta1 > 0) form$adjoint(form$rhs / beta1) else form$adjoint(form$rhs)
  V <- matrix(0, length(v), maxit)
  alpha <- beta <- numeric(maxit)
  history <- data.frame(iteration = integer(0), lambda = numeric(0),
                        residual = numeric(0), seminorm = numeric(0))
  y <- numeric(length(v))
  lambda <- 0
  converged <- TRUE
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
    step <- projected_choice(B, beta1, target)
    lambda <- step$lambda
    history[k, ] <- list(k, lambda, step$residual, step$seminorm)
    y <- as.vector(V[, seq_len(k), drop = FALSE] %*% step$y)
    if (exhausted || settled(history$lambda, tol)) {
      converged <- TRUE
      break
    }
  }
  list(y = y, lambda = lambda, converged = converged, history = history)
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
settled <- function(lambdas, tol) {
  k <- length(lambdas)
  if (k < 4L || lambdas[k] == 0) return(FALSE)
  recent <- lambdas[(k - 3L):k]
  all(abs(diff(recent)) <= tol * recent[-1])
}

# The parameter of the projected problem by the discrepancy principle, with
# its solution; 0 while the Krylov space cannot reach the target.
projected_choice <- function(B, beta1, target) {
  rhs <- c(beta1, numeric(nrow(B) - 1L))
  fit <- tikhonov(B, NULL, rhs, 1)
  s <- fit$spectrum
  chosen <- if (residual_limits(s)[1] >= target) {
    tikhonov(B, NULL, rhs, 0)
  } else if (residual_limits(s)[2] <= target) {
    stop("`noise` times `factor` is at least the norm of b in standard form: no lambda reaches it, and x = 0 (or the null-space part of x) fits the data to the noise level.",
         call. = FALSE)
  } else {
    discrepancy(fit, target)$fit
  }
  list(lambda = fit_parameter(chosen), y = drop(chosen$x),
       residual = chosen$residual, seminorm = chosen$seminorm)
}

# The Tikhonov solution at lambda by lsqr(): min ||Ax - b||^2 + lambda^2
# ||x||^2 is lsqr's damped problem; a general L is stacked under A.
damped_lsqr <- function(A, b, L, lambda) {
  control <- list(atol = 1e-12, btol = 1e-12, conlim = 1e12,
                  itnlim = 20 * ncol(A))
  if (is.null(L)) {
    return(do.call(lsqr, c(list(lsqr_matrix(A), b, damp = lambda), control)))
  }
  stacked <- rbind(Matrix::Matrix(A, sparse = TRUE),
                   lambda * as_sparse_L(L, ncol(A)))
  do.call(lsqr, c(list(lsqr_matrix(stacked), c(b, numeric(nrow(L)))), control))
}

# A form lsqr() reads: a base matrix or a dgCMatrix.
lsqr_matrix <- function(A) {
  if (!isS4(A)) return(A)
  as(as(as(A, "dMatrix"), "generalMatrix"), "CsparseMatrix")
}

print.tikhonov_hybrid <- function(x, digits = getOption("digits"), ...) {
  cat(sprintf("Hybrid Tikhonov regularisation: lambda = %s by the discrepancy principle on the projected problem\n",
              format(x$lambda, digits = digits)))
  cat(sprintf("%d Golub-Kahan steps (%s); solution by %s\n", x$iterations,
              if (x$converged) "converged" else "lambda not settled at maxit",
              if (x$solver == "lsqr") "lsqr() at that lambda" else "the Krylov iterate"))
  cat(sprintf("residual norm ||Ax - b||: %s, seminorm ||Lx||: %s\n",
              format(x$residual, digits = digits), format(x$seminorm, digits = digits)))
  invisible(x)
}

coef.tikhonov_hybrid <- function(object, ...) object$x
