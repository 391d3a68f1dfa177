# Benchmark of resampling a raster from a file to a file: NURO's SpatRaster
# method against terra::resample() and gdalwarp, and against the I/O bound
# (reading the source and writing a result of the same size, with no
# interpolation). A synthetic Float64 GeoTIFF of n x n cells with a CRS is
# resampled 2x on the same extent. Each route runs in its own R (or GDAL)
# process under /usr/bin/time -v, which gives its wall time and peak memory.
# Run from the package checkout, with NURO installed, under the lock on a
# shared machine (-o: the busy loops of section 4 must not inherit it):
#
#   flock -o /tmp/nuro-bench.lock Rscript bench/raster.R [n]      (n = 4000)
#
# Needs terra, future (for the two local workers) and GDAL's command-line
# tools (gdalwarp, gdal_translate); gdalraster adds a row to the I/O bound
# when it is installed. Sections, in one run:
#   1. the I/O bound through terra's writers and through gdal_translate;
#   2. bilinear and cubic: NURO on all cores and on 1 thread,
#      terra::resample() on 1 thread and on all, gdalwarp on 1 thread and on
#      all cores;
#   3. NURO under a memory budget of a tenth of the result, and on two local
#      future workers: time, peak memory, and the same bits;
#   4. the main routes again with busy loops on half the cores;
#   5. each route as called by default (NURO's compressed GeoTIFF against
#      gdalwarp's and terra's defaults), from a plain and a compressed source;
#   6. reprojection (n^2 UTM -> lon/lat over its footprint, bilinear) and
#      aggregation (m^2 -> (m/4)^2 "average", "mode", "sum", and
#      m^2 -> (m/2.5)^2 "average"): NURO, terra::project()/aggregate()/
#      resample() and gdalwarp on all cores, each with its defaults and
#      with the same uncompressed Float64 output, and NURO's bits on 1
#      thread, under a budget and on two future workers;
# and the figures against the targets after section 4, those of sections
# 5 and 6 after each. A second argument "warp" runs section 6 alone, and
# "table" runs section 7 (the same CRS in the table of section 6, bilinear
# and cubic) and section 6; with NURO_BENCH_BASELINE naming a library of
# another NURO build, its routes run in the same tables (NURO_BENCH_REPEATS
# sets the runs of each route, 2 by default):
#
#   flock -o /tmp/nuro-bench.lock Rscript bench/raster.R 4000 warp
#   flock -o /tmp/nuro-bench.lock Rscript bench/raster.R 4000 table

suppressPackageStartupMessages(library(terra))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args)) as.integer(args[1]) else 4000L
m <- 2L * n
# Files in NURO_BENCH_DIR when set (a tmpfs such as /dev/shm leaves the
# disk's write-back out of the figures), else in the session's temporary
# directory.
dir <- file.path(Sys.getenv("NURO_BENCH_DIR", tempdir()), "nuro-raster-bench")
dir.create(dir, showWarnings = FALSE)
source_file <- file.path(dir, "source.tif")
result_bytes <- 8 * m^2
cores <- parallel::detectCores()

source(file.path("bench", "raster_sources.R"))
write_utm_source(source_file, n)

# One run of a command under /usr/bin/time -v: its wall seconds, its peak
# resident memory (bytes), and the seconds of the resampling call itself
# when the command writes them to `call_file` (the R routes do, so that
# loading R and terra, about 2 s, is left out), else the wall seconds.
timed_once <- function(command, args, env = character(0), call_file = NULL) {
  log <- tempfile()
  status <- system2("/usr/bin/time", c("-v", command, args), stdout = FALSE,
                    stderr = log, env = env)
  text <- readLines(log)
  if (status != 0) stop(command, " failed:\n", paste(tail(text, 20), collapse = "\n"))
  field <- function(label) {
    sub(".*: ", "", grep(label, text, value = TRUE, fixed = TRUE)[1])
  }
  clock <- as.numeric(strsplit(field("Elapsed (wall clock) time"), ":")[[1]])
  wall <- sum(rev(clock) * c(1, 60, 3600)[seq_along(clock)])
  call <- if (is.null(call_file)) wall else scan(call_file, quiet = TRUE)
  c(call = call, wall = wall,
    peak = as.numeric(field("Maximum resident set size")) * 1024)
}

