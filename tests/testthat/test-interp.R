# Grid interpolation: the native entry against the literal scan of
# helper-interp.R, the raw .Call contract, known values of each method, and
# the R-level argument checks.

native_interp <- function(z, x, y, xnew, ynew, method) {
  .Call(NURO:::C_interp2grid, z, x, y, xnew, ynew, method)
}

# Grid coordinates of every kind the entry must handle exactly as the scan
# does: sorted, evenly spaced, with a repeated value (a zero-width cell),
# unsorted, with NaN, decreasing, with an infinite end.
random_axis <- function(n) {
  v <- cumsum(c(runif(1, -1, 1), runif(n - 1, 0.1, 1)))[seq_len(n)]
  kind <- sample(c("sorted", "sorted", "sorted", "even", "repeated", "repeated",
                   "unsorted", "nan", "decreasing", "infinite"), 1)
  switch(kind,
    sorted = v,
    even = seq_len(n) - 1,
    repeated = { if (n > 1) { m <- 1 + sample.int(n - 1, 1); v[m] <- v[m - 1] }; v },
    unsorted = v[sample.int(n)],
    nan = { v[sample(n, 1)] <- NaN; v },
    decreasing = rev(v),
    infinite = { if (runif(1) < 0.5) v[1] <- -Inf else v[n] <- Inf; v })
}

# Targets in random order: grid coordinates themselves (shared edges and
# nodes), points inside and outside the grid, and non-finite values.
random_targets <- function(axis) {
  fin <- axis[is.finite(axis)]
  lo <- if (length(fin)) min(fin) - 0.5 else -1
  hi <- if (length(fin)) max(fin) + 0.5 else 1
  v <- c(axis[sample.int(length(axis), sample(0:4, 1), replace = TRUE)],
         runif(sample(1:5, 1), lo, hi),
         sample(c(NaN, NA, Inf, -Inf), sample(0:1, 1)))
  v[sample.int(length(v))]
}

# Grid values with, now and then, NaN or infinite entries (NA is tested on
# its own: when NA meets NaN in one operation, either may come out).
random_values <- function(n) {
  z <- rnorm(n + sample(0:2, 1))
  if (runif(1) < 0.35) z[sample.int(n, min(n, sample(1:2, 1)))] <- sample(c(NaN, Inf, -Inf), 1)
  z
}

test_that("every method matches the literal scan bit for bit on random grids", {
  set.seed(20261222)
  for (case in 1:150) {
    x <- random_axis(sample(c(1, 2:6, 2:6), 1))
    y <- random_axis(sample(c(1, 2:6, 2:6), 1))
    z <- random_values(length(x) * length(y))
    xnew <- random_targets(x)
    ynew <- random_targets(y)
    for (code in 1:3) {
      expect_identical(native_interp(z, x, y, xnew, ynew, code),
                       ref_interp2grid(z, x, y, xnew, ynew, code),
                       label = sprintf("case %d, method %d", case, code))
    }
  }
})

test_that("a larger sorted grid with unsorted targets matches the literal scan", {
  set.seed(7)
  x <- cumsum(runif(14, 0.2, 1)); y <- cumsum(runif(11, 0.2, 1))
  z <- outer(y, x, function(y, x) sin(x) * cos(y)) + rnorm(11 * 14, sd = 0.1)
  xnew <- sample(c(x, runif(25, min(x) - 1, max(x) + 1)))
  ynew <- sample(c(y, y[3:5], runif(20, min(y) - 1, max(y) + 1)))
  for (code in 1:3) {
    expect_identical(native_interp(z, x, y, xnew, ynew, code),
                     ref_interp2grid(z, x, y, xnew, ynew, code))
  }
})

test_that("grid values at the bottom of the double range match the literal scan", {
  # Tiny and subnormal values, where a quotient like s / 6 is not (s / 3) / 2.
  set.seed(11)
  tiny <- 2^-1074 * sample(1:64, 30, replace = TRUE) * sample(c(-1, 1), 30, TRUE)
  z <- matrix(c(tiny, 2^-1020, -2^-1016), 4, 8)
  x <- 0:7; y <- c(0, 1, 1.5, 3)
  xnew <- c(x, runif(10, 0, 7)); ynew <- c(y, runif(6, 0, 3))
  for (code in 1:3) {
    expect_identical(native_interp(z, x, y, xnew, ynew, code),
                     ref_interp2grid(z, x, y, xnew, ynew, code))
  }
})

test_that("NA grid values reach exactly the values that read them", {
  set.seed(3)
  x <- c(0, 1, 2.5, 3, 4.5); y <- c(0, 0.5, 2, 3)
  z <- matrix(rnorm(20), 4, 5); z[2, 3] <- NA
  xnew <- c(x, 0.3, 1.7, 2.6, 3.9); ynew <- c(y, 0.2, 1.1, 2.7)
  for (code in 1:3) {
    got <- native_interp(z, x, y, xnew, ynew, code)
    expect_identical(got, ref_interp2grid(z, x, y, xnew, ynew, code))
    expect_true(any(is.na(got)) && !any(is.nan(got)))
  }
})

