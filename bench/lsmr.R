# NURO's lsmr() against SciPy's scipy.sparse.linalg.lsmr on the same
# problems (written to files that both read), against lsqr() and the
# physical limits of an iteration (the plain loops of one product with A
# and one with A', two streaming reads of A's bytes), and the cost of A as
# R functions.
#
# 1. End to end to the same tolerance: iterations, the relative difference
#    of the two solutions, and the time of NURO (one thread and eight) and
#    SciPy (one thread), on well-conditioned problems, a tomography ray
#    matrix and an ill-conditioned damped one.
# 2. Time per iteration on one thread, as (time(K2) - time(K1)) /
#    (K2 - K1) with every stopping test off: lsmr() and lsqr() on the
#    dgCMatrix, SciPy's lsmr on its CSR matrix, and the bound loops.
# 3. A as R functions: time per iteration of lsmr() on a diagonal matrix
#    in place and as two R functions (the difference is the cost of
#    calling back), and on a random dgCMatrix in place and as a
#    linear_operator() of the Matrix package's products (A %*% x,
#    crossprod(A, y)); SciPy on its CSR matrix and on a LinearOperator of
#    Python functions.
# 4. The cost of history = TRUE, and of a callback every iteration.
# 5. A busy machine: section 1's largest problem end to end while busy
#    loops (which stop by themselves) hold half the cores.
# 6. Many right-hand sides: time per iteration of lsmr(A, B) with k = 1,
#    2, 4, 8 columns in lockstep (one walk of A per product for all
#    columns) over that of one column, on 1 thread and at the default
#    threads, on rays 150^2 and the 200000 x 20000 matrix (lsqr() beside
#    it); and the same with M, a Diagonal() of the column norms, for
#    lsmr() and lsqr().
#
# Run from the package root, NURO installed or on R_LIBS, and on a shared
# machine under a lock so that no other timing overlaps:
#   flock /tmp/nuro-bench.lock Rscript bench/lsmr.R [SECTION ...]
# (all six sections when none is named).

suppressPackageStartupMessages({
  library(NURO)
  library(Matrix)
})
bench_dir <- if (file.exists("bench/lsqr_common.R")) "bench" else "."
source(file.path(bench_dir, "lsqr_common.R"))
scipy_script <- file.path(bench_dir, "lsmr_scipy.py")  # for scipy()

prefix_of <- function(name, kind = "solve") {
  file.path(tempdir(), paste0(kind, "_", gsub("[^a-z0-9]", "_", name)))
}
relative_difference <- function(x, y) sqrt(sum((x - y)^2)) / sqrt(sum(y^2))
sections <- as.integer(commandArgs(trailingOnly = TRUE))
if (!length(sections)) sections <- 1:6

sizes <- data.frame(m = c(2000, 20000, 200000), n = c(200, 2000, 20000))
problems <- list()
for (s in seq_len(nrow(sizes))) {
  name <- sprintf("%gx%g", sizes$m[s], sizes$n[s])
  problems[[name]] <- c(random_problem(sizes$m[s], sizes$n[s], 10,
                                       seed = 100 + s), damp = 0)
}
problems[["ray 96"]] <- c(ray_problem(96, 32, 96, seed = 7), damp = 0)
problems[["20000x2000 ill, damped"]] <-
  c(random_problem(20000, 2000, 10, seed = 5, spread = 4), damp = 1e-3)
# For fixed iteration counts: column scales over six decades, so that no
# stopping test (not even machine precision) ends the run early.
timed <- list()
for (s in seq_len(nrow(sizes))) {
  name <- sprintf("%gx%g", sizes$m[s], sizes$n[s])
  timed[[name]] <- random_problem(sizes$m[s], sizes$n[s], 10, seed = s,
                                  spread = 6)
}
timed[["ray 96"]] <- problems[["ray 96"]]
for (name in names(timed)) {
  write_problem(timed[[name]]$A, timed[[name]]$b, prefix_of(name, "timed"))
}