# The fastest of `repeats` runs (the one least disturbed by other work on
# the machine), with the largest peak memory of them: 2, or
# NURO_BENCH_REPEATS on a busy machine, where one run in two or three can
# lose its cores to other programs.
bench_repeats <- as.integer(Sys.getenv("NURO_BENCH_REPEATS", "2"))
timed <- function(..., repeats = bench_repeats) {
  runs <- vapply(seq_len(repeats), function(i) timed_once(...),
                 c(call = 0, wall = 0, peak = 0))
  c(call = min(runs["call", ]), wall = min(runs["wall", ]),
    peak = max(runs["peak", ]))
}

# An R route: `code` run by Rscript, with the source file as `source_file`,
# the output as `out_file` and m as `m`; the seconds of `code` itself are
# written to a file.
r_route <- function(code, out, lib = Sys.getenv("R_LIBS")) {
  script <- tempfile(fileext = ".R")
  call_file <- tempfile()
  writeLines(c("suppressPackageStartupMessages({library(terra); library(NURO)})",
               sprintf("source_file <- '%s'; out_file <- '%s'; m <- %d",
                       source_file, out, m),
               "terraOptions(progress = 0)",
               "seconds <- system.time({", code, "})[['elapsed']]",
               sprintf("cat(seconds, file = '%s')", call_file)), script)
  function() timed(file.path(R.home("bin"), "Rscript"), script,
                   env = paste0("R_LIBS=", lib),
                   call_file = call_file)
}

out <- function(name) file.path(dir, paste0(name, ".tif"))
template_code <- "template <- rast(rast(source_file)); dim(template) <- c(m, m)"
nuro_code <- function(method, extra = "") {
  c(template_code,
    sprintf("interp2grid(rast(source_file), template, method = '%s', filename = out_file, overwrite = TRUE, wopt = list(gdal = 'COMPRESS=NONE')%s)",
            method, extra))
}
terra_code <- function(method, threads) {
  c(template_code,
    sprintf("resample(rast(source_file), template, method = '%s', threads = %s, filename = out_file, overwrite = TRUE, wopt = list(datatype = 'FLT8S', gdal = 'COMPRESS=NONE'))",
            method, threads))
}
gdalwarp <- function(method, all_cores, name) {
  threads <- if (all_cores) c("-multi", "-wo", "NUM_THREADS=ALL_CPUS")
             else c("--config", "GDAL_NUM_THREADS", "1")
  function() timed("gdalwarp", c("-q", "-overwrite", "-r", method, "-ts", m, m,
                   threads, source_file, out(name)))
}

# The I/O bound: the source read and a result of m x m values written with
# no interpolation, through NURO's own path (the same blocks, each reading
# its source window and writing a block of zeros through terra's block
# writer, GDAL's cache bounded the same way) and through writeRaster() of
# a raster in memory; gdal_translate of a
# finished result; and R with terra and NURO loaded, doing nothing (its
# peak memory is the floor of every R route).
io_routes <- list(
  `io: read + block writer (NURO's path)` = r_route(c(template_code,
    "job <- NURO:::raster_job(rast(source_file), 'bilinear', 'nearest', 'propagate', NULL, 1)",
    "target <- NURO:::raster_target(template, job$source)",
    "blocks <- NURO:::raster_blocks(job, target, Inf, 1L, TRUE)",
    "terra::gdalCache(NURO:::gdal_cache_mb(Inf, 1, m))",
    "writeStart(template, out_file, overwrite = TRUE, datatype = 'FLT8S', gdal = 'COMPRESS=NONE', n = 1)",
    "for (b in seq_len(nrow(blocks))) {",
    "  v <- NURO:::read_window(job$source, NURO:::block_window(blocks, b))",
    "  writeValues(template, numeric(blocks$count[b] * m), blocks$first[b], blocks$count[b])",
    "}",
    "writeStop(template)"), out("io_blocks")),
  `io: read + writeRaster()` = r_route(c(template_code,
    "v <- values(rast(source_file), mat = FALSE)",
    "o <- setValues(template, rep_len(v, m * m))",
    "writeRaster(o, out_file, overwrite = TRUE, datatype = 'FLT8S', gdal = 'COMPRESS=NONE')"),
    out("io_write")),
  `R, terra and NURO loaded, idle` = r_route("NULL", out("idle")))

