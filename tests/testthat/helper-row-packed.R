# The row-packed form (list(m, n, iw, rw): the entry counts of the rows,
# then their column indices, and the values row by row) of random, dense
# and sparse matrices. bench/golden.R sources this file too, so that its
# saved problems are built as the tests build them.

# A random m x n matrix in row-packed form: each row gets 0 to `max_per_row`
# entries (zero rows when `zero_rows`), column indices drawn with
# replacement (so a row may hold the same column twice) when `repeats`.
random_row_packed <- function(m, n, max_per_row = 3L, zero_rows = FALSE,
                              repeats = FALSE) {
  counts <- sample(if (zero_rows) 0:max_per_row else 1:max_per_row, m,
                   replace = TRUE)
  cols <- unlist(lapply(counts, function(k) {
    sample.int(n, k, replace = repeats || k > n)
  }))
  list(m = as.integer(m), n = as.integer(n),
       iw = as.integer(c(counts, cols)), rw = round(rnorm(sum(counts)), 3))
}

# The row-packed form of a dense matrix: nonzeros row by row, columns
# ascending (what lsqr() and aprod() must match for any form of it).
dense_row_packed <- function(D) {
  Dt <- t(D)
  list(m = nrow(D), n = ncol(D), iw = c(as.integer(rowSums(D != 0)),
                                        as.integer(t(col(D))[Dt != 0])),
       rw = as.double(Dt[Dt != 0]))
}

# The row-packed form of a sparse matrix (any Matrix class), as it stores
# it by row: columns ascending within each row.
sparse_row_packed <- function(A) {
  R <- as(as(A, "RsparseMatrix"), "generalMatrix")
  list(m = nrow(R), n = ncol(R), iw = c(diff(R@p), R@j + 1L), rw = R@x)
}
