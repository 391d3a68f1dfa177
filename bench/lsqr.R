# NURO's lsqr() against SciPy's scipy.sparse.linalg.lsqr on the same
# problems (written to files that both read), and against the physical
# limits of an iteration: the plain loops of one product with A and one
# with A', and two streaming reads of A's bytes.
#
# 1. Time per iteration on one thread, and the one-off cost of a call.
#    Per-iteration time is measured end to end at two iteration limits
#    K1 < K2 with every stopping test off (atol = btol = conlim = 0), as
#    (time(K2) - time(K1)) / (K2 - K1); the one-off work of a call (checks,
#    layout, allocation, and the first half-step of LSQR that every solve
#    makes) is time(K1) - K1 * per-iteration, also given in iterations. K1
#    is small, so that the one-off cost is not the small difference of two
#    large times. NURO reads the dgCMatrix that a user of the Matrix package
#    holds (and, for comparison, the same matrix by row); SciPy its CSR.
#    On one thread a dgCMatrix with at least twice as many rows as columns
#    is walked by column for 32 iterations and by row after them, so
#    NURO's figure for it includes building that index once, spread over
#    the 100 iterations.
# 2. End to end, both solvers to the same tolerance on well-conditioned
#    problems: NURO on a dgCMatrix, SciPy on a CSR matrix, as each side's
#    user holds the matrix.
# 3. Threads 1, 2, 4 and 8 on the largest problems: time per iteration, the
#    speedup over one thread, and the ratio to SciPy (one thread).
# 4. Column scaling: iterations to convergence with and without
#    scale = TRUE on a problem whose column norms span six decades.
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

# The bound loops, compiled like the package (no fused multiply-add).
source(file.path(bench_dir, "shlib.R"))
load_shlib(file.path(bench_dir, "lsqr_products.cpp"), "lsqr_products.cpp",
           "PKG_CXXFLAGS = -ffp-contract=off")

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

# A tomography ray matrix: an N x N image crossed by parallel rays at
# `angles` directions, `rays` per direction spread over the image; entry
# (ray, pixel) is the length of the ray inside the pixel. Rows hold N to
# 2N entries.
ray_problem <- function(N, angles, rays, seed) {
  set.seed(seed)
  rows <- vector("list", angles * rays)
  cols <- rows
  vals <- rows
  r <- 0L
  for (a in seq_len(angles)) {
    th <- pi * (a - 0.5) / angles
    dx <- cos(th)
    dy <- sin(th)
    for (d in seq_len(rays)) {
      s <- (d - 0.5) / rays * N - N / 2
      ox <- N / 2 - s * dy
      oy <- N / 2 + s * dx
      t <- sort(c(if (abs(dx) > 1e-12) ((0:N) - ox) / dx,
                  if (abs(dy) > 1e-12) ((0:N) - oy) / dy))
      len <- diff(t)
      mid <- t[-1L] - len / 2
      px <- ox + mid * dx
      py <- oy + mid * dy
      keep <- len > 1e-12 & px >= 0 & py >= 0 & px < N & py < N
      r <- r + 1L
      rows[[r]] <- rep.int(r, sum(keep))
      cols[[r]] <- floor(py[keep]) * N + floor(px[keep]) + 1
      vals[[r]] <- len[keep]
    }
  }
  A <- sparseMatrix(i = unlist(rows), j = unlist(cols), x = unlist(vals),
                    dims = c(angles * rays, N * N))
  list(A = A, b = rnorm(nrow(A)))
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
  # OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, where this environment sets
  # them, would pin SciPy's BLAS to another processor's kernels.
  out <- system2("env", c("-u", "OPENBLAS_CORETYPE", "-u", "OPENBLAS_L2_SIZE",
                          python, scipy_script, prefix, ...), stdout = TRUE)
  fields <- strsplit(strsplit(out[length(out)], " ")[[1]], "=")
  stats::setNames(as.numeric(vapply(fields, `[`, "", 2L)),
                  vapply(fields, `[`, "", 1L))
}

# Best of three of `reps` calls, per call.
best_time <- function(f, reps) {
  min(replicate(3, system.time(for (r in seq_len(reps)) f())[["elapsed"]])) /
    reps
}

# Per iteration and one-off cost of lsqr() on A (fixed iteration counts:
# the limit is the stop reason, so its warning is expected and muffled).
nuro_fixed <- function(A, b, k1, k2, reps, threads = 1) {
  run <- function(k) {
    suppressWarnings(lsqr(A, b, atol = 0, btol = 0, conlim = 0, itnlim = k,
                          threads = threads))
  }
  stopifnot(run(k1)$itn == k1, run(k2)$itn == k2)
  t1 <- best_time(function() run(k1), reps)
  t2 <- best_time(function() run(k2), reps)
  per_iter <- (t2 - t1) / (k2 - k1)
  c(per_iter = per_iter, fixed = t1 - k1 * per_iter)
}

