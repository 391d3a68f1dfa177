# Rasters in and out through terra (in Suggests): the SpatRaster methods of
# interp2grid() and interp2points().
#
# The nodes are the cell centres. The target is cut into blocks of whole
# rows; each block reads only the source rows that its stencils need (with a
# margin) and is interpolated by raster_values(). The same blocks run
# in memory (one block), under a memory budget (several, written one after
# the other to a file), or as futures on any future plan (each worker reads
# its own source window). A target value depends only on the source rows
# next to it, so every route gives the same bits. The writing side is in
# raster_output.R, the future workers and the tiles in raster_futures.R,
# the footprint methods and reprojection in warp.R.

# The methods by the names terra users type, and the NURO method each one
# is. terra's and GDAL's "cubic" is cubic convolution with a = -1/2 (Keys
# 1981, IEEE Trans. ASSP 29, 1153-1160), the Hermite cubic whose slopes are
# central differences: NURO's "bicubic" on an evenly spaced grid, in the
# interior. NURO's own "cubic", Lagrange through the four nearest nodes, is
# "lagrange" here.
raster_methods <- c(bilinear = "bilinear", cubic = "bicubic",
                    bicubic = "bicubic", lagrange = "cubic")

# Source rows beyond a block's own that its window holds at most (the
# cubic stencils reach past the cells' rows), for the memory estimate.
raster_margin <- 3L

# Bytes that one value costs while a block is worked on, per value of the
# source window and per value of the result: the R vector read from terra
# and terra's own copy of what it is handed or gives back.
window_copies <- 2

result_copies <- 2

# Interpolates a SpatRaster onto the geometry of another; see
# man/interp2grid.SpatRaster.Rd.
interp2grid.SpatRaster <- function(z, template, xnew = NULL, ynew = NULL,
                                   method = "bilinear",
                                   edge = c("nearest", "na"),
                                   na = c("propagate", "omit", "gdal"),
                                   periodic = NULL, filename = "",
                                   overwrite = FALSE, wopt = list(),
                                   memory = NULL, future = NULL,
                                   threads = NULL, support = FALSE,
                                   downsample = c("widen", "point"),
                                   transform_error = 0.001, ...) {
  check_raster_dots(list(...), "interp2grid")
  job <- raster_job(z, method, edge, na, periodic, threads)
  if (missing(template)) {
    return(raster_onto_coordinates(check_cell_method(job,
             "target coordinates"), xnew, ynew))
  }
  if (!is.null(xnew) || !is.null(ynew)) {
    arg_error("template", "and `xnew`, `ynew` are given together: give a SpatRaster `template` or the target coordinates, not both.")
  }
  target <- raster_target(template, z)
  job <- warp_job(job, target, support, downsample, transform_error)
  output <- raster_output(filename, overwrite, wopt, job, length(target$x))
  budget <- memory_budget(memory)
  workers <- future_workers(future)
  blocks <- raster_blocks(job, target, budget, workers,
                          nzchar(output$filename))
  output <- claim_output(output, job, nrow(blocks), workers)
  restore <- gdal_settings(budget, job, length(target$x))
  on.exit(restore())
  if (workers > 1L) {
    return(raster_on_futures(job, target, blocks, output, workers, threads))
  }
  raster_in_process(job, target, blocks, output)
}

# Interpolates a SpatRaster at points; see man/interp2grid.SpatRaster.Rd.
interp2points.SpatRaster <- function(z, points, method = "bilinear",
                                     edge = c("nearest", "na"),
                                     na = c("propagate", "omit", "gdal"),
                                     periodic = NULL, memory = NULL,
                                     threads = NULL, ...) {
  check_no_more_args(list(...), "interp2points")
  if (is.numeric(points) && is.null(dim(points)) && is.numeric(method)) {
    arg_error("points", "must be a two-column matrix of x and y (or a SpatVector of points): for vectors x and y give cbind(x, y) (the third argument is `method`).")
  }
  job <- check_cell_method(raster_job(z, method, edge, na, periodic,
                                      threads), "points")
  xy <- raster_points(points, z)
  out <- matrix(NA_real_, nrow(xy), job$layers,
                dimnames = list(NULL, job$names))
  for (group in point_groups(job, xy[, 2], memory_budget(memory))) {
    window <- source_window(job, xy[group, 2])
    out[group, ] <- raster_values(read_window(job$source, window), job,
                                  window, xy[group, 1], xy[group, 2],
                                  points = TRUE)
  }
  out
}

