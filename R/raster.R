# Rasters in and out through terra (in Suggests): the SpatRaster methods of
# interp2grid() and interp2points().
#
# The nodes are the cell centres. The target is cut into blocks of whole
# rows; each block reads only the source rows that its stencils need (with a
# margin) and is interpolated by raster_values(). The same blocks run
# in memory (one block), under a memory budget (several, written one after
# the other to a file), or as futures on any future plan (each worker reads
# its own source window). A target value depends only on the source rows
# next to it, so every route gives the same bits.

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

# The most bytes of result in one block written to a file: terra's block
# writer runs fastest on blocks of a few megabytes, and the interpolation
# of such a block still keeps every thread busy.
write_block_bytes <- 2^23

# GDAL's block cache while NURO reads and writes, in megabytes: 16 and a
# row of 256-row tiles of every layer of the result (what a tiled output
# needs to finish its tiles before they leave the cache), within a quarter
# of the budget, and never below 16. GDAL's own default, 5% of the
# machine's memory, would hold much of a large result, beyond a small
# budget, and a larger cache than this writes no faster (measured by
# bench/raster.R's route through the block writer).
gdal_cache_mb <- function(budget, layers, columns) {
  tile_row <- layers * 256 * columns * 8 / 2^20
  max(16, min(budget / 4 / 2^20, 16 + tile_row))
}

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
# With `background`, the run goes on beside R's thread where one native
# run gives the values: the value is then a handle for joined().
raster_values <- function(values, job, window, xt, yt, points = FALSE,
                          background = FALSE) {
  if (!is.null(job$warp)) {
    return(warp_values(values, job, window, xt, yt, background))
  }
  interp_native(values, job$x, job$y, xt, yt, method = job$method,
                edge = job$edge, na = job$na, periodic = job$periodic,
                threads = job$threads, points = points, layout = "surface",
                rows = window, layers = job$layers, background = background)
}

# The values of a run that raster_values() started in the background (a
# handle, which this waits for), or values given as they are.
joined <- function(run) {
  if (typeof(run) == "externalptr") .Call(C_nuro_join, run) else run
}

# terra's write options, which terra's own functions take in `...`; here
# they go in `wopt`.
terra_write_options <- c("datatype", "filetype", "gdal", "NAflag", "names",
                         "progress", "memfrac", "tempdir", "scale", "offset",
                         "verbose", "steps", "todisk")

# Arguments that no formal of interp2grid() takes, terra's write options
# among them.
check_raster_dots <- function(extra, fun) {
  hit <- intersect(names(extra), terra_write_options)
  if (length(hit)) {
    arg_error(hit[1], "is one of terra's write options, not an argument of %s(): give it in `wopt`, as wopt = list(%s = ...).",
              fun, hit[1])
  }
  check_no_more_args(extra, fun)
}

# Where and how the result is written: `filename` ("" for memory, unless
# the result does not fit), whether it may replace a file, and terra's
# write options, the user's over NURO's defaults (raster_write_options()).
raster_output <- function(filename, overwrite, wopt, job, columns) {
  if (!is.character(filename) || length(filename) != 1L) {
    arg_error("filename", "must be a single file name (or \"\" for a result in memory), not %s.",
              describe(filename))
  }
  if (is.na(filename)) {
    arg_error("filename", "must be a file name (or \"\" for a result in memory), not NA.")
  }
  check_flag(overwrite, "overwrite")
  if (!is.list(wopt) || (length(wopt) && (is.null(names(wopt)) ||
                                          !all(nzchar(names(wopt)))))) {
    arg_error("wopt", "must be a named list of terra's write options (as writeRaster() takes them), not %s.",
              describe(wopt))
  }
  own <- intersect(names(wopt), c("filename", "overwrite", "n"))
  if (length(own)) {
    arg_error("wopt", "must not hold `%s`, which interp2grid() sets itself: give `filename` and `overwrite` as its own arguments.",
              own[1])
  }
  if (nzchar(filename) && file.exists(filename) && !overwrite) {
    arg_error("filename", "names a file that exists (%s): give overwrite = TRUE to replace it.",
              filename)
  }
  list(filename = filename, overwrite = overwrite, user_wopt = wopt,
       wopt = raster_write_options(wopt, job, filename, columns))
}