row_packed <- function(A) {
  R <- as(A, "RsparseMatrix")
  list(m = nrow(R), n = ncol(R), iw = c(diff(R@p), R@j + 1L), rw = R@x)
}

products_time <- function(A, reps) {
  rp <- row_packed(A)
  best <- Inf
  for (i in 1:3) {
    out <- .C("products_loop", reps = as.integer(reps), m = rp$m, iw = rp$iw,
              rw = rp$rw, x0 = rnorm(rp$n), y0 = rnorm(rp$m),
              x = double(rp$n), y = double(rp$m), seconds = 0)
    best <- min(best, out$seconds)
  }
  best / reps
}

# One read of A's bytes as the dgCMatrix holds them (values, row indices,
# column offsets).
stream_time <- function(A, reps) {
  best <- Inf
  for (i in 1:3) {
    out <- .C("stream_loop", reps = as.integer(reps), nnz = length(A@x),
              idx = A@i, val = A@x, lines = ncol(A), ptr = A@p, sink = 0,
              seconds = 0)
    best <- min(best, out$seconds)
  }
  best / reps
}

k1 <- 2L
k2 <- 102L
problems <- list()
sizes <- data.frame(m = c(2000, 5000, 20000, 50000, 200000),
                    n = c(200, 500, 2000, 5000, 20000))
for (s in seq_len(nrow(sizes))) {
  problems[[sprintf("%gx%g", sizes$m[s], sizes$n[s])]] <- local({
    p <- random_problem(sizes$m[s], sizes$n[s], 10, seed = s, spread = 6)
    p$shape <- "random, 10 per row"
    p
  })
}
problems[["ray 96"]] <- c(ray_problem(96, 32, 96, seed = 7),
                          shape = "ray, 96 x 96 image")
problems[["ray 160"]] <- c(ray_problem(160, 240, 160, seed = 8),
                           shape = "ray, 160 x 160 image")

rows <- list()
cached <- list()
for (name in names(problems)) {
  p <- problems[[name]]
  nnz <- length(p$A@x)
  reps <- max(1L, round(2e6 / nnz))  # about the same work at every size
  prefix <- file.path(tempdir(), gsub("[^a-z0-9]", "_", name))
  write_problem(p$A, p$b, prefix)
  ours <- nuro_fixed(p$A, p$b, k1, k2, reps)
  by_row <- nuro_fixed(as(p$A, "RsparseMatrix"), p$b, k1, k2, reps)
  theirs <- scipy(prefix, "fixed", k1, k2, reps)
  stopifnot(theirs[["itn1"]] == k1, theirs[["itn2"]] == k2)
  plain <- products_time(p$A, 10L * reps)
  stream <- 2 * stream_time(p$A, 10L * reps)
  cached[[name]] <- list(prefix = prefix, ours = ours, theirs = theirs)
  rows[[name]] <- data.frame(
    problem = name, m = nrow(p$A), n = ncol(p$A), nnz = nnz,
    MB = round((12 * nnz + 4 * ncol(p$A)) / 2^20, 1),
    nuro_us = 1e6 * ours[["per_iter"]],
    nuro_row_us = 1e6 * by_row[["per_iter"]],
    scipy_us = 1e6 * theirs[["per_iter"]],
    plain_us = 1e6 * plain, stream2_us = 1e6 * stream,
    scipy_over_nuro = theirs[["per_iter"]] / ours[["per_iter"]],
    nuro_over_stream2 = ours[["per_iter"]] / stream,
    oneoff_ms = 1e3 * ours[["fixed"]],
    oneoff_iters = ours[["fixed"]] / ours[["per_iter"]],
    scipy_oneoff_ms = 1e3 * theirs[["fixed"]])
}
table <- do.call(rbind, rows)
cat(sprintf(paste("1. Time per iteration on one thread (us), iterations %d",
                  "to %d, best of 3. nuro: lsqr() on the dgCMatrix;",
                  "nuro_row: on the same matrix by row (dgRMatrix);",
                  "plain: one product with A and one with A' by the plain",
                  "loops; stream2: two streaming reads of A's bytes.",
                  "oneoff: the one-off cost of a call (checks, layout,",
                  "allocation), in ms and in iterations.\n"), k1, k2))
print(format(table, digits = 3), row.names = FALSE)