# 1. End to end.
tol <- 1e-8
ends <- list()
for (name in if (1 %in% sections) names(problems)) {
  p <- problems[[name]]
  prefix <- prefix_of(name)
  write_problem(p$A, p$b, prefix)
  solve <- function(threads, f = lsmr) {
    f(p$A, p$b, damp = p$damp, atol = tol, btol = tol, itnlim = 100000,
      threads = threads)
  }
  fit <- solve(1)
  reps <- max(1L, round(2e7 / (length(p$A@x) * max(fit$itn, 1))))
  seconds <- best_time(function() solve(1), reps)
  seconds8 <- best_time(function() solve(8), reps)
  theirs <- scipy(prefix, "solve", tol, p$damp)
  x_scipy <- readBin(paste0(prefix, "x.bin"), "double", n = ncol(p$A),
                     endian = "little")
  by_lsqr <- solve(1, lsqr)
  ends[[name]] <- data.frame(
    problem = name, nnz = length(p$A@x), nuro_itn = fit$itn,
    scipy_itn = theirs[["itn"]], lsqr_itn = by_lsqr$itn,
    nuro_istop = fit$istop, scipy_istop = theirs[["istop"]],
    rel_diff_x = relative_difference(fit$x, x_scipy),
    rel_diff_lsqr = relative_difference(fit$x, by_lsqr$x),
    nuro_ms = 1e3 * seconds, nuro_8t_ms = 1e3 * seconds8,
    scipy_ms = 1e3 * theirs[["seconds"]],
    scipy_over_nuro = theirs[["seconds"]] / seconds,
    scipy_over_nuro_8t = theirs[["seconds"]] / seconds8)
}
if (1 %in% sections) {
  cat(sprintf(paste("1. End to end to atol = btol = %g, best of 3: NURO's",
                    "lsmr() on the dgCMatrix on one thread and on 8, SciPy's",
                    "lsmr on its CSR matrix (one thread); lsqr_itn and",
                    "rel_diff_lsqr: NURO's lsqr() on the same problem (on",
                    "ill-conditioned problems two solvers stopped at the same",
                    "tolerance differ by about that much). SciPy's istop 2 is",
                    "NURO's 3 for a damped problem.\n"), tol))
  print(format(do.call(rbind, ends), digits = 3), row.names = FALSE)
}

# 2. Per iteration on one thread.
k1 <- 2L
k2 <- 102L
rows <- list()
for (name in if (2 %in% sections) names(timed)) {
  p <- timed[[name]]
  nnz <- length(p$A@x)
  reps <- max(1L, round(2e6 / nnz))
  ours <- nuro_fixed(p$A, p$b, k1, k2, reps, solve = lsmr)
  lsqr_t <- nuro_fixed(p$A, p$b, k1, k2, reps)
  theirs <- scipy(prefix_of(name, "timed"), "fixed", k1, k2,
                  reps)
  stopifnot(theirs[["itn1"]] == k1, theirs[["itn2"]] == k2)
  plain <- products_time(p$A, 10L * reps)
  stream <- 2 * stream_time(p$A, 10L * reps)
  rows[[name]] <- data.frame(
    problem = name, nnz = nnz,
    lsmr_us = 1e6 * ours[["per_iter"]], lsqr_us = 1e6 * lsqr_t[["per_iter"]],
    scipy_us = 1e6 * theirs[["per_iter"]], plain_us = 1e6 * plain,
    stream2_us = 1e6 * stream,
    scipy_over_lsmr = theirs[["per_iter"]] / ours[["per_iter"]],
    lsmr_over_lsqr = ours[["per_iter"]] / lsqr_t[["per_iter"]],
    lsmr_over_stream2 = ours[["per_iter"]] / stream,
    oneoff_ms = 1e3 * ours[["fixed"]])
}
if (2 %in% sections) {
  cat(sprintf(paste("\n2. Time per iteration on one thread (us), iterations",
                    "%d to %d, best of 3: lsmr() and lsqr() on the dgCMatrix,",
                    "SciPy's lsmr on its CSR matrix; plain: one product with A",
                    "and one with A' by the plain loops; stream2: two",
                    "streaming reads of A's bytes.\n"), k1, k2))
  print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)
}

