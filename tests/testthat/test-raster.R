# SpatRaster in and out: the SpatRaster methods against the matrix route on
# the same nodes (cell centres, rows north to south), results written to a
# file against those in memory, blocks under a small memory budget and
# blocks on future workers against one block in memory, and the errors.

skip_if_not_installed("terra")

# A small north-up raster of a smooth field with a little noise, `layers`
# layers (each a different field), in a projected CRS.
test_raster <- function(nrows = 40, ncols = 50, layers = 1,
                        crs = "EPSG:32633", seed = 1) {
  set.seed(seed)
  r <- terra::rast(nrows = nrows, ncols = ncols, nlyrs = layers,
                   xmin = 500000, xmax = 500000 + 30 * ncols,
                   ymin = 4e6, ymax = 4e6 + 20 * nrows, crs = crs)
  cells <- terra::ncell(r)
  xy <- terra::xyFromCell(r, seq_len(cells))
  terra::values(r) <- vapply(seq_len(layers), function(l) {
    sin(xy[, 1] / (300 * l)) * cos(xy[, 2] / 200) + rnorm(cells, sd = 0.01)
  }, numeric(cells))
  names(r) <- paste0("band", seq_len(layers))
  r
}

# A target raster over part of the source's extent (and a little beyond
# its edge), at a finer resolution that is not a divisor of the source's.
test_template <- function(r, nrows = 37, ncols = 61) {
  e <- terra::ext(r)
  terra::rast(nrows = nrows, ncols = ncols,
              xmin = terra::xmin(e) - 7, xmax = terra::xmax(e) - 113,
              ymin = terra::ymin(e) + 55, ymax = terra::ymax(e) + 9,
              crs = terra::crs(r))
}

# The matrix route: each layer as a matrix (rows north to south), its
# result as terra's cell values.
matrix_route <- function(r, template, method, ...) {
  x <- terra::xFromCol(r, seq_len(terra::ncol(r)))
  y <- terra::yFromRow(r, seq_len(terra::nrow(r)))
  xt <- terra::xFromCol(template, seq_len(terra::ncol(template)))
  yt <- terra::yFromRow(template, seq_len(terra::nrow(template)))
  vapply(seq_len(terra::nlyr(r)), function(l) {
    z <- terra::as.matrix(r[[l]], wide = TRUE)
    as.vector(t(interp2grid(z, x, y, xt, yt, method = method, ...)))
  }, numeric(terra::ncell(template)))
}

# Cell values as a plain matrix, one column per layer. GDAL gives NaN for
# the cells that were NA when written, so every NaN reads as NA here.
cell_values <- function(r) {
  v <- unname(terra::values(r, mat = TRUE))
  v[is.na(v)] <- NA
  v
}

# A source raster written to a GeoTIFF in the session's temporary
# directory (read back from it), its template, and a file name there for the
# result.
file_case <- function(nrows, ncols, layers, template_rows, template_cols) {
  r <- test_raster(nrows = nrows, ncols = ncols, layers = layers)
  files <- c(tempfile(fileext = ".tif"), tempfile(fileext = ".tif"))
  list(r = r, template = test_template(r, template_rows, template_cols),
       on_file = terra::writeRaster(r, files[1], datatype = "FLT8S"),
       out_file = files[2])
}

test_that("a SpatRaster source and template give the matrix route's values", {
  r <- test_raster(layers = 2)
  # A few cells NA, in one layer only, so that the NA rules have work.
  r[[2]][c(5, 300, 301, 1777)] <- NA
  template <- test_template(r)
  # terra's name, the matrix method's, and the edge and NA rules.
  cases <- expand.grid(m = c("bilinear", "cubic", "bicubic", "lagrange"),
                       edge = c("nearest", "na"), na = c("propagate", "omit"),
                       stringsAsFactors = FALSE)
  cases$nuro <- c(bilinear = "bilinear", cubic = "bicubic",
                  bicubic = "bicubic", lagrange = "cubic")[cases$m]
  for (i in seq_len(nrow(cases))) {
    k <- cases[i, ]
    out <- interp2grid(r, template, method = k$m, edge = k$edge, na = k$na)
    expect_s4_class(out, "SpatRaster")
    expect_identical(names(out), names(r))
    expect_true(terra::compareGeom(out, template, stopOnError = FALSE))
    expect_identical(cell_values(out),
                     matrix_route(r, template, k$nuro, edge = k$edge, na = k$na),
                     label = paste(k[1:3], collapse = ", "))
  }
})