# terra's write options of the result: the user's `wopt` over NURO's
# defaults. The data type is Float64, which keeps every bit of the result
# (terra's own default, FLT4S, would round each value), or the source's
# for a method whose results are source values. A GeoTIFF or COG gets
# terra's LZW, with GDAL's predictor for the type (for floating point it
# makes LZW smaller than the raw values, where LZW alone is larger), and
# is compressed on the call's threads (GDAL's NUM_THREADS) in strips of
# about 2 MB (a GeoTIFF's default strip of one row is too small a piece of
# work for a thread): as fast as writing no compression at all
# (bench/raster.R). `gdal` in `wopt` replaces these creation options whole.
raster_write_options <- function(wopt, job, filename, columns) {
  if (is.null(wopt$datatype)) wopt$datatype <- job$datatype
  driver <- output_driver(filename, wopt$filetype)
  if (is.null(wopt$gdal) && driver %in% c("GTIFF", "COG")) {
    float <- startsWith(wopt$datatype, "FLT")
    wopt$gdal <- c("COMPRESS=LZW", sprintf("NUM_THREADS=%d", job$threads),
                   if (driver == "COG") "PREDICTOR=YES" else
                   c(paste0("PREDICTOR=", if (float) 3 else 2),
                     sprintf("BLOCKYSIZE=%d", strip_rows(columns))))
  }
  wopt
}

# Rows of a GeoTIFF strip: about 2 MB of doubles, 1 to 64 rows.
strip_rows <- function(columns) {
  as.integer(max(1, min(64, floor(2^21 / (8 * columns)))))
}

# Float64, or the source's data type for a method that keeps values.
result_datatype <- function(source, method) {
  types <- unique(terra::datatype(source))
  if (method %in% value_keeping_methods && length(types) == 1L &&
      nzchar(types)) {
    return(types)
  }
  "FLT8S"
}

# GDAL's driver of the output as terra picks it: `filetype`, else by the
# extension; a temporary result and a .vrt's tiles are GeoTIFFs.
output_driver <- function(filename, filetype) {
  if (!is.null(filetype)) return(toupper(filetype))
  if (!nzchar(filename) || is_vrt(filename) ||
      grepl("[.]tiff?$", filename, ignore.case = TRUE)) {
    return("GTIFF")
  }
  ""
}

# Claims the output's file names before anything is opened or written:
# `filename` as an absolute path (future workers would resolve a relative
# one in their own folders), none of them a file that the source is read
# from, a .vrt's tiles (name_1.tif, ...) no one else's files, and the
# temporary names that this call writes to, in the output's folder, so
# that a rename puts the finished result in place and a failed run leaves
# the folder as it was. A result beyond memory with no file name goes to a
# temporary GeoTIFF.
claim_output <- function(output, job, blocks, workers) {
  filename <- output$filename
  if (!nzchar(filename)) {
    if (blocks == 1L && workers == 1L) return(output)
    filename <- tempfile("nuro_", fileext = ".tif",
                         tmpdir = terra::terraOptions(print = FALSE)$tempdir)
  }
  if (!dir.exists(dirname(filename))) {
    arg_error("filename", "is in a folder that does not exist (%s).",
              dirname(filename))
  }
  filename <- absolute_path(filename)
  tiles <- if (is_vrt(filename)) {
    sprintf("%s_%d.tif", sub("[.]vrt$", "", filename, ignore.case = TRUE),
            seq_len(blocks))
  } else character()
  check_not_source(c(filename, tiles), job$source)
  old_tiles <- intersect(tiles_of_vrt(filename), tile_pattern(filename))
  existing <- tiles[file.exists(tiles)]
  foreign <- if (output$overwrite) setdiff(existing, old_tiles) else existing
  if (length(foreign)) {
    arg_error("filename", "needs the tile %s, which exists%s: remove it or choose another name.",
              foreign[1], if (output$overwrite)
                sprintf(" and is not a tile of %s", filename) else "")
  }
  token <- sprintf("nuro-%d-%s", Sys.getpid(), basename(tempfile("")))
  c(output[setdiff(names(output), "filename")],
    list(filename = filename, tiles = tiles, old_tiles = old_tiles,
         token = token, partial = partial_name(filename, token),
         partial_tiles = vapply(tiles, partial_name, "", token = token,
                                USE.NAMES = FALSE)))
}

# A file's absolute path with links resolved: its own where it exists,
# else its folder's.
absolute_path <- function(file) {
  ifelse(file.exists(file), normalizePath(file, mustWork = FALSE),
         file.path(normalizePath(dirname(file), mustWork = FALSE),
                   basename(file)))
}

