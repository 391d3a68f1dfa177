# The output side of the SpatRaster methods: where and how the result is
# written (terra's write options over NURO's defaults), the temporary
# names a run writes under and their commit or removal, the block writer
# and GDAL's settings while a call reads and writes.

# The most bytes of result in one block written to a file: terra's block
# writer runs fastest on blocks of a few megabytes, and the interpolation
# of such a block still keeps every thread busy.
write_block_bytes <- 2^23

# The most bytes of source window that one block written to a file reads:
# terra reads a window at least twice as fast in pieces of 1 to 2 MB as in
# pieces of 8 MB, whose copies (GDAL's, terra's, R's) no longer stay in
# the processor's cache (bench/raster.R's aggregation).
read_block_bytes <- 2^21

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
# sets them back as the user had them: the block cache (gdal_cache_mb()),
# the threads that decompress a compressed source (GDAL_NUM_THREADS; by
# default GDAL decodes a source's blocks on one thread), and an
# uncompressed GeoTIFF source read straight into terra's buffer
# (GTIFF_DIRECT_IO). Through the block cache, with GDAL_NUM_THREADS set,
# GDAL hands each strip of an uncompressed source to its thread queue,
# which made the reads 2.5 times as slow as on one thread; read directly
# they are faster than either (bench/raster.R's aggregation).
gdal_settings <- function(budget, job, columns) {
  config <- c(GDAL_NUM_THREADS = as.character(job$threads),
              GTIFF_DIRECT_IO = "YES")
  old_cache <- terra::gdalCache()
  old_config <- vapply(names(config),
                       function(name) terra::getGDALconfig(name)[[1]], "")
  terra::gdalCache(gdal_cache_mb(budget, job$layers, columns))
  set_gdal_config(config)
  function() {
    terra::gdalCache(old_cache)
    set_gdal_config(old_config)
  }
}

set_gdal_config <- function(config) {
  for (name in names(config)) terra::setGDALconfig(name, config[[name]])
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
  layers <- terra::nlyr(out)
  piece <- max(1L, floor(piece_bytes / (8 * row_values * layers)))
  if (count <= piece) return(terra::writeValues(out, values, first, count))
  for (start in seq.int(0L, count - 1L, by = piece)) {
    rows <- min(piece, count - start)
    terra::writeValues(out, rows_of_layers(values, layers, count * row_values,
                                           start * row_values,
                                           rows * row_values),
                       first + start, rows)
  }
}

# The values from + 1 to from + n of each of `layers` layers of
# layer_values values, layer after layer. Each layer's run is taken by a
# range (`:`), which R reads without building an index vector: building
# one (an outer() of the cells and the layers' starts) made the pieces of
# a tall block (a future worker's) cost 6 times as much as the range
# (bench/raster_phases.R).
rows_of_layers <- function(values, layers, layer_values, from, n) {
  run <- function(h) {
    start <- h * layer_values + from
    values[(start + 1):(start + n)]
  }
  if (layers == 1L) return(run(0))
  unlist(lapply(seq_len(layers) - 1, run), use.names = FALSE)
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
