# Where the time of a SpatRaster call goes, file to file: the set-up (the
# job, the control mesh, the plan of blocks), and for the blocks in turn
# the reads of their source windows, their computation (the mesh and the
# interpolation), terra's writer and its closing. The blocks run as
# interp2grid() runs them in this process (the same functions, GDAL's
# settings, the writer's options), at the heights that NURO plans and at
# multiples of them, so that a fixed cost per block shows as the
# difference between the heights; and 1-row blocks give that cost itself.
# Two routes: the n^2 UTM source onto lon/lat over its footprint
# (bilinear), and onto 2n^2 in the same CRS (cubic), each with NURO's
# default output (LZW on the call's threads) and uncompressed. Run from the
# package checkout, with NURO installed, under the lock on a shared
# machine (the load average is printed beside the figures):
#
#   flock -o /tmp/nuro-bench.lock Rscript bench/raster_phases.R [n] [repeats]
#   (n = 4000, repeats = 3: the fastest of them is shown)

suppressPackageStartupMessages({library(terra); library(NURO)})
terraOptions(progress = 0)
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 4000L
repeats <- if (length(args) > 1) as.integer(args[2]) else 3L
dir <- file.path(Sys.getenv("NURO_BENCH_DIR", tempdir()), "nuro-phases-bench")
dir.create(dir, showWarnings = FALSE)
source_file <- file.path(dir, "source.tif")
out_file <- file.path(dir, "out.tif")
source(file.path("bench", "raster_sources.R"))
write_utm_source(source_file, n)
nuro <- asNamespace("NURO")

seconds <- function(expr) {
  system.time(expr, gcFirst = FALSE)[["elapsed"]]
}

# The job and target of interp2grid(z, template, method) as the call sets
# them up, with the seconds it took.
set_up <- function(template, method) {
  z <- rast(source_file)
  t <- seconds({
    job <- nuro$raster_job(z, method, "nearest", "propagate", NULL, NULL)
    target <- nuro$raster_target(template, z)
    job <- nuro$warp_job(job, target, FALSE, "widen", 0.001)
  })
  list(job = job, target = target, seconds = t)
}

# The blocks of `height` rows (NA: as NURO plans them) with their windows.
plan_blocks <- function(job, target, height) {
  planned <- nuro$raster_blocks(job, target, nuro$memory_budget(NULL), 1L,
                                TRUE)
  if (is.na(height)) return(planned)
  rows <- length(target$y)
  first <- seq.int(1L, rows, by = height)
  count <- pmin(first + height - 1L, rows) - first + 1L
  windows <- t(vapply(seq_along(first), function(b) {
    nuro$source_window(job, target$y[first[b] - 1L + seq_len(count[b])])
  }, c(first = 0, count = 0)))
  data.frame(first = first, count = count, source_first = windows[, "first"],
             source_count = windows[, "count"])
}

# One run of the blocks to a file: the seconds of each phase, summed over
# the blocks.
run_blocks <- function(setup, blocks, wopt) {
  job <- setup$job
  target <- setup$target
  output <- nuro$raster_write_options(wopt, job, out_file, length(target$x))
  restore <- nuro$gdal_settings(nuro$memory_budget(NULL), job,
                                length(target$x))
  on.exit(restore())
  out <- nuro$empty_result(job, target)
  phases <- c(read = 0, compute = 0, write = 0, close = 0)
  total <- seconds({
    do.call(writeStart, c(list(out, out_file, overwrite = TRUE, n = 1),
                          output))
    for (b in seq_len(nrow(blocks))) {
      window <- nuro$block_window(blocks, b)
      yt <- nuro$block_targets(target, blocks, b)$y
      phases["read"] <- phases["read"] +
        seconds(values <- nuro$read_window(job$source, window))
      phases["compute"] <- phases["compute"] +
        seconds(result <- nuro$raster_values(values, job, window, target$x,
                                             yt))
      phases["write"] <- phases["write"] +
        seconds(nuro$write_rows(out, result, blocks$first[b],
                                blocks$count[b]))
    }
    phases["close"] <- seconds(writeStop(out))
  })
  c(total = total, phases)
}

# The fastest of `repeats` runs, phase by phase.
fastest <- function(setup, blocks, wopt) {
  runs <- vapply(seq_len(repeats), function(i) run_blocks(setup, blocks, wopt),
                 c(total = 0, read = 0, compute = 0, write = 0, close = 0))
  apply(runs, 1, min)
}

# The cost of a block beyond its cells: the phases of 1-row blocks, in
# milliseconds per block, from 200 of them across the target.
per_block_ms <- function(setup) {
  job <- setup$job
  target <- setup$target
  rows <- unique(round(seq(1, length(target$y), length.out = 200)))
  windows <- lapply(rows, function(r) nuro$source_window(job, target$y[r]))
  values <- lapply(windows, function(w) nuro$read_window(job$source, w))
  read <- seconds(for (i in seq_along(rows)) {
    nuro$read_window(job$source, windows[[i]])
  })
  compute <- seconds(for (i in seq_along(rows)) {
    nuro$raster_values(values[[i]], job, windows[[i]], target$x,
                       target$y[rows[i]])
  })
  1000 * c(read = read, compute = compute) / length(rows)
}

routes <- list(
  `reproject bilinear` = list(method = "bilinear", template = function() {
    project(rast(rast(source_file)), "EPSG:4326")
  }),
  `same CRS cubic` = list(method = "cubic", template = function() {
    template <- rast(rast(source_file))
    dim(template) <- c(2 * n, 2 * n)
    template
  }))
outputs <- list(defaults = list(), uncompressed = list(gdal = "COMPRESS=NONE"))

cat(sprintf("%d^2 source; the fastest of %d runs; load average %s\n", n,
            repeats, load_average()))
cat(sprintf("  %-20s %-12s %6s %6s %8s %7s %7s %7s %7s %7s\n", "route",
            "output", "height", "blocks", "set-up", "total", "read",
            "compute", "write", "close"))
for (name in names(routes)) {
  route <- routes[[name]]
  setup <- set_up(route$template(), route$method)
  planned <- plan_blocks(setup$job, setup$target, NA)
  for (factor in c(1, 4)) {
    blocks <- if (factor == 1) planned else {
      plan_blocks(setup$job, setup$target, factor * planned$count[1])
    }
    for (output in names(outputs)) {
      p <- fastest(setup, blocks, outputs[[output]])
      cat(sprintf("  %-20s %-12s %6d %6d %7.3fs %6.3fs %6.3fs %6.3fs %6.3fs %6.3fs\n",
                  name, output, blocks$count[1], nrow(blocks), setup$seconds,
                  p[["total"]], p[["read"]], p[["compute"]], p[["write"]],
                  p[["close"]]))
    }
  }
  ms <- per_block_ms(setup)
  cat(sprintf("  %-20s 1-row blocks: read %.2f ms, compute %.2f ms per block\n",
              name, ms[["read"]], ms[["compute"]]))
}
cat(sprintf("load average %s\n", load_average()))
unlink(dir, recursive = TRUE)
