# Run by rank.R under mpirun: every rank solves each problem of
# problems.R from its own rows, for every split of row_splits() and from
# the row blocks on files, and saves what it got in <out>-rank<r>.rds.
out <- rank_args[1L]
blocks_dir <- rank_args[2L]
# TRUE or FALSE: the ranks spread the vectors of n, or not.
options(NURO.mpi.spread = as.logical(rank_args[3L]))
# TRUE or FALSE: the messages go to Rmpi's native routines, or through its
# R functions.
options(NURO.mpi.native = as.logical(rank_args[4L]))
rank <- mpi.comm.rank(0)
ranks <- mpi.comm.size(0)

# The rows of this rank under a split, in the problem's own forms.
own_rows <- function(p, counts) {
  first <- c(0, cumsum(counts))[rank + 1L]
  take <- seq.int(first + 1L, length.out = counts[rank + 1L])
  b <- if (is.matrix(p$b)) p$b[take, , drop = FALSE] else p$b[take]
  list(A = NURO:::take_rows(p$A, take), b = b)
}

messages <- character(0)
solve_rows <- function(A, b, args) {
  withCallingHandlers(
    do.call(lsqr, c(list(A, b, comm = 0), args)),
    message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
}

results <- list()
for (name in names(mpi_problems())) {
  p <- mpi_problems()[[name]]
  m <- NROW(p$b)
  for (split in names(row_splits(m, ranks))) {
    mine <- own_rows(p, row_splits(m, ranks)[[split]])
    results[[name]][[split]] <- solve_rows(mine$A, mine$b, p$args)
  }
}
block <- read_row_block(blocks_dir, rank + 1L)
results$files <- solve_rows(block$A, block$b, list())
results$messages <- messages
saveRDS(results, sprintf("%s-rank%d.rds", out, rank))
invisible(mpi.finalize())
