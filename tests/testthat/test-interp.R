# Grid interpolation: the native entries against the literal scan of
# helper-interp.R, the raw .Call contract, known values of each method,
# points against grids, thread counts against each other, surface lists and
# mirrored grids against the matrix form, and the R-level argument checks.

native_interp <- function(z, x, y, xnew, ynew, method) {
  .Call(NURO:::C_interp2grid, z, x, y, xnew, ynew, method)
}
# The package's own entry with the default rules and no axis mirrored, on a
# grid result and at points.
native_grid <- function(z, x, y, xnew, ynew, method, threads = 1L) {
  .Call(NURO:::C_nuro_interp, z, x, y, xnew, ynew,
        native_options(method, length(y)), threads)
}
native_points <- function(z, x, y, xp, yp, method, threads = 1L) {
  .Call(NURO:::C_nuro_interp, z, x, y, xp, yp,
        native_options(method, length(y), points = TRUE), threads)
}
on_grid <- function(f, x, y) outer(y, x, function(y, x) f(x, y))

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

test_that("every entry and method matches the literal scan bit for bit on random grids", {
  # The interp2grid entry (methods 1 to 3, one thread) and the entries behind
  # interp2grid() and interp2points() (methods 1 to 5, any thread count, the
  # points at every target pair).
  set.seed(20261222)
  for (case in 1:150) {
    x <- random_axis(sample(c(1, 2:6, 2:6), 1))
    y <- random_axis(sample(c(1, 2:6, 2:6), 1))
    z <- random_values(length(x) * length(y))
    xnew <- random_targets(x)
    ynew <- random_targets(y)
    xp <- rep(xnew, each = length(ynew))
    yp <- rep(ynew, times = length(xnew))
    threads <- sample(c(1L, 2L, 3L, 8L), 1)
    for (code in 1:5) {
      want <- ref_interp2grid(z, x, y, xnew, ynew, code)
      label <- sprintf("case %d, method %d, %d threads", case, code, threads)
      if (code <= 3) {
        expect_identical(native_interp(z, x, y, xnew, ynew, code), want,
                         label = label)
      }
      expect_identical(native_grid(z, x, y, xnew, ynew, code, threads), want,
                       label = label)
      expect_identical(native_points(z, x, y, xp, yp, code, threads), want,
                       label = label)
    }
  }
})

test_that("results do not depend on the thread count", {
  # Sizes that are no multiples of the blocks (16384 results on a grid,
  # 4096 points), in unsorted order.
  set.seed(5)
  x <- cumsum(runif(37, 0.2, 1)); y <- cumsum(runif(23, 0.2, 1))
  z <- matrix(rnorm(23 * 37), 23, 37)
  xnew <- runif(301, min(x) - 0.5, max(x) + 0.5)
  ynew <- runif(1001, min(y) - 0.5, max(y) + 0.5)
  xp <- runif(10007, min(x) - 0.5, max(x) + 0.5)
  yp <- runif(10007, min(y) - 0.5, max(y) + 0.5)
  for (code in 1:5) {
    grid1 <- native_grid(z, x, y, xnew, ynew, code, 1L)
    points1 <- native_points(z, x, y, xp, yp, code, 1L)
    for (threads in c(2L, 3L, 8L)) {
      expect_identical(native_grid(z, x, y, xnew, ynew, code, threads), grid1)
      expect_identical(native_points(z, x, y, xp, yp, code, threads), points1)
    }
  }
  expect_identical(interp2grid(z, x, y, xnew, ynew, "cubic", threads = 2),
                   matrix(native_grid(z, x, y, xnew, ynew, 5L), 1001, 301))
  expect_identical(interp2points(z, x, y, xp, yp, "bicubic", threads = 3),
                   native_points(z, x, y, xp, yp, 4L))
})

test_that("interp2points() gives the bits of interp2grid() at the same coordinates", {
  set.seed(8)
  x <- c(0, 1, 3, 7, 15); y <- c(-2, 0, 0.5, 4, 9)
  z <- matrix(rnorm(25), 5, 5); z[4, 2] <- NA
  xnew <- c(x, runif(8, -1, 16), NA); ynew <- c(y, runif(6, -3, 10))
  xp <- rep(xnew, each = length(ynew)); yp <- rep(ynew, times = length(xnew))
  for (m in interp_names) {
    expect_identical(interp2points(z, x, y, xp, yp, m),
                     as.vector(interp2grid(z, x, y, xnew, ynew, m)), label = m)
  }
  expect_identical(interp2points(z, x, y, NULL, numeric(0)), numeric(0))
  # Clustered nodes (many in one bucket of the search table), against the
  # literal scan.
  x <- c(0, 1e-9 * 1:12, 0.5, 1); y <- c(0, 1, 1 + 1e-9 * 1:8, 3)
  z <- matrix(rnorm(length(x) * length(y)), length(y))
  xnew <- sample(c(x, runif(12, 0, 2e-8), runif(4))); ynew <- c(y, 1 + runif(12, 0, 1e-8))
  xp <- rep(xnew, each = length(ynew)); yp <- rep(ynew, times = length(xnew))
  for (code in 1:5) {
    want <- ref_interp2grid(z, x, y, xnew, ynew, code)
    expect_identical(native_grid(z, x, y, xnew, ynew, code), want)
    expect_identical(native_points(z, x, y, xp, yp, code), want)
  }
})

