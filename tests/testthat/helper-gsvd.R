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

# The routes of gsvd(), called directly: "auto" (the CS route where [A; B]
# has full column rank), "dggsvd3" and "dggsvd" (LAPACK's own).
gsvd_by <- function(A, B, method, sort = FALSE, U = TRUE, V = TRUE, Q = TRUE) {
  NURO:::gsvd_native(A + 0, B + 0, U, V, Q, sort,
                     NURO:::contract$gsvd$methods[[method]])
}

has_lapack <- function(routine) isTRUE(NURO:::gsvd_available()[[routine]])

# The result that gsvd() assembled in R from the raw zdggsvd_ entry before
# the native glue took over, transcribed literally: the oracle of the
# dggsvd route, which must give the same bits. (unname: cbind() of empty
# matrices leaves empty dimnames, which the native assembly does not.)
gsvd_from_raw <- function(A, B) {
  out <- raw_zdggsvd(zdggsvd_args(A, B, c(2L, 2L, 2L), fill = 0))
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
  a <- matrix(out$a, m, n)
  b <- matrix(out$b, p, n)
  R <- matrix(0, r, r)
  top <- seq_len(min(m, r))
  R[top, ] <- a[top, n - r + seq_len(r), drop = FALSE]
  if (m < r) {
    rest <- seq_len(r - m)
    R[m + rest, m + rest] <- b[m - k + rest, n + m - r + rest, drop = FALSE]
  }
  R[lower.tri(R)] <- 0
  list(alpha = alpha, beta = beta, k = k, l = l,
       values = alpha[k + seq_len(l)] / beta[k + seq_len(l)],
       U = matrix(out$u, m, m), V = matrix(out$v, p, p),
       Q = matrix(out$q, n, n), R = R, D1 = D1, D2 = D2,
       R0 = unname(cbind(matrix(0, r, n - r), R)))
}

# The identities of a GSVD of (A, B): both rebuilt, U, V, Q orthogonal,
# unit pairs, LAPACK's layout of the k infinite pairs, R triangular unless
# the pairs were sorted.
expect_gsvd_identities <- function(g, A, B, info, triangular = TRUE) {
  r <- g$k + g$l
  expect_equal(dim(g$D1), c(nrow(A), r), info = info)
  expect_equal(dim(g$D2), c(nrow(B), r), info = info)
  expect_equal(dim(g$R0), c(r, ncol(A)), info = info)
  if (triangular) {
    expect_equal(g$R[lower.tri(g$R)], numeric(choose(r, 2)), info = info)
  }
  expect_lt(rel_error(A, g$U %*% g$D1 %*% g$R0 %*% t(g$Q)), 1e-12,
            label = paste("A rebuilt,", info))
  expect_lt(rel_error(B, g$V %*% g$D2 %*% g$R0 %*% t(g$Q)), 1e-12,
            label = paste("B rebuilt,", info))
  for (X in list(g$U, g$V, g$Q)) {
    expect_lt(max(0, abs(crossprod(X) - diag(nrow(X)))), 1e-12,
              label = paste("orthogonality,", info))
  }
  expect_equal(g$alpha^2 + g$beta^2, rep(1, r), tolerance = 1e-12,
               info = info)
  expect_identical(g$alpha[seq_len(g$k)], rep(1, g$k), info = info)
  expect_identical(g$beta[seq_len(g$k)], rep(0, g$k), info = info)
  finite <- g$k + seq_len(g$l)
  expect_identical(g$values, g$alpha[finite] / g$beta[finite], info = info)
}

# Largest deviation between two sets of values, relative above 1.
value_gap <- function(x, y) max(0, abs(sort(x) - sort(y)) / pmax(1, abs(sort(y))))
