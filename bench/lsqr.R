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

bench_dir <- if (file.exists("bench/lsqr_common.R")) "bench" else "."
source(file.path(bench_dir, "lsqr_common.R"))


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
