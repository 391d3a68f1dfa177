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

test_that("plain and compressed sources give the values in memory; GDAL's settings are the user's after", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))
  r <- test_raster(nrows = 43, ncols = 29)
  r[c(5, 200, 201, 900)] <- NA
  template <- test_template(r, 71, 37)
  whole <- cell_values(interp2grid(r, template))
  folder <- tempfile("sources")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  sources <- c(plain = "COMPRESS=NONE", lzw = "COMPRESS=LZW", deflate = "COMPRESS=DEFLATE")
  for (kind in names(sources)) {
    terra::writeRaster(r, file.path(folder, paste0(kind, ".tif")),
                       datatype = "FLT8S", gdal = sources[[kind]])
  }
  user <- c(GDAL_NUM_THREADS = "2", GTIFF_DIRECT_IO = "NO")
  old_cache <- terra::gdalCache()
  old <- vapply(names(user), function(n) terra::getGDALconfig(n)[[1]], "")
  on.exit({
    for (n in names(old)) terra::setGDALconfig(n, old[[n]])
    terra::gdalCache(old_cache)
  }, add = TRUE)
  for (n in names(user)) terra::setGDALconfig(n, user[[n]])
  terra::gdalCache(37)
  settings <- function() {
    c(vapply(names(user), function(n) terra::getGDALconfig(n)[[1]], ""),
      cache = terra::gdalCache())
  }
  before <- settings()
  for (kind in names(sources)) {
    source <- terra::rast(file.path(folder, paste0(kind, ".tif")))
    out <- interp2grid(source, template, memory = 3e4, threads = 3,
                       filename = file.path(folder, "out.tif"), overwrite = TRUE)
    expect_identical(cell_values(out), whole, label = kind)
    expect_identical(settings(), before, label = kind)
    expect_error(interp2grid(source, template, filename = file.path(folder, "bad.tif"),
                             wopt = list(filetype = "NO_SUCH_DRIVER")), "driver")
    expect_identical(settings(), before, label = paste(kind, "failed"))
  }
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
  # Pieces of 3 rows of 10 (the last of 1), of one layer and of three.
  for (layers in c(1, 3)) {
    r <- test_raster(nrows = 13, ncols = 7, layers = layers)
    file <- tempfile(fileext = ".tif")
    out <- terra::rast(r)
    terra::writeStart(out, file, datatype = "FLT8S", n = 1)
    v <- terra::values(r, mat = FALSE)
    rows <- 4:13
    starts <- (seq_len(layers) - 1) * 91
    block <- v[outer((rows[1] - 1) * 7 + seq_len(70), starts, "+")]
    terra::writeValues(out, v[outer(seq_len(21), starts, "+")], 1, 3)
    NURO:::write_rows(out, block, 4, 10, piece_bytes = 8 * 7 * layers * 3)
    terra::writeStop(out)
    expect_identical(cell_values(terra::rast(file)), cell_values(r),
                     label = paste(layers, "layers"))
    unlink(file)
  }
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
                     filename = case$out_file, future = TRUE)
  expect_identical(cell_values(out), whole)
  out <- interp2grid(r, template, method = "cubic", memory = 2e4,
                     future = TRUE)
  expect_identical(cell_values(out), whole)
  # Tiles written by the workers, joined by a VRT, named relative to this
  # process's folder (the workers' folders may differ).
  vrt <- tempfile(fileext = ".vrt")
  old_wd <- setwd(dirname(vrt))
  on.exit(setwd(old_wd), add = TRUE)
  out <- interp2grid(case$on_file, template, method = "cubic",
                     filename = basename(vrt), future = TRUE)
  setwd(old_wd)
  expect_identical(names(out), names(r))
  expect_identical(cell_values(out), whole)
  expect_length(Sys.glob(sub("[.]vrt$", "_*.tif", vrt)), 4L)
  # The plan's next futures, after a run whose block failed, are in step.
  expect_error(interp2grid(case$on_file, template, method = "cubic",
                           filename = vrt, overwrite = TRUE, future = TRUE,
                           wopt = list(filetype = "NO_SUCH_DRIVER")), "driver")
  expect_identical(lapply(1:4, function(i) future::value(future::future(i))),
                   as.list(1:4))
  # A plan of local workers set for other work: with future = NULL the call
  # stays in this process (one tile, not one per worker's block).
  vrt2 <- tempfile(fileext = ".vrt")
  out <- interp2grid(case$on_file, template, method = "cubic", filename = vrt2)
  expect_identical(cell_values(out), whole)
  expect_length(Sys.glob(sub("[.]vrt$", "_*.tif", vrt2)), 1L)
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
  classes <- terra::rast(r)
  terra::values(classes) <- rep_len(1:3, terra::ncell(r))
  levels(classes) <- data.frame(id = 1:3, cover = c("forest", "water", "town"))
  cases <- list(
    list(quote(interp2grid(classes, template)), "method", "\"near\" or \"mode\""),
    list(quote(interp2grid(c(r, classes), template, method = "cubic")), "method",
         "layer 2 of `z` is categorical"),
    list(quote(interp2grid(r, template, wopt = list(overwrite = TRUE))), "wopt",
         "sets itself"),
    list(quote(interp2grid(r, template, datatype = "INT2S")), "datatype",
         "wopt = list(datatype = ...)"),
    list(quote(interp2grid(r, template, gdal = "COMPRESS=NONE")), "gdal",
         "give it in `wopt`"),
    list(quote(interp2grid(r, template, filename = NA_character_)), "filename",
         "not NA"),
    list(quote(interp2grid(r, template, filename = file.path(tempfile(), "a.tif"))),
         "filename", "folder that does not exist"),
    list(quote(interp2points(r, c(500100, 500200), c(4000100, 4000200))), "points",
         "cbind(x, y)"),
    list(quote(interp2grid(r, lonlat, method = "sum")), "template",
         "wholly outside"),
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
  expect_error_table(cases)
})