test_that("an infinite grid value makes every Hermite value of the cells reading it NaN", {
  # Node (row 0, column 0) is the corner S[0][0] of cell (1, 1), which
  # enters one cross slope only: the zero weights of the other coefficients
  # must still carry it (0 * Inf) into every coefficient.
  z <- matrix(1:16 / 7, 4, 4); z[1, 1] <- Inf
  inner <- c(1.25, 1.5, 1.75)
  got <- interp2grid(z, 0:3, 0:3, c(inner, inner + 1), c(inner, inner + 1), "hermite")
  expect_true(all(is.nan(got[1:3, 1:3])))
  expect_true(all(is.finite(got[4:6, 4:6])))
})

test_that("the raw entry returns a plain vector and leaves unwritten entries NA", {
  z <- matrix(as.double(1:12), 3, 4); x <- 0:3; y <- 0:2
  xnew <- c(0.5, 9); ynew <- c(0.5, 1, -1)
  got <- native_interp(z, x, y, xnew, ynew, 1L)
  expect_null(attributes(got))
  # storage order (xnew[1], ynew[1..3]), then (xnew[2], ynew[1..3])
  expect_identical(got, c(3, 3.5, NA, NA, NA, NA))
  for (code in list(0L, 4L, NA_integer_, 1:3 + 3L)) {
    expect_identical(native_interp(z, x, y, xnew, ynew, code), rep(NA_real_, 6))
  }
  # one y coordinate, or one x coordinate: no cell
  for (code in 1:3) {
    expect_identical(native_interp(z[1, ], x, 0, xnew, ynew, code), rep(NA_real_, 6))
    expect_identical(native_interp(z[, 1], 0, y, xnew, ynew, code), rep(NA_real_, 6))
  }
  expect_identical(native_interp(z, x, y, numeric(0), ynew, 2L), numeric(0))
  expect_identical(native_interp(z, x, y, xnew, numeric(0), 3L), numeric(0))
  # arguments are coerced; the routine is also found by its name
  expect_identical(native_interp(matrix(1:12, 3, 4), 0:3, 0:2, 1L, 1L, 1.9),
                   native_interp(z, x, y, 1, 1, 1L))
  expect_identical(.Call("interp2grid", z, x, y, xnew, ynew, 1L, PACKAGE = "NURO"),
                   got)
})

test_that("the raw entry refuses a short z and an empty method", {
  z <- as.double(1:11); x <- 0:3; y <- 0:2
  expect_error(native_interp(z, x, y, 1, 1, 1L), "`z` has 11 values, fewer than the 3 x 4 = 12")
  expect_error(native_interp(z, x, y, numeric(0), 1, 2L), "fewer than the 3 x 4 = 12")
  expect_error(native_interp(c(z, 12), x, y, 1, 1, integer(0)), "`method` is empty")
  # a z that is never read is not checked
  expect_identical(native_interp(z, x, y, 1, 1, 4L), NA_real_)
})

test_that("bilinear values: corners, cell centres and the last grid line", {
  z <- matrix(c(1, 4, 2, 8, 3, 16), 2, 3); x <- c(0, 1, 3); y <- c(0, 2)
  expect_identical(interp2grid(z, x, y, x, y), z)
  expect_identical(interp2grid(z, x, y, c(0.5, 2), 1), cbind(15 / 4, 29 / 4))
})

test_that("bicubic Hermite values", {
  # The weight table inverts the map from the coefficients of
  # sum cl[4a + b] t^a u^b to its values and derivatives at the corners.
  corners <- rbind(c(0, 0), c(1, 0), c(1, 1), c(0, 1))
  pw <- function(v, e) if (e < 0) 0 else v^e
  M <- matrix(0, 16, 16)
  for (k in 1:4) for (a in 0:3) for (b in 0:3) {
    t <- corners[k, 1]; u <- corners[k, 2]; m <- 4 * a + b + 1
    M[k, m] <- pw(t, a) * pw(u, b)
    M[4 + k, m] <- a * pw(t, a - 1) * pw(u, b)
    M[8 + k, m] <- b * pw(t, a) * pw(u, b - 1)
    M[12 + k, m] <- a * b * pw(t, a - 1) * pw(u, b - 1)
  }
  expect_identical(ref_hermite_weights %*% M, diag(16))

  on_grid <- function(f, x, y) outer(y, x, function(y, x) f(x, y))
  n <- 0:4
  z <- on_grid(function(x, y) 1 + 2 * x - 3 * y + 0.5 * x * y, n, n)
  expect_equal(diag(interp2grid(z, n, n, c(1.25, 2.6), c(1.75, 2.2), "hermite")),
               c(-0.65625, 2.46))
  z <- on_grid(function(x, y) x, c(0, 2, 4, 6, 8), 0:3)
  expect_equal(interp2grid(z, c(0, 2, 4, 6, 8), 0:3, 2.5, 1.5, "hermite")[1, 1], 2.6875)
  z <- on_grid(function(x, y) y^2, 0:3, 0:3)
  expect_equal(interp2grid(z, 0:3, 0:3, 1.5, 0.5, "hermite")[1, 1], 0.3125)
})