test_that("the new methods reproduce what they should on uneven, non-unit and decreasing grids", {
  # bicubic: a + bx + cy + dxy on any grid; cubic: every polynomial of
  # degree min(n, 4) - 1 along an axis of n nodes, products included.
  grids <- list(
    uneven = list(x = c(0, 1, 3, 7, 15), y = c(-2, 0, 0.5, 4, 4.5, 9)),
    `spacing 10` = list(x = seq(0, 60, 10), y = seq(100, 150, 10)),
    decreasing = list(x = c(15, 7, 3, 1, 0), y = c(9, 4.5, 4, 0.5, 0, -2)),
    `tiny spacing` = list(x = c(0, 1, 3, 4, 8) * 1e-6, y = c(2, 2.5, 3, 5) * 1e-3),
    `3 x 2 nodes` = list(x = c(0, 1.5, 4), y = c(3, -1))
  )
  set.seed(12)
  for (name in names(grids)) {
    x <- grids[[name]]$x; y <- grids[[name]]$y
    # targets everywhere: nodes, edges and inside border and interior cells
    xnew <- c(x, runif(9, min(x), max(x))); ynew <- c(y, runif(7, min(y), max(y)))
    unit <- function(v) (v - min(v)) / diff(range(v))
    bilinear_family <- function(x, y) 1 + 2 * x - 3 * y + 0.5 * x * y
    degx <- min(length(x), 4) - 1; degy <- min(length(y), 4) - 1
    coef <- matrix(rnorm((degx + 1) * (degy + 1)), degx + 1)
    poly <- function(x, y) {
      u <- unit(c(x, grids[[name]]$x))[seq_along(x)]
      v <- unit(c(y, grids[[name]]$y))[seq_along(y)]
      rowSums(outer(u, 0:degx, `^`) %*% coef * outer(v, 0:degy, `^`))
    }
    cases <- list(list("bicubic", bilinear_family), list("cubic", bilinear_family),
                  list("cubic", poly))
    for (case in cases) {
      f <- case[[2]]
      want <- on_grid(f, xnew, ynew)
      got <- interp2grid(on_grid(f, x, y), x, y, xnew, ynew, case[[1]])
      expect_equal(got, want, tolerance = 1e-10, label = paste(name, case[[1]]))
    }
  }
})

test_that("the new methods get the planes right where the entry's methods do not", {
  cases <- list(
    # full one-sided slopes at the edge: z = 2x + 3y at (1.5, 3) is 12
    list(x = 1:6, y = 1:5, f = function(x, y) 2 * x + 3 * y, at = c(1.5, 3), want = 12,
         hermite = 11.875),
    # slopes over the real spacing: z = x + 10y on a 10-unit grid
    list(x = seq(0, 50, 10), y = seq(0, 40, 10), f = function(x, y) x + 10 * y,
         at = c(12.5, 12.5), want = 137.5, hermite = 230.3125))
  for (case in cases) {
    z <- on_grid(case$f, case$x, case$y)
    value <- function(m) interp2grid(z, case$x, case$y, case$at[1], case$at[2], m)[1, 1]
    expect_equal(value("bicubic"), case$want)
    expect_equal(value("cubic"), case$want)
    expect_equal(value("hermite"), case$hermite)
  }
})

test_that("bicubic equals hermite in interior cells of a grid of unit spacing", {
  set.seed(13)
  x <- 0:7; y <- 0:6
  z <- matrix(rnorm(56), 7, 8)
  # interior cells: j = 1..nx - 3 and i = 1..ny - 3 (all 16 stencil nodes real)
  xnew <- c(1:5, runif(20, 1, 5)); ynew <- c(1:4, runif(15, 1, 4))
  b <- interp2grid(z, x, y, xnew, ynew, "bicubic")
  h <- interp2grid(z, x, y, xnew, ynew, "hermite")
  expect_true(all(abs(b - h) <= 4 * .Machine$double.eps * max(abs(h))))
})

