# The whole warp of a SpatRaster: "near", the aggregating methods and the
# widened kernels against terra::aggregate() on an aligned factor and
# against gdalwarp elsewhere; the same bits on any thread count, under a
# memory budget and on future workers; the support layer; the errors.

skip_if_not_installed("terra")

# A small raster of small integers (so that the order statistics and the
# mode meet ties) or of a smooth field, a few cells NA, in UTM zone 33N.
warp_raster <- function(nrows = 24, ncols = 30, integers = TRUE, seed = 1,
                        holes = c(3, 50, 51, 400)) {
  set.seed(seed)
  r <- terra::rast(nrows = nrows, ncols = ncols, xmin = 500000,
                   xmax = 500000 + 10 * ncols, ymin = 4e6,
                   ymax = 4e6 + 10 * nrows, crs = "EPSG:32633")
  xy <- terra::xyFromCell(r, seq_len(terra::ncell(r)))
  terra::values(r) <- if (integers) {
    sample(0:5, terra::ncell(r), replace = TRUE)
  } else {
    50 + 50 * sin(xy[, 1] / 40) * cos(xy[, 2] / 30)
  }
  r[holes] <- NA
  r
}

# A template with cells `xres` by `yres` (not a multiple of the source's)
# from the raster's top-left corner: inside its extent, or, with
# cover = ceiling, over all of it and past its right and bottom edges.
coarse_template <- function(r, xres = 25, yres = 22, cover = floor,
                            crs = terra::crs(r)) {
  e <- terra::ext(r)
  terra::rast(xmin = terra::xmin(e), ymax = terra::ymax(e),
              xmax = terra::xmin(e) + xres * cover((terra::xmax(e) -
                terra::xmin(e)) / xres),
              ymin = terra::ymax(e) - yres * cover((terra::ymax(e) -
                terra::ymin(e)) / yres), resolution = c(xres, yres),
              crs = crs)
}

values_of <- function(r) {
  v <- unname(terra::values(r, mat = TRUE))
  v[is.na(v)] <- NA
  v
}

