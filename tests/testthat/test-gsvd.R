# Shapes of (A, B): m x n and p x n. `rank_a` and `rank_b` make A or B
# rank-deficient; equal ranks below n give A and B the same null space, so
# that [A; B] is rank-deficient too and R0 has leading zero columns. With
# m < k + l ("m < n, p < n", "no rows in A") the last block of R comes from
# where LAPACK leaves it in B.
shapes <- data.frame(
  case = c("m > n, p > n", "m < n, p > n", "m > n, p < n", "m < n, p < n",
           "square", "A rank-deficient", "B rank-deficient",
           "[A; B] rank-deficient", "one by one", "no rows in A",
           "no rows in B", "no columns"),
  m = c(7, 3, 6, 2, 4, 6, 5, 5, 1, 0, 4, 3),
  n = c(4, 5, 4, 5, 4, 4, 4, 4, 1, 3, 3, 0),
  p = c(5, 7, 2, 3, 4, 5, 6, 3, 1, 4, 0, 2),
  rank_a = c(NA, NA, NA, NA, NA, 2, NA, 2, NA, NA, NA, NA),
  rank_b = c(NA, NA, NA, NA, NA, NA, 1, 2, NA, NA, NA, NA)
)

fixture_pair <- function(s) {
  rank_or_full <- function(rank, rows) {
    if (is.na(rank)) min(rows, s$n) else rank
  }
  list(A = int_matrix(s$m, s$n, rank_or_full(s$rank_a, s$m)),
       B = int_matrix(s$p, s$n, rank_or_full(s$rank_b, s$p)))
}

test_that("the factors rebuild A and B and are orthogonal, on every shape", {
  set.seed(1)
  for (i in seq_len(nrow(shapes))) {
    s <- shapes[i, ]
    pair <- fixture_pair(s)
    g <- gsvd(pair$A, pair$B)
    r <- g$k + g$l
    info <- s$case
    expect_equal(r, qr(rbind(pair$A, pair$B))$rank, info = info)
    expect_equal(dim(g$D1), c(s$m, r), info = info)
    expect_equal(dim(g$D2), c(s$p, r), info = info)
    expect_equal(dim(g$R0), c(r, s$n), info = info)
    expect_equal(g$R[lower.tri(g$R)], numeric(choose(r, 2)), info = info)
    expect_true(all(diag(g$R) != 0), info = info)
    expect_lt(rel_error(pair$A, g$U %*% g$D1 %*% g$R0 %*% t(g$Q)), 1e-12,
              label = paste("A rebuilt,", info))
    expect_lt(rel_error(pair$B, g$V %*% g$D2 %*% g$R0 %*% t(g$Q)), 1e-12,
              label = paste("B rebuilt,", info))
    for (X in list(g$U, g$V, g$Q)) {
      expect_lt(max(0, abs(crossprod(X) - diag(nrow(X)))), 1e-12,
                label = paste("orthogonality,", info))
    }
    expect_equal(g$alpha^2 + g$beta^2, rep(1, r), tolerance = 1e-12,
                 info = info)
    expect_identical(g$alpha[seq_len(g$k)], rep(1, g$k), info = info)
    expect_identical(g$beta[seq_len(g$k)], rep(0, g$k), info = info)
    finite <- g$k + seq_len(g$l)
    expect_identical(g$values, g$alpha[finite] / g$beta[finite], info = info)
  }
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
    list(list(A = A, B = B, Q = c(TRUE, FALSE)), "`Q` must be TRUE or FALSE")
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
  expect_output(print(g), "k = 1, l = 2")
  expect_output(print(h), "Orthogonal factors: V")
})