test_that("bicubic has continuous slopes across interior cell edges of an uneven grid", {
  set.seed(14)
  x <- c(0, 1, 3, 7, 15); y <- c(0, 2, 3, 10)
  z <- matrix(rnorm(20), 4, 5)
  h <- 1e-6
  slopes <- function(m, at, along) {
    f <- function(v) if (along == "x") interp2points(z, x, y, v, at, m)
                     else interp2points(z, x, y, at, v, m)
    edge <- if (along == "x") 3 else 2
    c(left = (f(edge) - f(edge - h)) / h, right = (f(edge + h) - f(edge)) / h)
  }
  for (at in list(c(along = "x", 2.5), c(along = "y", 5))) {
    s <- slopes("bicubic", as.numeric(at[2]), at[["along"]])
    expect_equal(s[["left"]], s[["right"]], tolerance = 1e-4)
  }
})

test_that("a decreasing axis gives the values of the mirrored increasing grid", {
  set.seed(15)
  x <- c(0, 1, 3, 7, 15); y <- c(-2, 0, 0.5, 4, 9)
  z <- matrix(rnorm(25), 5, 5)
  xnew <- runif(6, -1, 16); ynew <- runif(5, -3, 10)
  rx <- 5:1
  for (m in interp_names) {
    want <- interp2grid(z, x, y, xnew, ynew, m)
    expect_identical(interp2grid(z[, rx], rev(x), y, xnew, ynew, m), want, label = m)
    expect_identical(interp2grid(z[rx, ], x, rev(y), xnew, ynew, m), want, label = m)
    expect_identical(interp2grid(z[rx, rx], rev(x), rev(y), xnew, ynew, m), want, label = m)
    expect_identical(interp2points(z[rx, rx], rev(x), rev(y), xnew, ynew[1:6 %% 5 + 1], m),
                     interp2points(z, x, y, xnew, ynew[1:6 %% 5 + 1], m), label = m)
  }
})