# Files and what they hold: the names in `folder` (hidden ones too) and the
# checksum of each.
folder_state <- function(folder) {
  files <- list.files(folder, all.files = TRUE, no.. = TRUE)
  stats::setNames(unname(tools::md5sum(file.path(folder, files))), files)
}

# Runs `expr` with NURO's block interpolation failing from its `at`-th
# call on (an error in a block, as a bad read or a full disk gives one).
with_failing_block <- function(expr, at = 2) {
  ns <- asNamespace("NURO")
  original <- get("raster_values", ns)
  calls <- 0
  failing <- function(...) {
    calls <<- calls + 1
    if (calls >= at) stop("a block failed")
    original(...)
  }
  unlockBinding("raster_values", ns)
  assign("raster_values", failing, ns)
  on.exit({
    assign("raster_values", original, ns)
    lockBinding("raster_values", ns)
  })
  expr
}

test_that("a failed run leaves the folder as it was: old results, sources, no tiles", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))
  folder <- tempfile("faults")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  in_folder <- function(name) file.path(folder, name)
  r <- test_raster(nrows = 43, ncols = 29)
  template <- test_template(r, 71, 37)
  source <- terra::writeRaster(r, in_folder("src.tif"), datatype = "FLT8S")
  terra::writeRaster(r, in_folder("src_1.tif"), datatype = "FLT8S")
  tile_source <- terra::rast(in_folder("src_1.tif"))
  # An earlier result, and an earlier VRT of more tiles than a rerun writes.
  interp2grid(source, template, filename = in_folder("old.tif"))
  interp2grid(source, template, filename = in_folder("old.vrt"), memory = 2e4)
  writeLines("not a tile", in_folder("other_2.tif"))
  before <- folder_state(folder)
  expect_gt(sum(startsWith(names(before), "old_")), 3)
  cases <- list(
    list(quote(with_failing_block(interp2grid(source, template, memory = 3e4,
           filename = in_folder("old.tif"), overwrite = TRUE))), "a block failed"),
    list(quote(with_failing_block(interp2grid(source, template, memory = 3e4,
           filename = in_folder("old.vrt"), overwrite = TRUE))), "a block failed"),
    list(quote(with_failing_block(interp2grid(source, template, memory = 3e4,
           filename = in_folder("new.vrt")), at = 3)), "a block failed"),
    list(quote(interp2grid(source, template, filename = in_folder("old.tif"),
           overwrite = TRUE, wopt = list(filetype = "NO_SUCH_DRIVER"))), "driver"),
    list(quote(interp2grid(source, template, filename = in_folder("src.tif"),
           overwrite = TRUE, memory = 1e5)), "`z` is read from"),
    list(quote(interp2grid(tile_source, template, filename = in_folder("src.vrt"),
           memory = 3e4)), "`z` is read from"),
    list(quote(interp2grid(terra::rast(in_folder("old.vrt")), template,
           filename = in_folder("old_3.tif"), overwrite = TRUE)), "`z` is read from"),
    list(quote(interp2grid(source, template, filename = in_folder("other.vrt"),
           memory = 3e4)), "other_2.tif, which exists: remove it"),
    list(quote(interp2grid(source, template, filename = in_folder("other.vrt"),
           memory = 3e4, overwrite = TRUE)), "is not a tile of"),
    list(quote(interp2grid(source, template, filename = in_folder("old.vrt"),
           memory = 3e4)), "overwrite = TRUE"))
  for (case in cases) {
    label <- deparse(case[[1]])
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = label)
    expect_identical(folder_state(folder), before, label = label)
  }
  # A rerun of fewer, taller blocks replaces the VRT and removes the tiles
  # that it no longer joins; the unrelated file stays.
  out <- interp2grid(source, template, filename = in_folder("old.vrt"),
                     memory = 2e5, overwrite = TRUE)
  expect_identical(cell_values(out), cell_values(interp2grid(r, template)))
  after <- names(folder_state(folder))
  tiles <- after[startsWith(after, "old_")]
  expect_true(length(tiles) < sum(startsWith(names(before), "old_")))
  expect_identical(sort(basename(terra::sources(terra::rast(in_folder("old.vrt"))))),
                   "old.vrt")
  expect_setequal(setdiff(after, tiles),
                  c("src.tif", "src_1.tif", "old.tif", "old.vrt", "other_2.tif",
                    grep("aux", after, value = TRUE)))
  expect_false(any(grepl("nuro-", after)))
})

