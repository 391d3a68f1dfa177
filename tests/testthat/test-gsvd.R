# Shapes of (A, B): m x n and p x n. `rank_a` and `rank_b` make A or B
# rank-deficient; equal ranks below n give A and B the same null space, so
# that [A; B] is rank-deficient too and R0 has leading zero columns. With
# m < k + l ("m < n, p < n", "no rows in A") the last block of R comes from
# where LAPACK leaves it in B. `csd` says whether gsvd() takes the CS route:
# [A; B] of full column rank, B of full rank, neither empty.
shapes <- data.frame(
  case = c("m > n, p > n", "m < n, p > n", "m > n, p < n", "m < n, p < n",
           "square", "A rank-deficient", "B rank-deficient",
           "[A; B] rank-deficient", "one by one", "no rows in A",
           "no rows in B", "no columns"),
  m = c(7, 3, 6, 2, 4, 6, 5, 5, 1, 0, 4, 3),
  n = c(4, 5, 4, 5, 4, 4, 4, 4, 1, 3, 3, 0),
  p = c(5, 7, 2, 3, 4, 5, 6, 3, 1, 4, 0, 2),
  rank_a = c(NA, NA, NA, NA, NA, 2, NA, 2, NA, NA, NA, NA),
  rank_b = c(NA, NA, NA, NA, NA, NA, 1, 2, NA, NA, NA, NA),
  csd = c(TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, TRUE, FALSE,
          FALSE, FALSE)
)

fixture_pair <- function(s) {
  rank_or_full <- function(rank, rows) {
    if (is.na(rank)) min(rows, s$n) else rank
  }
  list(A = int_matrix(s$m, s$n, rank_or_full(s$rank_a, s$m)),
       B = int_matrix(s$p, s$n, rank_or_full(s$rank_b, s$p)))
}

# LAPACK's routes that this build has, and the one gsvd() falls back to.
lapack_routes <- c(if (has_lapack("dggsvd3")) "dggsvd3",
                   if (has_lapack("dggsvd")) "dggsvd")
routes <- c("auto", lapack_routes)

test_that("every route rebuilds A and B with orthogonal factors, on every shape", {
  set.seed(1)
  for (i in seq_len(nrow(shapes))) {
    s <- shapes[i, ]
    pair <- fixture_pair(s)
    first <- NULL
    for (method in routes) {
      g <- if (method == "auto") gsvd(pair$A, pair$B) else
        gsvd_by(pair$A, pair$B, method)
      info <- paste(s$case, method)
      expect_identical(g$method,
                       if (method != "auto") method else
                         if (s$csd) "csd" else lapack_routes[1], info = info)
      expect_equal(g$k + g$l, qr(rbind(pair$A, pair$B))$rank, info = info)
      expect_true(all(diag(g$R) != 0), info = info)
      expect_gsvd_identities(g, pair$A, pair$B, info)
      # Every route finds the same block sizes and the same values.
      if (is.null(first)) first <- g
      expect_identical(c(g$k, g$l), c(first$k, first$l), info = info)
      expect_lt(value_gap(g$values, first$values), 1e-12,
                label = paste("values against the CS route,", info))
    }
  }
})

test_that("the dggsvd route gives the bits of the raw entry, assembled as before", {
  skip_if_not(has_lapack("dggsvd"))
  set.seed(2)
  for (i in seq_len(nrow(shapes))) {
    pair <- fixture_pair(shapes[i, ])
    want <- gsvd_from_raw(pair$A, pair$B)
    got <- gsvd_by(pair$A, pair$B, "dggsvd")
    expect_identical(unclass(got)[names(want)], want, info = shapes$case[i])
  }
})