test_that("target coordinates give the matrix method's matrix, one slice per layer", {
  r <- test_raster(layers = 3)
  xt <- c(500420.5, 500010, 500977)
  yt <- c(4000111, 4000555.5)
  z <- terra::as.matrix(r[[2]], wide = TRUE)
  x <- terra::xFromCol(r, seq_len(terra::ncol(r)))
  y <- terra::yFromRow(r, seq_len(terra::nrow(r)))
  a <- interp2grid(r, xnew = xt, ynew = yt, method = "cubic", edge = "na")
  expect_identical(dim(a), c(2L, 3L, 3L))
  expect_identical(dimnames(a)[[3]], names(r))
  expect_identical(a[, , 2], interp2grid(z, x, y, xt, yt, method = "bicubic"))
  one <- interp2grid(r[[2]], xnew = xt, ynew = yt, method = "cubic",
                     edge = "na")
  expect_identical(one, a[, , 2])
})

test_that("a result written to a file holds the values in memory", {
  r <- test_raster(layers = 2)
  template <- test_template(r)
  in_memory <- interp2grid(r, template, method = "cubic")
  file <- tempfile(fileext = ".tif")
  on.exit(unlink(file))
  written <- interp2grid(r, template, method = "cubic", filename = file)
  expect_identical(terra::sources(written), normalizePath(file))
  back <- terra::rast(file)
  expect_identical(names(back), names(r))
  expect_identical(cell_values(back), cell_values(in_memory))
  expect_error(interp2grid(r, template, filename = file), "overwrite = TRUE")
})

test_that("blocks under a small memory budget give the values in memory", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))  # many files through GDAL
  case <- file_case(43, 29, 2, 71, 37)
  r <- case$r
  template <- case$template
  for (m in c("bilinear", "cubic")) {
    whole <- cell_values(interp2grid(r, template, method = m))
    job <- NURO:::raster_job(case$on_file, m, "nearest", "propagate", NULL, 1)
    heights <- integer(0)
    for (budget in c(1, 3e4, 6e4, 1.2e5)) {
      blocks <- NURO:::raster_blocks(job, NURO:::raster_target(template, r),
                                     budget, 1L, TRUE)
      heights <- c(heights, blocks$count[1])
      out <- interp2grid(case$on_file, template, method = m,
                         memory = budget, filename = case$out_file,
                         overwrite = TRUE)
      expect_identical(cell_values(out), whole,
                       label = sprintf("%s, blocks of %d rows", m, blocks$count[1]))
    }
    # Blocks of one row and taller ones, none the whole (the 71 rows are
    # prime, so no height but 1 divides them).
    expect_identical(heights[1], 1L)
    expect_true(all(diff(heights) > 0) && max(heights) < 71)
  }
  # A .vrt: tiles, one per block, joined by it.
  vrt <- tempfile(fileext = ".vrt")
  out <- interp2grid(case$on_file, template, memory = 3e4, filename = vrt)
  expect_identical(cell_values(out), cell_values(interp2grid(r, template)))
  expect_gt(length(Sys.glob(sub("[.]vrt$", "_*.tif", vrt))), 1L)
  # Without a file name, a result beyond the budget goes to a temporary file.
  out <- interp2grid(r, template, memory = 1e4)
  expect_false(terra::inMemory(out))
  expect_identical(cell_values(out), cell_values(interp2grid(r, template)))
})

test_that("a block written in pieces of rows is the block written at once", {
  r <- test_raster(nrows = 13, ncols = 7, layers = 3)
  file <- tempfile(fileext = ".tif")
  out <- terra::rast(r)
  terra::writeStart(out, file, datatype = "FLT8S", n = 1)
  v <- terra::values(r, mat = FALSE)
  rows <- 4:13
  block <- v[outer((rows[1] - 1) * 7 + seq_len(70), (0:2) * 91, "+")]
  terra::writeValues(out, v[outer(seq_len(21), (0:2) * 91, "+")], 1, 3)
  NURO:::write_rows(out, block, 4, 10, piece_bytes = 8 * 7 * 3 * 3)
  terra::writeStop(out)
  expect_identical(cell_values(terra::rast(file)), cell_values(r))
})