# 3. A as R functions.
# A diagonal m x n matrix with entries over six decades, in place and as
# two R functions of a few vector operations: the difference is what
# calling back costs per iteration (two calls, their arguments and results
# copied and checked). Then a random A in place and as the Matrix
# package's products, against SciPy's CSR matrix and LinearOperator.
diagonal_operator <- function(m, n) {
  d <- 10^seq(0, -6, length.out = n)
  zeros <- double(m - n)
  list(A = sparseMatrix(i = seq_len(n), j = seq_len(n), x = d, dims = c(m, n)),
       op = linear_operator(function(x) c(d * x, zeros),
                            function(y) d * y[seq_len(n)], c(m, n)),
       b = rep(1, m))
}
rows <- list()
for (name in if (3 %in% sections) names(timed)[1:3]) {
  p <- timed[[name]]
  A <- p$A
  nnz <- length(A@x)
  reps <- max(1L, round(2e5 / nnz))
  dg <- diagonal_operator(nrow(A), ncol(A))
  diag_in_place <- nuro_fixed(dg$A, dg$b, k1, k2, reps, solve = lsmr)
  diag_op <- nuro_fixed(dg$op, dg$b, k1, k2, reps, solve = lsmr)
  by_matrix <- linear_operator(function(x) A %*% x,
                               function(y) crossprod(A, y), dim(A))
  in_place <- nuro_fixed(A, p$b, k1, k2, reps, solve = lsmr)
  matrix_op <- nuro_fixed(by_matrix, p$b, k1, k2, reps, solve = lsmr)
  theirs <- scipy(prefix_of(name, "timed"), "fixed", k1, k2,
                  reps)
  theirs_op <- scipy(prefix_of(name, "timed"), "fixed", k1, k2,
                     reps, "op")
  rows[[name]] <- data.frame(
    problem = name, nnz = nnz,
    diag_in_place_us = 1e6 * diag_in_place[["per_iter"]],
    diag_op_us = 1e6 * diag_op[["per_iter"]],
    callback_us = 1e6 * (diag_op[["per_iter"]] - diag_in_place[["per_iter"]]),
    in_place_us = 1e6 * in_place[["per_iter"]],
    Matrix_op_us = 1e6 * matrix_op[["per_iter"]],
    Matrix_op_over_in_place = matrix_op[["per_iter"]] / in_place[["per_iter"]],
    scipy_us = 1e6 * theirs[["per_iter"]],
    scipy_op_us = 1e6 * theirs_op[["per_iter"]],
    Matrix_op_over_scipy_op = matrix_op[["per_iter"]] / theirs_op[["per_iter"]])
}
if (3 %in% sections) {
  cat(sprintf(paste("\n3. A as R functions, lsmr() per iteration on one",
                    "thread (us), iterations %d to %d. diag: an m x n",
                    "diagonal in place (dgCMatrix) and as two R functions;",
                    "callback: their difference, the cost of calling back.",
                    "Then the random A in place, as a linear_operator() of",
                    "A %%*%% x and crossprod(A, y), and SciPy's lsmr on its",
                    "CSR matrix and on a LinearOperator of Python",
                    "functions.\n"), k1, k2))
  print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)
}

# 4. Histories and callbacks.
if (4 %in% sections) {
  p <- timed[["20000x2000"]]
  reps <- max(1L, round(2e6 / length(p$A@x)))
  plain_t <- nuro_fixed(p$A, p$b, k1, k2, reps, solve = lsmr)
  history_t <- nuro_fixed(p$A, p$b, k1, k2, reps, solve = lsmr,
                          history = TRUE)
  callback_t <- nuro_fixed(p$A, p$b, k1, k2, reps, solve = lsmr,
                           callback = function(state) FALSE)
  cat(sprintf(paste("\n4. lsmr() per iteration on 20000 x 2000 (one thread):",
                    "%.1f us plain, %.1f us with history = TRUE (x%.3f),",
                    "%.1f us with a callback every iteration (x%.3f).\n"),
              1e6 * plain_t[["per_iter"]], 1e6 * history_t[["per_iter"]],
              history_t[["per_iter"]] / plain_t[["per_iter"]],
              1e6 * callback_t[["per_iter"]],
              callback_t[["per_iter"]] / plain_t[["per_iter"]]))
}

