# Raster resampling by footprints, behind interp2grid(<SpatRaster>): the
# nearest cell ("near"), the aggregating methods (the exact overlap of each
# source cell with the target cell), and bilinear and cubic convolution
# widened by the scale onto a coarser template, as gdalwarp and terra do
# it; and the support layer. The blocks, budgets, future workers and VRT
# tiles of R/raster.R carry these jobs unchanged: a job with a `warp`
# element is read and computed here (raster_values(), source_window()).

# The methods computed by footprints, by the names of the native table.
warp_method_names <- function() names(contract$warp$methods)

# The aggregating methods: their footprint is the target cell's area.
warp_aggregating <- c("average", "sum", "rms", "mode", "min", "max",
                      "median", "med", "q1", "q3")

# The footprint kernel of each interpolation method when widened (or for
# its support layer): terra's and GDAL's cubic is cubic convolution, NURO's
# "bicubic" in the interior; NURO's "cubic" (terra's "lagrange" here) has
# no kernel of that kind.
warp_kernels <- c(bilinear = "bilinear", bicubic = "cubic")

# gdalwarp widens its kernels only when, along either axis, a source cell
# is less than this fraction of a target cell (a target less than 5%
# coarser is point sampled), and then along both axes, each by its own
# scale (at least 1).
widen_below_scale <- 0.95

# The method name when it is one of the footprint methods (possibly
# abbreviated, as terra's names are), else NULL.
warp_method_name <- function(method) {
  if (!is.character(method) || length(method) != 1L || is.na(method)) {
    return(NULL)
  }
  names <- warp_method_names()
  names <- names[!names %in% c("bilinear", "cubic")]
  hit <- if (method %in% names) match(method, names) else pmatch(method, names)
  if (is.na(hit)) NULL else names[[hit]]
}

# The job of R/raster.R set up for a template: a footprint method, a
# widened kernel onto a coarser template (unless `downsample` is "point"),
# or a support layer, each get a `warp` element; with a support layer the
# job's layers and names count the support layers too.
warp_job <- function(job, target, support, downsample) {
  check_flag(support, "support")
  downsample <- interp_option(downsample, c("widen", "point"), "downsample")
  widths <- c(x = terra::xres(target$raster), y = terra::yres(target$raster))
  footprint <- job$method %in% warp_method_names() &&
    !job$method %in% c("bilinear", "cubic")
  kernel <- unname(warp_kernels[job$method])
  coarser <- any(c(terra::xres(job$source), terra::yres(job$source)) / widths <
                 widen_below_scale)
  widen <- !footprint && !is.na(kernel) && downsample == "widen" && coarser
  if (!footprint && !widen && !support) return(job)
  if (!footprint && is.na(kernel)) {
    arg_error("support", "is TRUE, but method \"lagrange\" has no kernel to weigh the valid cells by: use \"bilinear\" or \"cubic\".")
  }
  source <- job$source
  job$warp <- list(
    code = contract$warp$methods[[if (footprint) job$method else kernel]],
    interp = !footprint && !widen, widen = as.integer(widen),
    support = support, layers = job$layers,
    geometry = list(xmin = terra::xmin(source), xres = terra::xres(source),
                    ncol = terra::ncol(source), ymax = terra::ymax(source),
                    yres = terra::yres(source), nrow = terra::nrow(source),
                    width_x = widths[["x"]], width_y = widths[["y"]]))
  if (support) {
    job$names <- c(job$names, paste0(job$names, "_support"))
    job$layers <- 2L * job$layers
  }
  job
}

# A footprint method needs target cells: refuse it for points and for
# target coordinates given without a template ("near" excepted).
check_cell_method <- function(job, what) {
  if (job$method %in% warp_aggregating) {
    arg_error("method", "\"%s\" aggregates the source cells inside each target cell, so it needs a SpatRaster `template`, not %s.",
              job$method, what)
  }
  invisible(job)
}

# The source rows c(first, count) that targets at the row centres yt read.
warp_window <- function(job, yt) {
  w <- job$warp
  rows <- .Call(C_nuro_warp_rows, w$geometry, as.double(yt),
                list(method = w$code, widen = w$widen))
  if (w$interp) {
    rows <- range(c(rows, interp_rows_needed(job$y, yt, job$method,
                                             job$edge)))
  }
  if (!length(rows)) return(c(first = 1, count = 2))
  c(first = rows[[1]], count = rows[[2]] - rows[[1]] + 1)
}

# The values of the targets xt by yt from the source rows `window` held in
# `values` (terra's layout), then their support layers when asked for.
warp_values <- function(values, job, window, xt, yt) {
  w <- job$warp
  geometry <- c(w$geometry, list(first = window[["first"]] - 1,
                                 rows = window[["count"]]))
  options <- list(method = w$code, layers = w$layers,
                  support = as.integer(w$support), widen = w$widen)
  if (!is.double(values)) storage.mode(values) <- "double"
  out <- .Call(C_nuro_warp, values, geometry, as.double(xt), as.double(yt),
               options, job$threads)
  if (!w$interp) return(out)
  # The kernel's values gave the support only: the values are the
  # interpolation's own.
  cells <- length(xt) * length(yt) * w$layers
  out[seq_len(cells)] <- interp_native(values, job$x, job$y, xt, yt,
    method = job$method, edge = job$edge, na = job$na,
    periodic = job$periodic, threads = job$threads, layout = "surface",
    rows = window, layers = w$layers)
  out
}
