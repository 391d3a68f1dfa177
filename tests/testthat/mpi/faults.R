# Run by rank.R under mpirun on 3 ranks: solves where one rank's
# block does not fit, or the ranks disagree, and saves each error message
# as this rank saw it in <out>-rank<r>.rds.
out <- rank_args[1L]
rank <- mpi.comm.rank(0)
set.seed(3)
A <- rsparsematrix(30, 8, 0.3)
b <- rnorm(30)
take <- 10L * rank + 1:10
Ar <- A[take, ]
br <- b[take]
with_nan <- Ar
with_nan@x[2] <- if (rank == 2L) NaN else with_nan@x[2]
cases <- list(
  b_length = quote(lsqr(Ar, if (rank == 1L) br[-1] else br, comm = 0)),
  not_finite = quote(lsqr(with_nan, br, comm = 0)),
  columns = quote(lsqr(if (rank == 1L) Ar[, -1] else Ar, br, comm = 0)),
  damp = quote(lsqr(Ar, br, damp = if (rank == 2L) 0.5 else 0, comm = 0)),
  x0 = quote(lsqr(Ar, br, x0 = if (rank == 1L) rep(1, 8), comm = 0)),
  exact_se = quote(lsqr(Ar, br, se = "exact", comm = 0)),
  two_ranks = quote(lsqr(Ar, if (rank > 0L) br[-1] else br, comm = 0)),
  sound = quote(lsqr(Ar, br, comm = 0)$itn))
seen <- lapply(cases, function(call) {
  tryCatch(eval(call), error = function(e) conditionMessage(e))
})
saveRDS(seen, sprintf("%s-rank%d.rds", out, rank))
invisible(mpi.finalize())