test_that("a surface list(x, y, z) in image() layout gives the matrix form's values", {
  set.seed(16)
  x <- c(0, 1, 3, 7); y <- c(10, 8, 5)  # y decreasing, as in a north-up raster
  z <- matrix(rnorm(12), 3, 4)          # rows follow y
  s <- list(x = x, y = y, z = t(z))     # rows follow x
  xnew <- runif(5, 0, 7); ynew <- runif(4, 5, 10)
  for (m in interp_names) {
    want <- list(x = xnew, y = ynew, z = t(interp2grid(z, x, y, xnew, ynew, m)))
    expect_identical(interp2grid(s, xnew, ynew, m), want, label = m)
    expect_identical(interp2grid(s, xnew = xnew, ynew = ynew, method = m), want, label = m)
    expect_identical(interp2grid(s, xnew = xnew, ynew = ynew, m, 2), want, label = m)
    expect_identical(interp2points(s, xnew[1:4], ynew, m, 1),
                     interp2points(z, x, y, xnew[1:4], ynew, m), label = m)
  }
  expect_identical(interp2points(s, xp = 1, yp = 6), interp2points(z, x, y, 1, 6))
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
  for (code in list(0L, 4L, 5L, NA_integer_, 1:3 + 3L)) {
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

test_that("interp2grid() and interp2points() reject bad arguments before any native call", {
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
    list(quote(interp2grid(z, c(1, 3, 2, 4), y, 1, 1)), "`x` must be strictly increasing or strictly decreasing, but element 3 is less than element 2; sort it with order() (or reverse it with rev())"),
    list(quote(interp2grid(z, x, c(1, 1, 2), 1, 1)), "`y` must be strictly increasing or strictly decreasing, but element 2 equals element 1"),
    list(quote(interp2grid(z, c(4, 3, 2, 2.5), y, 1, 1)), "but element 4 is greater than element 3"),
    list(quote(interp2grid(matrix(1:6 + 0, 2, 3), c(2147483647L, -2147483647L, 0L), 0:1, 0, 0.5)),
         "`x` must be strictly increasing or strictly decreasing, but element 3 is greater than element 2"),
    list(quote(interp2grid(matrix(1:4 + 0, 2), c(-1e308, 1e308), 0:1, c(0, 1e308), 0)),
         "`x` spans too wide a range (from -1e+308 to 1e+308): the difference of its ends overflows"),
    list(quote(interp2points(z, x, c(1.7e308, 0, -1.7e308), 1, 1)), "`y` spans too wide a range"),
    list(quote(interp2grid(list(x = x, y = 1:2, z = z), 1, 1)), "`z$z` must have length(z$x) = 4 rows and length(z$y) = 2 columns, not 3 x 4."),
    list(quote(interp2grid(list(x = x, y = y, z = z), 1, 1)), "not 3 x 4 (it is the transpose of a surface's layout, one row per x; use t())."),
    list(quote(interp2grid(list(x = c(1, 3, 2, 4), y = y, z = t(z)), 1, 1)), "`z$x` must be strictly increasing or strictly decreasing, but element 3"),
    list(quote(interp2grid(list(x = x, y = y, z = "a"), 1, 1)), "`z$z` must be a numeric matrix, not a character vector"),
    list(quote(interp2grid(list(x = x, z = t(z)), 1, 1)), "`z` must be a numeric matrix or a surface list with elements x, y and z, not a list of length 2 with names x, z."),
    list(quote(interp2grid(list(x = x, y = y, z = t(z)), 1, 1, "cubic", method = "cubic")), "`threads` must be a single number, not a character vector"),
    list(quote(interp2grid(list(x = x, y = y, z = t(z)), xnew = 1, ynew = 1, "cubic", 2, threads = 2)), "interp2grid() was given 1 argument more by position than it takes; give `edge`, `na` and `periodic` by name."),
    list(quote(interp2grid(list(x = x, y = y, z = t(z)), xnew = 1)), "`ynew` must be given: the target y coordinates."),
    list(quote(interp2grid(z, x, y, 1)), "`ynew` must be given"),
    list(quote(interp2grid(z, xnew = 1, ynew = 1)), "`x` must be given: the grid column coordinates (or give a surface list(x, y, z) as `z`)."),
    list(quote(interp2points(z, x, y, 1:3, 1:2)), "`yp` must have as many values as `xp` (3), not 2."),
    list(quote(interp2points(z, x, y, 1, "1")), "`yp` must be a numeric vector, not a character"),
    list(quote(interp2grid(z, x, y, 1, 1, threads = 0)), "`threads` must lie in [1, Inf], not 0."),
    list(quote(interp2grid(z[1, , drop = FALSE], x, 1, 1, 1)), "`y` must have at least 2 values, not 1"),
    list(quote(interp2grid(z, x, y, "1", 1)), "`xnew` must be a numeric vector, not a character"),
    list(quote(interp2grid(z, x, y, 1, 1i)), "`ynew` must be a numeric vector, not a complex"),
    list(quote(interp2grid(z, x, y, 1, factor(1))), "`ynew` must be a numeric vector, not a factor"),
    list(quote(interp2grid(z, x, y, 1, 1, "spline")), "`method` must be one of \"bilinear\", \"bicubic\", \"cubic\", \"hermite\", \"lagrange\" or a code 1, 2, 3, not \"spline\"."),
    list(quote(interp2points(z, x, y, 1, 1, "bi")), "not \"bi\" (which starts more than one name)."),
    list(quote(interp2grid(z, x, y, 1, 1, 4)), "or a code 1, 2, 3, not 4."),
    list(quote(interp2grid(z, x, y, 1, 1, NA)), "or a code 1, 2, 3, not NA."),
    list(quote(interp2grid(z, x, y, 1, 1, c("hermite", "lagrange"))), "not a character vector of length 2."),
    list(quote(interp2grid(data.frame(x = 1:3, y = 1:3, z = 1:3), c(1.5, 2), 1.5)),
         "`z` is a data frame, not a surface list: give a numeric matrix whose rows follow `y` and columns follow `x`, or a plain list(x = , y = , z = ) with z[i, j] the value at (x[i], y[j])"),
    list(quote(interp2points(structure(list(x = x, y = y, z = t(z)), class = "grid"), 1, 1)),
         "`z` is an object of class \"grid\", not a surface list"),
    list(quote(interp2grid(list(x = x, y = y, z = t(z)), x = x, y = y, 1.5, 2)),
         "`x` must not be given with a surface list: x and y come from the list (`z$x`, `z$y`)"),
    list(quote(interp2points(list(x = x, y = y, z = t(z)), 1.5, 2, y = y)), "`y` must not be given with a surface list"),
    list(quote(interp2grid(z, x, y, 1, 1, metod = "cubic")), "`metod` is not an argument of interp2grid()."),
    list(quote(interp2points(z, x, y, 1, 1, "cubic", 1, "nearest")),
         "interp2points() was given 1 argument more by position than it takes; give `edge`, `na` and `periodic` by name."),
    list(quote(interp2grid(z, x, y, 1, 1, edge = "clamp")), "`edge` must be one of \"na\" or \"nearest\", not \"clamp\"."),
    list(quote(interp2grid(z, x, y, 1, 1, edge = NA)), "`edge` must be one of \"na\" or \"nearest\", not NA."),
    list(quote(interp2points(z, x, y, 1, 1, na = "drop")), "`na` must be one of \"propagate\" or \"omit\", not \"drop\"."),
    list(quote(interp2grid(z, x, y, 1, 1, periodic = "yes")), "`periodic` must be TRUE or FALSE, not a character vector of length 1."),
    list(quote(interp2grid(z, x, y, 1, 1, periodic = TRUE)),
         "`periodic` is TRUE, so `x` must span 360 degrees: its last node + one spacing (1) must be its first + 360 (361), not 5."),
    list(quote(interp2grid(list(x = seq(0, 350, 10), y = y, z = matrix(0, 36, 3)), 1, 1, periodic = TRUE)), NA),
    list(quote(interp2points(list(x = seq(0, 340, 10), y = y, z = matrix(0, 35, 3)), 1, 1, periodic = TRUE)),
         "so `z$x` must span 360 degrees: its last node + one spacing (10) must be its first + 360 (360), not 350."),
    list(quote(interp2points(z, x, y, cbind(1, 1), 1)), "`yp` must not be given when `xp` is a two-column matrix of points (x, y); give the method by name."),
    list(quote(interp2points(z, x, y, cbind(1, 1, 1))), "`yp` must be given: the point y coordinates (or give `xp` as a two-column matrix of points)."),
    list(quote(interp2points(z, x, y)), "`xp` must be given: the point x coordinates (or a two-column matrix of points).")
  )
  for (case in cases) {
    if (is.na(case[[2]])) {
      expect_no_error(eval(case[[1]]))
    } else {
      expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
    }
  }
})

test_that("edge and na rules on small grids with known answers", {
  # z = 1 + x + 10y on x = 0, 1, 2 and y = 0, 2 (spacings 1 and 2).
  x <- c(0, 1, 2); y <- c(0, 2)
  z <- outer(y, x, function(y, x) 1 + x + 10 * y)
  na_corner <- replace(z, 1, NA)          # node (0, 0)
  cases <- list(
    # target, method, edge, na, z, value
    list(c(-0.5, 1), "bilinear", "nearest", "propagate", z, 11),    # half a cell left
    list(c(-0.51, 1), "bilinear", "nearest", "propagate", z, NA_real_),   # beyond half a cell
    list(c(2.5, 3), "bilinear", "nearest", "propagate", z, 23),     # x and y beyond the last nodes
    list(c(2.5, 3.01), "bicubic", "nearest", "propagate", z, NA_real_),   # half of 2 is 1: y = 3 is the limit
    list(c(-0.5, -1), "cubic", "nearest", "propagate", z, 1),
    list(c(-0.5, 1), "bilinear", "na", "propagate", z, NA_real_),
    list(c(0.5, 1), "bilinear", "na", "omit", na_corner, (0.5 * 0.5 * 2 + 0.5 * 0.5 * 21 + 0.5 * 0.5 * 22) / 0.75),
    list(c(1, 0), "bilinear", "na", "omit", na_corner, 2),           # the NA corner has no weight
    list(c(0, 0), "bilinear", "na", "omit", na_corner, NA_real_),          # on the NA node itself
    list(c(0.5, 1), "bilinear", "na", "propagate", na_corner, NA_real_),
    list(c(1.5, 1), "bicubic", "na", "omit", na_corner, 12.5),       # the stencil meets the NA: bilinear
    list(c(1.5, 1), "cubic", "na", "omit", na_corner, 12.5),
    list(c(0.5, 1), "hermite", "nearest", "omit", na_corner, (0.5 * 0.5 * 2 + 0.5 * 0.5 * 21 + 0.5 * 0.5 * 22) / 0.75)
  )
  for (case in cases) {
    args <- list(case[[5]], x, y, case[[1]][1], case[[1]][2], case[[2]],
                 edge = case[[3]], na = case[[4]])
    label <- paste(c(case[[1]], case[2:4]), collapse = " ")
    expect_equal(suppressWarnings(do.call(interp2points, args)), case[[6]], label = label)
    expect_identical(suppressWarnings(do.call(interp2grid, args))[1, 1],
                     suppressWarnings(do.call(interp2points, args)), label = label)
  }
  # "nearest" reproduces constants everywhere within half a cell, and the
  # all-valid cells of "omit" keep the bits of "propagate".
  set.seed(21)
  xt <- runif(50, -0.5, 2.5); yt <- runif(50, -1, 3)
  for (m in interp_names) {
    got <- suppressWarnings(interp2points(matrix(7, 2, 3), x, y, xt, yt, m, edge = "nearest"))
    expect_equal(got, rep(7, 50), label = m)
  }
  zr <- matrix(rnorm(30), 5, 6); zr[3, 4] <- NA
  xr <- c(0, 1, 2.5, 3, 4.5, 6); yr <- c(0, 0.5, 2, 3, 5)
  xt <- runif(200, 0, 6); yt <- runif(200, 0, 5)
  for (m in interp_names) {
    keep <- suppressWarnings(interp2points(zr, xr, yr, xt, yt, m))
    omit <- suppressWarnings(interp2points(zr, xr, yr, xt, yt, m, na = "omit"))
    fine <- !is.na(keep)
    expect_identical(omit[fine], keep[fine], label = m)
    expect_false(anyNA(omit), label = m)
  }
})

test_that("edge = \"nearest\" gives terra's bilinear values up to the raster's edge", {
  skip_if_not_installed("terra")
  set.seed(22)
  r <- terra::rast(nrows = 5, ncols = 7, xmin = 0, xmax = 7, ymin = 0, ymax = 5,
                   vals = rnorm(35), crs = "local")
  x <- terra::xFromCol(r, 1:7); y <- terra::yFromRow(r, 1:5)
  z <- matrix(terra::values(r), 5, 7, byrow = TRUE)    # rows follow y (north first)
  pts <- cbind(runif(100, 0, 7), runif(100, 0, 5))
  want <- terra::extract(r, pts, method = "bilinear")[, 1]
  got <- interp2points(z, x, y, pts, edge = "nearest")
  expect_equal(got, want, tolerance = 1e-12)
})

test_that("periodic x wraps the stencil across the seam as the grid extended by hand", {
  set.seed(23)
  x <- seq(-175, 175, by = 10); y <- c(-30, -10, 0, 15, 40)
  z <- matrix(rnorm(length(x) * length(y)), length(y))
  n <- length(x)
  # two columns beyond each end, copied from the other end
  xe <- c(x[n - 1:0] - 360, x, x[1:2] + 360)
  ze <- z[, c(n - 1:0, seq_len(n), 1:2)]
  xt <- c(x, runif(40, -180, 180), 175, 180, -180, 179.99)
  yt <- c(y, runif(20, -30, 40))
  for (m in interp_names) {
    want <- suppressWarnings(interp2grid(ze, xe, y, xt, yt, m))
    got <- suppressWarnings(interp2grid(z, x, y, xt, yt, m, periodic = TRUE))
    # targets at -180 lie on the seam; the extended grid puts them in the
    # cell left of x[1], the periodic grid reduces them to 180
    seam <- xt == -180
    expect_identical(got[, !seam], want[, !seam], label = m)
    expect_equal(got[, seam], want[, xt == 180], label = m)
    # a decreasing x and targets a turn away
    expect_identical(suppressWarnings(interp2grid(z[, n:1], rev(x), y, xt, yt, m, periodic = TRUE)),
                     got, label = m)
    away <- suppressWarnings(interp2points(z, x, y, xt + 720, yt[seq_along(xt) %% length(yt) + 1], m, periodic = TRUE))
    here <- suppressWarnings(interp2points(z, x, y, xt, yt[seq_along(xt) %% length(yt) + 1], m, periodic = TRUE))
    expect_equal(away, here, tolerance = 1e-12, label = m)
  }
})

test_that("layouts, mirrored axes, windows of rows, layers and blocks of targets give the whole grid's bits", {
  set.seed(24)
  x <- c(0, 1, 2.5, 3, 4.5, 6, 8); y <- c(0, 0.5, 2, 3, 5, 5.5, 7, 9)
  nx <- length(x); ny <- length(y)
  z <- matrix(rnorm(nx * ny), ny, nx); z[4, 5] <- NA
  z2 <- matrix(rnorm(nx * ny), ny, nx)
  xt <- c(runif(9, -0.5, 8.5), 8); yt <- c(runif(10, -0.3, 9.3), 0)
  native <- function(z, x, y, xt, yt, m, layout = "matrix", ...) {
    NURO:::interp_native(z, x, y, xt, yt, m, edge = "nearest", na = "omit",
                         layout = layout, ...)
  }
  # terra's layout: row by row from the north, x fastest
  north <- function(z) as.vector(t(z[nrow(z):1, ]))
  for (m in interp_names) {
    whole <- native(z, x, y, xt, yt, m)
    expect_identical(native(t(z), x, y, xt, yt, m, "surface"), as.vector(t(matrix(whole, 11, 10))), label = m)
    expect_identical(native(north(z), x, rev(y), xt, yt, m, "surface"), as.vector(t(matrix(whole, 11, 10))), label = m)
    expect_identical(native(z[, nx:1], rev(x), y, xt, yt, m), whole, label = m)
    # two layers in one call
    both <- native(c(z, z2), x, y, xt, yt, m, layers = 2L, threads = 3L)
    expect_identical(both, c(whole, native(z2, x, y, xt, yt, m)), label = m)
    # blocks of target rows, each from the window of source rows it reads,
    # in terra's layout: concatenated, the whole result
    src <- north(z); ys <- rev(y); yt_north <- sort(yt, decreasing = TRUE)
    full <- native(src, x, ys, xt, yt_north, m, "surface")
    blocks <- split(seq_along(yt_north), c(1, 1, 1, 2, 2, 3, 3, 3, 3, 4, 5))
    pieces <- lapply(blocks, function(k) {
      need <- NURO:::interp_rows_needed(ys, yt_north[k], m, "nearest")
      rows <- need[1]:need[2]
      native(src[as.vector(outer(seq_len(nx), (rows - 1) * nx, `+`))], x, ys, xt,
             yt_north[k], m, "surface", rows = c(need[1], length(rows)))
    })
    expect_identical(unlist(pieces, use.names = FALSE), full, label = m)
    # the same points in a window
    need <- NURO:::interp_rows_needed(y, yt[1:3], m, "nearest")
    expect_identical(native(z[need[1]:need[2], ], x, y, xt[1:3], yt[1:3], m, points = TRUE,
                            rows = c(need[1], need[2] - need[1] + 1)),
                     native(z, x, y, xt[1:3], yt[1:3], m, points = TRUE), label = m)
    for (threads in c(2L, 5L)) {
      expect_identical(native(z, x, y, xt, yt, m, threads = threads), whole, label = m)
      expect_identical(native(t(z), x, y, xt, yt, m, "surface", threads = threads),
                       as.vector(t(matrix(whole, 11, 10))), label = m)
    }
  }
})

test_that("new rules give the same bits on any number of threads at sizes past a block", {
  set.seed(25)
  x <- seq(-179, 179, by = 2); y <- cumsum(runif(40, 0.5, 1))
  z <- matrix(rnorm(length(x) * length(y)), length(y)); z[sample(length(z), 30)] <- NA
  xt <- runif(300, -200, 200); yt <- runif(120, min(y) - 1, max(y) + 1)
  xp <- runif(9000, -200, 200); yp <- runif(9000, min(y) - 1, max(y) + 1)
  for (m in interp_names) {
    run <- function(threads) suppressWarnings(list(
      interp2grid(z, x, y, xt, yt, m, threads = threads, edge = "nearest", na = "omit", periodic = TRUE),
      interp2grid(list(x = x, y = y, z = t(z)), xt, yt, m, threads = threads, na = "omit"),
      interp2points(z, x, y, xp, yp, m, threads = threads, edge = "nearest", periodic = TRUE)))
    one <- run(1)
    expect_identical(run(4), one, label = m)
    expect_identical(one[[2]]$z, t(suppressWarnings(interp2grid(z, x, y, xt, yt, m, na = "omit"))), label = m)
  }
})

test_that("fields near the top of the double range stay finite for every method", {
  # Scaling a field by a power of two scales every value by it exactly, so
  # the values of a huge field are those of the same field scaled down.
  set.seed(26)
  x <- c(0, 1, 2.5, 3, 4.5, 6); y <- c(0, 0.5, 2, 3, 5)
  plane <- function(x, y) 0x1p1022 * (1.2 + 0.05 * x - 0.1 * y)
  fields <- list(
    plane = outer(y, x, function(y, x) plane(x, y)),
    constant = matrix(2.1e307, 5, 6),
    alternating = outer(y, x, function(y, x) 0x1p1016 * (-1)^(round(x * 2) + round(y * 2))),
    random = matrix(runif(30, -1, 1) * 0x1p1016, 5, 6),
    # where the interpolant itself leaves the double range, so do the values
    `beyond the range` = outer(y, x, function(y, x) 1.7e308 * (-1)^(round(x * 2) + round(y * 2))))
  xt <- c(x, runif(20, 0, 6)); yt <- c(y, runif(15, 0, 5))
  for (name in names(fields)) {
    zb <- fields[[name]]
    for (m in interp_names) {
      big <- suppressWarnings(interp2grid(zb, x, y, xt, yt, m))
      small <- suppressWarnings(interp2grid(zb * 2^-100, x, y, xt, yt, m))
      label <- paste(name, m)
      if (name != "beyond the range") expect_true(all(is.finite(big)), label = label)
      expect_identical(big, small * 2^100, label = label)
    }
  }
  # the plane itself, by the methods that reproduce planes
  for (m in c("bilinear", "bicubic", "cubic")) {
    expect_equal(interp2grid(fields$plane, x, y, xt, yt, m), outer(yt, xt, function(y, x) plane(x, y)),
                 tolerance = 1e-13, label = m)
  }
  expect_equal(interp2points(matrix(2.1e307, 4, 4), 0:3, 0:3, 1.5, 1.5, "bicubic"), 2.1e307)
  # the interp2grid entry keeps its bits, overflow included
  expect_identical(.Call("interp2grid", matrix(2.1e307, 4, 4), 0:3, 0:3, 1.5, 1.5, 2L,
                         PACKAGE = "NURO"), NaN)
})

test_that("hermite and lagrange warn once per session where they do not reproduce planes", {
  warned <- NURO:::uneven_warned
  old <- as.list(warned)
  on.exit({ rm(list = ls(warned), envir = warned); list2env(old, warned) })
  rm(list = ls(warned), envir = warned)
  z <- matrix(1:20 + 0, 4, 5)
  cases <- list(
    list("hermite", 0:4, 0:3, FALSE), list("hermite", 0:4 * 2, 0:3, TRUE),
    list("hermite", 0:4, c(0, 1, 2, 4), TRUE), list("lagrange", 0:4 * 10, 0:3 / 3, FALSE),
    list("lagrange", c(0, 1, 2, 3, 5), 0:3, TRUE), list("bicubic", c(0, 1, 2, 3, 5), 0:3, FALSE),
    list("cubic", c(0, 1, 2, 3, 5), 0:3, FALSE))
  for (case in cases) {
    rm(list = ls(warned), envir = warned)
    call <- function() interp2grid(z, case[[2]], case[[3]], 1.5, 1.5, case[[1]])
    label <- paste(case[[1]], deparse(case[[2]]), deparse(case[[3]]))
    if (case[[4]]) {
      expect_warning(value <- call(), "\"bicubic\".*\"cubic\"", label = label)
      expect_identical(value, suppressWarnings(NURO:::interp_native(z, case[[2]], case[[3]], 1.5, 1.5,
                                                                    case[[1]])) + matrix(0, 1, 1))
      expect_no_warning(call())                      # once per session
    } else {
      expect_no_warning(call())
    }
  }
})

test_that("a surface list and points as a two-column matrix", {
  set.seed(27)
  s <- list(x = c(0, 1, 3, 7), y = c(10, 8, 5), z = matrix(rnorm(12), 4, 3))
  loc <- cbind(runif(6, 0, 7), runif(6, 5, 10))
  for (m in interp_names) {
    want <- suppressWarnings(interp2points(s, loc[, 1], loc[, 2], m))
    expect_identical(suppressWarnings(interp2points(s, loc, method = m)), want, label = m)
    expect_identical(suppressWarnings(interp2points(t(s$z), s$x, s$y, loc, method = m)), want, label = m)
  }
  # square z: rows of a matrix follow y, rows of a surface's z follow x
  sq <- list(x = 1:3, y = c(2, 4, 6), z = outer(1:3, c(2, 4, 6), function(x, y) 10 * x + y))
  expect_identical(interp2points(sq, 1, 6), 16)
  expect_identical(interp2points(sq$z, sq$x, sq$y, 1, 6), 32)
  skip_if_not_installed("fields")
  expect_equal(interp2points(sq, loc <- cbind(c(1.5, 2.5), c(3, 5))),
               fields::interp.surface(sq, loc))
})

test_that("the methods and option codes are those of the native table", {
  codes <- NURO:::contract$interp
  # Each function's default lists the table's methods in its order, so that
  # the default is the table's first.
  for (f in list(NURO:::interp2grid.default, NURO:::interp2grid.list,
                 NURO:::interp2points.default, NURO:::interp2points.list)) {
    listed <- eval(formals(f)$method)
    expect_identical(listed, names(codes$methods)[seq_along(listed)])
    expect_identical(NURO:::interp_method_code(listed), codes$methods[[1]])
  }
  for (name in names(codes$methods)) {
    expect_identical(NURO:::interp_method_code(name), codes$methods[[name]])
  }
  expect_identical(NURO:::interp_method_code(2), 2L)
  expect_error(NURO:::interp_method_code(4), "or a code 1, 2, 3, not 4")
  expect_identical(NURO:::match_choice(c("na", "nearest"), names(codes$edges), "edge"), "na")
  expect_error(NURO:::match_choice("x", c("a", "b", "c"), "v"),
               '`v` must be one of "a", "b" or "c", not "x".', fixed = TRUE)
})