# The same blocks written through a thinner GDAL binding, gdalraster (its
# write() hands R's vector to GDAL's RasterIO with no range computed), when
# it is installed: the figure behind keeping terra's block writer.
if (requireNamespace("gdalraster", quietly = TRUE)) {
  io_routes[["io: read + gdalraster write()"]] <- r_route(c(template_code,
    "job <- NURO:::raster_job(rast(source_file), 'bilinear', 'nearest', 'propagate', NULL, 1)",
    "target <- NURO:::raster_target(template, job$source)",
    "blocks <- NURO:::raster_blocks(job, target, Inf, 1L, TRUE)",
    "gdalraster::set_cache_max(NURO:::gdal_cache_mb(Inf, 1, m) * 2^20)",
    "gdalraster::create('GTiff', out_file, m, m, 1, 'Float64', options = 'COMPRESS=NONE', return_obj = FALSE)",
    "ds <- new(gdalraster::GDALRaster, out_file, read_only = FALSE)",
    "ds$setGeoTransform(c(xmin(template), res(template)[1], 0, ymax(template), 0, -res(template)[2]))",
    "ds$setProjection(crs(template))",
    "for (b in seq_len(nrow(blocks))) {",
    "  v <- NURO:::read_window(job$source, NURO:::block_window(blocks, b))",
    "  ds$write(1, 0, blocks$first[b] - 1, m, blocks$count[b], numeric(blocks$count[b] * m))",
    "}",
    "ds$close()"), out("io_gdalraster"))
}

routes_for <- function(method, gdal_method) {
  routes <- list(
    r_route(nuro_code(method), out(paste0("nuro_", method))),
    r_route(nuro_code(method, ", threads = 1"), out(paste0("nuro1_", method))),
    r_route(terra_code(method, "FALSE"), out(paste0("terra1_", method))),
    r_route(terra_code(method, "TRUE"), out(paste0("terra_", method))),
    gdalwarp(gdal_method, FALSE, paste0("gdal1_", method)),
    gdalwarp(gdal_method, TRUE, paste0("gdal_", method)))
  names(routes) <- sprintf("%s: %s", method,
    c("NURO, all cores", "NURO, 1 thread", "terra::resample(), 1 thread",
      "terra::resample(), threads = TRUE", "gdalwarp, 1 thread",
      "gdalwarp, all cores"))
  routes
}

beyond_memory <- list(
  `bilinear: NURO, budget of a tenth` = r_route(nuro_code("bilinear",
    sprintf(", memory = %.0f", result_bytes / 10)), out("nuro_budget")),
  `bilinear: NURO, 2 future workers` = r_route(c(
    "future::plan(future::multisession, workers = 2)",
    nuro_code("bilinear", ", future = TRUE")), out("nuro_future")),
  `bilinear: NURO, 2 future workers, tiles` = r_route(c(
    "future::plan(future::multisession, workers = 2)",
    nuro_code("bilinear", ", future = TRUE")), file.path(dir, "nuro_tiles.vrt")))

# Runs the routes and prints, for each: the seconds of the call (R routes:
# inside R, without loading R and terra), the process's wall seconds, its
# peak memory; and the load average before and after.
run <- function(routes) {
  cat(sprintf("  (load average %s; the fastest of %d runs)\n", load_average(),
              bench_repeats))
  on.exit(cat(sprintf("  (load average %s)\n", load_average())))
  t(vapply(names(routes), function(name) {
    r <- routes[[name]]()
    cat(sprintf("  %-42s %6.2f s %6.2f s %7.0f MB\n", name, r[["call"]],
                r[["wall"]], r[["peak"]] / 2^20))
    r
  }, c(call = 0, wall = 0, peak = 0)))
}

