# The default thread count against one thread (and against every core),
# for lsqr() and for interpolation onto a grid and at points, side by side
# in one run: first on a quiet machine, then with busy loops on half the
# cores, as on a shared server. The default takes half the cores so that a
# round of blocks does not wait for a thread that another program holds;
# the question is whether it stays faster than one thread under that load.
#
# Run from the package root, NURO installed or on R_LIBS, under the lock on
# a shared machine (the busy part adds its own load, so nothing else
# should run):
#   flock /tmp/nuro-bench.lock Rscript bench/threads_load.R

suppressPackageStartupMessages({
  library(NURO)
  library(Matrix)
})
bench_dir <- if (file.exists("bench/busy_loops.R")) "bench" else "."
source(file.path(bench_dir, "busy_loops.R"))

cores <- NURO:::available_cores()
default <- nuro_threads()

# Best of 3 rounds of `reps` calls, seconds per call.
best_time <- function(f, reps) {
  min(replicate(3, system.time(for (r in seq_len(reps)) f())[["elapsed"]])) /
    reps
}

# Well-conditioned sparse problems (m well above n), solved to 1e-8.
sparse_problem <- function(m, n, per_row, seed) {
  set.seed(seed)
  list(A = rsparsematrix(m, n, nnz = m * per_row), b = rnorm(m))
}
lsqr_case <- function(p) {
  function(threads) lsqr(p$A, p$b, atol = 1e-8, btol = 1e-8, threads = threads)
}

set.seed(9)
grid <- list(x = seq(0, 10, length.out = 1000), y = seq(-5, 5, length.out = 1000))
grid$z <- outer(grid$y, grid$x, function(y, x) sin(x) * cos(2 * y) + x / 5)
onto_grid <- function(side, method) {
  xnew <- seq(0, 10, length.out = side)
  ynew <- seq(-5, 5, length.out = side)
  function(threads) {
    interp2grid(grid$z, grid$x, grid$y, xnew, ynew, method = method,
                threads = threads)
  }
}
at_points <- function(np, method) {
  xp <- runif(np, 0, 10)
  yp <- runif(np, -5, 5)
  function(threads) {
    interp2points(grid$z, grid$x, grid$y, xp, yp, method = method,
                  threads = threads)
  }
}

cases <- list(
  "lsqr 200000 x 20000, 2e6 entries" = lsqr_case(sparse_problem(2e5, 2e4, 10, 1)),
  "lsqr 20000 x 2000, 2e5 entries" = lsqr_case(sparse_problem(2e4, 2e3, 10, 2)),
  "grid 1000^2 -> 2000^2 bicubic" = onto_grid(2000, "bicubic"),
  "grid 1000^2 -> 450^2 bilinear" = onto_grid(450, "bilinear"),
  "points 1e6 bicubic" = at_points(1e6, "bicubic"),
  "points 2e5 bilinear" = at_points(2e5, "bilinear"))

# Calls per round: about 0.2 s of one thread's work.
reps <- vapply(cases, function(run) {
  one <- system.time(run(1L))[["elapsed"]]
  max(1L, round(0.2 / max(one, 1e-4)))
}, numeric(1))

run_all <- function(machine) {
  rows <- lapply(names(cases), function(name) {
    run <- cases[[name]]
    t_default <- best_time(function() run(default), reps[[name]])
    t_one <- best_time(function() run(1L), reps[[name]])
    t_all <- best_time(function() run(cores), reps[[name]])
    data.frame(machine = machine, case = name, default_ms = 1e3 * t_default,
               one_ms = 1e3 * t_one, all_ms = 1e3 * t_all,
               one_over_default = t_one / t_default,
               all_over_default = t_all / t_default)
  })
  do.call(rbind, rows)
}

loops <- max(1L, cores %/% 2L)
# (A shared machine is only as quiet as its other users let it be.)
if (file.exists("/proc/loadavg")) cat("load average", readLines("/proc/loadavg"), "\n")
quiet <- run_all("quiet")
pids <- start_load(loops, 600)
busy <- tryCatch(run_all(sprintf("busy (%d loops)", loops)),
                 finally = stop_load(pids))
cat(sprintf(paste("Default threads = %d of %d cores; best of 3, ms per call.",
                  "one_over_default > 1: the default is faster than one",
                  "thread; all_over_default > 1: faster than every core.",
                  "Target under load: one_over_default >= 1.\n"),
            default, cores))
options(width = 200)
print(format(rbind(quiet, busy), digits = 3), row.names = FALSE)
