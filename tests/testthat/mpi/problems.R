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

# The problems of the grid runs: a wide and a tall matrix in each form,
# with the options a grid takes.
grid_problems <- function() {
  set.seed(24)
  wide <- Matrix::rsparsematrix(24, 70, 0.2)
  tall <- Matrix::rsparsematrix(90, 30, 0.15)
  bw <- rnorm(24)
  bt <- rnorm(90)
  list(
    wide = list(A = wide, b = bw, args = list()),
    wide_damp = list(A = as(wide, "RsparseMatrix"), b = bw,
                     args = list(damp = 0.3, se = TRUE)),
    wide_start = list(A = as.matrix(wide), b = cbind(bw, -2 * bw),
                      args = list(x0 = rnorm(70))),
    wide_scaled = list(A = packed_rows(wide), b = bw,
                       args = list(scale = TRUE, se = TRUE)),
    tall = list(A = tall, b = bt, args = list(atol = 1e-10, btol = 1e-10)),
    tall_scaled = list(A = as(tall, "RsparseMatrix"), b = bt * 1e200,
                       args = list(scale = TRUE, x0 = rnorm(30))),
    tall_damp = list(A = tall, b = cbind(bt, 1),
                     args = list(damp = 0.8, threads = 2))
  )
}

# Uneven cuts of `count` lines into `parts`: the first part one line long.
grid_cuts <- function(count, parts) {
  if (parts == 1L) return(count)
  c(1L, diff(round(seq(1, count, length.out = parts))))
}

# The block (p, q) of a problem on a P x Q grid, in the problem's own form.
grid_block <- function(pr, grid, p, q) {
  span <- function(cuts, k) seq.int(sum(cuts[seq_len(k)]) + 1L, length.out = cuts[k + 1L])
  rows <- span(grid_cuts(NROW(pr$b), grid[1L]), p)
  cols <- span(grid_cuts(if (is.list(pr$A) && !is.object(pr$A)) pr$A$n else ncol(pr$A),
                         grid[2L]), q)
  A <- pr$A
  block <- if (is.list(A) && !is.object(A)) {
    dense <- matrix(0, A$m, A$n)
    counts <- A$iw[seq_len(A$m)]
    dense[cbind(rep.int(seq_len(A$m), counts), A$iw[-seq_len(A$m)])] <- A$rw
    packed_rows(Matrix::Matrix(dense[rows, cols, drop = FALSE], sparse = TRUE))
  } else if (is(A, "RsparseMatrix")) {
    as(A[rows, cols, drop = FALSE], "RsparseMatrix")
  } else {
    A[rows, cols, drop = FALSE]
  }
  list(A = block, b = if (is.matrix(pr$b)) pr$b[rows, , drop = FALSE] else pr$b[rows])
}

# Solves that a grid refuses on every rank alike (the rank at (p, q)),
# as functions, and one it solves.
grid_faults <- function(grid, p, q) {
  pr <- grid_problems()$wide
  mine <- grid_block(pr, grid, p, q)
  A <- mine$A
  b <- mine$b
  last <- p == grid[1L] - 1L && q == grid[2L] - 1L
  with_nan <- A
  with_nan@x[1L] <- if (last) NaN else with_nan@x[1L]
  list(
    count = function() lsqr(A, b, comm = 0, grid = c(3, 2)),
    fraction = function() lsqr(A, b, comm = 0, grid = c(1.5, 2)),
    rows = function() lsqr(if (q == 1L) A[-1, ] else A, if (q == 1L) b[-1] else b,
                      comm = 0, grid = grid),
    cols = function() lsqr(if (p == 1L && q == 0L) A[, -1] else A, b, comm = 0,
                      grid = grid),
    x0 = function() lsqr(A, b, x0 = rep(1, 69), comm = 0, grid = grid),
    b = function() lsqr(A, if (p == 1L && q == 1L) rev(b) else b, comm = 0,
                        grid = grid),
    damp = function() lsqr(A, b, damp = 0.1, scale = TRUE, comm = 0, grid = grid),
    not_finite = function() lsqr(with_nan, b, comm = 0, grid = grid),
    gather = function() lsqr(A, b, comm = 0, grid = grid, gather = last),
    gather_na = function() lsqr(A, b, comm = 0, grid = grid, gather = NA),
    sound = function() lsqr(A, b, comm = 0, grid = grid)$itn)
}