test_that("sorted values come with U, V, Q and R permuted to match", {
  set.seed(8)
  for (i in seq_len(nrow(shapes))) {
    pair <- fixture_pair(shapes[i, ])
    m <- nrow(pair$A)
    p <- nrow(pair$B)
    n <- ncol(pair$A)
    for (method in routes) {
      info <- paste(shapes$case[i], method)
      g <- gsvd_by(pair$A, pair$B, method)
      s <- gsvd_by(pair$A, pair$B, method, sort = TRUE)
      expect_false(is.unsorted(rev(s$values)), label = paste("order,", info))
      expect_gsvd_identities(s, pair$A, pair$B, info, triangular = FALSE)
      # The pairs k + 1 .. min(m, r) in decreasing value, ties in place.
      k <- g$k
      r <- g$k + g$l
      moved <- k + seq_len(max(0, min(m, r) - k))
      perm <- seq_len(r)
      perm[moved] <- moved[order(-g$values[moved - k])]
      expect_identical(s$alpha, g$alpha[perm], info = info)
      expect_identical(s$beta, g$beta[perm], info = info)
      expect_identical(s$R, g$R[perm, perm, drop = FALSE], info = info)
      ucols <- seq_len(m)
      ucols[seq_len(min(m, r))] <- perm[seq_len(min(m, r))]
      expect_identical(s$U, g$U[, ucols, drop = FALSE], info = info)
      vcols <- seq_len(p)
      vcols[seq_len(g$l)] <- perm[k + seq_len(g$l)] - k
      expect_identical(s$V, g$V[, vcols, drop = FALSE], info = info)
      qcols <- seq_len(n)
      qcols[n - r + seq_len(r)] <- n - r + perm
      expect_identical(s$Q, g$Q[, qcols, drop = FALSE], info = info)
    }
  }
})

test_that("dense Matrix objects give what their base matrices give", {
  set.seed(9)
  A <- matrix(rnorm(20), 5, 4)
  B <- matrix(rnorm(16), 4, 4)
  dense <- Matrix::Matrix(B, sparse = FALSE)
  pairs <- list(
    dgeMatrix = list(Matrix::Matrix(A, sparse = FALSE), dense),
    dtrMatrix = list(A, Matrix::triu(dense)),
    dtpMatrix = list(A, Matrix::pack(Matrix::triu(dense))),
    dsyMatrix = list(A, Matrix::forceSymmetric(dense)),
    dpoMatrix = list(A, Matrix::Matrix(crossprod(B) + diag(4), sparse = FALSE))
  )
  for (form in names(pairs)) {
    pair <- pairs[[form]]
    base <- lapply(pair, as.matrix)
    expect_identical(gsvd(pair[[1]], pair[[2]]), gsvd(base[[1]], base[[2]]),
                     label = form)
  }
})

test_that("sparse Matrix objects give what their base matrices give", {
  set.seed(10)
  n <- 6
  A <- matrix(rnorm(8 * n), 8, n)
  L <- Matrix::bandSparse(n - 1, n, k = 0:1,
                          diagonals = list(rep(-1, n - 1), rep(1, n - 1)))
  pairs <- list(
    dgCMatrix = list(A, L),
    dgRMatrix = list(A, as(L, "RsparseMatrix")),
    dgTMatrix = list(as(Matrix::Matrix(A, sparse = TRUE), "TsparseMatrix"), L),
    dsCMatrix = list(A, Matrix::crossprod(L)),
    dtCMatrix = list(A, Matrix::triu(Matrix::crossprod(L))),
    ddiMatrix = list(A, Matrix::Diagonal(n, x = 1:n)),
    pMatrix = list(A, as(c(3:1, 4:n), "pMatrix"))
  )
  for (form in names(pairs)) {
    pair <- pairs[[form]]
    base <- lapply(pair, function(M) `storage.mode<-`(as.matrix(M), "double"))
    expect_identical(gsvd(pair[[1]], pair[[2]]), gsvd(base[[1]], base[[2]]),
                     label = form)
  }
  broken <- L
  broken@i[1] <- 7L
  expect_error(gsvd(A, broken), "`B` is not a valid dgCMatrix object")
})

