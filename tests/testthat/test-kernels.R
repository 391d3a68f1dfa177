# Vector kernels and row-packed products, against the literal transcriptions
# in helper-lsqr.R and on the bit-level cases that an R oracle cannot show.

dcopy <- function(n, dx, incx, dy, incy) {
  .C(C_dcopy_, n = as.integer(n), dx = dx, incx = as.integer(incx), dy = dy,
     incy = as.integer(incy), NAOK = TRUE)$dy
}
dscal <- function(n, da, dx, incx) {
  .C(C_dscal_, n = as.integer(n), da = da, dx = dx, incx = as.integer(incx),
     NAOK = TRUE)$dx
}
dnrm2 <- function(n, x, incx) .Call(C_nuro_dnrm2, n, x, incx)
d2norm <- function(a, b) .Call(C_nuro_d2norm, a, b)
bits <- function(x) writeBin(x, raw())

test_that("dcopy_, dscal_ and dnrm2_ match the transcription for every count and increment", {
  set.seed(11)
  for (n in c(-3, 0, 1, 2, 6, 7, 10, 14, 15)) {
    for (incx in -2:2) {
      for (incy in -2:2) {
        dx <- rnorm(40)
        dy <- rnorm(40)
        expect_identical(dcopy(n, dx, incx, dy, incy),
                         ref_dcopy(n, dx, incx, dy, incy))
      }
      dx <- rnorm(40) * 10^sample(-5:5, 40, replace = TRUE)
      dx[sample(40, 5)] <- 0
      expect_identical(dscal(n, -0.37, dx, incx), ref_dscal(n, -0.37, dx, incx))
      expect_identical(dnrm2(n, dx, incx), ref_dnrm2(n, dx, incx))
    }
  }
})

test_that("dnrm2_ matches the transcription with zeros, infinities and NaNs anywhere", {
  set.seed(14)
  for (i in 1:60) {
    n <- sample(2:40, 1)
    x <- rnorm(n) * 10^sample(-1:1, n, replace = TRUE)
    x[sample(n, sample(0:2, 1))] <- sample(c(0, -0, Inf, -Inf, NaN), 1)
    incx <- sample(1:2, 1)
    xs <- rep(x, each = incx)
    expect_identical(dnrm2(n, xs, incx), ref_dnrm2(n, xs, incx),
                     label = deparse(x))
  }
})

test_that("dcopy_ keeps every bit and follows the stated walks", {
  payload_nan <- readBin(as.raw(c(0x01, 0xef, 0xcd, 0xab, 0x00, 0x00, 0xf8, 0x7f)),
                         "double")
  signalling_nan <- readBin(as.raw(c(0x01, 0, 0, 0, 0, 0, 0xf0, 0x7f)), "double")
  dx <- c(-0, payload_nan, signalling_nan, 1, -0, payload_nan, signalling_nan,
          -0, 2, payload_nan)
  for (n in c(10, 7, 3)) {  # singles and passes, passes only, singles only
    dy <- dcopy(n, dx, 1, rep(5, n), 1)
    expect_identical(bits(dy), bits(dx[seq_len(n)]))
  }
  dy <- dcopy(10, dx, 1, rep(5, 20), 2)  # strided path
  expect_identical(bits(dy[seq(1, 19, 2)]), bits(dx))

  expect_identical(dcopy(3, c(1, 2, 3), -1, double(3), 1), c(3, 2, 1))
  expect_identical(dcopy(3, c(1, 0, 3, 0, 5), 2, double(5), -2),
                   c(5, 0, 3, 0, 1))
  expect_identical(dcopy(4, c(8, 1, 2, 3), 0, double(4), 1), rep(8, 4))
  expect_identical(dcopy(4, c(1, 2, 3, 4), 1, c(0, 9), 0), c(4, 9))
})