# The routes of one task side by side, file to file: NURO, a terra
# function and gdalwarp on all cores, each with its defaults and with the
# same uncompressed Float64 output.
all_cores <- c("-multi", "-wo", "NUM_THREADS=ALL_CPUS")
gdal_route <- function(args, input, name) {
  function() timed("gdalwarp", c("-q", "-overwrite", all_cores, args,
                                 input, out(name)))
}
uncompressed <- "wopt = list(datatype = 'FLT8S', gdal = 'COMPRESS=NONE')"
nuro_call <- function(input, method, extra = "") {
  sprintf("interp2grid(rast('%s'), template, method = '%s', filename = out_file, overwrite = TRUE%s)",
          input, method, extra)
}
# A library holding another build of NURO (NURO_BENCH_BASELINE, e.g. the
# last release's), whose routes run beside the installed one's in the
# tables of sections 6 and 7; none when unset.
baseline_lib <- Sys.getenv("NURO_BENCH_BASELINE")
# One task: NURO, the terra function and gdalwarp, with defaults and
# with the same uncompressed Float64 output (and the baseline's NURO).
task <- function(label, template_code, input, method, terra_call,
                 gdal_args, name) {
  nuro_pair <- function(tag, lib) {
    list(r_route(c(template_code, nuro_call(input, method)),
                 out(paste0(name, tag, "_default")), lib),
         r_route(c(template_code, nuro_call(input, method,
                                            ", wopt = list(gdal = 'COMPRESS=NONE')")),
                 out(paste0(name, tag)), lib))
  }
  routes <- c(
    nuro_pair("_nuro", Sys.getenv("R_LIBS")),
    list(r_route(c(template_code, sprintf(terra_call, "")),
                 out(paste0(name, "_terra_default"))),
         r_route(c(template_code, sprintf(terra_call, paste0(", ", uncompressed))),
                 out(paste0(name, "_terra"))),
         gdal_route(gdal_args, input, paste0(name, "_gdal"))),
    if (nzchar(baseline_lib)) nuro_pair("_baseline", baseline_lib))
  names(routes) <- sprintf("%s: %s", label,
    c("NURO, defaults", "NURO, uncompressed", "terra, defaults",
      "terra, uncompressed", "gdalwarp, all cores",
      if (nzchar(baseline_lib)) c("baseline NURO, defaults",
                                  "baseline NURO, uncompressed")))
  routes
}