test_that("NA stays NA on every route", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))
  case <- file_case(43, 29, 2, 71, 37)
  r <- case$r
  r[[2]][c(5, 300, 301, 777)] <- NA
  on_file <- terra::writeRaster(r, tempfile(fileext = ".tif"),
                                datatype = "FLT8S")
  template <- case$template
  whole <- terra::values(interp2grid(r, template), mat = FALSE)
  expect_gt(sum(is.na(whole)), 3)
  expect_false(any(is.nan(whole)))
  # Routes whose values NURO hands over: each identical to the whole.
  xy <- terra::xyFromCell(template, seq_len(terra::ncell(template)))
  routes <- list(
    file_source = terra::values(interp2grid(on_file, template), mat = FALSE),
    points = as.vector(interp2points(on_file, xy)),
    coordinates = as.vector(aperm(interp2grid(on_file, xnew = xy[seq_len(37), 1],
      ynew = unique(xy[, 2])), c(2, 1, 3))))
  for (name in names(routes)) {
    expect_identical(routes[[name]], whole, label = name)
  }
  # A result on file reads back as terra reads every file (GDAL's NaN):
  # the same cells NA, the same values elsewhere.
  written <- terra::values(interp2grid(on_file, template, memory = 3e4,
                                       filename = case$out_file), mat = FALSE)
  expect_identical(is.na(written), is.na(whole))
  expect_identical(written[!is.na(whole)], whole[!is.na(whole)])
})

test_that("layer metadata and CRS reach the result on every route", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))
  r <- test_raster(layers = 2)
  terra::time(r) <- as.Date(c("2020-01-01", "2020-07-01"))
  terra::units(r) <- c("m", "m")
  template <- test_template(r)
  folder <- tempfile("meta")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  routes <- list(memory = interp2grid(r, template),
                 file = interp2grid(r, template,
                                    filename = file.path(folder, "a.tif")),
                 blocks = interp2grid(r, template, memory = 2e4,
                                      filename = file.path(folder, "b.tif")),
                 tiles = interp2grid(r, template, memory = 2e4,
                                     filename = file.path(folder, "c.vrt")))
  for (name in names(routes)) {
    expect_identical(terra::time(routes[[name]]), terra::time(r), label = name)
    expect_identical(terra::units(routes[[name]]), terra::units(r), label = name)
    expect_identical(names(routes[[name]]), names(r), label = name)
  }
  # A template without a CRS takes the source's, and says so.
  bare <- terra::rast(template)
  terra::crs(bare) <- ""
  expect_message(out <- interp2grid(r, bare), "takes that of `z` (EPSG:32633)",
                 fixed = TRUE)
  expect_identical(terra::crs(out), terra::crs(r))
  expect_identical(cell_values(out), cell_values(routes$memory))
})

