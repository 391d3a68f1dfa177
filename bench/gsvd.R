# Generalized SVD: NURO::gsvd() side by side with the geigen package's
# gsvd() (LAPACK's dggsvd3 through its own wrapper; it returns LAPACK's raw
# arrays, without assembling D1, D2 and R0) and with the simplest faithful
# implementation in base R for a pair of full column rank: QR of rbind(A, B),
# then the SVD of the top block of the orthogonal factor (the CS
# decomposition). Times are medians of repeated blocks of runs; the table gives each
# method's time as a multiple of NURO's, and the largest deviation between
# the generalized singular values of NURO and of each other method.
#
# Run with: Rscript bench/gsvd.R   (installs geigen when it is missing)

if (!requireNamespace("geigen", quietly = TRUE)) install.packages("geigen")
library(NURO)

# GSVD of a full-column-rank pair through QR and SVD: with
# rbind(A, B) = [Q1; Q2] Rq and Q1 = U diag(c) W', the columns of Q2 W are
# orthogonal with norms s = sqrt(1 - c^2), so the values are c / s.
base_gsvd <- function(A, B) {
  m <- nrow(A)
  qrab <- qr(rbind(A, B))
  Qab <- qr.Q(qrab)
  s1 <- svd(Qab[seq_len(m), , drop = FALSE])
  QW <- Qab[-seq_len(m), , drop = FALSE] %*% s1$v
  s <- sqrt(colSums(QW^2))
  list(values = s1$d / s, U = s1$u, V = sweep(QW, 2, s, "/"),
       X = crossprod(s1$v, qr.R(qrab)[, order(qrab$pivot)]))
}

geigen_values <- function(A, B) {
  z <- geigen::gsvd(A, B)
  finite <- z$k + seq_len(z$l)
  z$alpha[finite] / z$beta[finite]
}

# Median over `blocks` blocks of the mean time of `inner` calls, so that
# small problems are timed well above the clock's resolution.
median_time <- function(f, inner, blocks = 7) {
  block <- function(i) {
    system.time(for (j in seq_len(inner)) f())[["elapsed"]] / inner
  }
  median(vapply(seq_len(blocks), block, numeric(1)))
}

max_rel_dev <- function(x, y) {
  x <- sort(x)
  y <- sort(y)
  max(abs(x - y) / pmax(1, abs(x)))
}

set.seed(42)
sizes <- list(c(60, 40, 50), c(200, 100, 150), c(400, 200, 300),
              c(600, 300, 500))
rows <- list()
for (d in sizes) {
  m <- d[1]
  n <- d[2]
  p <- d[3]
  A <- matrix(rnorm(m * n), m, n)
  B <- matrix(rnorm(p * n), p, n)
  reps <- max(1, round(2e6 / (n^2 * (m + p + n))))
  nuro_values <- gsvd(A, B)$values
  t_nuro <- median_time(function() gsvd(A, B), reps)
  t_vals <- median_time(function() gsvd(A, B, U = FALSE, V = FALSE,
                                        Q = FALSE), reps)
  t_geigen <- median_time(function() geigen::gsvd(A, B), reps)
  t_base <- median_time(function() base_gsvd(A, B), reps)
  rows[[length(rows) + 1]] <- data.frame(
    m = m, n = n, p = p,
    nuro_s = t_nuro,
    nuro_values_only = t_vals / t_nuro,
    geigen = t_geigen / t_nuro,
    base_qr_svd = t_base / t_nuro,
    dev_geigen = max_rel_dev(nuro_values, geigen_values(A, B)),
    dev_base = max_rel_dev(nuro_values, base_gsvd(A, B)$values))
}
table <- do.call(rbind, rows)
cat("Time of each method as a multiple of NURO::gsvd() with all factors",
    "(nuro_s: that time in seconds);\n",
    "dev_*: largest relative deviation of the generalized singular values",
    "from NURO's.\n\n")
print(format(table, digits = 3), row.names = FALSE)