# Section 6: reprojection and aggregation, file to file. The aggregation
# source is m^2 Float64 cells of small integers (a class raster, so that
# "mode" has ties to break), uncompressed.
warp_section <- function() {
  aggregate_file <- file.path(dir, "classes.tif")
  local({
    r <- rast(nrows = m, ncols = m, xmin = 5e5, xmax = 5e5 + 5 * m,
              ymin = 4e6, ymax = 4e6 + 5 * m, crs = "EPSG:32633")
    values(r) <- floor(runif(ncell(r)) * 10)
    writeRaster(r, aggregate_file, overwrite = TRUE, datatype = "FLT8S",
                gdal = "COMPRESS=NONE")
  })
  # The template's geometry only (a raster without values): projecting the
  # source itself would reproject all its values.
  lonlat <- project(rast(rast(source_file)), "EPSG:4326")
  warp_args <- function(template) {
    e <- ext(template)
    c("-te", xmin(e), ymin(e), xmax(e), ymax(e), "-ts", ncol(template),
      nrow(template))
  }
  reproject_template <- sprintf("template <- project(rast(rast('%s')), 'EPSG:4326')",
                                source_file)
  quarter <- sprintf("template <- rast(rast('%s')); dim(template) <- c(%d, %d)",
                     aggregate_file, m / 4, m / 4)
  fifth <- sprintf("template <- rast(rast('%s')); dim(template) <- c(%d, %d)",
                   aggregate_file, round(m / 2.5), round(m / 2.5))
  agg_fun <- c(average = "mean", mode = "modal", sum = "sum")
  routes <- c(
    task("reproject bilinear", reproject_template, source_file, "bilinear",
         sprintf("project(rast('%s'), template, method = 'bilinear', threads = TRUE, filename = out_file, overwrite = TRUE%%s)", source_file),
         c("-t_srs", "EPSG:4326", warp_args(lonlat), "-r", "bilinear"),
         "reproject"),
    list(`reproject bilinear: gdalwarp -et 0, all cores` =
           gdal_route(c("-t_srs", "EPSG:4326", warp_args(lonlat), "-r",
                        "bilinear", "-et", "0"), source_file, "reproject_et0")),
    do.call(c, lapply(names(agg_fun), function(method) {
      task(sprintf("aggregate x4 %s", method), quarter, aggregate_file, method,
           sprintf("aggregate(rast('%s'), 4, fun = '%s', filename = out_file, overwrite = TRUE%%s)",
                   aggregate_file, agg_fun[[method]]),
           c("-ts", m / 4, m / 4, "-r", method), paste0("agg4_", method))
    })),
    task("aggregate x2.5 average", fifth, aggregate_file, "average",
         sprintf("resample(rast('%s'), template, method = 'average', threads = TRUE, filename = out_file, overwrite = TRUE%%s)", aggregate_file),
         c("-ts", round(m / 2.5), round(m / 2.5), "-r", "average"),
         "agg25_average"))
  bits <- list(
    `reproject bilinear: NURO, 1 thread` = r_route(c(reproject_template,
      nuro_call(source_file, "bilinear", ", threads = 1, wopt = list(gdal = 'COMPRESS=NONE')")),
      out("reproject_nuro1")),
    `reproject bilinear: NURO, budget of a tenth` = r_route(c(reproject_template,
      nuro_call(source_file, "bilinear", sprintf(", memory = %.0f, wopt = list(gdal = 'COMPRESS=NONE')",
                                                 8 * ncell(lonlat) / 10))),
      out("reproject_budget")),
    `reproject bilinear: NURO, 2 future workers` = r_route(c(
      "future::plan(future::multisession, workers = 2)", reproject_template,
      nuro_call(source_file, "bilinear", ", wopt = list(gdal = 'COMPRESS=NONE')")),
      out("reproject_future")))
  for (method in names(agg_fun)) {
    bits[[sprintf("aggregate x4 %s: NURO, 1 thread", method)]] <- r_route(
      c(quarter, nuro_call(aggregate_file, method, ", threads = 1, wopt = list(gdal = 'COMPRESS=NONE')")),
      out(paste0("agg4_", method, "_nuro1")))
    bits[[sprintf("aggregate x4 %s: NURO, budget of a tenth", method)]] <- r_route(
      c(quarter, nuro_call(aggregate_file, method, sprintf(", memory = %.0f, wopt = list(gdal = 'COMPRESS=NONE')", 8 * m^2 / 10))),
      out(paste0("agg4_", method, "_budget")))
    bits[[sprintf("aggregate x4 %s: NURO, 2 future workers", method)]] <- r_route(
      c("future::plan(future::multisession, workers = 2)", quarter,
        nuro_call(aggregate_file, method, ", wopt = list(gdal = 'COMPRESS=NONE')")),
      out(paste0("agg4_", method, "_future")))
  }
  cat(sprintf("\n6. Reprojection (%d^2 UTM -> %d x %d lon/lat) and aggregation (%d^2 -> %d^2, %d^2), file to file\n",
              n, nrow(lonlat), ncol(lonlat), m, m / 4, round(m / 2.5)))
  cat(sprintf("  %-50s %8s %8s %10s\n", "", "call", "process", "peak"))
  table <- run(routes)
  same <- run(bits)
  file_values <- function(name) values(rast(out(name)), mat = FALSE)
  cat("\nSame bits as NURO on all cores:\n")
  for (name in c("reproject", paste0("agg4_", names(agg_fun)))) {
    reference <- file_values(paste0(name, "_nuro"))
    for (variant in c("nuro1", "budget", "future")) {
      cat(sprintf("  %s %s: %s\n", name, variant,
                  identical(file_values(paste0(name, "_", variant)), reference)))
    }
  }
  ratios(table, routes)
  et0 <- table["reproject bilinear: gdalwarp -et 0, all cores", "call"]
  cat(sprintf("  reproject: gdalwarp -et 0 / NURO uncompressed %.2f\n",
              et0 / table["reproject bilinear: NURO, uncompressed", "call"]))
  invisible(table)
}


# Section 7: the same CRS, 4000^2 -> 8000^2 bilinear and cubic, in the
# table of section 6 (each route with its defaults and uncompressed).
same_crs_section <- function() {
  routes <- do.call(c, lapply(c("bilinear", "cubic"), function(method) {
    task(sprintf("same CRS %s", method), template_code, source_file, method,
         sprintf("resample(rast('%s'), template, method = '%s', filename = out_file, overwrite = TRUE%%s)",
                 source_file, method),
         c("-ts", m, m, "-r", method), paste0("same_", method))
  }))
  cat(sprintf("\n7. Same CRS (%d^2 -> %d^2), file to file\n", n, m))
  table <- run(routes)
  ratios(table, routes)
  invisible(table)
}