test_that("blocks on two future workers give the values of one process", {
  skip_if_not_installed("future")
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))
  case <- file_case(41, 33, 2, 53, 45)
  r <- case$r
  template <- case$template
  whole <- cell_values(interp2grid(r, template, method = "cubic"))
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  # A source on file (each worker reads its window) and one in memory.
  out <- interp2grid(case$on_file, template, method = "cubic",
                     filename = case$out_file)
  expect_identical(cell_values(out), whole)
  out <- interp2grid(r, template, method = "cubic", memory = 2e4)
  expect_identical(cell_values(out), whole)
  # Tiles written by the workers, joined by a VRT.
  vrt <- tempfile(fileext = ".vrt")
  out <- interp2grid(case$on_file, template, method = "cubic", filename = vrt)
  expect_identical(names(out), names(r))
  expect_identical(cell_values(out), whole)
  expect_length(Sys.glob(sub("[.]vrt$", "_*.tif", vrt)), 4L)
  expect_identical(cell_values(interp2grid(r, template, method = "cubic",
                                           future = FALSE)), whole)
})

test_that("a global lon/lat raster wraps across the date line by itself", {
  set.seed(7)
  r <- terra::rast(nrows = 18, ncols = 36, crs = "EPSG:4326")
  terra::values(r) <- rnorm(terra::ncell(r))
  template <- terra::rast(nrows = 24, ncols = 48, crs = "EPSG:4326")
  out <- cell_values(interp2grid(r, template, method = "cubic"))
  expect_identical(out, matrix_route(r, template, "bicubic", edge = "nearest",
                                     periodic = TRUE))
  # Without the wrap the columns beyond the outermost centres differ.
  flat <- cell_values(interp2grid(r, template, method = "cubic",
                                  periodic = FALSE))
  expect_false(identical(out, flat))
  # A lon/lat raster short of the globe does not wrap.
  part <- terra::crop(r, terra::ext(-170, 170, -90, 90))
  expect_false(NURO:::raster_job(part, "cubic", "nearest", "propagate", NULL,
                                 1)$periodic)
})

test_that("each block written is a step of a progressr progressor", {
  skip_if_not_installed("progressr")
  case <- file_case(23, 19, 1, 31, 17)
  budget <- 1e4
  job <- NURO:::raster_job(case$r, "bilinear", "nearest", "propagate", NULL, 1)
  blocks <- NURO:::raster_blocks(job, NURO:::raster_target(case$template, case$r),
                                 budget, 1L, TRUE)
  old <- options(progressr.enable = TRUE)  # off by default outside interactive R
  on.exit(options(old))
  steps <- 0
  withCallingHandlers(
    interp2grid(case$r, case$template, memory = budget, filename = case$out_file),
    progression = function(p) if (identical(p$type, "update")) steps <<- steps + 1)
  expect_gt(nrow(blocks), 1)
  expect_identical(steps, nrow(blocks) + 0)
})

test_that("points give the matrix method's values and terra's bilinear ones", {
  r <- test_raster(layers = 2)
  set.seed(3)
  e <- terra::ext(r)
  xy <- cbind(runif(30, terra::xmin(e) + 15, terra::xmax(e) - 15),
              runif(30, terra::ymin(e) + 10, terra::ymax(e) - 10))
  x <- terra::xFromCol(r, seq_len(terra::ncol(r)))
  y <- terra::yFromRow(r, seq_len(terra::nrow(r)))
  for (m in list(c("bilinear", "bilinear"), c("cubic", "bicubic"))) {
    p <- interp2points(r, xy, method = m[1])
    expect_identical(colnames(p), names(r))
    expect_identical(p[, 2], interp2points(terra::as.matrix(r[[2]], wide = TRUE),
                                           x, y, xy[, 1], xy[, 2], method = m[2]))
  }
  pts <- terra::vect(xy, crs = terra::crs(r))
  expect_identical(interp2points(r, pts), interp2points(r, xy))
  # Read in bands of a few rows under a small budget, with points outside.
  xy[c(3, 9), ] <- c(NA, 1e7, 0, NaN)
  expect_identical(interp2points(r, xy, method = "cubic", memory = 3e4),
                   interp2points(r, xy, method = "cubic"))
  expect_gt(length(NURO:::point_groups(NURO:::raster_job(r, "cubic", "nearest",
                   "propagate", NULL, 1), xy[, 2], 3e4)), 3)
  terra_values <- as.matrix(terra::extract(r, pts, method = "bilinear")[, -1])
  expect_equal(unname(interp2points(r, pts)), unname(terra_values),
               tolerance = 1e-12)
})

