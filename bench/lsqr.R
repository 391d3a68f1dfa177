# Time per LSQR iteration: NURO's lsqr() against SciPy's
# scipy.sparse.linalg.lsqr on the same random sparse problems (written to
# files that both read), and against one product with A plus one with A' in
# a plain C++ loop, the lower bound of an iteration. Then both solvers run to
# convergence on a well-conditioned problem.
#
# Per-iteration time of lsqr() and of SciPy is measured end to end at two
# iteration limits K1 < K2 with all stopping tests off (atol = btol =
# conlim = 0), as (time(K2) - time(K1)) / (K2 - K1): the one-off work of a
# call (argument checks, conversion, copies) cancels and is reported apart.
#
# Run from the package root, NURO installed or on R_LIBS, and on a shared
# machine under a lock so that no other timing overlaps:
#   flock /tmp/nuro-bench.lock Rscript bench/lsqr.R
# SciPy comes from Debian's python3-scipy, installed if missing.

suppressPackageStartupMessages({
  library(NURO)
  library(Matrix)
})

python <- "/usr/bin/python3"
has_scipy <- function() {
  system2(python, c("-c", shQuote("import scipy")), stdout = FALSE,
          stderr = FALSE) == 0
}
if (!has_scipy()) {
  system2("apt-get", "update", stdout = FALSE)
  system2("apt-get", c("install", "-y", "python3-scipy"), stdout = FALSE,
          env = "DEBIAN_FRONTEND=noninteractive")
  stopifnot(has_scipy())
}
bench_dir <- if (file.exists("bench/lsqr_scipy.py")) "bench" else "."
scipy_script <- file.path(bench_dir, "lsqr_scipy.py")

# The two-products loop, compiled like the package (no fused multiply-add).
build <- file.path(tempdir(), "products")
dir.create(build, showWarnings = FALSE)
invisible(file.copy(file.path(bench_dir, "lsqr_products.cpp"), build,
                    overwrite = TRUE))
local({
  old <- setwd(build)
  on.exit(setwd(old))
  Sys.setenv(PKG_CXXFLAGS = "-ffp-contract=off")
  stopifnot(system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", "products.so",
                      "lsqr_products.cpp"), stdout = FALSE) == 0)
})
dyn.load(file.path(build, "products.so"))

# m x n with `per_row` entries per row in random columns (duplicates summed),
# values N(0, 1): well conditioned when m is well above n. Column scales
# from 1 down to 10^-spread make it ill conditioned, so that a fixed number
# of iterations runs without converging.
random_problem <- function(m, n, per_row, seed, spread = 0) {
  set.seed(seed)
  j <- sample.int(n, m * per_row, replace = TRUE)
  A <- sparseMatrix(i = rep(seq_len(m), each = per_row), j = j,
                    x = rnorm(m * per_row) * 10^(-spread * (j - 1) / n),
                    dims = c(m, n))
  list(A = A, b = rnorm(m))
}

write_problem <- function(A, b, prefix) {
  R <- as(A, "RsparseMatrix")
  writeLines(paste(nrow(R), ncol(R), length(R@x)), paste0(prefix, "meta.txt"))
  put <- function(x, file, size) {
    con <- file(paste0(prefix, file), "wb")
    on.exit(close(con))
    writeBin(x, con, size = size, endian = "little")
  }
  put(R@p, "indptr.bin", 4L)
  put(R@j, "indices.bin", 4L)
  put(R@x, "data.bin", 8L)
  put(as.double(b), "b.bin", 8L)
}

scipy <- function(prefix, ...) {
  out <- system2(python, c(scipy_script, prefix, ...), stdout = TRUE)
  fields <- strsplit(strsplit(out[length(out)], " ")[[1]], "=")
  stats::setNames(as.numeric(vapply(fields, `[`, "", 2L)),
                  vapply(fields, `[`, "", 1L))
}

# Best of three of `reps` calls, per call.
best_time <- function(f, reps) {
  min(replicate(3, system.time(for (r in seq_len(reps)) f())[["elapsed"]])) /
    reps
}