# gdalwarp / NURO and terra / NURO for each task of `routes`.
ratios <- function(table, routes) {
  cat("\nRatios (seconds of the call; gdalwarp by its process)\n")
  for (label in unique(sub(":.*", "", names(routes)))) {
    f <- function(route) table[sprintf("%s: %s", label, route), "call"]
    gdal <- f("gdalwarp, all cores")
    cat(sprintf("  %-26s gdalwarp / NURO: defaults %.2f, uncompressed %.2f; terra / NURO: defaults %.2f, uncompressed %.2f\n",
                label, gdal / f("NURO, defaults"), gdal / f("NURO, uncompressed"),
                f("terra, defaults") / f("NURO, defaults"),
                f("terra, uncompressed") / f("NURO, uncompressed")))
    if (nzchar(baseline_lib)) {
      cat(sprintf("  %-26s gdalwarp / baseline NURO: defaults %.2f, uncompressed %.2f\n",
                  "", gdal / f("baseline NURO, defaults"),
                  gdal / f("baseline NURO, uncompressed")))
    }
  }
}

if (identical(args[2], "warp")) {
  warp_section()
  unlink(dir, recursive = TRUE)
  quit(save = "no")
}
if (identical(args[2], "table")) {
  same_crs_section()
  warp_section()
  unlink(dir, recursive = TRUE)
  quit(save = "no")
}

cat(sprintf("%d^2 Float64 -> %d^2 on the same extent, file to file (uncompressed GeoTIFF, Float64); %d cores; files in %s\n",
            n, m, cores, dir))
cat(sprintf("  %-42s %8s %8s %10s\n", "", "call", "process", "peak"))
cat("1. I/O bound\n")
io <- run(io_routes)
gdal_io <- timed("gdal_translate", c("-q", "-co", "COMPRESS=NONE",
                 out("io_write"), out("io_translate")))
cat(sprintf("  %-42s %6.2f s %6.2f s %7.0f MB\n", "io: gdal_translate of the result",
            gdal_io[["call"]], gdal_io[["wall"]], gdal_io[["peak"]] / 2^20))

cat("\n2. Routes\n")
main <- run(c(routes_for("bilinear", "bilinear"), routes_for("cubic", "cubic")))

cat("\n3. Beyond memory\n")
beyond <- run(beyond_memory)

# The values: NURO's routes bit for bit against its in-memory result, and
# against terra and GDAL inside the outermost cells.
values_of <- function(name, file = out(name)) values(rast(file), mat = FALSE)
reference <- values_of("nuro_bilinear")
same_bits <- c(vapply(c("nuro1_bilinear", "nuro_budget", "nuro_future"),
                      function(name) identical(values_of(name), reference), NA),
               nuro_tiles = identical(values_of(file = file.path(dir, "nuro_tiles.vrt")),
                                      reference))
cat("\nSame bits as NURO on all cores:",
    paste(names(same_bits), same_bits, sep = " ", collapse = ", "), "\n")
interior <- local({
  i <- rep(5:(m - 4), each = m - 8)
  j <- rep(5:(m - 4), m - 8)
  (i - 1) * m + j
})
for (method in c("bilinear", "cubic")) {
  ours <- values_of(paste0("nuro_", method))
  for (peer in c("terra_", "gdal_")) {
    theirs <- values_of(paste0(peer, method))
    cat(sprintf("%s: largest difference from %s: %.2g everywhere, %.2g inside the outermost 4 cells\n",
                method, sub("_", "", peer), max(abs(ours - theirs)),
                max(abs(ours[interior] - theirs[interior]))))
  }
}

cat("\n4. Busy machine: busy loops on half the cores\n")
# Busy loops that stop by themselves after a few minutes; stopped by their
# process ids when the section is done.
busy <- vapply(seq_len(max(1, cores %/% 2)), function(i) {
  system("timeout 300 sh -c 'while :; do :; done' >/dev/null 2>&1 & echo $!",
         intern = TRUE)
}, "")
busy_main <- tryCatch(run(c(routes_for("bilinear", "bilinear")[c(1, 2, 4, 6)],
                            io_routes[1])),
                      finally = tools::pskill(as.integer(busy)))

