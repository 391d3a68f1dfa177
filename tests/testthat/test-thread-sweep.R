# Every threaded service on 1, 2, 3 and 8 threads, identical() to one
# thread. Each fixture is sized just off the native block sizes, so that
# its work splits into several blocks with a ragged last one (more blocks
# than 2 and 3 threads, fewer than 8 for some: idle threads must not
# matter either):
#   grid targets   blocks of 16384 results along the inner axis;
#   points         blocks of up to 4096 points;
#   products       blocks of about 32768 entries of a sparse matrix, of 256
#                  rows of a dense one; vector blocks of 8192 elements;
#   triangular     a dense solve from 512 unknowns on, blocks of 128,
#                  chunks of 256;
#   sketch         blocks of 4096 rows of A, 4 columns of the sketch;
#   QR             panels of 32 columns, the columns right of one in blocks
#                  of 16;
#   warp           4 target rows per thread in each stretch.
# The R-level caps (the cores of this machine, a thread per 2^16 entries of
# a product) are lifted, so that every count reaches the native code even on
# a two-core machine and on these small fixtures. (gsvd() and the
# regularisation routines take no thread count: a decomposition runs on one
# worker, whatever the machine.)

# Under valgrind, whose threads take turns on one core, the memory checks
# need only the count that splits the most; the other counts add minutes.
sweep_counts <- if (nzchar(Sys.getenv("NURO_VALGRIND"))) 8L else c(2L, 3L, 8L)

# Runs `code` with every count given to `threads` handed as it is to the
# native code.
with_counts_as_given <- function(code) {
  ns <- asNamespace("NURO")
  given <- list(resolve_threads = function(threads = NULL) as.integer(threads),
                product_threads = function(threads, form) as.integer(threads))
  original <- mget(names(given), envir = ns)
  for (name in names(given)) {
    unlockBinding(name, ns)
    assign(name, given[[name]], ns)
  }
  on.exit(for (name in names(given)) {
    assign(name, original[[name]], ns)
    lockBinding(name, ns)
  })
  force(code)
}

# The one checker: case$run(threads) on each count against one thread.
expect_same_on_every_count <- function(cases) {
  with_counts_as_given(for (name in names(cases)) {
    one <- cases[[name]](1L)
    for (k in sweep_counts) {
      expect_identical(cases[[name]](k), one,
                       label = sprintf("%s on %d threads", name, k))
    }
  })
}

test_that("interpolation onto grids and points gives one thread's bits on any count", {
  set.seed(11)
  x <- seq(0, 10, length.out = 33)
  y <- seq(-2, 5, length.out = 40)
  z <- outer(y, x, function(y, x) sin(x) * cos(y) + x / 7)
  holed <- z
  holed[c(17, 300, 301, 900)] <- NA
  # 130 target rows: blocks of 126 columns, 379 columns, 3 blocks and one
  # column (in the surface's x-fastest layout, blocks of 43 rows: 3 and
  # one row).
  xnew <- seq(-0.1, 10.1, length.out = 379)
  ynew <- seq(-2.05, 5.05, length.out = 130)
  surface <- list(x = x, y = y, z = t(holed))
  # 3 blocks of 4096 points and one more.
  xp <- runif(3 * 4096 + 1, -0.2, 10.2)
  yp <- runif(3 * 4096 + 1, -2.1, 5.1)
  method_cases <- function(m) {
    cases <- list(
      grid = function(threads) {
        interp2grid(z, x, y, xnew, ynew, method = m, threads = threads)
      },
      `surface, NA omitted` = function(threads) {
        interp2grid(surface, xnew, ynew, method = m, na = "omit",
                    threads = threads)
      },
      `points, nearest edge` = function(threads) {
        interp2points(holed, x, y, xp, yp, method = m, edge = "nearest",
                      threads = threads)
      })
    stats::setNames(cases, paste(m, names(cases)))
  }
  expect_same_on_every_count(do.call(c, lapply(interp_names, method_cases)))
})