test_that("badly scaled pairs give the values of the well-scaled pair", {
  set.seed(4)
  A <- matrix(rnorm(20), 5)
  B <- matrix(rnorm(12), 3)
  rebuilt <- function(X, Y) norm(X - Y, "F") / norm(X, "F")
  for (method in routes) {
    ref <- gsvd_by(A, B, method)
    # Both scaled alike (values unchanged), or one far below the other
    # (values scaled by the ratio).
    cases <- list(list(1e154, 1e154), list(1e-200, 1e-200), list(2^1000, 2^1000),
                  list(1e-310, 1e-310), list(1e150, 1), list(1, 1e-150))
    for (case in cases) {
      info <- paste(method, format(case[[1]]), format(case[[2]]))
      sa <- case[[1]]
      sb <- case[[2]]
      g <- gsvd_by(A * sa, B * sb, method)
      expect_lt(value_gap(g$values / (sa / sb), ref$values), 1e-12,
                label = paste("values,", info))
      expect_lt(rebuilt(A * sa, g$U %*% g$D1 %*% g$R0 %*% t(g$Q)), 1e-12,
                label = paste("A rebuilt,", info))
      expect_lt(rebuilt(B * sb, g$V %*% g$D2 %*% g$R0 %*% t(g$Q)), 1e-12,
                label = paste("B rebuilt,", info))
    }
    # Values beyond double precision are an error, not a result.
    expect_error(gsvd_by(A * 1e200, B * 1e-200, method),
                 "not finite in double precision")
  }
})

test_that("a decomposition on the worker thread meets the identities", {
  # Large enough (n^2 (m + p + n) > 2^25) to leave R's thread.
  set.seed(10)
  A <- matrix(rnorm(240 * 230), 240)
  B <- matrix(rnorm(235 * 230), 235)
  g <- gsvd(A, B)
  expect_identical(g$method, "csd")
  expect_gsvd_identities(g, A, B, "worker thread")
  expect_lt(value_gap(g$values, gsvd_by(A, B, lapack_routes[1])$values),
            1e-10)
})

test_that("squared finite values are the eigenvalues of the pencil", {
  set.seed(3)
  A <- matrix(rnorm(24), 6, 4)
  B <- matrix(rnorm(20), 5, 4)
  g <- gsvd(A, B)
  expect_identical(c(g$k, g$l), c(0L, 4L))
  pencil <- eigen(solve(crossprod(B), crossprod(A)), only.values = TRUE)
  expect_equal(sort(g$values^2), sort(Re(pencil$values)), tolerance = 1e-10)
})

test_that("each job code selects its matrix independently", {
  skip_if_not(has_lapack("dggsvd"))
  set.seed(4)
  A <- matrix(rnorm(15), 5, 3)
  B <- matrix(rnorm(12), 4, 3)
  full <- raw_zdggsvd(zdggsvd_args(A, B, c(2L, 2L, 2L)))
  expect_identical(full$info, 0L)
  sentinel <- zdggsvd_args(A, B, c(1L, 1L, 1L))
  grid <- as.matrix(expand.grid(u = 1:2, v = 1:2, q = 1:2))
  for (i in seq_len(nrow(grid))) {
    codes <- grid[i, ]
    got <- raw_zdggsvd(zdggsvd_args(A, B, codes))
    label <- paste(codes, collapse = "")
    for (what in c("k", "l", "a", "b", "alpha", "beta", "info")) {
      expect_identical(got[[what]], full[[what]], label = paste(what, label))
    }
    for (j in 1:3) {
      what <- c("u", "v", "q")[j]
      expected <- if (codes[j] == 2L) full else sentinel
      expect_identical(got[[what]], expected[[what]],
                       label = paste(what, label))
    }
  }
})

test_that("a job code other than 1 or 2 is refused before LAPACK runs", {
  skip_if_not(has_lapack("dggsvd"))
  set.seed(5)
  A <- matrix(rnorm(6), 3, 2)
  B <- matrix(rnorm(4), 2, 2)
  refused <- list(
    list(codes = c(0L, 2L, 2L), info = -1L),
    list(codes = c(2L, 3L, 2L), info = -2L),
    list(codes = c(1L, 1L, NA), info = -3L),
    list(codes = c(3L, 0L, NA), info = -1L),
    list(codes = c(2L, NA, 0L), info = -2L),
    list(codes = c(-.Machine$integer.max, 2L, 2L), info = -1L)
  )
  for (case in refused) {
    args <- zdggsvd_args(A, B, case$codes)
    got <- raw_zdggsvd(args)
    label <- paste(case$codes, collapse = " ")
    expect_identical(got$info, case$info, label = label)
    kept <- names(args) != "info"
    expect_identical(got[kept], args[kept], label = label)
  }
})