test_that("dnrm2_ and d2norm_ scale instead of squaring", {
  expect_identical(dnrm2(2, c(3, 4), 1), 5)
  expect_identical(dnrm2(3, c(1, 2, 2), 1), 3)
  expect_identical(dnrm2(2, c(0, -2), 1), 2)
  expect_identical(dnrm2(1, -2, 1), 2)
  expect_identical(dnrm2(1, -2, 0), 0)
  # 2^664 (about 1.2e200) squares to beyond the double range. Powers of two
  # keep the expected value exact without parsing a decimal constant, which
  # valgrind's emulation of R's extended-precision parser would round off.
  big <- 2^664
  expect_identical(dnrm2(2, c(big, big), 1), sqrt(2) * big)
  expect_identical(dnrm2(3, c(1, Inf, 2), 1), Inf)
  expect_true(is.nan(dnrm2(3, c(Inf, 1, -Inf), 1)))
  expect_identical(d2norm(0, 0), 0)
  expect_identical(d2norm(3, 4), 5 - 2^-50)  # the double just below 5
  expect_identical(d2norm(big, big), sqrt(2) * big)
  expect_true(is.nan(d2norm(Inf, 1)))
  set.seed(12)
  for (i in 1:20) {
    ab <- rnorm(2) * 10^sample(-200:200, 2)
    expect_identical(d2norm(ab[1], ab[2]), ref_d2norm(ab[1], ab[2]))
  }
})

test_that("dscal_ multiplies every element, also by zero", {
  expect_identical(dscal(3, 0, c(2, NaN, Inf), 1), c(0, NaN, NaN))
  expect_identical(dscal(3, 2, c(1, 2, 3), 0), c(1, 2, 3))
  expect_identical(dscal(3, 2, c(1, 2, 3), -1), c(1, 2, 3))
})

test_that("nuro_dnrm2 refuses reads beyond its vector", {
  expect_error(dnrm2(3, c(1, 2, 3, 4), 2), "at least 5 elements")
  expect_error(dnrm2(2L, 1:2, 1L), "double vector")
  expect_error(dnrm2(NA_integer_, 1, 1L), "whole number")
  expect_error(dnrm2(c(1L, 2L), 1, 1L), "whole number")
  expect_error(d2norm("a", 1), "single number")
  expect_identical(dnrm2(3, c(1, 0, 2, 0, 2), 2), 3)
  expect_identical(dnrm2(5, double(0), -1), 0)  # reads nothing
})

test_that("aprod_ and aprod1_ form both products in storage order", {
  aprod1 <- function(mode, m, x, y, rowcnt, colind, vals, n = length(x)) {
    .C(C_aprod1_, mode = as.integer(mode), m = as.integer(m),
       n = as.integer(n), x = x, y = y, lencol = length(colind),
       lenval = length(vals), rowcnt = as.integer(rowcnt),
       colind = as.integer(colind), vals = vals)[c("x", "y")]
  }
  aprod <- function(mode, A, x, y) {
    .C(C_aprod_, mode = as.integer(mode), m = A$m, n = A$n, x = x, y = y,
       leniw = length(A$iw), lenrw = length(A$rw), iw = A$iw,
       rw = A$rw)[c("x", "y")]
  }
  example <- list(m = 2L, n = 3L, iw = c(2L, 1L, 1L, 3L, 2L), rw = c(5, 7, 6))
  expect_identical(aprod(1, example, c(1, 1, 1), c(0, 0))$y, c(12, 6))
  expect_identical(aprod(2, example, double(3), c(1, 2))$x, c(5, 12, 7))
  for (mode in c(0, 3, -1)) {
    expect_identical(aprod(mode, example, double(3), c(1, 2))$x, c(5, 12, 7))
  }
  # the row sum runs left to right, so column order shows in the result
  big <- c(1e16, 1, -1e16)
  expect_identical(aprod1(1, 1, big, 0, 3, 1:3, c(1, 1, 1))$y, 0)
  expect_identical(aprod1(1, 1, big, 0, 3, c(1L, 3L, 2L), c(1, 1, 1))$y, 1)
  # an empty row adds +0 to y(i): a negative zero becomes +0, n is not read
  empty <- aprod1(1, 2, c(1, 2), c(-0, -0), c(0, 1), 2, 3, n = -5)
  expect_identical(bits(empty$y), bits(c(0, 6)))
  expect_identical(aprod1(2, 0, c(1, 2), c(3, 4), 1, 1, 1),
                   list(x = c(1, 2), y = c(3, 4)))

  set.seed(13)
  for (i in 1:10) {
    A <- random_row_packed(9, 5, max_per_row = 6, zero_rows = TRUE,
                           repeats = TRUE)
    x <- rnorm(5)
    y <- rnorm(9)
    for (mode in 1:2) {
      expect_identical(aprod(mode, A, x, y),
                       ref_aprod(mode, A$m, x, y, A$iw, A$rw))
    }
  }
})