test_that("bilinear agrees with terra::resample() everywhere, cubic inside the nodes", {
  r <- test_raster()
  template <- test_template(r)
  theirs <- function(m) {
    cell_values(terra::resample(r, template, method = m,
                                wopt = list(datatype = "FLT8S")))
  }
  expect_equal(cell_values(interp2grid(r, template)), theirs("bilinear"),
               tolerance = 1e-10)
  # GDAL places the targets by its own geotransform arithmetic (differences
  # near 1e-12); cubic convolution at the outermost cells is its own choice.
  xy <- terra::xyFromCell(template, seq_len(terra::ncell(template)))
  e <- terra::ext(r)
  inside <- xy[, 1] > terra::xmin(e) + 45 & xy[, 1] < terra::xmax(e) - 45 &
    xy[, 2] > terra::ymin(e) + 30 & xy[, 2] < terra::ymax(e) - 30
  expect_equal(cell_values(interp2grid(r, template, method = "cubic"))[inside],
               theirs("cubic")[inside], tolerance = 1e-10)
})

test_that("wrong rasters, targets and options stop with the argument named", {
  r <- test_raster()
  template <- test_template(r)
  lonlat <- terra::rast(template)
  terra::crs(lonlat) <- "EPSG:4326"
  cases <- list(
    list(quote(interp2grid(r, lonlat, method = "sum")), "method", "another CRS"),
    list(quote(interp2grid(r, matrix(1, 3, 3))), "template", "SpatRaster"),
    list(quote(interp2grid(r, terra::ext(r))), "template", "SpatRaster"),
    list(quote(interp2grid(r)), "template", "xnew"),
    list(quote(interp2grid(r, template, xnew = 1, ynew = 2)), "template", "not both"),
    list(quote(interp2grid(r, template, method = "lanczos")), "method", "resample"),
    list(quote(interp2grid(r, template, method = "spline")), "method", "bilinear"),
    list(quote(interp2grid(r, template, edge = "wrap")), "edge", "nearest"),
    list(quote(interp2grid(r, template, na = 1)), "na", "omit"),
    list(quote(interp2grid(r, template, periodic = NA)), "periodic", "TRUE or FALSE"),
    list(quote(interp2grid(r, template, filename = 1)), "filename", "file name"),
    list(quote(interp2grid(r, template, wopt = "INT2S")), "wopt", "named list"),
    list(quote(interp2grid(r, template, memory = -5)), "memory", "lie in"),
    list(quote(interp2grid(r, template, future = "yes")), "future", "TRUE or FALSE"),
    list(quote(interp2grid(r, template, threads = 0)), "threads", "lie in"),
    list(quote(interp2grid(r, template, resolution = 2)), "resolution", "not an argument"),
    list(quote(interp2grid(r[1:1, , drop = FALSE], template)), "z", "2 rows"),
    list(quote(interp2points(r, 1:4)), "points", "matrix"),
    list(quote(interp2points(r, matrix(1, 2, 3))), "points", "2 columns"),
    list(quote(interp2points(r, terra::vect(cbind(1, 2), crs = "EPSG:4326"))),
         "points", "terra::project"),
    list(quote(interp2points(r, terra::as.polygons(terra::ext(r), crs = terra::crs(r)))),
         "points", "of points"))
  for (case in cases) {
    err <- tryCatch({
      eval(case[[1]])
      NULL
    }, error = conditionMessage)
    label <- deparse(case[[1]])
    expect(!is.null(err), sprintf("%s: no error", label))
    expect_match(err, sprintf("`%s`", case[[2]]), fixed = TRUE, label = label)
    expect_match(err, case[[3]], fixed = TRUE, label = label)
  }
})