# The points in groups of nearby rows, each group's source window within
# the budget: bands of source rows, as many as the budget holds; points
# without a finite y go with the first group.
point_groups <- function(job, yp, budget) {
  band <- floor(budget / (8 * job$layers * window_copies * length(job$x))) -
    (2 * raster_margin + 2)
  band <- max(1, band)
  step <- (job$y[1] - job$y[length(job$y)]) / (length(job$y) - 1)
  row <- floor(((job$y[1] - yp) / step) / band)
  row[!is.finite(row)] <- min(c(row[is.finite(row)], 0))
  unname(split(seq_along(yp), row))
}

# What every route needs to know of the source and the method: the
# SpatRaster, its node coordinates (x increasing, y decreasing as terra
# stores the rows), its size and layer names, the checked options and the
# data type of the result.
raster_job <- function(source, method, edge, na, periodic, threads) {
  need_package("terra", "to interpolate a SpatRaster")
  if (terra::nrow(source) < 2L || terra::ncol(source) < 2L) {
    arg_error("z", "must have at least 2 rows and 2 columns of cells to interpolate between, not %d x %d.",
              terra::nrow(source), terra::ncol(source))
  }
  x <- terra::xFromCol(source, seq_len(terra::ncol(source)))
  check_categories(source, raster_method(method), method)
  method <- raster_method(method)
  list(source = source, x = x,
       y = terra::yFromRow(source, seq_len(terra::nrow(source))),
       layers = terra::nlyr(source), names = names(source),
       method = method,
       edge = match_choice(edge, c("nearest", "na"), "edge"),
       na = match_choice(na, raster_na_rules(), "na"),
       periodic = raster_periodic(periodic, source, x),
       datatype = result_datatype(source, method),
       threads = resolve_threads(threads))
}

# The methods whose results are values of the source (none of the
# interpolating ones): their results may keep the source's data type and
# its classes.
value_keeping_methods <- c("near", "mode")

# Categorical layers (classes such as land cover) hold labels, not numbers:
# an interpolating or aggregating method (`method`, typed as `name`) other
# than the value-keeping ones would compute with the classes' codes.
check_categories <- function(source, method, name) {
  categorical <- which(terra::is.factor(source))
  if (!length(categorical) || method %in% value_keeping_methods) {
    return(invisible())
  }
  arg_error("method", "\"%s\" computes with the values, but layer%s %s of `z` %s categorical (classes, not numbers): use method = \"near\" or \"mode\", which keep the classes.",
            name,
            if (length(categorical) > 1L) "s" else "",
            paste(categorical, collapse = ", "),
            if (length(categorical) > 1L) "are" else "is")
}

# The NURO method for a name as terra users type it (possibly abbreviated).
raster_method <- function(method) {
  names <- names(raster_methods)
  if (is.character(method) && length(method) == 1L && !is.na(method)) {
    hit <- pmatch(method, names)
    if (!is.na(hit)) return(raster_methods[[hit]])
    warp <- warp_method_name(method)
    if (!is.null(warp)) return(warp)
  }
  terra_only <- c("cubicspline", "lanczos")
  hint <- if (is.character(method) && length(method) == 1L &&
              method %in% terra_only) {
    "; terra::resample() offers it"
  } else ""
  names <- c(names, "near", warp_aggregating)
  arg_error("method", "must be one of %s, not %s%s.",
            paste0("\"", names, "\"", collapse = ", "),
            if (is.character(method) && length(method) == 1L)
              sprintf("\"%s\"", method) else describe(method), hint)
}

# Whether the columns, whose centres are at x, wrap around: as given (and
# then spanning 360 degrees), or, when NULL, TRUE for a lon/lat raster whose
# extent spans the globe.
raster_periodic <- function(periodic, source, x) {
  if (!is.null(periodic)) {
    check_flag(periodic, "periodic")
    if (periodic) check_periodic(x, "xFromCol(z)")
    return(periodic)
  }
  if (!isTRUE(terra::is.lonlat(source, perhaps = FALSE, warn = FALSE))) {
    return(FALSE)
  }
  span <- terra::xmax(source) - terra::xmin(source)
  abs(span - 360) <= 1e-9 * 360
}

# The target geometry of a SpatRaster template: its node coordinates, the
# source's layer count and names. Its CRS may differ from the source's
# (see warp_job()).
raster_target <- function(template, source) {
  if (!methods::is(template, "SpatRaster")) {
    arg_error("template", "must be a SpatRaster whose extent, resolution and CRS the result takes (or give `xnew` and `ynew`), not %s.",
              describe(template))
  }
  if (!nzchar(terra::crs(template)) && nzchar(terra::crs(source))) {
    template <- terra::rast(template)
    terra::crs(template) <- terra::crs(source)
    message(sprintf("`template` has no CRS: the result takes that of `z` (%s).",
                    crs_label(terra::crs(source))))
  }
  list(raster = template,
       x = terra::xFromCol(template, seq_len(terra::ncol(template))),
       y = terra::yFromRow(template, seq_len(terra::nrow(template))))
}