# 2. End to end to the same tolerance, on well-conditioned problems.
tol <- 1e-8
ends <- list()
well <- list()
for (s in seq_len(nrow(sizes))) {
  well[[sprintf("%gx%g", sizes$m[s], sizes$n[s])]] <-
    random_problem(sizes$m[s], sizes$n[s], 10, seed = 100 + s)
}
well[["ray 96"]] <- problems[["ray 96"]]
for (name in names(well)) {
  p <- well[[name]]
  prefix <- file.path(tempdir(), paste0("conv_", gsub("[^a-z0-9]", "_", name)))
  write_problem(p$A, p$b, prefix)
  itnlim <- 100000
  fit <- lsqr(p$A, p$b, atol = tol, btol = tol, itnlim = itnlim, threads = 1)
  reps <- max(1L, round(2e7 / (length(p$A@x) * max(fit$itn, 1))))
  seconds <- best_time(function() {
    lsqr(p$A, p$b, atol = tol, btol = tol, itnlim = itnlim, threads = 1)
  }, reps)
  seconds8 <- best_time(function() {
    lsqr(p$A, p$b, atol = tol, btol = tol, itnlim = itnlim, threads = 8)
  }, reps)
  theirs <- scipy(prefix, "solve", tol)
  x_scipy <- readBin(paste0(prefix, "x.bin"), "double", n = ncol(p$A),
                     endian = "little")
  ends[[name]] <- data.frame(
    problem = name, nnz = length(p$A@x), nuro_itn = fit$itn,
    scipy_itn = theirs[["itn"]], nuro_ms = 1e3 * seconds,
    nuro_8t_ms = 1e3 * seconds8, scipy_ms = 1e3 * theirs[["seconds"]],
    scipy_over_nuro = theirs[["seconds"]] / seconds,
    scipy_over_nuro_8t = theirs[["seconds"]] / seconds8,
    rel_diff_x = sqrt(sum((fit$x - x_scipy)^2)) / sqrt(sum(x_scipy^2)))
}
cat(sprintf(paste("\n2. End to end to atol = btol = %g, best of 3: NURO on",
                  "the dgCMatrix on one thread and on 8, SciPy on its CSR",
                  "matrix (one thread).\n"), tol))
print(format(do.call(rbind, ends), digits = 3), row.names = FALSE)

# 3. Threads.
threads_rows <- list()
for (name in c("200000x20000", "ray 160")) {
  p <- problems[[name]]
  nnz <- length(p$A@x)
  reps <- max(1L, round(2e6 / nnz))
  one <- NULL
  for (th in c(1, 2, 4, 8)) {
    t <- if (th == 1) cached[[name]]$ours else
      nuro_fixed(p$A, p$b, k1, k2, reps, threads = th)
    if (th == 1) one <- t
    scipy_t <- cached[[name]]$theirs[["per_iter"]]
    threads_rows[[paste(name, th)]] <- data.frame(
      problem = name, threads = th, nuro_us = 1e6 * t[["per_iter"]],
      speedup = one[["per_iter"]] / t[["per_iter"]],
      scipy_over_nuro = scipy_t / t[["per_iter"]],
      oneoff_ms = 1e3 * t[["fixed"]],
      oneoff_iters = t[["fixed"]] / t[["per_iter"]])
  }
}
cat(paste("\n3. Threads: time per iteration of lsqr() on the dgCMatrix,",
          "speedup over one thread, ratio to SciPy (one thread), one-off",
          "cost (with threads it includes the cross index).\n"))
print(format(do.call(rbind, threads_rows), digits = 3), row.names = FALSE)

# 4. Column scaling on columns whose norms span six decades.
p <- random_problem(20000, 2000, 10, seed = 99)
D <- Diagonal(x = 10^seq(0, -6, length.out = 2000))
As <- p$A %*% D
plain_fit <- lsqr(As, p$b, atol = tol, btol = tol, itnlim = 100000,
                  threads = 1)
scaled_fit <- lsqr(As, p$b, atol = tol, btol = tol, itnlim = 100000,
                   scale = TRUE, threads = 1)
cat(sprintf(paste("\n4. Column norms spanning 6 decades (20000 x 2000):",
                  "%d iterations unscaled (istop %d), %d with scale = TRUE",
                  "(istop %d); relative difference of the solutions %.2g.\n"),
            plain_fit$itn, plain_fit$istop, scaled_fit$itn, scaled_fit$istop,
            sqrt(sum((plain_fit$x - scaled_fit$x)^2)) /
              sqrt(sum(scaled_fit$x^2))))
