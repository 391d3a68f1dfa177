# Run by rank.R under mpirun: the ranks as a P x Q grid (args:
# <out> P Q [errors | apart]); every rank solves each problem of
# grid_problems() from its block of rows and columns, and saves what it
# got in <out>-rank<r>.rds. With "errors", the cases of grid_faults()
# instead, each error message as this rank saw it; with "apart", the
# solves with gather = FALSE, the vectors of n spread also where Q = 1
# (the row split).
out <- rank_args[1L]
grid <- as.integer(rank_args[2:3])
rank <- mpi.comm.rank(0)
p <- rank %/% grid[2L]
q <- rank %% grid[2L]

mode <- if (is.na(rank_args[4L])) "gathered" else rank_args[4L]
if (mode == "apart") options(NURO.mpi.spread = TRUE)
results <- if (mode != "errors") {
  lapply(grid_problems(), function(pr) {
    mine <- grid_block(pr, grid, p, q)
    do.call(lsqr, c(list(mine$A, mine$b, comm = 0, grid = grid,
                         gather = mode == "gathered"), pr$args))
  })
} else {
  lapply(grid_faults(grid, p, q), function(solve) {
    tryCatch(solve(), error = function(e) conditionMessage(e))
  })
}
saveRDS(results, sprintf("%s-rank%d.rds", out, rank))
invisible(mpi.finalize())
