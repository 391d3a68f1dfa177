# Benchmark of a reprojected downsampling from a file to a file: an n x n
# UTM source (10 m cells) onto a lon/lat template over its footprint with
# cells about `scale` source cells wide (3; at 1 the template is as fine
# as the source and bilinear is point sampled), with `method` (bilinear, or
# an aggregating one such as average, sum or mode), uncompressed Float64 output:
# NURO (its default control mesh and the exact transformation), gdalwarp
# on all cores (its default error and -et 0) and terra::project(). Each
# route runs in its own process under /usr/bin/time -v (wall time, peak
# memory); the figures also give how far the results lie from gdalwarp
# -et 0 and whether NURO gives the same bits on 1 thread. Run from the
# package checkout, with NURO installed, under the lock on a shared
# machine:
#
#   flock -o /tmp/nuro-bench.lock Rscript bench/warp_reproject.R [n] [scale] [method]
#   (n = 4000, scale = 3, method = bilinear)

suppressPackageStartupMessages(library(terra))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 4000L
scale <- if (length(args) > 1) as.numeric(args[2]) else 3
method <- if (length(args) > 2) args[3] else "bilinear"
dir <- file.path(Sys.getenv("NURO_BENCH_DIR", tempdir()), "nuro-warp-bench")
dir.create(dir, showWarnings = FALSE)
source_file <- file.path(dir, "source.tif")
out <- function(name) file.path(dir, paste0(name, ".tif"))

source(file.path("bench", "raster_sources.R"))
write_utm_source(source_file, n)
# The template's geometry: terra's lon/lat grid over the footprint, its
# cells `scale` times as wide and high.
template_code <- sprintf(paste(
  "template <- project(rast(rast('%s')), 'EPSG:4326');",
  "template <- rast(ext(template), resolution = %.17g * res(template), crs = 'EPSG:4326')"),
  source_file, scale)
eval(parse(text = template_code))
uncompressed <- "wopt = list(datatype = 'FLT8S', gdal = 'COMPRESS=NONE')"

# Wall seconds and peak resident bytes of one run; the fastest of two.
timed <- function(command, args) {
  once <- function() {
    log <- tempfile()
    status <- system2("/usr/bin/time", c("-v", command, args), stdout = FALSE,
                      stderr = log)
    text <- readLines(log)
    if (status != 0) stop(command, " failed:\n", paste(tail(text, 20), collapse = "\n"))
    field <- function(label) sub(".*: ", "", grep(label, text, value = TRUE, fixed = TRUE)[1])
    clock <- as.numeric(strsplit(field("Elapsed (wall clock) time"), ":")[[1]])
    c(wall = sum(rev(clock) * c(1, 60, 3600)[seq_along(clock)]),
      peak = as.numeric(field("Maximum resident set size")) * 1024)
  }
  runs <- vapply(1:2, function(i) once(), c(wall = 0, peak = 0))
  c(wall = min(runs["wall", ]), peak = max(runs["peak", ]))
}

# An R route: its seconds inside R (loading R and terra left out).
r_route <- function(code, name) {
  script <- tempfile(fileext = ".R")
  seconds_file <- tempfile()
  writeLines(c("suppressPackageStartupMessages({library(terra); library(NURO)})",
               "terraOptions(progress = 0)", template_code,
               sprintf("out_file <- '%s'", out(name)),
               "seconds <- system.time({", code, "})[['elapsed']]",
               sprintf("cat(seconds, file = '%s')", seconds_file)), script)
  t <- timed(file.path(R.home("bin"), "Rscript"), script)
  c(call = scan(seconds_file, quiet = TRUE), t)
}
nuro <- function(extra = "") {
  sprintf("interp2grid(rast('%s'), template, method = '%s', filename = out_file, overwrite = TRUE, %s%s)",
          source_file, method, uncompressed, extra)
}
gdal_route <- function(name, extra = character(0)) {
  e <- ext(template)
  t <- timed("gdalwarp", c("-q", "-overwrite", "-r", method,
    "-t_srs", "EPSG:4326", "-te", sprintf("%.17g", c(xmin(e), ymin(e), xmax(e), ymax(e))),
    "-ts", ncol(template), nrow(template), "-ot", "Float64",
    "-co", "COMPRESS=NONE", "-multi", "-wo", "NUM_THREADS=ALL_CPUS", extra,
    source_file, out(name)))
  c(call = t[["wall"]], t)
}

routes <- list(
  `NURO, all threads` = function() r_route(nuro(), "nuro"),
  `NURO, transform_error = 0` = function() r_route(nuro(", transform_error = 0"), "nuro_exact"),
  `NURO, 1 thread` = function() r_route(nuro(", threads = 1"), "nuro_one"),
  `gdalwarp, all cores` = function() gdal_route("gdal"),
  `gdalwarp -et 0, all cores` = function() gdal_route("gdal_exact", c("-et", "0")),
  `terra::project(), all threads` = function() r_route(sprintf(
    "project(rast('%s'), template, method = '%s', threads = TRUE, filename = out_file, overwrite = TRUE, %s)",
    source_file, method, uncompressed), "terra"))
table <- t(vapply(routes, function(f) f(), c(call = 0, wall = 0, peak = 0)))

values_of <- function(name) values(rast(out(name)), mat = FALSE)
exact <- values_of("gdal_exact")
apart <- function(name) max(abs(values_of(name) - exact), na.rm = TRUE)
cat(sprintf("\nReprojection: %d^2 UTM -> %d x %d lon/lat (about %g source cells a target cell), %s, uncompressed Float64, file to file\n",
            n, ncol(template), nrow(template), scale, method))
cat(sprintf("%-32s %8s %8s %9s\n", "route", "call s", "wall s", "peak MB"))
for (name in rownames(table)) {
  cat(sprintf("%-32s %8.2f %8.2f %9.0f\n", name, table[name, "call"],
              table[name, "wall"], table[name, "peak"] / 1e6))
}
fig <- function(name) table[name, "call"]
cat(sprintf("gdalwarp / NURO: %.2f (default error), %.2f (-et 0 / transform_error = 0); terra / NURO %.2f\n",
            fig("gdalwarp, all cores") / fig("NURO, all threads"),
            fig("gdalwarp -et 0, all cores") / fig("NURO, transform_error = 0"),
            fig("terra::project(), all threads") / fig("NURO, all threads")))
cat(sprintf("largest difference from gdalwarp -et 0 (source values in [-1, 1]): NURO exact %.2g, NURO default %.2g, gdalwarp default %.2g, terra %.2g\n",
            apart("nuro_exact"), apart("nuro"), apart("gdal"), apart("terra")))
cat(sprintf("NURO on 1 thread gives the bits of all threads: %s\n",
            identical(values_of("nuro_one"), values_of("nuro"))))
