# Many right-hand sides: lsqr(A, B) with k = 1, 2, 4, 8, 16 columns, whose
# iterations run in lockstep and share each walk of A, against k separate
# solves of one column each, and against two streaming reads of A's bytes
# (the least an iteration that reads A twice can cost). In lockstep the
# columns' vectors are interleaved in groups of up to four, so that one
# lookup of an entry of A serves the whole group, and the groups take each
# stretch of the walk in turn, so that A is read from memory once.
#
# Time per iteration is measured end to end at two iteration limits
# K1 < K2 with every stopping test off (atol = btol = conlim = 0), as
# (time(K2) - time(K1)) / (K2 - K1), so that the one-off work of a call
# drops out. "per column 1" is the time of one iteration of all k columns
# over that of one column alone: 1 would be free columns, k no sharing.
# On 1 thread and at the default threads (nuro_threads()).
#
# Run from the package root, NURO installed or on R_LIBS, and on a shared
# machine under a lock so that no other timing overlaps:
#   flock /tmp/nuro-bench.lock Rscript bench/lsqr_columns.R

bench_dir <- if (file.exists("bench/lsqr_common.R")) "bench" else "."
source(file.path(bench_dir, "lsqr_common.R"))  # NURO, Matrix, problems, timers

k1 <- 2L
k2 <- 22L
columns <- c(1L, 2L, 4L, 8L, 16L)
problems <- list(
  "ray 150" = ray_problem(150, 160, 250, seed = 9),
  "random 200000x20000" = random_problem(200000, 20000, 10, seed = 5)
)

# The columns of B solved one after the other, one call each.
one_by_one <- function(A, B, ...) {
  for (j in seq_len(ncol(B))) fit <- lsqr(A, B[, j], ...)
  fit
}

# Per iteration of lsqr(A, B) (all columns in one call), or of the k calls
# on one column each when `separate`; best of 3.
per_iteration <- function(A, B, threads, separate) {
  solve <- if (separate) one_by_one else lsqr
  nuro_fixed(A, B, k1, k2, 3L, threads, solve = solve)[["per_iter"]]
}

rows <- list()
for (name in names(problems)) {
  A <- problems[[name]]$A
  set.seed(11)
  B <- matrix(rnorm(nrow(A) * max(columns)), nrow(A))
  stream2 <- 2 * stream_time(A, 20)
  for (threads in list(1L, NULL)) {
    label <- if (is.null(threads)) sprintf("default (%d)", nuro_threads())
             else "1"
    one <- per_iteration(A, B[, 1, drop = FALSE], threads, FALSE)
    for (k in columns) {
      Bk <- B[, seq_len(k), drop = FALSE]
      together <- if (k == 1L) one else per_iteration(A, Bk, threads, FALSE)
      apart <- if (k == 1L) one else per_iteration(A, Bk, threads, TRUE)
      rows[[length(rows) + 1L]] <- data.frame(
        problem = name, threads = label, k = k,
        ms_per_iteration = 1e3 * together,
        per_column_1 = together / one,
        separate_per_column_1 = apart / one,
        over_two_reads = together / stream2)
    }
  }
}
table <- do.call(rbind, rows)
cat(sprintf("lsqr(A, B), time per iteration of all k columns (iterations %d to %d)\n",
            k1, k2))
print(table, digits = 3, row.names = FALSE)
