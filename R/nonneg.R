# Non-negative Tikhonov solutions: min ||Ax - b||^2 + lambda^2 ||Lx||^2
# subject to x >= 0, at the lambda the hybrid method chose. The active-set
# method of Lawson and Hanson (1974, ch. 23) on the stacked problem
# M = [A; lambda L], d = [b; 0], whose least-squares solves on the free
# variables are made by LSQR (Paige and Saunders 1982), so that A is only
# multiplied, never factorised: a projected outer loop over a Krylov
# solver. It starts from the free set of the unconstrained solution (the
# variables it has positive) rather than from none, and frees all
# variables whose gradient points into the feasible set at once, falling
# back to Lawson and Hanson's one at a time when that makes no progress.
# The optimum is feasible and its objective is at most that of the
# unconstrained solution clipped at zero (a feasible point).

nonneg_tikhonov <- function(A, b, L, lambda, start) {
  problem <- stacked_problem(A, b, L, lambda)
  n <- ncol(A)
  x <- pmax(start, 0)
  free <- which(x > 0)
  solves <- 0L
  if (length(free)) {
    inner <- feasible_descent(problem, x, free)
    x <- inner$x
    free <- inner$free
    solves <- solves + inner$solves
  } else {
    x <- numeric(n)
  }
  scale <- max(abs(problem$gradient(numeric(n))))
  optimal <- FALSE
  for (outer in seq_len(3L * n)) {
    w <- problem$gradient(x)
    bound <- setdiff(seq_len(n), free)
    candidates <- bound[w[bound] > 1e-10 * scale]
    if (!length(candidates)) {
      optimal <- TRUE
      break
    }
    before <- problem$objective(x)
    inner <- feasible_descent(problem, x, sort(c(free, candidates)))
    solves <- solves + inner$solves
    if (!(problem$objective(inner$x) < before) && length(candidates) > 1L) {
      inner <- feasible_descent(problem, x, sort(c(free, candidates[which.max(w[candidates])])))
      solves <- solves + inner$solves
    }
    if (!(problem$objective(inner$x) < before)) break
    x <- inner$x
    free <- inner$free
  }
  list(x = x, solves = solves, optimal = optimal,
       objective = problem$objective(x),
       clipped_objective = problem$objective(pmax(start, 0)))
}

# From a feasible x, the least-squares solution z on the free set; where a
# free variable of z is not positive, the largest step from x towards z
# that stays feasible, and the variables it brings to zero are bound.
# Repeats until z is positive on the free set (Lawson and Hanson's inner
# loop).
feasible_descent <- function(problem, x, free) {
  solves <- 0L
  repeat {
    if (!length(free)) return(list(x = numeric(length(x)), free = free, solves = solves))
    z <- problem$solve(free)
    solves <- solves + 1L
    if (all(z > 0)) {
      x[] <- 0
      x[free] <- z
      return(list(x = x, free = free, solves = solves))
    }
    blocked <- which(z <= 0)
    ratio <- x[free[blocked]] / (x[free[blocked]] - z[blocked])
    step <- min(ratio)
    moved <- x[free] + step * (z - x[free])
    moved[blocked[which.min(ratio)]] <- 0
    keep <- moved > 1e-14 * max(abs(moved))
    x[] <- 0
    x[free[keep]] <- moved[keep]
    free <- free[keep]
  }
}

# The stacked problem's products, objective, gradient -M'(Mx - d) and the
# LSQR solve on a set of columns.
stacked_problem <- function(A, b, L, lambda) {
  control <- list(atol = 1e-12, btol = 1e-12, conlim = 1e12)
  quiet <- function(expr) {
    withCallingHandlers(expr, warning = function(w) {
      if (startsWith(conditionMessage(w), "lsqr() stopped")) invokeRestart("muffleWarning")
    })
  }
  if (is.null(L)) {
    residual <- function(x) as.vector(A %*% x) - b
    return(list(
      objective = function(x) sum(residual(x)^2) + lambda^2 * sum(x^2),
      gradient = function(x) -as.vector(Matrix::crossprod(A, residual(x))) - lambda^2 * x,
      solve = function(cols) {
        quiet(do.call(lsqr, c(list(lsqr_matrix(A[, cols, drop = FALSE]), b,
                                   damp = lambda, itnlim = 20 * length(cols)),
                              control)))$x
      }))
  }
  M <- rbind(Matrix::Matrix(A, sparse = TRUE), lambda * as_sparse_L(L, ncol(A)))
  d <- c(b, numeric(nrow(L)))
  residual <- function(x) as.vector(M %*% x) - d
  list(objective = function(x) sum(residual(x)^2),
       gradient = function(x) -as.vector(Matrix::crossprod(M, residual(x))),
       solve = function(cols) {
         quiet(do.call(lsqr, c(list(lsqr_matrix(M[, cols, drop = FALSE]), d,
                                    itnlim = 20 * length(cols)), control)))$x
       })
}
