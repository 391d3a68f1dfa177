# Blocks of the SpatRaster methods on future workers, and the tiles that a
# .vrt result joins (written by workers or in this process).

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