test_that("R-level arguments are checked before any native call", {
  A <- matrix(1:6, 3, 2)
  B <- matrix(1:4, 2, 2)
  broken_dge <- Matrix::Matrix(A + 0, sparse = FALSE)
  broken_dge@x <- 1
  bad <- list(
    list(list(A = 1:6, B = B), "`A` must be a numeric matrix, not an? integer vector"),
    list(list(A = A, B = as.data.frame(B)), "`B` must be a numeric matrix, not a data frame"),
    list(list(A = A + 0i, B = B), "`A` must be a numeric matrix, not a 3 x 2 complex"),
    list(list(A = A > 2, B = B), "`A` must be a numeric matrix, not a 3 x 2 logical"),
    list(list(A = letters[1:4], B = B), "`A` must be a numeric matrix"),
    list(list(A = A, B = matrix(1:6, 2, 3)), "`B` must have as many columns as `A` \\(2\\), not 3"),
    list(list(A = replace(A, 4, NA), B = B), "`A` must contain only finite values \\(element 4 is NA\\)"),
    list(list(A = A, B = replace(B, 2, NaN)), "`B` must contain only finite values \\(element 2 is NaN\\)"),
    list(list(A = replace(A, 1, -Inf), B = B), "`A` must contain only finite values \\(element 1 is -Inf\\)"),
    list(list(A = A, B = B, U = NA), "`U` must be TRUE or FALSE"),
    list(list(A = A, B = B, V = 1), "`V` must be TRUE or FALSE"),
    list(list(A = A, B = B, Q = c(TRUE, FALSE)), "`Q` must be TRUE or FALSE"),
    list(list(A = A, B = B, sort = NA), "`sort` must be TRUE or FALSE"),
    list(list(A = Matrix::Matrix(A > 2, sparse = FALSE), B = B),
         "`A` must be a numeric matrix or a dense double Matrix such as a dgeMatrix, not an object of class \"lgeMatrix\""),
    list(list(A = A, B = Matrix::Diagonal(2) > 0),
         "`B` must be a numeric matrix or a double Matrix such as a dgCMatrix, not an object of class \"ldiMatrix\" \\(convert it with as\\(x, \"dMatrix\"\\)\\)"),
    list(list(A = A, B = Matrix::sparseMatrix(1:2, 1:2, x = c(1, NA))),
         "`B` must contain only finite values \\(element 4 is NA\\)"),
    list(list(A = broken_dge, B = B), "`A` is not a valid dgeMatrix object")
  )
  for (case in bad) {
    expect_error(do.call(gsvd, case[[1]]), case[[2]])
  }
})

test_that("sizes beyond 32-bit integers are refused arithmetically", {
  sizes <- NURO:::check_gsvd_sizes
  big <- 50000
  expect_error(sizes(big, big, 1, FALSE, FALSE, FALSE), "entries of `A`")
  expect_error(sizes(1, big, big, FALSE, FALSE, FALSE), "entries of `B`")
  expect_error(sizes(1, 6e8, 1, FALSE, FALSE, FALSE), "workspace length")
  expect_error(sizes(big, 1, 1, TRUE, FALSE, FALSE), "entries of `U`")
  expect_error(sizes(1, 1, big, FALSE, TRUE, FALSE), "entries of `V`")
  expect_error(sizes(1, big, 1, FALSE, FALSE, TRUE), "entries of `Q`")
  expect_silent(sizes(big, 1, big, FALSE, FALSE, FALSE))
})

test_that("only the requested factors are returned, the rest is unchanged", {
  set.seed(6)
  A <- matrix(rnorm(12), 4, 3)
  B <- matrix(rnorm(6), 2, 3)
  g <- gsvd(A, B)
  h <- gsvd(A, B, U = FALSE, Q = FALSE)
  expect_null(h$U)
  expect_null(h$Q)
  expect_identical(h$V, g$V)
  expect_identical(h[names(h)], g[names(h)])
  expect_s3_class(g, "gsvd")
  expect_output(print(g), "k = 1, l = 2 .*computed by csd")
  expect_output(print(h), "Orthogonal factors: V")
})