test_that("bicubic Lagrange values", {
  on_grid <- function(f, x, y) outer(y, x, function(y, x) f(x, y))
  n <- 0:3
  z <- on_grid(function(x, y) x^3, n, n)
  expect_equal(interp2grid(z, n, n, 1.5, c(1, 1.2, 1.5, 2), "lagrange"),
               matrix(3.375, 4, 1))
  z <- on_grid(function(x, y) x^3 * y^2 - 2 * x * y^3, n, n)
  expect_equal(interp2grid(z, n, n, 1.3, 1.7, "lagrange")[1, 1], -6.42447,
               tolerance = 1e-6)
  # the outer nodes count one cell width away whatever the spacing
  z <- on_grid(function(x, y) x, c(0, 1, 2, 10), n)
  expect_equal(interp2grid(z, c(0, 1, 2, 10), n, 1.5, 1.5, "lagrange")[1, 1], 1.0625)
  # one cell: every ring entry is a copy of a corner
  u <- c(0, 0.25, 0.5, 0.75, 1)
  got <- interp2grid(rbind(c(0, 0), c(1, 1)), 0:1, 0:1, c(0.1, 0.8), u, 3)
  expect_equal(got, matrix(c(0, 0.234375, 0.5, 0.765625, 1), 5, 2))
})

test_that("interp2grid() returns a length(ynew) x length(xnew) matrix", {
  set.seed(11)
  x <- c(0, 1, 3, 4); y <- c(-1, 0, 2)
  z <- matrix(rnorm(12), 3, 4); z[1, 1] <- NA
  xnew <- c(-1, 0.5, NA, 3.5, 4); ynew <- c(0, 1.5)
  for (m in list("bilinear", "herm", "l", 1, 2L, 3)) {
    code <- if (is.character(m)) pmatch(m, c("bilinear", "hermite", "lagrange")) else m
    got <- interp2grid(z, x, y, xnew, ynew, m)
    expect_identical(got, matrix(ref_interp2grid(z, x, y, xnew, ynew, code), 2, 5))
  }
  expect_identical(interp2grid(z, x, y, xnew, ynew),
                   interp2grid(z, x, y, xnew, ynew, "bilinear"))
  expect_identical(dim(interp2grid(z, x, y, NULL, ynew)), c(2L, 0L))
  expect_identical(dim(interp2grid(z, x, y, xnew, numeric(0))), c(0L, 5L))
})

test_that("interp2grid() rejects bad arguments before any native call", {
  z <- matrix(0, 3, 4); x <- 1:4; y <- 1:3
  cases <- list(
    list(quote(interp2grid("a", x, y, 1, 1)), "`z` must be a numeric matrix, not a character"),
    list(quote(interp2grid(1:12, x, y, 1, 1)), "`z` must be a numeric matrix, not an integer vector"),
    list(quote(interp2grid(matrix(0i, 3, 4), x, y, 1, 1)), "`z` must be a numeric matrix, not a 3 x 4 complex"),
    list(quote(interp2grid(t(z), x, y, 1, 1)), "not 4 x 3 (it is the transpose"),
    list(quote(interp2grid(z[1:2, ], x, y, 1, 1)), "`z` must have length(y) = 3 rows and length(x) = 4 columns, not 2 x 4."),
    list(quote(interp2grid(z, c(1i, 2, 3, 4), y, 1, 1)), "`x` must be a numeric vector"),
    list(quote(interp2grid(z, c(1, NA, 3, 4), y, 1, 1)), "`x` must contain only finite values (element 2 is NA)"),
    list(quote(interp2grid(z, x, c(1, 2, Inf), 1, 1)), "`y` must contain only finite values (element 3 is Inf)"),
    list(quote(interp2grid(z, c(1, 3, 2, 4), y, 1, 1)), "`x` must be strictly increasing (element 3"),
    list(quote(interp2grid(z, x, c(1, 1, 2), 1, 1)), "`y` must be strictly increasing (element 2"),
    list(quote(interp2grid(z[1, , drop = FALSE], x, 1, 1, 1)), "`y` must have at least 2 values, not 1"),
    list(quote(interp2grid(z, x, y, "1", 1)), "`xnew` must be a numeric vector, not a character"),
    list(quote(interp2grid(z, x, y, 1, 1i)), "`ynew` must be a numeric vector, not a complex"),
    list(quote(interp2grid(z, x, y, 1, factor(1))), "`ynew` must be a numeric vector, not a factor"),
    list(quote(interp2grid(z, x, y, 1, 1, "cubic")), "`method` must be one of \"bilinear\", \"hermite\", \"lagrange\" or a code 1, 2, 3, not \"cubic\"."),
    list(quote(interp2grid(z, x, y, 1, 1, 4)), "or a code 1, 2, 3, not 4."),
    list(quote(interp2grid(z, x, y, 1, 1, NA)), "or a code 1, 2, 3, not a logical vector of length 1."),
    list(quote(interp2grid(z, x, y, 1, 1, c("hermite", "lagrange"))), "not a character vector of length 2.")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})
