# Run by rank.R under mpirun on 3 ranks: rank 2 never comes to
# the solve ("silent"), is killed in it ("killed"), interrupted in it
# ("interrupted") or stopped in it ("stopped": the others wait for it
# within the solve's exchange); the others must end within the timeout. A long solve:
# a diagonal with singular values spread over eight decades.
# With a second argument "grid", the ranks hold column blocks as a 1 x 3
# grid instead of row blocks.
mode <- rank_args[1L]
on_grid <- identical(rank_args[2L], "grid")
options(NURO.mpi.timeout = 2)
rank <- mpi.comm.rank(0)
n <- 21000
take <- seq.int(rank * n / 3 + 1, length.out = n / 3)
d <- 10^seq(0, -8, length.out = n)[take]
A <- if (on_grid) {
  sparseMatrix(i = take, j = seq_along(take), x = d, dims = c(n, length(take)))
} else {
  sparseMatrix(i = seq_along(take), j = take, x = d, dims = c(length(take), n))
}
b <- rep(1, nrow(A))
if (rank == 2L) {
  if (mode == "silent") Sys.sleep(120)
  signal <- c(killed = "KILL", interrupted = "INT", stopped = "STOP")[mode]
  if (!is.na(signal)) {
    # The whole shell in the background: system() ignores SIGINT while it
    # waits for a shell, so a signal sent within its wait would be lost.
    system2("sh", c("-c", shQuote(sprintf("sleep 1; kill -%s %d", signal,
                                          Sys.getpid()))), wait = FALSE)
  }
}
fit <- lsqr(A, b, comm = 0, atol = 0, btol = 0, conlim = 0, itnlim = 1e6,
            threads = 1, grid = if (on_grid) c(1, 3))
cat("rank", rank, "ended its solve after", fit$itn, "iterations\n")
invisible(mpi.finalize())