test_that("lsqr() and lsmr() give one thread's bits on any count, in every form", {
  set.seed(12)
  # 2 * 8192 + 3 rows: 2 vector blocks and 3 elements; about 98500
  # entries: 3 blocks of entries and a sliver, by row and by column.
  S <- Matrix::rsparsematrix(2 * 8192 + 3, 601, 0.01)
  # 3 * 256 + 1 rows: 3 row blocks of the dense product and one row.
  D <- matrix(round(rnorm(769 * 48), 2), 769)
  D[sample(length(D), 2000)] <- 0
  problems <- list(
    dgC = list(A = S, b = rnorm(nrow(S))),
    dgR = list(A = as(S, "RsparseMatrix"), b = rnorm(nrow(S))),
    packed = list(A = sparse_row_packed(S), b = rnorm(nrow(S))),
    dense = list(A = D, b = rnorm(nrow(D))))
  variants <- list(
    plain = list(),
    damped = list(damp = 0.3),
    se = list(se = TRUE),
    scaled = list(scale = TRUE, damp = 0.1))
  # Eight iterations reach every step of the iteration; the warning that
  # they did not converge is beside the point here.
  solve_case <- function(solver, p, v) {
    function(threads) {
      suppressWarnings(unclass(do.call(
        solver, c(list(p$A, p$b, itnlim = 8, threads = threads), v))))
    }
  }
  cases <- list()
  for (form in names(problems)) {
    for (variant in names(variants)) {
      p <- problems[[form]]
      v <- variants[[variant]]
      cases[[paste("lsqr", form, variant)]] <- solve_case(lsqr, p, v)
      if (variant != "se") {
        cases[[paste("lsmr", form, variant)]] <- solve_case(lsmr, p, v)
      }
    }
  }
  # Three right-hand sides in lockstep.
  b3 <- matrix(rnorm(3 * nrow(S)), ncol = 3)
  cases[["lsqr dgC, three columns"]] <- solve_case(lsqr, list(A = S, b = b3), list())
  expect_same_on_every_count(cases)
})

test_that("the preconditioned solves give one thread's bits on any count", {
  set.seed(13)
  # A dense triangular factor of 4 * 128 + 3 unknowns: solved in parallel,
  # in blocks of 128 and a ragged one.
  n <- 4 * 128 + 3
  A <- Matrix::rsparsematrix(1100, n, 0.02)
  b <- rnorm(nrow(A))
  R <- matrix(0, n, n)
  R[upper.tri(R)] <- rnorm(n * (n - 1) / 2, sd = 0.02)
  diag(R) <- runif(n, 1, 2)
  R <- as(Matrix::Matrix(R, sparse = FALSE), "triangularMatrix")
  # 2 * 4096 + 3 rows: 3 blocks of sketched rows; 26 columns: 7 blocks.
  T <- Matrix::rsparsematrix(2 * 4096 + 3, 26, 0.1)
  bt <- rnorm(nrow(T))
  sketch <- function(threads) sketch_preconditioner(T, seed = 5, threads = threads)
  # 97 columns: three panels of 32 and one more, the columns right of a
  # panel in blocks of 16 with a ragged last one.
  Q <- matrix(rnorm(203 * 97), 203)
  quietly <- function(code) suppressWarnings(code)
  cases <- list(
    `lsqr, triangular M` = function(threads) {
      quietly(unclass(lsqr(A, b, M = R, itnlim = 8, threads = threads)))
    },
    `lsmr, lower triangular M, damped` = function(threads) {
      quietly(unclass(lsmr(A, b, M = Matrix::t(R), damp = 0.2, itnlim = 8,
                           threads = threads)))
    },
    `sketch_preconditioner()` = function(threads) unclass(sketch(threads)),
    `Householder R, 203 x 97` = function(threads) {
      .Call(NURO:::C_nuro_householder_qr, Q, 0.3, as.integer(threads))
    },
    `lsqr, sketched M` = function(threads) {
      quietly(unclass(lsqr(T, bt, M = sketch(threads), itnlim = 8,
                           threads = threads)))
    })
  expect_same_on_every_count(cases)
})

test_that("the warp of a SpatRaster gives one thread's bits on any count", {
  skip_if_not_installed("terra")
  set.seed(14)
  source <- function(values) {
    r <- terra::rast(nrows = 66, ncols = 40, xmin = 0, xmax = 400, ymin = 0,
                     ymax = 660, crs = "EPSG:32633")
    terra::values(r) <- values
    r[c(5, 130, 131, 2000)] <- NA
    r
  }
  xy <- terra::xyFromCell(source(0), seq_len(66 * 40))
  smooth <- source(50 + 50 * sin(xy[, 1] / 40) * cos(xy[, 2] / 30))
  classes <- source(sample(0:5, 66 * 40, replace = TRUE))
  # 33 target rows: 4 per thread on 8 threads and one more; 23.5 m across
  # 10 m cells, 20 m down.
  template <- terra::rast(nrows = 33, ncols = 17, xmin = 0, xmax = 399.5,
                          ymin = 0, ymax = 660, crs = "EPSG:32633")
  warp_case <- function(r, method) {
    function(threads) {
      terra::values(interp2grid(r, template, method = method,
                                threads = threads, support = TRUE))
    }
  }
  lonlat <- terra::project(terra::rast(template), "EPSG:4326")
  reprojected_case <- function(r, method) {
    function(threads) {
      terra::values(interp2grid(r, lonlat, method = method,
                                threads = threads, support = TRUE))
    }
  }
  expect_same_on_every_count(list(
    average = warp_case(smooth, "average"),
    mode = warp_case(classes, "mode"),
    `widened bilinear` = warp_case(smooth, "bilinear"),
    `average in another CRS` = reprojected_case(smooth, "average"),
    `mode in another CRS` = reprojected_case(classes, "mode")))
})