test_that("the default GeoTIFF is LZW with the floating-point predictor; COG and wopt work", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))
  r <- test_raster(nrows = 60, ncols = 80)
  template <- test_template(r, 120, 150)
  whole <- cell_values(interp2grid(r, template))
  folder <- tempfile("formats")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  info <- function(file) paste(terra::describe(file), collapse = "\n")
  cases <- list(
    list(file = "default.tif", wopt = list(),
         has = c("COMPRESSION=LZW", "PREDICTOR=3", "Type=Float64")),
    list(file = "cog.tif", wopt = list(filetype = "COG"),
         has = c("LAYOUT=COG", "COMPRESSION=LZW", "PREDICTOR=3", "Type=Float64")),
    list(file = "plain.tif", wopt = list(gdal = "COMPRESS=NONE"),
         has = "Type=Float64", lacks = "COMPRESSION"),
    list(file = "lzw.tif", wopt = list(gdal = "COMPRESS=LZW"),
         has = "COMPRESSION=LZW", lacks = "PREDICTOR"),
    list(file = "single.tif", wopt = list(datatype = "FLT4S"),
         has = c("Type=Float32", "PREDICTOR=3")))
  for (case in cases) {
    file <- file.path(folder, case$file)
    out <- interp2grid(r, template, filename = file, wopt = case$wopt)
    text <- info(file)
    for (h in case$has) expect_match(text, h, fixed = TRUE, label = case$file)
    for (l in case$lacks) expect_false(grepl(l, text, fixed = TRUE), label = case$file)
    # Float64 keeps every bit; Float32 is each value rounded to a float.
    expected <- if (case$file == "single.tif") {
      readBin(writeBin(as.vector(whole), raw(), size = 4), "double",
              length(whole), size = 4)
    } else whole
    expect_identical(as.vector(cell_values(out)), as.vector(expected),
                     label = case$file)
  }
  # The predictor makes the file smaller than LZW alone.
  expect_lt(file.size(file.path(folder, "default.tif")),
            file.size(file.path(folder, "lzw.tif")))
})

test_that("each block is one step of a progressor that lives through the run", {
  skip_if_not_installed("progressr")
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))
  case <- file_case(23, 19, 1, 31, 17)
  budget <- 1e4
  job <- NURO:::raster_job(case$r, "bilinear", "nearest", "propagate", NULL, 1)
  blocks <- NURO:::raster_blocks(job, NURO:::raster_target(case$template, case$r),
                                 budget, 1L, TRUE)
  expect_gt(nrow(blocks), 2)
  old <- options(progressr.enable = TRUE)  # off by default outside interactive R
  on.exit(options(old))
  steps <- 0
  counter <- progressr::make_progression_handler("count", reporter = list(
    update = function(config, state, progression, ...) steps <<- steps + 1))
  for (file in c(case$out_file, tempfile(fileext = ".vrt"))) {
    steps <- 0
    expect_no_warning(progressr::with_progress(
      interp2grid(case$r, case$template, memory = budget, filename = file,
                  overwrite = TRUE),
      handlers = counter))
    expect_identical(steps, nrow(blocks) + 0, label = file)
  }
})

test_that("an interrupted run leaves the folder as it was and the future plan in step", {
  skip_on_os("windows")
  skip_on_cran()
  skip_if_not_installed("processx")
  skip_if_not_installed("future")
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))
  folder <- tempfile("interrupted")
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  r <- test_raster(nrows = 400, ncols = 400)
  source <- file.path(folder, "src.tif")
  terra::writeRaster(r, source, datatype = "FLT8S")
  template <- terra::rast(r)
  dim(template) <- c(200, 200)
  terra::writeRaster(terra::init(template, 1), file.path(folder, "old.tif"))
  child <- start_child()
  on.exit(child$kill(), add = TRUE, after = FALSE)
  child$write_input(sprintf(paste(
    "library(terra); src <- rast('%s'); tmpl <- rast(src); dim(tmpl) <- c(3000, 3000);",
    "slow <- list(gdal = c('COMPRESS=DEFLATE', 'ZLEVEL=9', 'NUM_THREADS=1'));",
    "future::plan(future::multisession, workers = 2); cat(paste0('se', 't'), '\\n')\n"),
    source))
  await(child, "set", 120)
  before <- folder_state(folder)
  calls <- c(
    in_process = sprintf("done <- interp2grid(src, tmpl, filename = '%s', overwrite = TRUE, memory = 1e5, threads = 1, wopt = slow)",
                         file.path(folder, "old.tif")),
    on_workers = sprintf("done <- interp2grid(src, tmpl, filename = '%s', memory = 1e6, future = TRUE, wopt = slow)",
                         file.path(folder, "new.vrt")))
  for (route in names(calls)) {
    interrupt_call(child, calls[[route]], after = 2)
    child$write_input("cat('finished', exists('done'), '\\n')\n")
    seen <- await(child, "finished [A-Z]+", 30)
    expect_match(seen, "finished FALSE", label = route)
    expect_identical(folder_state(folder), before, label = route)
  }
  # The plan's next futures give their own values.
  child$write_input(paste("cat('next', identical(lapply(1:4, function(i)",
                          "future::value(future::future(i))), as.list(1:4)), '\\n')\n"))
  seen <- await(child, "next [A-Z]+", 60)
  expect_match(seen, "next TRUE")
})