# 5. A busy machine: half the cores held by busy loops for `busy_seconds`.
if (5 %in% sections) {
  busy_seconds <- 60
  cores <- parallel::detectCores()
  for (i in seq_len(cores %/% 2)) {
    system2("timeout", c(busy_seconds, "sh", "-c",
                         shQuote("while :; do :; done")), wait = FALSE)
  }
  Sys.sleep(1)
  p <- problems[["200000x20000"]]
  write_problem(p$A, p$b, prefix_of("200000x20000"))
  busy <- function(threads) {
    best_time(function() {
      lsmr(p$A, p$b, atol = tol, btol = tol, itnlim = 100000,
           threads = threads)
    }, 1)
  }
  one <- busy(1)
  default <- busy(NULL)
  eight <- busy(8)
  theirs <- scipy(prefix_of("200000x20000"), "solve", tol, 0)
  cat(sprintf(paste("\n5. Busy machine (%d of %d cores held by busy loops):",
                    "200000 x 20000 end to end, lsmr() %.0f ms on one thread,",
                    "%.0f ms at the default count, %.0f ms on 8; SciPy %.0f ms",
                    "(ratio to the default count %.2f).\n"),
              cores %/% 2, cores, 1e3 * one, 1e3 * default, 1e3 * eight,
              1e3 * theirs[["seconds"]], theirs[["seconds"]] / default))
}

# 6. Many right-hand sides in lockstep, per iteration of k columns over
# one column's (1 would be free columns, k no sharing).
if (6 %in% sections) {
  ray <- ray_problem(150, 160, 250, seed = 9)
  lockstep <- list(
    "ray 150 lsmr" = list(A = ray$A, solve = lsmr, M = NULL),
    "200000x20000 lsmr" = list(A = timed[["200000x20000"]]$A, solve = lsmr,
                               M = NULL),
    "200000x20000 lsqr" = list(A = timed[["200000x20000"]]$A, solve = lsqr,
                               M = NULL),
    "ray 150 lsmr, M" = list(A = ray$A, solve = lsmr,
                             M = Diagonal(x = pmax(sqrt(colSums(ray$A^2)), 1))),
    "ray 150 lsqr, M" = list(A = ray$A, solve = lsqr,
                             M = Diagonal(x = pmax(sqrt(colSums(ray$A^2)), 1))))
  rows <- list()
  for (name in names(lockstep)) {
    p <- lockstep[[name]]
    set.seed(11)
    B <- matrix(rnorm(nrow(p$A) * 8), nrow(p$A))
    for (threads in list(1L, NULL)) {
      per_iter <- function(k) {
        nuro_fixed(p$A, B[, seq_len(k), drop = FALSE], 2L, 22L, 1L,
                   threads = threads, solve = p$solve, M = p$M)[["per_iter"]]
      }
      one <- per_iter(1L)
      ratios <- vapply(c(2L, 4L, 8L), function(k) per_iter(k) / one, 0)
      rows[[length(rows) + 1L]] <- data.frame(
        problem = name,
        threads = if (is.null(threads)) sprintf("default (%d)", nuro_threads())
                  else "1",
        ms_1 = 1e3 * one, k2 = ratios[1], k4 = ratios[2], k8 = ratios[3])
    }
  }
  cat(paste("\n6. Many right-hand sides in lockstep: time per iteration of k",
            "columns over one column's (ms_1), iterations 2 to 22\n"))
  print(do.call(rbind, rows), digits = 3, row.names = FALSE)
}
