# Fixtures for the generalized SVD tests.

# The arguments of the by-reference entry for the pair (A, B). Every output
# array starts filled with `fill`, so that what the entry (or LAPACK) did
# not write can be seen; u, v and q always have room for their matrix.
zdggsvd_args <- function(A, B, codes, fill = -777) {
  m <- nrow(A)
  n <- ncol(A)
  p <- nrow(B)
  list(ijobu = codes[1], ijobv = codes[2], ijobq = codes[3],
       m = m, n = n, p = p, k = -1L, l = -1L,
       a = as.double(A), lda = max(1L, m), b = as.double(B),
       ldb = max(1L, p), alpha = rep(fill, n), beta = rep(fill, n),
       u = rep(fill, m * m), ldu = max(1L, m),
       v = rep(fill, p * p), ldv = max(1L, p),
       q = rep(fill, n * n), ldq = max(1L, n),
       work = rep(fill, max(3L * n, m, p) + n), iwork = rep(-1L, n),
       info = 99L)
}

# The entry called by name, as any .C user would; NAOK lets an NA job code
# through to the entry, which must refuse it.
raw_zdggsvd <- function(args) {
  do.call(.C, c(list("zdggsvd_"), args, list(NAOK = TRUE, PACKAGE = "NURO")))
}

# A matrix of small whole numbers with `rank` independent columns: the
# remaining columns are exact sums of earlier ones, so the rank deficiency
# holds in floating point.
int_matrix <- function(rows, cols, rank = min(rows, cols)) {
  X <- matrix(round(10 * rnorm(rows * cols)), rows, cols)
  for (j in seq_len(cols)[-seq_len(rank)]) X[, j] <- X[, j - rank] + X[, 1]
  X
}

rel_error <- function(X, Y) norm(X - Y, "F") / max(1, norm(X, "F"))
