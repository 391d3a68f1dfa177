# lsqr() on the machine a user has, side by side in one run, as ratios:
#
# A. One walk of A per iteration (passes = 1) against two (passes = 2), per
#    iteration, on one thread and on eight, by row (dgRMatrix) and by
#    column (dgCMatrix), against one and two streaming reads of A's bytes.
# C. A busy machine: end to end to the same tolerance while busy loops run
#    on half the cores (bench/busy_loops.R), with the
#    default thread count, one thread, and SciPy; and the same quiet.
# D. Two cores (taskset -c 0,1): threads = 8 asked against one thread, end
#    to end, in a subprocess pinned to the two cores.
# The targets of each part are printed with its table.
#
# Run from the package root, NURO installed or on R_LIBS, under the lock on
# a shared machine (C adds its own load, so nothing else should):
#   flock /tmp/nuro-bench.lock Rscript bench/lsqr_load.R

suppressPackageStartupMessages({
  library(NURO)
  library(Matrix)
})
bench_dir <- if (file.exists("bench/lsqr_common.R")) "bench" else "."
source(file.path(bench_dir, "lsqr_common.R"))
source(file.path(bench_dir, "busy_loops.R"))

# The machine's load as the run starts and before each part (a shared
# machine: the figures are only as quiet as it is).
say_load <- function(part) {
  if (file.exists("/proc/loadavg")) {
    cat(sprintf("[%s] load average %s\n", part,
                paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3],
                      collapse = " ")))
  }
}
say_load("start")
k1 <- 2L
k2 <- 52L
cores <- parallel::detectCores()
problems <- list(
  "200000x20000" = random_problem(200000, 20000, 10, seed = 5, spread = 6),
  "20000x2000" = random_problem(20000, 2000, 10, seed = 3, spread = 6),
  "2000x20000" = random_problem(2000, 20000, 100, seed = 4, spread = 6),
  "ray 96" = ray_problem(96, 32, 96, seed = 7),
  "ray 160" = ray_problem(160, 240, 160, seed = 8))

reps_for <- function(A) max(1L, round(1e6 / length(A@x)))
per_iter_us <- function(A, b, threads, ...) {
  1e6 * nuro_fixed(A, b, k1, k2, reps_for(A), threads = threads, ...)[[
    "per_iter"]]
}

# A. One pass against two.
rows <- list()
for (name in names(problems)) {
  p <- problems[[name]]
  stream <- 1e6 * stream_time(p$A, 5L * reps_for(p$A))
  for (form in c("dgR", "dgC")) {
    A <- if (form == "dgR") as(p$A, "RsparseMatrix") else p$A
    for (th in c(1, 8)) {
      two <- per_iter_us(A, p$b, th, passes = 2)
      one <- per_iter_us(A, p$b, th, passes = 1)
      rows[[length(rows) + 1L]] <- data.frame(
        problem = name, form = form, threads = th,
        MB = round(12 * length(p$A@x) / 2^20, 1), pass1_us = one,
        pass2_us = two, stream1_us = stream, two_over_one = two / one,
        pass1_over_stream1 = one / stream, pass2_over_stream2 = two / (2 * stream))
    }
  }
}
say_load("A done")
cat(paste("A. Per iteration (us), passes = 1 and 2, against one streaming",
          "read of A (stream1). Target: one thread, beyond the cache,",
          "passes = 1 within 1.3 x stream1.\n"))
print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)

# C. A busy machine. Well-conditioned problems solved to `tol`, best of 3.
tol <- 1e-8
well <- list(
  "5000x500" = random_problem(5000, 500, 10, seed = 102),
  "50000x5000" = random_problem(50000, 5000, 10, seed = 104),
  "200000x20000" = random_problem(200000, 20000, 10, seed = 105),
  "ray 96" = problems[["ray 96"]])
for (name in names(well)) {
  prefix <- file.path(tempdir(), paste0("load_", gsub("[^a-z0-9]", "_", name)))
  write_problem(well[[name]]$A, well[[name]]$b, prefix)
  well[[name]]$prefix <- prefix
}
end_to_end <- function(p, threads) {
  solve <- function() {
    lsqr(p$A, p$b, atol = tol, btol = tol, itnlim = 100000, threads = threads)
  }
  itn <- solve()$itn
  best_time(solve, max(1L, round(2e7 / (length(p$A@x) * max(itn, 1)))))
}
run_all <- function(label) {
  out <- list()
  for (name in names(well)) {
    p <- well[[name]]
    default <- end_to_end(p, NULL)
    one <- end_to_end(p, 1)
    theirs <- scipy(p$prefix, "solve", tol)[["seconds"]]
    out[[name]] <- data.frame(
      machine = label, problem = name, default_ms = 1e3 * default,
      one_thread_ms = 1e3 * one, scipy_ms = 1e3 * theirs,
      scipy_over_default = theirs / default, one_over_default = one / default)
  }
  do.call(rbind, out)
}
say_load("C")
quiet <- run_all("quiet")
load_seconds <- 120
pids <- start_load(cores %/% 2, load_seconds)
started <- Sys.time()
busy <- run_all(sprintf("busy (%d loops)", cores %/% 2))
if (difftime(Sys.time(), started, units = "secs") > load_seconds) {
  cat("(the load ended before the busy runs did: raise load_seconds)\n")
}
cat(sprintf(paste("\nC. End to end to atol = btol = %g, best of 3; default",
                  "threads = %d of %d cores. Targets under load: default",
                  ">= 1.5 x SciPy and never slower than one thread.\n"),
            tol, NURO:::resolve_threads(NULL), cores))
print(format(rbind(quiet, busy), digits = 3), row.names = FALSE)
stop_load(pids)

# D. Two cores: threads = 8 asked, against one thread, in a pinned process.
if (nzchar(Sys.which("taskset"))) {
  input <- tempfile(fileext = ".rds")
  output <- tempfile(fileext = ".rds")
  saveRDS(lapply(well, `[`, c("A", "b")), input)
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages({library(NURO); library(Matrix)})",
    "args <- commandArgs(TRUE); problems <- readRDS(args[1])",
    sprintf("tol <- %g", tol),
    "best <- function(f, reps) min(replicate(3, system.time(for (r in seq_len(reps)) f())[['elapsed']])) / reps",
    "time_it <- function(p, th) { solve <- function() lsqr(p$A, p$b, atol = tol, btol = tol, itnlim = 100000, threads = th); itn <- solve()$itn; best(solve, max(1L, round(2e7 / (length(p$A@x) * max(itn, 1))))) }",
    "saveRDS(lapply(problems, function(p) c(one = time_it(p, 1), eight = time_it(p, 8))), args[2])"),
    script)
  status <- system2("taskset", c("-c", "0,1", file.path(R.home("bin"), "Rscript"),
                                 script, input, output))
  if (status == 0) {
    pinned <- readRDS(output)
    cat(paste("\nD. taskset -c 0,1: end to end, threads = 8 asked against one",
              "thread (lsqr() uses at most the cores it finds, here 15, so 8",
              "threads share 2 cores). Target: eight_over_one <= 1.2.\n"))
    print(format(data.frame(
      problem = names(pinned),
      one_ms = 1e3 * vapply(pinned, `[[`, 0, "one"),
      eight_ms = 1e3 * vapply(pinned, `[[`, 0, "eight"),
      eight_over_one = vapply(pinned, function(t) t[["eight"]] / t[["one"]], 0)),
      digits = 3), row.names = FALSE)
  }
}
