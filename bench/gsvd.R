# Generalized SVD: NURO::gsvd() side by side with the geigen package's
# gsvd() (LAPACK's dggsvd3 through its own wrapper; it returns LAPACK's raw
# arrays, without assembling D1, D2 and R0), with NURO's own LAPACK routes
# (dggsvd3 and dggsvd, with the same assembly as the CS route), with the CS
# route built on LAPACK's dorcsd2by1 in place of NURO's two SVDs
# (gsvd_dorcsd.c: the same QR, CS and RQ steps, without assembly), with
# the simplest base-R GSVD of a full-column-rank pair (QR of rbind(A, B),
# SVD of the top block of its orthogonal factor), and with two floors: one
# QR of rbind(A, B) (LAPACK's dgeqp3), which any of these routes starts
# from, and merely writing zeros into arrays the size of U, V, Q and R0.
#
# Times are medians over rounds in which every method runs one block of
# calls, in turn, so that the machine's drift hits all alike. The table
# gives NURO's time in seconds and every other time as a multiple of it
# (above 1: slower than NURO), then the identities of NURO's result
# (largest relative error of A and B rebuilt, largest departure from
# orthogonality of U, V, Q) and the largest relative deviation of the
# values of geigen and of NURO's dggsvd3 route from NURO's.
#
# Run with: Rscript bench/gsvd.R   (installs geigen when it is missing)

if (!requireNamespace("geigen", quietly = TRUE)) install.packages("geigen")
library(NURO)

bench_dir <- if (file.exists("bench/gsvd_dorcsd.c")) "bench" else "."
source(file.path(bench_dir, "shlib.R"))
load_shlib(file.path(bench_dir, "gsvd_dorcsd.c"), "gsvd_dorcsd.c",
           "PKG_LIBS = $(LAPACK_LIBS) $(BLAS_LIBS) $(FLIBS)")

dorcsd_values <- function(A, B) {
  m <- nrow(A)
  n <- ncol(A)
  p <- nrow(B)
  out <- .C("csd_dorcsd", m = m, n = n, p = p, a = A, b = B,
            values = double(min(m, p, n, m + p - n)), info = 0L)
  stopifnot(out$info == 0L)
  out$values
}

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

nuro_route <- function(A, B, method) {
  NURO:::gsvd_native(A, B, TRUE, TRUE, TRUE, FALSE,
                     NURO:::contract$gsvd$methods[[method]])
}

write_floor <- function(m, n, p) {
  r <- n
  list(matrix(0, m, m), matrix(0, p, p), matrix(0, n, n), matrix(0, r, n))
}

# Medians over `rounds` of the mean time of `inner` calls of each method,
# the methods taking turns within each round.
interleaved_times <- function(methods, inner, rounds = 9) {
  times <- matrix(NA_real_, rounds, length(methods),
                  dimnames = list(NULL, names(methods)))
  for (r in seq_len(rounds)) {
    for (name in names(methods)[(seq_along(methods) + r) %% length(methods) + 1]) {
      f <- methods[[name]]
      times[r, name] <- system.time(for (j in seq_len(inner)) f())[["elapsed"]] / inner
    }
  }
  apply(times, 2, median)
}

rel_dev <- function(x, y) max(abs(sort(x) - sort(y)) / pmax(1, abs(sort(y))))

set.seed(42)
sizes <- list(c(60, 40, 50), c(100, 60, 80), c(200, 100, 150),
              c(300, 150, 250), c(400, 200, 300), c(600, 300, 500))
rows <- list()
for (d in sizes) {
  m <- d[1]
  n <- d[2]
  p <- d[3]
  A <- matrix(rnorm(m * n), m, n)
  B <- matrix(rnorm(p * n), p, n)
  inner <- max(1, round(1e7 / (n^2 * (m + p + n))))
  g <- gsvd(A, B)
  stopifnot(g$method == "csd")
  times <- interleaved_times(list(
    nuro = function() gsvd(A, B),
    geigen = function() geigen::gsvd(A, B),
    nuro_dggsvd3 = function() nuro_route(A, B, "dggsvd3"),
    nuro_dggsvd = function() nuro_route(A, B, "dggsvd"),
    qr_dorcsd2by1 = function() dorcsd_values(A, B),
    base_qr_svd = function() base_gsvd(A, B),
    floor_qr = function() qr(rbind(A, B), LAPACK = TRUE),
    floor_write = function() write_floor(m, n, p)), inner)
  rebuild <- max(norm(A - g$U %*% g$D1 %*% g$R0 %*% t(g$Q), "F") / norm(A, "F"),
                 norm(B - g$V %*% g$D2 %*% g$R0 %*% t(g$Q), "F") / norm(B, "F"))
  orth <- max(vapply(list(g$U, g$V, g$Q), function(X)
    max(abs(crossprod(X) - diag(nrow(X)))), numeric(1)))
  rows[[length(rows) + 1]] <- data.frame(
    m = m, n = n, p = p, nuro_s = times[["nuro"]],
    as.list(times[names(times) != "nuro"] / times[["nuro"]]),
    rebuild = rebuild, orth = orth,
    dev_geigen = rel_dev(geigen_values(A, B), g$values),
    dev_dggsvd3 = rel_dev(nuro_route(A, B, "dggsvd3")$values, g$values),
    dev_dorcsd = rel_dev(dorcsd_values(A, B), g$values))
}
table <- do.call(rbind, rows)
cat("NURO::gsvd() (CS route) with all factors: time in seconds (nuro_s);",
    "every other column up to floor_write: that method's time as a",
    "multiple of NURO's (above 1: slower). rebuild, orth: NURO's identities.",
    "dev_*: largest relative deviation of the values from NURO's.\n\n")
print(format(table, digits = 3), row.names = FALSE)