# The files that the source is read from (a VRT's and the files it
# joins), refused as output names: writing one would destroy the data
# still being read.
check_not_source <- function(files, source) {
  read <- terra::sources(source)
  read <- absolute_path(read[nzchar(read)])
  read <- c(read, unlist(lapply(read[is_vrt(read)], tiles_of_vrt)))
  hit <- files[files %in% read]
  if (length(hit)) {
    arg_error("filename", "names %s, a file that `z` is read from: write the result to another file.",
              hit[1])
  }
}

# The files a VRT joins, as absolute paths; none when it does not exist
# (or is no VRT).
tiles_of_vrt <- function(vrt) {
  if (!is_vrt(vrt) || !file.exists(vrt)) return(character())
  text <- paste(readLines(vrt, warn = FALSE), collapse = "\n")
  tags <- regmatches(text, gregexpr("<SourceFilename[^>]*>[^<]*</SourceFilename>",
                                    text))[[1]]
  files <- sub("^<SourceFilename[^>]*>([^<]*)</SourceFilename>$", "\\1", tags)
  relative <- grepl("relativeToVRT=\"1\"", tags, fixed = TRUE)
  files[relative] <- file.path(dirname(vrt), files[relative])
  unique(absolute_path(files))
}

# The files beside a .vrt named as its tiles are (name_<number>.tif): only
# those may be replaced or removed as tiles of an earlier run.
tile_pattern <- function(vrt) {
  stem <- basename(sub("[.]vrt$", "", vrt, ignore.case = TRUE))
  names <- list.files(dirname(vrt))
  hits <- names[startsWith(names, paste0(stem, "_")) &
                grepl("^_[0-9]+[.]tif$", substring(names, nchar(stem) + 1L))]
  file.path(dirname(vrt), hits)
}

# The temporary name under which this call writes `file`: hidden, in the
# same folder, marked by the call's token.
partial_name <- function(file, token) {
  ext <- substring(file, nchar(sub(extension_pattern, "", file)) + 1L)
  file.path(dirname(file), paste0(partial_prefix(file, token), ext))
}
partial_prefix <- function(file, token) {
  paste0(".", file_stem(file), ".", token)
}

# A file's extension (with its dot), and its name without it.
extension_pattern <- "[.][[:alnum:]]+$"
file_stem <- function(file) sub(extension_pattern, "", basename(file))

# Puts what was written as `file`'s temporary name in its place: the file
# and those that GDAL and terra wrote beside it (.aux.xml, .aux.json, a
# header), each renamed onto `file`'s stem. Sidecars of an earlier file of
# that name that the new one lacks go with the file they described.
commit_file <- function(file, token) {
  folder <- dirname(file)
  prefix <- partial_prefix(file, token)
  names <- list.files(folder, all.files = TRUE, no.. = TRUE)
  ours <- names[startsWith(names, prefix)]
  targets <- paste0(file_stem(file), substring(ours, nchar(prefix) + 1L))
  stale <- names[startsWith(names, paste0(basename(file), ".aux."))]
  unlink(file.path(folder, setdiff(stale, targets)))
  moved <- file.rename(file.path(folder, ours), file.path(folder, targets))
  if (!all(moved)) {
    stop(sprintf("Could not rename the finished %s onto %s.",
                 ours[!moved][1], targets[!moved][1]), call. = FALSE)
  }
}

# Removes every file that this call wrote under a temporary name.
remove_partial <- function(output) {
  folder <- dirname(output$filename)
  names <- list.files(folder, all.files = TRUE, no.. = TRUE)
  unlink(file.path(folder, names[grepl(output$token, names, fixed = TRUE)]))
}