# Source and target in the same coordinate reference system (either left
# empty counts as the same), as terra compares them.
check_same_crs <- function(source, target, name) {
  if (crs_differ(source, target)) {
    arg_error(name, "has a different coordinate reference system (%s) from `z` (%s): bring one onto the other with terra::project() first.",
              crs_label(terra::crs(target)), crs_label(terra::crs(source)))
  }
  invisible(target)
}

crs_differ <- function(source, target) {
  a <- terra::crs(source)
  b <- terra::crs(target)
  nzchar(a) && nzchar(b) &&
    !terra::compareGeom(source, terra::rast(crs = b), lyrs = FALSE,
                        crs = TRUE, ext = FALSE, rowcol = FALSE,
                        stopOnError = FALSE)
}

# A short name of a CRS for a message.
crs_label <- function(crs) {
  d <- terra::crs(terra::rast(crs = crs), describe = TRUE)
  code <- if (!is.na(d$authority)) sprintf("%s:%s", d$authority, d$code) else ""
  if (nzchar(code)) code else d$name
}

# Points as a two-column matrix (x, y) or a SpatVector of points.
raster_points <- function(points, source) {
  if (methods::is(points, "SpatVector")) {
    if (terra::geomtype(points) != "points") {
      arg_error("points", "must be a SpatVector of points, not of %s.",
                terra::geomtype(points))
    }
    check_same_crs(source, points, "points")
    return(terra::crds(points, df = FALSE))
  }
  check_numeric_matrix(points, "points")
  if (ncol(points) != 2L) {
    arg_error("points", "must have 2 columns (x and y), not %d.", ncol(points))
  }
  storage.mode(points) <- "double"
  points
}

# The result of interp2grid() for target coordinates: the matrix that the
# matrix method gives (rows follow ynew, columns xnew) for one layer, an
# array with one such slice per layer for several.
raster_onto_coordinates <- function(job, xnew, ynew) {
  if (is.null(xnew) || is.null(ynew)) {
    arg_error("template", "must be given: a SpatRaster, or the target coordinates `xnew` and `ynew`.")
  }
  check_targets(xnew, "xnew")
  check_targets(ynew, "ynew")
  xt <- as.double(xnew)
  yt <- as.double(ynew)
  window <- source_window(job, yt)
  values <- raster_values(read_window(job$source, window), job, window, xt,
                          yt)
  slices <- aperm(array(values, c(length(xt), length(yt), job$layers)),
                  c(2L, 1L, 3L))
  if (job$layers == 1L) return(slices[, , 1L])
  dimnames(slices) <- list(NULL, NULL, job$names)
  slices
}

# The source rows c(first, count), from 1 and north to south, that targets
# at the y coordinates `yt` read; two rows when they read none.
source_window <- function(job, yt) {
  if (!is.null(job$warp)) return(warp_window(job, yt))
  needed <- interp_rows_needed(job$y, yt, job$method, job$edge)
  if (!length(needed)) return(c(first = 1, count = 2))
  c(first = needed[[1]], count = needed[[2]] - needed[[1]] + 1)
}

# Source values of the rows in `window` (first, count), all columns and
# layers: terra's layout, layer after layer, each row by row.
read_window <- function(source, window) {
  terra::readStart(source)
  on.exit(terra::readStop(source))
  values <- terra::readValues(source, row = window[["first"]],
                              nrows = window[["count"]], col = 1,
                              ncols = terra::ncol(source), mat = FALSE)
  # GDAL gives a file's NA cells as NaN, which the methods would carry
  # into the result: NA stays NA whether the source is in memory or on file.
  if (anyNA(values)) values[is.nan(values)] <- NA_real_
  values
}

# The interpolated values of the targets xt by yt (or, with points = TRUE,
# at the points (xt[p], yt[p])) from the source rows `window` held in
# `values`, as terra lays them out: layer after layer, each row by row
# (x fastest), in place.
raster_values <- function(values, job, window, xt, yt, points = FALSE) {
  if (!is.null(job$warp)) return(warp_values(values, job, window, xt, yt))
  interp_native(values, job$x, job$y, xt, yt, method = job$method,
                edge = job$edge, na = job$na, periodic = job$periodic,
                threads = job$threads, points = points, layout = "surface",
                rows = window, layers = job$layers)
}

