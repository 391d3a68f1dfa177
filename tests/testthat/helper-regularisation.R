# Oracles for the hybrid method's tests, written from the definitions.

# k steps of Golub-Kahan bidiagonalisation with full reorthogonalisation,
# written here from its definition: A V = U B with B lower bidiagonal.
bidiagonal <- function(A, b, k) {
  U <- matrix(0, nrow(A), k + 1)
  V <- matrix(0, ncol(A), k)
  B <- matrix(0, k + 1, k)
  U[, 1] <- b / sqrt(sum(b^2))
  for (j in seq_len(k)) {
    v <- crossprod(A, U[, j])
    if (j > 1) v <- v - B[j, j - 1] * V[, j - 1]
    v <- v - V[, seq_len(j - 1), drop = FALSE] %*% crossprod(V[, seq_len(j - 1), drop = FALSE], v)
    B[j, j] <- sqrt(sum(v^2))
    V[, j] <- v / B[j, j]
    u <- A %*% V[, j] - B[j, j] * U[, j]
    u <- u - U[, 1:j, drop = FALSE] %*% crossprod(U[, 1:j, drop = FALSE], u)
    B[j + 1, j] <- sqrt(sum(u^2))
    U[, j + 1] <- u / B[j + 1, j]
  }
  list(B = B, V = V, beta1 = sqrt(sum(b^2)))
}

# G(omega, lambda) = (k + 1) ||B y - beta1 e1||^2 / ((k + 1) - omega trace)^2
# from the normal equations of the projected problem.
projected_G <- function(B, beta1, lambda, omega) {
  rhs <- c(beta1, numeric(nrow(B) - 1))
  vapply(lambda, function(l) {
    H <- B %*% solve(crossprod(B) + l^2 * diag(ncol(B)), t(B))
    r <- rhs - H %*% rhs
    nrow(B) * sum(r^2) / (nrow(B) - omega * sum(diag(H)))^2
  }, numeric(1))
}
