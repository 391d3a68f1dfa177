# Generalized singular value decomposition of a matrix pair (A, B) through
# LAPACK's dggsvd, reached by the native entry zdggsvd_ with integer job
# codes (1: do not compute the matrix, 2: compute it).

gsvd <- function(A, B, U = TRUE, V = TRUE, Q = TRUE) {
  check_numeric_matrix(A, "A")
  check_numeric_matrix(B, "B")
  if (ncol(B) != ncol(A)) {
    arg_error("B", "must have as many columns as `A` (%d), not %d.", ncol(A),
              ncol(B))
  }
  check_finite(A, "A")
  check_finite(B, "B")
  check_flag(U, "U")
  check_flag(V, "V")
  check_flag(Q, "Q")
  m <- nrow(A)
  n <- ncol(A)
  p <- nrow(B)
  check_gsvd_sizes(m, n, p, U, V, Q)

  out <- .C(C_zdggsvd_,
            ijobu = job_code(U), ijobv = job_code(V), ijobq = job_code(Q),
            m = as.integer(m), n = as.integer(n), p = as.integer(p),
            k = 0L, l = 0L,
            a = as.double(A), lda = as.integer(max(1L, m)),
            b = as.double(B), ldb = as.integer(max(1L, p)),
            alpha = double(n), beta = double(n),
            u = double(if (U) m * m else 1), ldu = as.integer(max(1L, m)),
            v = double(if (V) p * p else 1), ldv = as.integer(max(1L, p)),
            q = double(if (Q) n * n else 1), ldq = as.integer(max(1L, n)),
            work = double(gsvd_work_length(m, n, p)),
            iwork = integer(n),
            info = 0L)
  if (out$info > 0L) {
    stop(sprintf(paste("LAPACK's dggsvd did not converge (info = %d): the",
                       "Jacobi-type iteration reached its cycle limit."),
                 out$info), call. = FALSE)
  }
  if (out$info < 0L) {
    stop(sprintf(paste("Internal error: LAPACK's dggsvd refused argument %d",
                       "(info = %d)."), -out$info, out$info), call. = FALSE)
  }
  gsvd_result(out, U, V, Q)
}

# Assemble the result from the arrays that dggsvd left. With r = k + l the
# rank of [A; B], the pairs (alpha[i], beta[i]), i <= r, are the diagonal
# entries of D1 (m x r) and D2 (p x r):
#   D1[i, i] = alpha[i] for i <= min(m, r),
#   D2[i, k + i] = beta[k + i] for i <= l,
# which covers both of LAPACK's layouts (m >= r and m < r: then
# alpha[(m + 1):r] = 0, beta[(m + 1):r] = 1).
gsvd_result <- function(out, U, V, Q) {
  m <- out$m
  n <- out$n
  p <- out$p
  k <- out$k
  l <- out$l
  r <- k + l
  pairs <- seq_len(r)
  alpha <- out$alpha[pairs]
  beta <- out$beta[pairs]

  D1 <- matrix(0, m, r)
  lead <- seq_len(min(m, r))
  D1[cbind(lead, lead)] <- alpha[lead]
  D2 <- matrix(0, p, r)
  D2[cbind(seq_len(l), k + seq_len(l))] <- beta[k + seq_len(l)]
  R <- gsvd_triangle(out$a, out$b, m, n, p, k, l)
  R0 <- cbind(matrix(0, r, n - r), R)

  res <- list(alpha = alpha, beta = beta, k = k, l = l,
              values = alpha[k + seq_len(l)] / beta[k + seq_len(l)])
  if (U) res$U <- matrix(out$u, m, m)
  if (V) res$V <- matrix(out$v, p, p)
  if (Q) res$Q <- matrix(out$q, n, n)
  res <- c(res, list(R = R, D1 = D1, D2 = D2, R0 = R0))
  class(res) <- "gsvd"
  res
}

# The r x r upper triangular R, r = k + l, from where dggsvd leaves it: in
# A[1:r, (n - r + 1):n] when m >= r; otherwise its first m rows are in
# A[1:m, (n - r + 1):n] and its trailing (r - m) x (r - m) block is in
# B[(m - k + 1):l, (n + m - r + 1):n]. Entries below the diagonal are set to
# zero, whatever LAPACK left there.
gsvd_triangle <- function(a, b, m, n, p, k, l) {
  r <- k + l
  a <- matrix(a, m, n)
  b <- matrix(b, p, n)
  R <- matrix(0, r, r)
  top <- seq_len(min(m, r))
  R[top, ] <- a[top, n - r + seq_len(r), drop = FALSE]
  if (m < r) {
    rest <- seq_len(r - m)
    R[m + rest, m + rest] <- b[m - k + rest, n + m - r + rest, drop = FALSE]
  }
  R[lower.tri(R)] <- 0
  R
}

job_code <- function(wanted) if (wanted) 2L else 1L

# dggsvd's real workspace: max(3n, m, p) + n entries.
gsvd_work_length <- function(m, n, p) max(3 * n, m, p) + n

# Every array handed to the native code must have fewer than 2^31 entries:
# .C and LAPACK index them with 32-bit integers. Sizes are computed in
# doubles so that the products cannot overflow.
check_gsvd_sizes <- function(m, n, p, U, V, Q) {
  m <- as.double(m)
  n <- as.double(n)
  p <- as.double(p)
  check_int32_size(m * n, "The number of entries of `A`")
  check_int32_size(p * n, "The number of entries of `B`")
  check_int32_size(gsvd_work_length(m, n, p),
                   "The workspace length max(3n, m, p) + n")
  if (U) check_int32_size(m * m, "The number of entries of `U` (m * m)")
  if (V) check_int32_size(p * p, "The number of entries of `V` (p * p)")
  if (Q) check_int32_size(n * n, "The number of entries of `Q` (n * n)")
  invisible(TRUE)
}

print.gsvd <- function(x, digits = getOption("digits"), ...) {
  m <- nrow(x$D1)
  p <- nrow(x$D2)
  n <- ncol(x$R0)
  cat(sprintf("Generalized SVD of a %d x %d matrix A and a %d x %d matrix B\n",
              m, n, p, n))
  cat(sprintf("k = %d, l = %d (rank of [A; B]: %d)\n", x$k, x$l, x$k + x$l))
  if (x$k > 0L) {
    cat(sprintf("Infinite generalized singular values (beta = 0): %d\n", x$k))
  }
  cat("Finite generalized singular values (alpha / beta):\n")
  print(x$values, digits = digits, ...)
  factors <- c("U", "V", "Q")[c(!is.null(x$U), !is.null(x$V), !is.null(x$Q))]
  cat("Orthogonal factors:",
      if (length(factors)) paste(factors, collapse = ", ") else "none", "\n")
  invisible(x)
}