# GDAL's settings while the call reads and writes, and a function that
# sets them back: the block cache (gdal_cache_mb()) and the threads that
# decompress a compressed source (GDAL_NUM_THREADS; by default GDAL
# decodes a source's blocks on one thread).
gdal_settings <- function(budget, job, columns) {
  old_cache <- terra::gdalCache()
  old_threads <- terra::getGDALconfig("GDAL_NUM_THREADS")
  terra::gdalCache(gdal_cache_mb(budget, job$layers, columns))
  terra::setGDALconfig("GDAL_NUM_THREADS", as.character(job$threads))
  function() {
    terra::gdalCache(old_cache)
    terra::setGDALconfig("GDAL_NUM_THREADS", old_threads)
  }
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
# write_block_bytes each (of result, or of source window onto a coarser
# target), on several workers short enough for each worker
# to get two (fewer, taller blocks spend less on sending them).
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
    # Two blocks may be in hand at once (block_pipeline()). Onto a coarser
    # target the source window is the larger, and terra reads it fastest
    # in pieces of that size too.
    height <- floor((budget / 2 - fixed) / per_row)
    source_row <- 8 * job$layers * length(job$x) * length(job$y) / n
    height <- min(height, floor(write_block_bytes / max(result_row,
                                                        source_row)))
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

# Interpolates block b of the plan from the source (read here), or, with
# `background`, starts it beside R's thread (raster_values()).
raster_block <- function(job, target, blocks, b, background = FALSE) {
  window <- block_window(blocks, b)
  yt <- block_targets(target, blocks, b)$y
  raster_values(read_window(job$source, window), job, window, target$x, yt,
                background = background)
}

# The blocks for a writer that takes them in order. Onto a coarser target
# each block is computed while the writer writes the one before: asked for
# block b, `values(b)` waits for b's run, starts b + 1's on the call's
# threads beside R's thread (which alone reads and writes through terra),
# and returns b's values to be written. The runs compute exactly what
# raster_block() does, so the bits are the same. Onto a finer target the
# blocks run one after the other: the interpolation and the writer both
# stream the larger result through memory and slow each other down more
# than the overlap saves (bench/raster.R), while reducing a source window
# takes longer than writing its small result. `close()` waits for a run
# still going (call it on exit: a run reads and writes R memory and must
# end before the call does); a handle dropped otherwise waits in its
# finalizer.
block_pipeline <- function(job, target, blocks) {
  n <- nrow(blocks)
  overlap <- sum(as.double(blocks$source_count)) * length(job$x) >
    sum(as.double(blocks$count)) * length(target$x)
  running <- NULL  # list(b, run)
  start <- function(b) {
    running <<- list(b = b, run = raster_block(job, target, blocks, b,
                                               background = TRUE))
  }
  close <- function() {
    if (!is.null(running)) {
      run <- running$run
      running <<- NULL
      joined(run)
    }
    invisible()
  }
  values <- function(b) {
    if (!overlap) return(raster_block(job, target, blocks, b))
    if (is.null(running) || running$b != b) {
      close()
      start(b)
    }
    run <- running$run
    running <<- NULL
    out <- joined(run)
    if (b < n) start(b + 1L)
    out
  }
  list(values = values, close = close)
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
# are done, or, for a .vrt, as tiles that it joins, each block computed
# while the one before is written (block_pipeline()).
raster_in_process <- function(job, target, blocks, output) {
  out <- empty_result(job, target)
  if (is.null(output$partial)) {
    # terra's setValues() drops the classes.
    return(copy_metadata(terra::setValues(out, raster_block(job, target,
                                                            blocks, 1L)),
                         out))
  }
  pipeline <- block_pipeline(job, target, blocks)
  on.exit(pipeline$close())
  if (length(output$tiles)) {
    tiles <- tile_geometry(job, target, output)
    return(join_tiles(nrow(blocks), function(b) {
      write_tile(tiles, output$partial_tiles[b], blocks$first[b],
                 pipeline$values(b))
    }, output, out))
  }
  write_blocks(out, output, nrow(blocks), pipeline$values, blocks)
}

# Writes the blocks' values, in order, through terra's block writer to the
# output's temporary name, and renames the finished file onto `filename`,
# reporting progress per block where progressr is installed;
# `block_values(b)` gives block b's values. A run stopped by an error or an
# interrupt removes what it wrote, and a file it was to replace stays as
# it was.
write_blocks <- function(out, output, n, block_values, blocks) {
  step <- progress_step(n, environment())
  finished <- FALSE
  on.exit(if (!finished) {
    try(terra::writeStop(out), silent = TRUE)
    remove_partial(output)
  })
  # terra warns that a floating-point file (support layers beside a
  # categorical layer) cannot hold a color table: NURO copies none, and
  # terra writes the classes all the same.
  withCallingHandlers(
    do.call(terra::writeStart, c(list(out, output$partial, overwrite = TRUE,
                                      n = 1), output$wopt)),
    warning = function(w) {
      if (grepl("color-table", conditionMessage(w), fixed = TRUE)) {
        invokeRestart("muffleWarning")
      }
    })
  for (b in seq_len(n)) {
    write_rows(out, block_values(b), blocks$first[b], blocks$count[b])
    step()
  }
  terra::writeStop(out)
  suspendInterrupts({
    commit_file(output$filename, output$token)
    finished <- TRUE
  })
  copy_metadata(terra::rast(output$filename), out)
}

# Writes `values`, the rows first..first + count - 1 of every layer (layer
# after layer, each row by row), in pieces of at most `piece_bytes`:
# terra's writer is slower on larger pieces.
write_rows <- function(out, values, first, count,
                       piece_bytes = write_block_bytes) {
  row_values <- terra::ncol(out)
  piece <- max(1L, floor(piece_bytes / (8 * row_values * terra::nlyr(out))))
  if (count <= piece) return(terra::writeValues(out, values, first, count))
  layer_start <- (seq_len(terra::nlyr(out)) - 1) * count * row_values
  for (start in seq.int(0L, count - 1L, by = piece)) {
    rows <- min(piece, count - start)
    cells <- start * row_values + seq_len(rows * row_values)
    terra::writeValues(out, values[outer(cells, layer_start, "+")],
                       first + start, rows)
  }
}

# A function to call once per finished block: progressr's progressor where
# progressr is installed (shown when the user asks for progress, as
# progressr::handlers() describes), else nothing. The progressor lives as
# long as `frame`, the frame that loops over the blocks: progressr ends it
# when that frame returns.
progress_step <- function(n, frame) {
  if (!requireNamespace("progressr", quietly = TRUE)) return(function() NULL)
  progressr::progressor(steps = n, envir = frame)
}

# The number of future workers to send blocks to: 1 (this process) unless
# `future` is TRUE, or NULL with a plan of several workers that may be on
# other machines (a cluster or a scheduler such as batchtools). Workers on
# this machine (multisession, multicore, callr) are slower than the threads
# of this process: each block costs a worker a few tens of milliseconds to
# send and its values the time to travel back, so a plan set for other work
# does not slow a call down.
future_workers <- function(future) {
  if (!is.null(future)) check_flag(future, "future")
  if (isFALSE(future)) return(1L)
  if (isTRUE(future)) {
    need_package("future", "to run blocks as futures (future = TRUE)")
  } else if (!isNamespaceLoaded("future") || local_plan()) {
    return(1L)
  }
  workers <- future::nbrOfWorkers()
  if (!is.finite(workers)) workers <- available_cores()
  as.integer(max(if (isTRUE(future)) 2 else 1, workers))
}

# Whether the current future plan runs its futures on this machine.
local_plan <- function() {
  inherits(future::plan("next"), c("sequential", "uniprocess",
                                   "multisession", "multicore", "callr"))
}

# Runs the blocks as futures on the current plan, at most `workers` at a
# time. A file-backed source goes to the workers as its file names and each
# worker reads its own window; a source in memory sends each block its
# window. Each worker runs NURO on `threads` threads, on one when that is
# NULL. For a filename ending in .vrt each worker writes its blocks as
# GeoTIFF tiles beside it, which a VRT then joins; otherwise the values come
# back here and are written, in order, to one file as they arrive. Either
# way the values held here stay bounded whatever the raster's size.
# Futures are created and collected with interrupts held off, and those
# still running when the call ends (by an error or an interrupt) are
# collected then, so that the plan stays in step for the futures that
# follow, NURO's or the user's.
raster_on_futures <- function(job, target, blocks, output, workers,
                              threads) {
  remote <- job
  remote$source <- NULL
  remote$threads <- if (is.null(threads)) 1L else remote$threads
  files <- raster_files(job$source)
  xt <- target$x
  tiles <- if (length(output$tiles)) tile_geometry(remote, target, output)
  worker <- raster_worker_block  # sent with NURO's namespace as its home
  block_task <- function(b) {
    window <- block_window(blocks, b)
    yt <- block_targets(target, blocks, b)$y
    tile <- if (!is.null(tiles)) {
      list(file = output$partial_tiles[b], first = blocks$first[b])
    }
    values <- if (is.null(files)) read_window(job$source, window) else NULL
    future::future(worker(remote, files, values, window, xt, yt, tiles, tile),
                   packages = "NURO", seed = NULL, globals = c("worker",
                   "remote", "files", "values", "window", "xt", "yt", "tiles",
                   "tile"))
  }
  pending <- list()
  on.exit({
    collect_futures(pending)
    if (!is.null(tiles)) remove_partial(output)  # tiles finished meanwhile
  })
  next_block <- 1L
  next_result <- function(b) {
    while (next_block <= nrow(blocks) && length(pending) < workers) {
      suspendInterrupts({
        pending[[length(pending) + 1L]] <<- block_task(next_block)
        next_block <<- next_block + 1L
      })
    }
    # Waits where an interrupt may stop it; collects where none may.
    while (!suspendInterrupts(future::resolved(pending[[1L]]))) {
      Sys.sleep(0.005)
    }
    suspendInterrupts({
      result <- future::value(pending[[1L]])
      pending[[1L]] <<- NULL
    })
    result
  }
  out <- empty_result(job, target)
  if (!is.null(tiles)) return(join_tiles(nrow(blocks), next_result, output, out))
  write_blocks(out, output, nrow(blocks), next_result, blocks)
}

# Collects the futures still running, their errors ignored: the call has
# ended, and the plan must not keep results that no one collects.
collect_futures <- function(futures) {
  suspendInterrupts(for (f in futures) try(future::value(f), silent = TRUE))
}

is_vrt <- function(filename) grepl("[.]vrt$", filename, ignore.case = TRUE)

# Joins the n tiles, block b's written under its temporary name by
# `write_block_tile(b)`, by a VRT at the output's file name, reporting
# progress per tile. The VRT is built on the temporary names and points at
# the final ones; once it is complete, the tiles and the VRT are renamed
# in place, and the tiles of an earlier run that this one does not write
# are removed. The result has the layers' names, times and units of `out`.
join_tiles <- function(n, write_block_tile, output, out) {
  step <- progress_step(n, environment())
  finished <- FALSE
  on.exit(if (!finished) remove_partial(output))
  for (b in seq_len(n)) {
    write_block_tile(b)
    step()
  }
  terra::vrt(output$partial_tiles, output$partial, overwrite = TRUE)
  text <- readLines(output$partial, warn = FALSE)
  for (b in seq_len(n)) {
    text <- gsub(basename(output$partial_tiles[b]), basename(output$tiles[b]),
                 text, fixed = TRUE)
  }
  writeLines(text, output$partial)
  suspendInterrupts({
    for (tile in output$tiles) commit_file(tile, output$token)
    commit_file(output$filename, output$token)
    unlink(setdiff(output$old_tiles, output$tiles))
    finished <- TRUE
  })
  copy_metadata(terra::rast(output$filename), out)
}

# What a worker needs to write a block as a tile of the result: the
# target's columns, top edge, row height and CRS, the layer names and the
# write options (compressing on the job's threads).
tile_geometry <- function(job, target, output) {
  raster <- target$raster
  list(ncol = terra::ncol(raster), xmin = terra::xmin(raster),
       xmax = terra::xmax(raster), ymax = terra::ymax(raster),
       yres = terra::yres(raster), crs = terra::crs(raster),
       names = job$names,
       wopt = raster_write_options(output$user_wopt, job, output$filename,
                                   terra::ncol(raster)))
}

# Writes the values of the block whose first target row is `first` as a
# GeoTIFF tile to `file`; returns its file name.
write_tile <- function(tiles, file, first, values) {
  count <- length(values) / (tiles$ncol * length(tiles$names))
  top <- first - 1
  out <- terra::rast(nrows = count, ncols = tiles$ncol,
                     nlyrs = length(tiles$names), xmin = tiles$xmin,
                     xmax = tiles$xmax, ymin = tiles$ymax - (top + count) *
                       tiles$yres, ymax = tiles$ymax - top * tiles$yres,
                     crs = tiles$crs)
  names(out) <- tiles$names
  do.call(terra::writeStart, c(list(out, file, overwrite = TRUE, n = 1),
                               tiles$wopt))
  write_rows(out, values, 1, count)
  terra::writeStop(out)
  file
}

# The files that hold a source read from disk and the band of each layer,
# for a worker to open; NULL for a source (partly) in memory.
raster_files <- function(source) {
  if (any(terra::inMemory(source))) return(NULL)
  terra::sources(source, bands = TRUE)
}

# The source as a worker opens it: each file with its bands, in the order
# of the layers.
open_raster_files <- function(files) {
  parts <- lapply(split(files, files$sid), function(f) {
    terra::rast(f$source[1])[[f$bands]]
  })
  do.call(c, unname(parts))
}

# A block on a future worker: the source window read from the files (or
# handed over), interpolated as in one process; its values, or, given the
# tiles' geometry, the file name of the tile it is written to.
raster_worker_block <- function(job, files, values, window, xt, yt, tiles,
                                tile) {
  if (is.null(values)) {
    values <- read_window(open_raster_files(files), window)
  }
  values <- raster_values(values, job, window, xt, yt)
  if (is.null(tiles)) return(values)
  write_tile(tiles, tile$file, tile$first, values)
}