# The memory budget in bytes: the argument, else options(NURO.memory), else
# the share of the free memory that terra allows itself (terraOptions()'s
# memfrac, capped by memmax).
memory_budget <- function(memory) {
  if (!is.null(memory)) {
    check_number(memory, "memory", lower = 1)
    return(as.double(memory))
  }
  option <- getOption("NURO.memory")
  if (!is.null(option)) {
    check_number(option, "options(NURO.memory)", lower = 1)
    return(as.double(option))
  }
  settings <- terra::terraOptions(print = FALSE)
  budget <- settings$memfrac * terra::free_RAM() * 1024
  memmax <- settings$memmax
  if (is.numeric(memmax) && length(memmax) == 1L && !is.na(memmax) &&
      memmax > 0) {
    budget <- min(budget, memmax * 1024^3)
  }
  budget
}

# The blocks of target rows, one row of the data frame per block: its first
# target row and count, and its source window. A result kept in memory is
# one block when the source and the result fit the budget together. Blocks
# that go to a file are as tall as the budget allows (shared by the
# workers and the results they hand back): in this process at most
# write_block_bytes of result and read_block_bytes of source window each,
# on several workers short enough for each worker to get two (fewer,
# taller blocks spend less on sending them).
raster_blocks <- function(job, target, budget, workers, to_file) {
  n <- length(target$y)
  result_row <- 8 * job$layers * length(target$x)
  per_row <- result_copies * result_row +
    8 * job$layers * window_copies * length(job$x) * length(job$y) / n
  fixed <- 8 * job$layers * window_copies * length(job$x) *
    (2 * raster_margin + 2)
  height <- floor((budget / (workers + (workers > 1L)) - fixed) / per_row)
  if (workers > 1L) {
    height <- min(height, ceiling(n / (2 * workers)))
  } else if (to_file || height < n) {
    source_row <- 8 * job$layers * length(job$x) * length(job$y) / n
    height <- min(height, floor(write_block_bytes / result_row),
                  floor(read_block_bytes / source_row))
  }
  height <- as.integer(max(1, min(height, n)))
  first <- seq.int(1L, n, by = height)
  count <- pmin(first + height - 1L, n) - first + 1L
  windows <- t(vapply(seq_along(first), function(b) {
    source_window(job, target$y[first[b] - 1L + seq_len(count[b])])
  }, c(first = 0, count = 0)))
  data.frame(first = first, count = count, source_first = windows[, "first"],
             source_count = windows[, "count"])
}

# Block b of the plan: its targets and its source window.
block_targets <- function(target, blocks, b) {
  list(x = target$x,
       y = target$y[blocks$first[b] - 1 + seq_len(blocks$count[b])])
}

block_window <- function(blocks, b) {
  c(first = blocks$source_first[b], count = blocks$source_count[b])
}

# Interpolates block b of the plan from the source (read here).
raster_block <- function(job, target, blocks, b) {
  window <- block_window(blocks, b)
  yt <- block_targets(target, blocks, b)$y
  raster_values(read_window(job$source, window), job, window, target$x, yt)
}

# The result without values: the target's geometry, the source's layers
# with their names, times, units and classes, then the support layers
# that the job may add (named by the job).
empty_result <- function(job, target) {
  copy_metadata(terra::rast(target$raster, nlyrs = job$layers), job$source,
                job$names)
}

# `to` with the layer names `names`, and the times, units and classes
# (a categorical layer's levels, which only the methods that keep values
# reach here) of the layers of `from`, its first layers; any layers of
# `to` beyond them (support layers) take the times and no units or
# classes.
copy_metadata <- function(to, from, names = base::names(from)) {
  names(to) <- names
  beyond <- terra::nlyr(to) - terra::nlyr(from)
  info <- terra::timeInfo(from)
  if (isTRUE(info$time[1])) {
    terra::time(to, tstep = info$step[1]) <- rep_len(terra::time(from),
                                                     terra::nlyr(to))
  }
  units <- terra::units(from)
  if (any(nzchar(units))) terra::units(to) <- c(units, rep("", beyond))
  if (any(terra::is.factor(from))) {
    levels(to) <- c(terra::levels(from), rep(list(""), beyond))
  }
  to
}

# Runs the blocks one after the other in this process. One block for a
# result in memory is the whole result, set at once; otherwise the blocks
# are written to the file (a temporary GeoTIFF when none is named) as they
# are done, or, for a .vrt, as tiles that it joins.
raster_in_process <- function(job, target, blocks, output) {
  out <- empty_result(job, target)
  if (is.null(output$partial)) {
    # terra's setValues() drops the classes.
    return(copy_metadata(terra::setValues(out, raster_block(job, target,
                                                            blocks, 1L)),
                         out))
  }
  block_values <- function(b) raster_block(job, target, blocks, b)
  if (length(output$tiles)) {
    tiles <- tile_geometry(job, target, output)
    return(join_tiles(nrow(blocks), function(b) {
      write_tile(tiles, output$partial_tiles[b], blocks$first[b],
                 block_values(b))
    }, output, out))
  }
  write_blocks(out, output, nrow(blocks), block_values, blocks)
}