nuro_fixed <- function(A, b, k1, k2, reps) {
  run <- function(k) lsqr(A, b, atol = 0, btol = 0, conlim = 0, itnlim = k)
  stopifnot(run(k1)$itn == k1, run(k2)$itn == k2)
  t1 <- best_time(function() run(k1), reps)
  t2 <- best_time(function() run(k2), reps)
  per_iter <- (t2 - t1) / (k2 - k1)
  c(per_iter = per_iter, fixed = t1 - k1 * per_iter)
}

products_time <- function(A, reps) {
  R <- as(A, "RsparseMatrix")
  iw <- c(diff(R@p), R@j + 1L)
  m <- nrow(R)
  n <- ncol(R)
  best <- Inf
  for (i in 1:3) {
    out <- .C("products_loop", reps = as.integer(reps), m = m, iw = iw,
              rw = R@x, x0 = rnorm(n), y0 = rnorm(m), x = double(n),
              y = double(m), seconds = 0)
    best <- min(best, out$seconds)
  }
  best / reps
}

sizes <- data.frame(m = c(2000, 5000, 20000, 50000, 200000),
                    n = c(200, 500, 2000, 5000, 20000), per_row = 10)
k1 <- 20L
k2 <- 120L
rows <- list()
for (s in seq_len(nrow(sizes))) {
  p <- random_problem(sizes$m[s], sizes$n[s], sizes$per_row[s], seed = s,
                      spread = 6)
  nnz <- length(p$A@x)
  reps <- max(1L, round(2e6 / nnz))  # about the same work at every size
  prefix <- file.path(tempdir(), sprintf("lsqr%d_", s))
  write_problem(p$A, p$b, prefix)
  rp <- local({
    R <- as(p$A, "RsparseMatrix")
    list(m = nrow(R), n = ncol(R), iw = c(diff(R@p), R@j + 1L), rw = R@x)
  })
  ours <- nuro_fixed(p$A, p$b, k1, k2, reps)
  packed <- nuro_fixed(rp, p$b, k1, k2, reps)
  theirs <- scipy(prefix, "fixed", k1, k2, reps)
  stopifnot(theirs[["itn1"]] == k1, theirs[["itn2"]] == k2)
  bound <- products_time(p$A, 10L * reps)
  rows[[s]] <- data.frame(
    m = sizes$m[s], n = sizes$n[s], nnz = nnz,
    nuro_us = 1e6 * ours[["per_iter"]],
    scipy_us = 1e6 * theirs[["per_iter"]],
    products_us = 1e6 * bound,
    scipy_over_nuro = theirs[["per_iter"]] / ours[["per_iter"]],
    nuro_over_products = ours[["per_iter"]] / bound,
    call_ms_Matrix = 1e3 * ours[["fixed"]],
    call_ms_packed = 1e3 * packed[["fixed"]])
}
table <- do.call(rbind, rows)
cat(sprintf("Time per iteration (us), iterations %d to %d, best of 3;",
            k1, k2),
    "call_ms_*: one-off cost of an lsqr() call (checks, conversion, copies)",
    "for a dgCMatrix and for a row-packed list.\n", sep = "\n")
print(format(table, digits = 3), row.names = FALSE)

# Both solvers to convergence on a well-conditioned problem.
p <- random_problem(20000, 2000, 10, seed = 99)
prefix <- file.path(tempdir(), "lsqr_conv_")
write_problem(p$A, p$b, prefix)
tol <- 1e-10
fit <- lsqr(p$A, p$b, atol = tol, btol = tol, itnlim = 100000)
theirs <- scipy(prefix, "converge", tol)
x_scipy <- readBin(paste0(prefix, "x.bin"), "double", n = 2000,
                   endian = "little")
cat("\nTo convergence, m = 20000, n = 2000, nnz = ", length(p$A@x),
    ", atol = btol = ", tol, ":\n", sep = "")
print(data.frame(solver = c("NURO lsqr()", "scipy lsqr"),
                 istop = c(fit$istop, theirs[["istop"]]),
                 itn = c(fit$itn, theirs[["itn"]])), row.names = FALSE)
cat(sprintf("relative difference of the solutions: %.3g\n",
            sqrt(sum((fit$x - x_scipy)^2)) / sqrt(sum(x_scipy^2))))