# Targets.
fig <- function(name, table = main) table[name, "call"]
io_bound <- io[1, "call"]
cat("\nTargets (R routes by the seconds of the call)\n")
for (method in c("bilinear", "cubic")) {
  nuro <- fig(sprintf("%s: NURO, all cores", method))
  cat(sprintf("%s: NURO / I/O bound of its write path %.2f (target <= 1.3)\n",
              method, nuro / io_bound))
  cat(sprintf("%s: terra::resample(), threads = TRUE / NURO %.1f (target >= 4)\n",
              method, fig(sprintf("%s: terra::resample(), threads = TRUE", method)) / nuro))
  cat(sprintf("%s: NURO / gdalwarp all cores %.2f (target <= 1)\n", method,
              nuro / fig(sprintf("%s: gdalwarp, all cores", method))))
}
idle_peak <- io["R, terra and NURO loaded, idle", "peak"]
cat(sprintf("budget of a tenth: peak %.0f MB = %.2f of the result (target < 0.25); above idle R with terra: %.0f MB = %.2f of the result\n",
            beyond[1, "peak"] / 2^20, beyond[1, "peak"] / result_bytes,
            (beyond[1, "peak"] - idle_peak) / 2^20,
            (beyond[1, "peak"] - idle_peak) / result_bytes))
cat(sprintf("busy: NURO all cores / 1 thread %.2f; NURO / gdalwarp all cores %.2f; NURO / I/O bound %.2f\n",
            busy_main[1, "call"] / busy_main[2, "call"],
            busy_main[1, "call"] / busy_main[4, "call"],
            busy_main[1, "call"] / busy_main[5, "call"]))

cat("\n5. As called by default\n")
# Each route as a user calls it, file to file: NURO with no write options
# (a GeoTIFF with terra's LZW, the floating-point predictor, Float64,
# compressed on the call's threads), terra::resample() with its defaults,
# gdalwarp with its defaults on all cores (an uncompressed GeoTIFF of the
# source's type); from the uncompressed source and from the same source
# compressed with LZW and the predictor (read on the call's threads).
compressed_source <- file.path(dir, "source_lzw.tif")
invisible(timed("gdal_translate", c("-q", "-co", "COMPRESS=LZW", "-co",
                "PREDICTOR=3", source_file, compressed_source), repeats = 1L))
default_routes <- function(source, tag, file_tag) {
  template <- sprintf("template <- rast(rast('%s')); dim(template) <- c(m, m)",
                      source)
  routes <- list(
    r_route(c(template, sprintf("interp2grid(rast('%s'), template, filename = out_file, overwrite = TRUE)",
                                source)), out(paste0("nuro_default", file_tag))),
    r_route(c(template, sprintf("resample(rast('%s'), template, filename = out_file, overwrite = TRUE)",
                                source)), out(paste0("terra_default", file_tag))),
    function() timed("gdalwarp", c("-q", "-overwrite", "-r", "bilinear", "-ts",
                     m, m, "-multi", "-wo", "NUM_THREADS=ALL_CPUS", source,
                     out(paste0("gdal_default", file_tag)))))
  names(routes) <- sprintf("default%s: %s", tag, c("NURO", "terra::resample()",
                                                   "gdalwarp, all cores"))
  routes
}
source_tags <- c(plain = "", lzw = ", LZW source")
defaults <- run(c(default_routes(source_file, source_tags[["plain"]], "_plain"),
                  default_routes(compressed_source, source_tags[["lzw"]], "_lzw")))
for (file_tag in names(source_tags)) {
  tag <- source_tags[[file_tag]]
  name <- function(route) sprintf("default%s: %s", tag, route)
  file <- function(route) out(paste0(route, "_default_", file_tag))
  cat(sprintf("default%s: gdalwarp / NURO %.2f (target >= 1); terra / NURO %.1f; sizes NURO %.0f MB, gdalwarp %.0f MB, terra %.0f MB; NURO's values those of its uncompressed route: %s\n",
              tag, defaults[name("gdalwarp, all cores"), "call"] / defaults[name("NURO"), "call"],
              defaults[name("terra::resample()"), "call"] / defaults[name("NURO"), "call"],
              file.size(file("nuro")) / 2^20, file.size(file("gdal")) / 2^20,
              file.size(file("terra")) / 2^20,
              identical(values_of(file = file("nuro")), reference)))
}
warp_section()
unlink(dir, recursive = TRUE)