# gdalwarp's result onto the template's grid (its extent, cells and CRS)
# with `method`, from r written to a GeoTIFF, NA as nodata; Float64.
gdalwarp_onto <- function(r, template, method, extra = character(0)) {
  src <- tempfile(fileext = ".tif")
  dst <- tempfile(fileext = ".tif")
  on.exit(unlink(c(src, dst)))
  terra::writeRaster(r, src, datatype = "FLT8S", NAflag = -9999)
  e <- terra::ext(template)
  status <- system2("gdalwarp", c("-q", "-overwrite", "-r", method,
    "-t_srs", shQuote(terra::crs(template, proj = TRUE)),
    "-te", terra::xmin(e), terra::ymin(e), terra::xmax(e), terra::ymax(e),
    "-ts", terra::ncol(template), terra::nrow(template), "-ot", "Float64",
    "-dstnodata", -9999, extra, src, dst), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("gdalwarp failed")
  values_of(terra::rast(dst) * 1)
}

# A lon/lat template over the raster's footprint with cells a little finer
# than the source's along both axes (gdalwarp widens its kernels onto
# coarser cells, the point-sampled ones here do not).
lonlat_template <- function(r) {
  terra::project(terra::rast(r), "EPSG:4326", res = 0.00008)
}

# The targets whose source point lies `margin` map units inside the
# raster's extent: where gdalwarp's cubic convolution reads whole stencils.
inside_source <- function(template, r, margin) {
  xy <- terra::project(terra::xyFromCell(template,
                                         seq_len(terra::ncell(template))),
                       from = terra::crs(template), to = terra::crs(r))
  e <- terra::ext(r)
  xy[, 1] > terra::xmin(e) + margin & xy[, 1] < terra::xmax(e) - margin &
    xy[, 2] > terra::ymin(e) + margin & xy[, 2] < terra::ymax(e) - margin
}

has_gdalwarp <- nzchar(Sys.which("gdalwarp"))

test_that("the aggregating methods equal terra::aggregate() on an aligned factor", {
  r <- warp_raster()
  cases <- data.frame(
    method = c("average", "sum", "min", "max", "median", "mode"),
    terra = c("mean", "sum", "min", "max", "median", "modal"),
    exact = c(FALSE, FALSE, TRUE, TRUE, TRUE, TRUE))
  for (i in seq_len(nrow(cases))) {
    for (factor in list(3, c(2, 3))) {
      expected <- terra::aggregate(r, factor, fun = cases$terra[i],
                                   na.rm = TRUE)
      out <- interp2grid(r, expected, method = cases$method[i])
      label <- sprintf("%s by %s", cases$method[i],
                       paste(factor, collapse = "x"))
      if (cases$exact[i]) {
        expect_identical(values_of(out), values_of(expected), label = label)
      } else {
        expect_equal(values_of(out), values_of(expected), tolerance = 1e-12,
                     label = label)
      }
    }
  }
})

test_that("the aggregating methods and near equal gdalwarp on a non-integer template", {
  skip_if_not(has_gdalwarp)
  for (integers in c(TRUE, FALSE)) {
    r <- warp_raster(integers = integers)
    template <- coarse_template(r)
    methods <- c("near", "average", "sum", "rms", "min", "max", "med", "q1",
                 "q3")
    for (m in methods) {
      out <- values_of(interp2grid(r, template, method = m))
      # gdalwarp goes through the map coordinates, which costs it about
      # 1e-11 of a cell in the weights.
      expect_equal(out, gdalwarp_onto(r, template, m), tolerance = 1e-9,
                   label = sprintf("%s on %s", m,
                                   if (integers) "integers" else "a field"))
    }
  }
})

test_that("\"sum\" keeps the total, on an aligned and a non-integer template", {
  r <- warp_raster(integers = FALSE)
  total <- sum(values_of(r), na.rm = TRUE)
  for (template in list(terra::aggregate(r, 4), coarse_template(r, 30, 24),
                        coarse_template(r, 7, 6, ceiling))) {
    out <- interp2grid(r, template, method = "sum")
    expect_equal(sum(values_of(out), na.rm = TRUE), total, tolerance = 1e-12)
  }
})

test_that("bilinear and cubic widen their kernel onto a coarser template as gdalwarp does", {
  skip_if_not(has_gdalwarp)
  r <- warp_raster(integers = FALSE, holes = integer(0))
  template <- coarse_template(r, 37, 29)
  for (m in c("bilinear", "cubic")) {
    out <- values_of(interp2grid(r, template, method = m))
    expect_equal(out, gdalwarp_onto(r, template, m), tolerance = 1e-9,
                 label = m)
  }
  # Point sampling on request: the matrix route's values at the centres.
  point <- interp2grid(r, template, method = "bilinear", downsample = "point")
  x <- terra::xFromCol(r, seq_len(terra::ncol(r)))
  y <- terra::yFromRow(r, seq_len(terra::nrow(r)))
  xt <- terra::xFromCol(template, seq_len(terra::ncol(template)))
  yt <- terra::yFromRow(template, seq_len(terra::nrow(template)))
  expected <- interp2grid(terra::as.matrix(r, wide = TRUE), x, y, xt, yt,
                          edge = "nearest")
  expect_identical(values_of(point)[, 1], as.vector(t(expected)))
})

test_that("every footprint method gives the same bits on 1 and 3 threads, in blocks and on two workers", {
  r <- warp_raster(48, 60, integers = FALSE, seed = 3)
  source_file <- tempfile(fileext = ".tif")
  out_file <- tempfile(fileext = ".tif")
  on.exit(unlink(c(source_file, out_file)), add = TRUE)
  on_file <- terra::writeRaster(r, source_file, datatype = "FLT8S")
  template <- coarse_template(r, 23, 17, ceiling)
  methods <- c("near", "average", "sum", "mode", "median", "q3", "bilinear",
               "cubic")
  whole <- list()
  for (m in methods) {
    whole[[m]] <- values_of(interp2grid(r, template, method = m, threads = 1,
                                        support = TRUE))
    expect_identical(values_of(interp2grid(r, template, method = m,
                                           threads = 3, support = TRUE)),
                     whole[[m]], label = paste(m, "on 3 threads"))
    blocks <- interp2grid(on_file, template, method = m, memory = 2e4,
                          filename = out_file, overwrite = TRUE,
                          support = TRUE)
    expect_identical(values_of(blocks), whole[[m]],
                     label = paste(m, "in blocks"))
  }
  expect_gt(nrow(NURO:::raster_blocks(NURO:::warp_job(
    NURO:::raster_job(on_file, "average", "nearest", "propagate", NULL, 1),
    NURO:::raster_target(template, r), FALSE, "widen", 0.001),
    NURO:::raster_target(template, r), 2e4, 1L, TRUE)), 3)
  skip_if_not_installed("future")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  for (m in c("average", "cubic")) {
    on_workers <- interp2grid(on_file, template, method = m, support = TRUE,
                              memory = 2e4, future = TRUE)
    expect_identical(values_of(on_workers), whole[[m]],
                     label = paste(m, "on two workers"))
  }
  lonlat <- lonlat_template(r)
  # Blocks of a template reaching well past the raster: rows whose targets
  # lie beyond both its ends read all the rows in between.
  wide <- terra::extend(lonlat, 15)
  for (m in c("near", "bilinear")) {
    expect_identical(values_of(interp2grid(on_file, wide, method = m,
                                           memory = 1.5e5, future = FALSE,
                                           support = TRUE)),
                     values_of(interp2grid(r, wide, method = m,
                                           support = TRUE)),
                     label = paste(m, "reprojected in blocks"))
  }
  # A coarser lon/lat target: the kernels widened by the whole target's
  # scale, in 6 blocks (gdalwarp's scale changes from chunk to chunk).
  coarse <- terra::project(terra::rast(r), "EPSG:4326",
                           res = c(0.00033, 0.00027))
  coarse_job <- NURO:::warp_job(
    NURO:::raster_job(on_file, "bilinear", "nearest", "propagate", NULL, 1),
    NURO:::raster_target(coarse, r), FALSE, "widen", 0.001)
  expect_true(coarse_job$warp$widen)
  expect_gt(nrow(NURO:::raster_blocks(coarse_job, NURO:::raster_target(coarse, r),
                                      2e4, 1L, TRUE)), 3)
  # The kernel's points taken in pieces (blocks, and groups of points on
  # one thread or three) give the bits of one piece, two layers and their
  # support layers too.
  two <- c(r, 2 * r)
  whole_block <- values_of(interp2grid(two, coarse, support = TRUE,
                                       threads = 1, future = FALSE))
  pieces <- values_of(interp2grid(c(on_file, 2 * on_file), coarse,
                                  support = TRUE, memory = 2e4, threads = 3,
                                  future = FALSE))
  expect_identical(pieces, whole_block)
  for (m in c("bilinear", "cubic")) {
    one <- values_of(interp2grid(r, coarse, method = m, threads = 1,
                                 support = TRUE, future = FALSE))
    expect_identical(values_of(interp2grid(r, coarse, method = m, threads = 3,
                                           support = TRUE, future = FALSE)),
                     one, label = paste(m, "widened, reprojected on 3 threads"))
    expect_identical(values_of(interp2grid(on_file, coarse, method = m,
                                           support = TRUE, memory = 2e4,
                                           future = FALSE)),
                     one, label = paste(m, "widened, reprojected in blocks"))
    expect_identical(values_of(interp2grid(on_file, coarse, method = m,
                                           support = TRUE, memory = 2e4,
                                           future = TRUE)),
                     one, label = paste(m, "widened, reprojected on two workers"))
  }
  # Aggregation reprojected (on two workers here, where the plan is; on
  # threads and in blocks below).
  expect_identical(values_of(interp2grid(on_file, coarse, method = "sum",
                                         support = TRUE, memory = 2e4,
                                         future = TRUE)),
                   values_of(interp2grid(r, coarse, method = "sum",
                                         support = TRUE, future = FALSE)),
                   label = "sum reprojected on two workers")
  for (m in c("near", "cubic")) {
    one <- values_of(interp2grid(r, lonlat, method = m, threads = 1,
                                 future = FALSE))
    expect_identical(values_of(interp2grid(r, lonlat, method = m,
                                           threads = 3, future = FALSE)),
                     one, label = paste(m, "reprojected on 3 threads"))
    expect_identical(values_of(interp2grid(on_file, lonlat, method = m,
                                           memory = 2e4, future = TRUE)),
                     one, label = paste(m, "reprojected in blocks on two workers"))
  }
})

test_that("the support layer holds the valid share of each footprint's weight", {
  # 4 x 4 cells of 1 x 1, the top-left one NA.
  r <- terra::rast(nrows = 4, ncols = 4, xmin = 0, xmax = 4, ymin = 0,
                   ymax = 4, crs = "EPSG:32633", vals = c(NA, 2:16))
  grid <- function(xmin, xmax, ymin, ymax, n) {
    terra::rast(nrows = n, ncols = n, xmin = xmin, xmax = xmax, ymin = ymin,
                ymax = ymax, crs = "EPSG:32633")
  }
  cases <- list(
    # Aligned 2 x 2 blocks: 3 of the top-left block's 4 cells are valid.
    list("average", grid(0, 4, 0, 4, 2), c(3 / 4, 1, 1, 1)),
    # Cells of 1.5: the top-left target holds 1 + 0.5 + 0.5 + 0.25 of
    # source cells, the NA one whole.
    list("sum", grid(0, 3, 1, 4, 2), c(1.25 / 2.25, 1, 1, 1)),
    # Bilinear centred on a corner of the NA cell: a quarter of the
    # weight on it; centred between two columns, all valid.
    list("bilinear", grid(0.5, 3.5, 0.5, 3.5, 3), c(3 / 4, rep(1, 8))),
    list("near", grid(0, 4, 0, 4, 4), c(0, rep(1, 15))))
  for (case in cases) {
    out <- interp2grid(r, case[[2]], method = case[[1]], support = TRUE)
    expect_identical(names(out), c("lyr.1", "lyr.1_support"))
    expect_equal(values_of(out)[, 2], case[[3]], tolerance = 1e-15,
                 label = case[[1]])
  }
})

test_that("\"near\" takes the cell to the east and to the south on a tie, as gdalwarp does", {
  r <- terra::rast(nrows = 4, ncols = 4, xmin = 0, xmax = 4, ymin = 0,
                   ymax = 4, crs = "EPSG:32633", vals = 1:16)
  # Target centres on the source's cell edges.
  template <- terra::rast(nrows = 3, ncols = 3, xmin = 0.5, xmax = 3.5,
                          ymin = 0.5, ymax = 3.5, crs = "EPSG:32633")
  out <- values_of(interp2grid(r, template, method = "near"))[, 1]
  expect_identical(out, c(6, 7, 8, 10, 11, 12, 14, 15, 16))
  skip_if_not(has_gdalwarp)
  expect_identical(out, gdalwarp_onto(r, template, "near")[, 1])
})

test_that("footprint methods refuse what they cannot do, naming the argument", {
  r <- warp_raster()
  template <- coarse_template(r)
  lonlat <- terra::rast(template)
  terra::crs(lonlat) <- "EPSG:4326"
  # Mars: PROJ relates no CRS of another body to the Earth's.
  martian <- terra::rast(template)
  terra::crs(martian) <- "+proj=longlat +a=3396190 +b=3376200 +no_defs"
  cases <- list(
    list(quote(interp2points(r, cbind(500100, 4000100), method = "average")),
         "method", "template"),
    list(quote(interp2grid(r, xnew = 500100, ynew = 4000100, method = "mode")),
         "method", "template"),
    list(quote(interp2grid(r, template, method = "bilinear", downsample = "area")),
         "downsample", "widen"),
    list(quote(interp2grid(r, template, support = NA)), "support", "TRUE or FALSE"),
    list(quote(interp2grid(r, template, method = "lagrange", support = TRUE)),
         "support", "kernel"),
    list(quote(interp2grid(r, martian, method = "average")), "template",
         "PROJ cannot relate"),
    list(quote(interp2grid(r, martian)), "template", "PROJ cannot relate"),
    list(quote(interp2grid(r, template, transform_error = -1)),
         "transform_error", "must not be negative"),
    list(quote(interp2grid(r, template, method = "lagrange", na = "gdal")),
         "na", "kernel"))
  expect_error_table(cases)
})

test_that("a UTM raster reprojected onto a lon/lat template equals gdalwarp -et 0", {
  skip_if_not(has_gdalwarp)
  r <- warp_raster(60, 80, integers = FALSE, holes = integer(0))
  template <- lonlat_template(r)
  inside <- inside_source(template, r, 25)
  exact <- function(m) {
    values_of(interp2grid(r, template, method = m, transform_error = 0))
  }
  expect_identical(exact("near"), gdalwarp_onto(r, template, "near",
                                                c("-et", "0")))
  expect_equal(exact("bilinear"), gdalwarp_onto(r, template, "bilinear",
                                                c("-et", "0")),
               tolerance = 1e-10)
  expect_equal(exact("cubic")[inside], gdalwarp_onto(r, template, "cubic",
               c("-et", "0"))[inside], tolerance = 1e-10)
  # The default control mesh: planes that hold each target's source column
  # and row, so that a difference is a distance in source cells.
  planes <- c(r, r)
  xy <- terra::xyFromCell(r, seq_len(terra::ncell(r)))
  terra::values(planes) <- cbind((xy[, 1] - terra::xmin(r)) / terra::xres(r),
                                 (terra::ymax(r) - xy[, 2]) / terra::yres(r))
  keep <- inside_source(template, r, 10)
  ours <- values_of(interp2grid(planes, template))[keep, ]
  theirs <- gdalwarp_onto(planes, template, "bilinear", c("-et", "0"))[keep, ]
  expect_lt(max(abs(ours - theirs)), 0.01)
  # The support layers: where the nearest cell or a bilinear corner is NA,
  # and only there, some weight falls on NA cells.
  r[c(300, 1201:1204, 2500)] <- NA
  for (m in c("near", "bilinear")) {
    out <- values_of(interp2grid(r, template, method = m, support = TRUE))
    expect_identical(is.na(out[inside, 1]), out[inside, 2] < 1, label = m)
    expect_true(any(out[inside, 2] < 1), label = m)
  }
})

test_that("a coarser reprojected target widens the kernels as gdalwarp does in one chunk", {
  skip_if_not(has_gdalwarp)
  # Small integers at random: any other kernel width shows. About 3 source
  # cells to a target cell; at res 0.00030 x 0.00025 the target's rows
  # reach past the source's, whose rows then give the scale (60 / 22).
  r <- warp_raster(60, 80, holes = integer(0))
  cases <- list(list(res = c(0.00033, 0.00027), scale = c(x = 3, y = 3)),
                list(res = c(0.00030, 0.00025), scale = c(x = NA, y = 60 / 22)))
  for (case in cases) {
    template <- terra::project(terra::rast(r), "EPSG:4326", res = case$res)
    scale <- NURO:::reprojected_scale(template, r, FALSE)
    known <- !is.na(case$scale)
    expect_equal(scale[known], case$scale[known], tolerance = 1e-12)
    for (m in c("bilinear", "cubic")) {
      label <- sprintf("%s at %s", m, paste(case$res, collapse = " x "))
      ours <- values_of(interp2grid(r, template, method = m,
                                    transform_error = 0))
      theirs <- gdalwarp_onto(r, template, m, c("-et", "0"))
      expect_identical(is.na(ours), is.na(theirs), label = label)
      expect_lt(max(abs(ours - theirs), na.rm = TRUE), 1e-8, label = label)
      # downsample = "point": the interpolation at each centre's source point.
      point <- values_of(interp2grid(r, template, method = m,
                                     transform_error = 0, downsample = "point"))
      xy <- terra::project(terra::xyFromCell(template,
                                             seq_len(terra::ncell(template))),
                           from = terra::crs(template), to = terra::crs(r))
      expect_equal(as.vector(point), as.vector(interp2points(r, xy, method = m)),
                   tolerance = 0, label = label)
      expect_gt(max(abs(point - ours), na.rm = TRUE), 1)
    }
  }
})

test_that("a global lon/lat grid reprojects across the date line as gdalwarp does", {
  skip_if_not(has_gdalwarp)
  # UTM zone 1 from 176 E to 171 W; the grid from 0 to 360 (gdalwarp
  # widens its kernels onto a grid whose seam the targets cross, reading
  # all its columns) and from -180 to 180 for "near".
  template <- terra::rast(nrows = 40, ncols = 50, xmin = -3e5, xmax = 1.2e6,
                          ymin = -6e5, ymax = 6e5, crs = "EPSG:32601")
  for (west in c(0, -180)) {
    g <- terra::rast(nrows = 90, ncols = 180, xmin = west, xmax = west + 360,
                     ymin = -90, ymax = 90, crs = "EPSG:4326")
    xy <- terra::xyFromCell(g, seq_len(terra::ncell(g)))
    terra::values(g) <- 50 + 40 * cos(xy[, 1] * pi / 45) *
      cos(xy[, 2] * pi / 60)
    methods <- if (west == 0) c("near", "bilinear", "cubic") else "near"
    for (m in methods) {
      ours <- values_of(interp2grid(g, template, method = m,
                                    transform_error = 0))
      expect_equal(ours, gdalwarp_onto(g, template, m, c("-et", "0")),
                   tolerance = 1e-12, label = sprintf("%s from %d", m, west))
    }
  }
})

test_that("na = \"gdal\" gives gdalwarp's NA cells and values on a raster with holes", {
  skip_if_not(has_gdalwarp)
  r <- warp_raster(30, 40, integers = FALSE,
                   holes = c(5, 6, 45, 46, 300:303, 340:343, 600, 1199))
  e <- terra::ext(r)
  finer <- terra::rast(nrows = 47, ncols = 61, xmin = terra::xmin(e) - 7,
                       xmax = terra::xmax(e) - 13, ymin = terra::ymin(e) + 5,
                       ymax = terra::ymax(e) + 3, crs = terra::crs(r))
  cases <- list(list(finer, character(0), list()),
                list(lonlat_template(r), c("-et", "0"),
                     list(transform_error = 0)),
                # Coarser: the widened kernels follow the same rule.
                list(coarse_template(r, 37, 29), character(0), list()))
  for (case in cases) {
    for (m in c("bilinear", "cubic")) {
      ours <- values_of(do.call(interp2grid, c(list(r, case[[1]], method = m,
                                                    na = "gdal"), case[[3]])))
      theirs <- gdalwarp_onto(r, case[[1]], m, case[[2]])
      label <- sprintf("%s onto %d x %d", m, terra::nrow(case[[1]]),
                       terra::ncol(case[[1]]))
      expect_identical(is.na(ours), is.na(theirs), label = label)
      expect_equal(ours, theirs, tolerance = 1e-9, label = label)
    }
  }
  # At points, the values of the grid at the same coordinates.
  xy <- terra::xyFromCell(finer, seq_len(terra::ncell(finer)))
  expect_identical(unname(interp2points(r, xy, method = "cubic",
                                        na = "gdal")[, 1]),
                   values_of(interp2grid(r, finer, method = "cubic",
                                         na = "gdal"))[, 1])
})

test_that("\"near\" and \"mode\" keep a categorical layer's classes and data type", {
  r <- warp_raster()
  classes <- data.frame(id = 0:5, cover = c("bare", "crop", "forest", "grass",
                                            "town", "water"))
  source <- tempfile(fileext = ".tif")
  on.exit(unlink(list.files(dirname(source), basename(sub("[.]tif$", "", source)),
                            full.names = TRUE)), add = TRUE)
  plain <- terra::writeRaster(r, source, datatype = "INT1U")
  factor <- terra::rast(source)
  levels(factor) <- classes
  template <- coarse_template(r)
  cases <- expand.grid(method = c("near", "mode"), to_file = c(FALSE, TRUE),
                       support = c(FALSE, TRUE), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    label <- paste(case$method, if (case$to_file) "on file" else "in memory",
                   if (case$support) "with support")
    out <- interp2grid(factor, template, method = case$method,
                       support = case$support,
                       filename = if (case$to_file) tempfile(fileext = ".tif") else "")
    # The classes' codes are the values the method gives on the plain
    # integers.
    expected <- interp2grid(plain, template, method = case$method,
                            support = case$support)
    expect_equal(values_of(out), values_of(expected), info = label)
    expect_identical(terra::is.factor(out), c(TRUE, if (case$support) FALSE),
                     info = label)
    expect_identical(terra::levels(out)[[1]]$cover, classes$cover, info = label)
    if (case$to_file) {
      expect_identical(terra::datatype(out),
                       if (case$support) c("FLT8S", "FLT8S") else "INT1U",
                       info = label)
      # The classes are in the file, not only in the R object.
      expect_true(terra::is.factor(terra::rast(terra::sources(out)))[1],
                  info = label)
      unlink(terra::sources(out))
    }
  }
})

# Reprojected aggregation: a lon/lat template about 3 x 3 source cells to
# a cell, over the footprint of a UTM raster on zone 33's central
# meridian, with the holes of warp_raster(60, 80) in rows and runs.
reprojected_holes <- c(5, 6, 45, 46, 300:303, 340:343, 600, 1199, 2000:2010)

coarse_lonlat <- function(r) {
  terra::project(terra::rast(r), "EPSG:4326", res = c(0.00033, 0.00027))
}

# The target cells' corners taken exactly to r's pixel space (terra's
# transformation, one point at a time): matrices of (ncol + 1) x (nrow + 1),
# longitudes made continuous along each row for a lon/lat source.
exact_corners <- function(template, r) {
  nx <- terra::ncol(template)
  ny <- terra::nrow(template)
  x <- terra::xmin(template) + terra::xres(template) * (0:nx)
  y <- terra::ymax(template) - terra::yres(template) * (0:ny)
  xy <- terra::project(cbind(rep(x, ny + 1), rep(y, each = nx + 1)),
                       from = terra::crs(template), to = terra::crs(r))
  px <- matrix((xy[, 1] - terra::xmin(r)) / terra::xres(r), nx + 1)
  if (terra::is.lonlat(r)) {
    turn <- 360 / terra::xres(r)
    # Each column of px is a row of corners, west to east.
    px <- apply(px, 2, function(v) v - turn * round((v - v[1]) / turn))
  }
  list(x = px, y = matrix((terra::ymax(r) - xy[, 2]) / terra::yres(r), nx + 1))
}

# Each target cell's area in source cells (the shoelace sum over its
# corners) and whether all four corners lie on the raster, cells in
# terra's order.
target_cells <- function(corners, r) {
  nx <- nrow(corners$x) - 1
  ny <- ncol(corners$x) - 1
  at <- function(m, dx, dy) as.vector(m[1:nx + dx, 1:ny + dy])
  qx <- cbind(at(corners$x, 0, 0), at(corners$x, 1, 0), at(corners$x, 1, 1),
              at(corners$x, 0, 1))
  qy <- cbind(at(corners$y, 0, 0), at(corners$y, 1, 0), at(corners$y, 1, 1),
              at(corners$y, 0, 1))
  area <- abs(rowSums(qx * qy[, c(2:4, 1)] - qx[, c(2:4, 1)] * qy)) / 2
  inside <- qx > 0 & qx < terra::ncol(r) & qy > 0 & qy < terra::nrow(r)
  list(area = area, inside = rowSums(inside) == 4)
}

test_that("the aggregating methods reprojected agree with gdalwarp -et 0 as measured", {
  skip_if_not(has_gdalwarp)
  ints <- warp_raster(60, 80, holes = reprojected_holes)
  field <- warp_raster(60, 80, integers = FALSE, holes = reprojected_holes)
  template <- coarse_lonlat(ints)
  inside <- target_cells(exact_corners(template, ints), ints)$inside
  ours <- function(r, m) {
    values_of(interp2grid(r, template, method = m, transform_error = 0))[, 1]
  }
  theirs <- function(r, m) gdalwarp_onto(r, template, m, c("-et", "0"))[, 1]
  # The order statistics take the same cells: the same values, NA cells
  # included.
  for (m in c("min", "max", "med", "q1", "q3")) {
    expect_identical(ours(ints, m), theirs(ints, m), label = m)
  }
  # gdalwarp's weights agree with the exact overlaps to about 1e-6 for
  # "sum" everywhere (measured 9.5e-7) and to about 1e-4 for "average"
  # and "rms" where the target cell lies on the raster (measured 1.0e-4);
  # over the raster's edge gdalwarp weighs the outermost cells otherwise.
  for (m in c("sum", "average", "rms")) {
    a <- ours(field, m)
    b <- theirs(field, m)
    expect_identical(is.na(a), is.na(b), label = m)
    keep <- if (m == "sum") !is.na(a) else inside & !is.na(a)
    expect_lt(max(abs(a - b)[keep] / abs(b[keep])),
              if (m == "sum") 1e-5 else 5e-4, label = m)
  }
  # gdalwarp's mode is not the heaviest value: measured, 63% of the cells
  # agree on these small integers.
  expect_gt(mean(ours(ints, "mode") == theirs(ints, "mode"), na.rm = TRUE),
            0.55)
})

test_that("reprojected aggregation keeps the identities of areas and constants", {
  r <- warp_raster(60, 80, holes = integer(0))
  template <- coarse_lonlat(r)
  cells <- target_cells(exact_corners(template, r), r)
  ones <- r
  terra::values(ones) <- 1
  # The "sum" of ones is the target cell's area in source cells, where it
  # lies on the raster, and never more.
  area <- values_of(interp2grid(3 * ones, template, method = "sum",
                                transform_error = 0))[, 1] / 3
  expect_equal(area[cells$inside], cells$area[cells$inside], tolerance = 1e-12)
  expect_true(all(area <= cells$area * (1 + 1e-12)))
  # The cells tile the plane: over a template that covers the raster, the
  # sums keep the total, at the default transformation error too.
  field <- warp_raster(60, 80, integers = FALSE, holes = reprojected_holes)
  wide <- terra::extend(template, 2)
  total <- sum(values_of(field), na.rm = TRUE)
  expect_equal(sum(values_of(interp2grid(field, wide, method = "sum")),
                   na.rm = TRUE), total, tolerance = 1e-12)
  # A constant with holes: each method gives the constant, except where
  # a target holds nothing but holes.
  seven <- 7 * ones
  seven[reprojected_holes] <- NA
  for (m in c("average", "rms", "mode", "min", "max", "median", "q1")) {
    out <- values_of(interp2grid(seven, template, method = m))[, 1]
    expect_false(anyNA(out))
    if (m %in% c("average", "rms")) {
      expect_equal(out, rep(7, length(out)), tolerance = 1e-15, label = m)
    } else {
      expect_identical(out, rep(7, length(out)), label = m)
    }
  }
  # The support layer: the valid share of each target's overlap, the
  # "sum" of the valid cells over that of all.
  valid <- !is.na(seven)
  support <- values_of(interp2grid(seven, template, method = "average",
                                   support = TRUE))[, 2]
  share <- values_of(interp2grid(valid * 1, template, method = "sum"))[, 1] /
    values_of(interp2grid(ones, template, method = "sum"))[, 1]
  expect_equal(support, share, tolerance = 1e-12)
  expect_true(any(support < 1))
})

test_that("reprojected aggregation across the date line covers a global grid's seam", {
  # UTM zone 1 (from 176 E to 171 W) from a grid of 2-degree cells, its
  # columns from 0 or from -180: the target's cells across the grid's
  # seam, or not.
  template <- terra::rast(nrows = 30, ncols = 40, xmin = -3e5, xmax = 1.2e6,
                          ymin = -6e5, ymax = 6e5, crs = "EPSG:32601")
  coarse <- terra::rast(nrows = 6, ncols = 8, xmin = -3e5, xmax = 1.2e6,
                        ymin = -6e5, ymax = 6e5, crs = "EPSG:32601")
  fields <- list()
  for (west in c(0, -180)) {
    g <- terra::rast(nrows = 90, ncols = 180, xmin = west, xmax = west + 360,
                     ymin = -90, ymax = 90, crs = "EPSG:4326", vals = 1)
    cells <- target_cells(exact_corners(coarse, g), g)
    area <- values_of(interp2grid(g, coarse, method = "sum",
                                  transform_error = 0))[, 1]
    expect_equal(area, cells$area, tolerance = 1e-9,
                 label = sprintf("areas from %d", west))
    # A field of longitude and latitude: the grid from 0 holds the grid
    # from -180 turned by half a turn, and gives the same values.
    xy <- terra::xyFromCell(g, seq_len(terra::ncell(g)))
    terra::values(g) <- 50 + 40 * cos(xy[, 1] * pi / 45) *
      cos(xy[, 2] * pi / 60)
    fields[[length(fields) + 1]] <- values_of(interp2grid(g, template,
      method = "average", transform_error = 0, support = TRUE))
  }
  expect_equal(fields[[1]], fields[[2]], tolerance = 1e-12)
  expect_false(anyNA(fields[[1]]))
})

test_that("reprojected aggregation gives the same bits on 1 and 3 threads and in blocks", {
  r <- warp_raster(48, 60, integers = FALSE, seed = 3, holes = c(3, 50, 51, 400))
  source_file <- tempfile(fileext = ".tif")
  out_file <- tempfile(fileext = ".tif")
  on.exit(unlink(c(source_file, out_file)), add = TRUE)
  on_file <- terra::writeRaster(r, source_file, datatype = "FLT8S")
  template <- terra::extend(coarse_lonlat(r), 2)
  job <- NURO:::warp_job(
    NURO:::raster_job(on_file, "average", "nearest", "propagate", NULL, 1),
    NURO:::raster_target(template, r), FALSE, "widen", 0.001)
  expect_gt(nrow(NURO:::raster_blocks(job, NURO:::raster_target(template, r),
                                      1e4, 1L, TRUE)), 3)
  whole <- list()
  for (m in c("average", "sum", "mode", "q3")) {
    whole[[m]] <- values_of(interp2grid(r, template, method = m, threads = 1,
                                        support = TRUE, future = FALSE))
    expect_identical(values_of(interp2grid(r, template, method = m,
                                           threads = 3, support = TRUE,
                                           future = FALSE)),
                     whole[[m]], label = paste(m, "on 3 threads"))
    expect_identical(values_of(interp2grid(on_file, template, method = m,
                                           memory = 1e4, filename = out_file,
                                           overwrite = TRUE, support = TRUE,
                                           future = FALSE)),
                     whole[[m]], label = paste(m, "in blocks"))
  }
  # Two layers share their weights: each gives its own bits.
  two <- values_of(interp2grid(c(r, 2 * r), template, method = "average",
                               support = TRUE, threads = 3, future = FALSE))
  expect_identical(two[, c(1, 3)], whole[["average"]])
  expect_identical(two[, 2], values_of(interp2grid(2 * r, template,
                                                   method = "average",
                                                   future = FALSE))[, 1])
})

test_that("reprojected aggregation onto a shifted copy of the source's CRS gives the same-CRS overlaps", {
  # Transverse Mercator as zone 33's, 100 km further east: PROJ's
  # transformation is a translation, so each target cell is a rectangle,
  # and the same-CRS route's separable overlaps are the oracle.
  shifted_crs <- paste("+proj=tmerc +lat_0=0 +lon_0=15 +k=0.9996",
                       "+x_0=600000 +y_0=0 +datum=WGS84 +units=m +no_defs")
  for (integers in c(TRUE, FALSE)) {
    r <- warp_raster(integers = integers)
    same <- coarse_template(r)
    shifted <- terra::shift(coarse_template(r, crs = shifted_crs), dx = 1e5)
    # (The mode is left out: its ties between whole cells turn on the
    # last bit of weights computed two ways.)
    methods <- if (integers) c("min", "max", "median", "med", "q1", "q3") else
      c("average", "sum", "rms")
    for (m in methods) {
      label <- sprintf("%s on %s", m, if (integers) "integers" else "a field")
      a <- values_of(interp2grid(r, same, method = m, support = TRUE))
      b <- values_of(interp2grid(r, shifted, method = m, support = TRUE,
                                 transform_error = 0))
      if (m %in% c("average", "sum", "rms")) {
        expect_equal(b, a, tolerance = 1e-9, label = label)
      } else {
        expect_identical(b[, 1], a[, 1], label = label)
        expect_equal(b[, 2], a[, 2], tolerance = 1e-9, label = label)
      }
    }
  }
})
