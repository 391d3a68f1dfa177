# The problems of the MPI tests, for the scripts that mpirun starts (every
# rank builds the same whole problem and keeps its rows) and for
# test-mpi.R, which solves them whole in one process.

# A row-packed list(m, n, iw, rw) of a sparse matrix.
packed_rows <- function(A) {
  R <- as(as(A, "RsparseMatrix"), "generalMatrix")
  list(m = nrow(R), n = ncol(R), iw = c(diff(R@p), R@j + 1L), rw = R@x)
}

mpi_problems <- function() {
  set.seed(16)
  m <- 90
  n <- 30
  A <- Matrix::rsparsematrix(m, n, 0.15)
  b <- rnorm(m)
  tiny <- A * 2^-700
  # Tall on every rank, with right-hand sides enough for the rows of a rank
  # to switch to the walk by row part-way through the call.
  narrow <- Matrix::rsparsematrix(m, 8, 0.3)
  # Wide.
  wide <- Matrix::rsparsematrix(24, 70, 0.2)
  list(
    plain = list(A = A, b = b, args = list()),
    by_row = list(A = as(A, "RsparseMatrix"), b = b,
                  args = list(scale = TRUE, damp = 0.2, se = TRUE)),
    dense = list(A = as.matrix(A), b = b,
                 args = list(x0 = rnorm(n), damp = 0.5)),
    # In one process its three columns of b run side by side on 2 threads.
    packed = list(A = packed_rows(A), b = cbind(b, -b, 2 * b + 1),
                  args = list(x0 = matrix(rnorm(3 * n), n, 3), scale = TRUE,
                              se = TRUE, threads = 2)),
    threads = list(A = A, b = b * 1e250,
                   args = list(threads = 2, atol = 1e-10, btol = 1e-10)),
    tiny = list(A = tiny, b = b, args = list(damp = 2^-702)),
    verbose = list(A = A, b = b, args = list(verbose = TRUE)),
    narrow = list(A = narrow, b = matrix(rnorm(5 * m), m, 5), args = list()),
    wide = list(A = wide, b = matrix(rnorm(48), 24, 2),
                args = list(x0 = rnorm(70), damp = 0.3, scale = TRUE,
                            se = TRUE))
  )
}

# Ways to split m rows over `ranks` ranks (row counts, in rank order).
row_splits <- function(m, ranks) {
  even <- diff(round(seq(0, m, length.out = ranks + 1L)))
  rising <- diff(round(m * cumsum(c(0, seq_len(ranks))) / sum(seq_len(ranks))))
  splits <- list(even = even, rising = rising)
  if (ranks > 1L) {
    splits$empty_first <- c(0L, diff(round(seq(0, m, length.out = ranks))))
    splits$empty_last <- c(diff(round(seq(0, m, length.out = ranks))), 0L)
    splits$one_row <- c(1L, diff(round(seq(1, m, length.out = ranks))))
  }
  splits
}
