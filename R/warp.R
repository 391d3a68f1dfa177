# Raster resampling by footprints, behind interp2grid(<SpatRaster>): the
# nearest cell ("near"), the aggregating methods (the exact overlap of each
# source cell with the target cell), and bilinear and cubic convolution
# widened by the scale onto a coarser template, as gdalwarp and terra do
# it; gdalwarp's NA rule; the support layer; and reprojection onto a
# template in another CRS. The blocks, budgets, future workers and VRT
# tiles of R/raster.R carry these jobs unchanged: a job with a `warp`
# element is read and computed here (raster_values(), source_window()).

# The NA rules of the raster methods: the matrix methods' (served by the
# interpolation's contract), and gdalwarp's: NA where the cell under the
# target's centre is, otherwise the kernel's weights renormalised over the
# valid cells.
raster_na_rules <- function() c(names(contract$interp$na_rules), "gdal")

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
warp_job <- function(job, target, support, downsample, transform_error) {
  check_flag(support, "support")
  downsample <- match_choice(downsample, c("widen", "point"), "downsample")
  check_number(transform_error, "transform_error", lower = 0)
  if (crs_differ(job$source, target$raster)) {
    return(reprojected_job(job, target, support, downsample, transform_error))
  }
  widths <- c(x = terra::xres(target$raster), y = terra::yres(target$raster))
  footprint <- job$method %in% warp_method_names() &&
    !job$method %in% c("bilinear", "cubic")
  kernel <- unname(warp_kernels[job$method])
  coarser <- any(c(terra::xres(job$source), terra::yres(job$source)) / widths <
                 widen_below_scale)
  widen <- !footprint && !is.na(kernel) && downsample == "widen" && coarser
  gdal_na <- job$na == "gdal"
  if (!footprint && !widen && !support && !gdal_na) return(job)
  if (!footprint && is.na(kernel)) check_kernel(job, if (support) "support")
  job$warp <- warp_plan(job, if (footprint) job$method else kernel, widths,
                        interp = !footprint && !widen && !gdal_na,
                        widen = widen, support = support)
  with_support_layers(job, support)
}

# The job with the support layers after the values when asked for: their
# names, the layer count, and Float64, since support fractions are no
# values of the source whose data type a value-keeping method would keep.
with_support_layers <- function(job, support) {
  if (!support) return(job)
  job$names <- c(job$names, paste0(job$names, "_support"))
  job$layers <- 2L * job$layers
  job$datatype <- "FLT8S"
  job
}

# What the footprint routes need: the method's code, the source's
# geometry and the targets' cell size, and how the values are taken.
warp_plan <- function(job, name, widths, interp = FALSE, widen = FALSE,
                      support = FALSE, points = FALSE) {
  source <- job$source
  list(code = contract$warp$methods[[name]], interp = interp,
       widen = as.integer(widen), support = support, points = points,
       layers = job$layers,
       geometry = list(xmin = terra::xmin(source), xres = terra::xres(source),
                       ncol = terra::ncol(source), ymax = terra::ymax(source),
                       yres = terra::yres(source), nrow = terra::nrow(source),
                       width_x = widths[["x"]], width_y = widths[["y"]]))
}

# NURO's "cubic" ("lagrange" here) has no kernel to weigh valid cells by:
# it takes neither gdalwarp's NA rule nor a support layer (`argument`).
check_kernel <- function(job, argument = NULL) {
  if (!is.na(warp_kernels[job$method])) return(invisible(job))
  if (is.null(argument)) {
    arg_error("na", "\"gdal\" weighs the valid cells under a kernel, which method \"lagrange\" does not have: use \"bilinear\" or \"cubic\".")
  }
  arg_error(argument, "is TRUE, but method \"lagrange\" has no kernel to weigh the valid cells by: use \"bilinear\" or \"cubic\".")
}

# A footprint method needs target cells: refuse it for points and for
# target coordinates given without a template. gdalwarp's NA rule weighs
# the kernel at the targets, on a grid of them or at points.
check_cell_method <- function(job, what) {
  if (job$method %in% c("near", warp_aggregating)) {
    arg_error("method", "\"%s\" takes the source cells of each target cell, so it needs a SpatRaster `template`, not %s.",
              job$method, what)
  }
  if (job$na != "gdal") return(job)
  check_kernel(job)
  widths <- c(x = terra::xres(job$source), y = terra::yres(job$source))
  job$warp <- warp_plan(job, warp_kernels[[job$method]], widths,
                        points = what == "points")
  job
}

# The source rows c(first, count) that targets at the row centres yt read.
warp_window <- function(job, yt) {
  w <- job$warp
  if (isTRUE(w$quads)) return(quad_window(job, yt))
  if (isTRUE(w$reproject)) return(reprojected_window(job, yt))
  rows <- .Call(C_nuro_warp_rows, w$geometry, as.double(yt),
                list(method = w$code, widen = w$widen))
  if (w$interp) {
    rows <- c(rows, interp_rows_needed(job$y, yt, job$method, job$edge))
    if (length(rows)) rows <- range(rows)
  }
  if (!length(rows)) return(c(first = 1, count = 2))
  c(first = rows[[1]], count = rows[[2]] - rows[[1]] + 1)
}

# The values of the targets xt by yt from the source rows `window` held in
# `values` (terra's layout), then their support layers when asked for.
warp_values <- function(values, job, window, xt, yt) {
  w <- job$warp
  if (isTRUE(w$quads)) return(quad_values(values, job, window, yt))
  if (isTRUE(w$reproject)) return(reprojected_values(values, job, window, yt))
  geometry <- c(w$geometry, list(first = window[["first"]] - 1,
                                 rows = window[["count"]]))
  options <- list(method = w$code, layers = w$layers,
                  support = as.integer(w$support || gdal_cubic(w)),
                  widen = w$widen, points = as.integer(w$points))
  if (!is.double(values)) storage.mode(values) <- "double"
  xt <- as.double(xt)
  yt <- as.double(yt)
  out <- .Call(C_nuro_warp, values, geometry, xt, yt, options, job$threads)
  if (gdal_cubic(w)) {
    out <- cubic_fallback(out, values, geometry, options, xt, yt, w,
                          job$threads)
  }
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

# gdalwarp's point-sampled cubic convolution falls back to its bilinear
# value where the 4 x 4 stencil around the target meets an NA cell or
# leaves the raster; the widened kernel does not.
gdal_cubic <- function(w) {
  w$code == contract$warp$methods[["cubic"]] && !w$widen && !w$interp
}

# The cubic values in `out` (with the support layers after them) with the
# bilinear ones where the stencil is not whole and valid; without the
# support layers unless they were asked for.
cubic_fallback <- function(out, values, geometry, options, xt, yt, w,
                           threads) {
  n <- (if (w$points) length(xt) else length(xt) * length(yt)) * w$layers
  support <- out[n + seq_len(n)]
  options$method <- contract$warp$methods[["bilinear"]]
  options$support <- 0L
  bilinear <- .Call(C_nuro_warp, values, geometry, xt, yt, options, threads)
  # The stencil's first column (row) floor(p - 1/2) - 1 and its last, 3
  # further, on the raster.
  whole <- function(p, cells) {
    first <- floor(p - 0.5) - 1
    !is.na(first) & first >= 0 & first + 3 <= cells - 1
  }
  g <- w$geometry
  wx <- whole((xt - g$xmin) / g$xres, g$ncol)
  wy <- whole((g$ymax - yt) / g$yres, g$nrow)
  inside <- if (w$points) wx & wy else {
    rep(wx, times = length(yt)) & rep(wy, each = length(xt))
  }
  cubic <- rep(inside, w$layers) & !is.na(support) & support >= 1
  out[seq_len(n)][!cubic] <- bilinear[!cubic]
  if (w$support) out else out[seq_len(n)]
}

# ---------------------------------------------------------------------------
# Reprojection: each target cell centre taken to the source's CRS through
# terra's (PROJ's) transformation, and the source interpolated there. The
# transformation is exact at the nodes of a control mesh and bilinear in
# between, the mesh refined, for the whole target, until it is within
# `transform_error` source cells of the exact transformation at the
# midpoints of its cells and edges: so every block, thread and worker
# takes a cell to the same source point.

# The job for a template in another CRS: the control mesh, and where the
# target's rows are. The kernels are widened by the whole target's scale
# where that is coarser (unless `downsample` is "point"); the aggregating
# methods weigh the source cells by their overlap with each target cell's
# quadrilateral (reprojected_aggregation()).
reprojected_job <- function(job, target, support, downsample,
                            transform_error) {
  if (job$method %in% warp_aggregating) {
    return(reprojected_aggregation(job, target$raster, support,
                                   transform_error))
  }
  near <- job$method == "near"
  if (job$na == "gdal" && !near) check_kernel(job)
  if (support && !near) check_kernel(job, "support")
  source <- job$source
  raster <- target$raster
  wrap <- isTRUE(terra::is.lonlat(source, perhaps = FALSE, warn = FALSE))
  res <- c(x = terra::xres(source), y = terra::yres(source))
  kernel <- unname(warp_kernels[job$method])
  scale <- if (!near && !is.na(kernel) && downsample == "widen") {
    reprojected_scale(raster, source, wrap)
  }
  widen <- !is.null(scale) && any(1 / scale < widen_below_scale)
  job$warp <- list(
    reproject = TRUE, layers = job$layers, widen = widen,
    mesh = control_mesh(raster, source, transform_error, wrap,
                        if (job$periodic && job$method != "near") job$x[1]
                        else terra::xmin(source)),
    target = list(ymax = terra::ymax(raster), yres = terra::yres(raster),
                  ncol = terra::ncol(raster)),
    # The widened kernel, gdalwarp's NA rule and the support layer: the
    # kernel weighed at each target's source point (the widened one by
    # gdalwarp's NA rule, as onto a coarser template in the same CRS).
    kernel = if (widen) {
      warp_plan(job, kernel, scale * res, widen = TRUE, support = support,
                points = TRUE)
    } else if ((job$na == "gdal" && !near) || support) {
      warp_plan(job, if (near) "near" else kernel, res, support = support,
                points = TRUE)
    },
    kernel_values = widen || (job$na == "gdal" && !near),
    source = list(xmin = terra::xmin(source), xres = terra::xres(source),
                  ncol = terra::ncol(source), ymax = terra::ymax(source),
                  yres = terra::yres(source), nrow = terra::nrow(source)))
  with_support_layers(job, support)
}

# The source coordinates of target cells (columns cols, rows rows, from
# 0), columns fastest, by terra's transformation from the template's CRS:
# list(cols, rows, x, y). The cells of `known` (such a list) are taken
# from it, since the transformation takes each point by itself and the
# mesh's refinements meet the same cells again.
exact_sources <- function(raster, source, cols, rows, known = NULL) {
  x <- terra::xFromCol(raster, cols + 1)
  y <- terra::yFromRow(raster, rows + 1)
  grid <- function(cells) {
    cbind(x[(cells - 1L) %% length(x) + 1L], y[(cells - 1L) %/% length(x) + 1L])
  }
  cells <- seq_len(length(x) * length(y))
  if (is.null(known)) return(c(list(cols = cols, rows = rows),
                               to_source(grid(cells), raster, source)))
  held <- as.vector(outer(match(cols, known$cols),
                          (match(rows, known$rows) - 1L) * length(known$cols),
                          "+"))
  fresh <- which(is.na(held))
  out <- list(cols = cols, rows = rows, x = known$x[held], y = known$y[held])
  if (length(fresh)) {
    xy <- to_source(grid(fresh), raster, source)
    out$x[fresh] <- xy$x
    out$y[fresh] <- xy$y
  }
  out
}

# The points xy (a matrix of the template's coordinates) in the source's
# CRS, list(x, y).
to_source <- function(xy, raster, source) {
  out <- tryCatch(suppressWarnings(terra::project(xy,
                    from = terra::crs(raster), to = terra::crs(source))),
                  error = function(e) NULL)
  if (is.null(out)) {
    arg_error("template", "has a CRS (%s) that PROJ cannot relate to `z`'s (%s): no transformation leads from one to the other.",
              crs_label(terra::crs(raster)), crs_label(terra::crs(source)))
  }
  list(x = out[, 1], y = out[, 2])
}

# A scale within this much of a whole number is taken as that number, as
# gdalwarp takes it (measured: 2.95 and 3.03 widen by 3, 2.93 and 3.06 by
# themselves).
whole_scale_snap <- 0.05

# The scale of a reprojected target along x and y: the extent of the
# target's edges in the source's cells (at most the source's cells) over
# the target's cells, a whole number when within whole_scale_snap of one.
# This is gdalwarp's scale, measured on its outputs, when it warps the
# target in one chunk; gdalwarp takes it again for each chunk of a larger
# target, so its kernels change from chunk to chunk, while this one holds
# for the whole target, whatever the blocks, threads or workers.
reprojected_scale <- function(raster, source, wrap) {
  nx <- terra::ncol(raster)
  ny <- terra::nrow(raster)
  xe <- terra::xmin(raster) + terra::xres(raster) * (0:nx)
  ye <- terra::ymax(raster) - terra::yres(raster) * (0:ny)
  # The edges in one round, so that longitudes can be made continuous.
  ring <- rbind(cbind(xe, ye[1]), cbind(xe[nx + 1], ye[-1]),
                cbind(rev(xe)[-1], ye[ny + 1]), cbind(xe[1], rev(ye)[-1]))
  xy <- to_source(ring, raster, source)
  finite <- is.finite(xy$x) & is.finite(xy$y)
  if (!any(finite)) return(c(x = 1, y = 1))
  x <- xy$x[finite]
  if (wrap) x <- continuous_longitudes(x)
  cells <- c(x = min(diff(range(x)) / terra::xres(source), terra::ncol(source)),
             y = min(diff(range(xy$y[finite])) / terra::yres(source),
                     terra::nrow(source)))
  scale <- cells / c(nx, ny)
  whole <- round(scale)
  snap <- whole >= 1 & abs(scale - whole) < whole_scale_snap
  scale[snap] <- whole[snap]
  scale
}

# Mesh nodes every `step` cells of an axis of n, and its last cell.
mesh_nodes <- function(n, step) unique(c(seq(0, n - 1, by = step), n - 1))

# Longitudes made continuous over a mesh of `ncols` columns: down the
# first column, then along each row, no step of 180 degrees or more.
unwrap_longitudes <- function(x, ncols) {
  m <- matrix(x, ncols)
  m[1, ] <- continuous_longitudes(m[1, ])
  m[] <- apply(m, 2, continuous_longitudes)
  as.vector(m)
}

# Longitudes in order with no step of 180 degrees or more.
continuous_longitudes <- function(v) {
  d <- diff(v)
  d[!is.finite(d)] <- 0
  v - c(0, cumsum(360 * round(d / 360)))
}

# The control mesh of the target raster: halved from one cell spanning the
# target until its bilinear values are within `error` source cells of the
# exact transformation at the midpoints, or a node at every cell.
control_mesh <- function(raster, source, error, wrap, wrap_origin) {
  nx <- terra::ncol(raster)
  ny <- terra::nrow(raster)
  res <- c(terra::xres(source), terra::yres(source))
  step <- 2^ceiling(log2(max(nx, ny, 2) - 1))
  known <- NULL
  repeat {
    mesh <- list(cols = as.double(mesh_nodes(nx, step)),
                 rows = as.double(mesh_nodes(ny, step)))
    nodes <- exact_sources(raster, source, mesh$cols, mesh$rows, known)
    x <- if (wrap) unwrap_longitudes(nodes$x, length(mesh$cols)) else nodes$x
    mesh <- c(mesh, list(sx = x, sy = nodes$y, wrap = 0, wrap_origin = 0))
    if (step <= 1) break
    known <- mesh_error(mesh, nodes, raster, source, wrap, res)
    if (known$error <= error) break
    step <- step / 2
  }
  if (all(!is.finite(mesh$sx) | !is.finite(mesh$sy))) {
    arg_error("template", "lies wholly outside the area where its CRS (%s) can be taken to `z`'s (%s).",
              crs_label(terra::crs(raster)), crs_label(terra::crs(source)))
  }
  mesh$wrap <- as.integer(wrap)
  mesh$wrap_origin <- wrap_origin
  mesh
}

# The exact transformation at the nodes and the midpoints of the mesh's
# cells and edges (exact_sources(), the nodes' own taken from `nodes`),
# with `error`, the largest distance there, in source cells, between the
# mesh and the exact transformation.
mesh_error <- function(mesh, nodes, raster, source, wrap, res) {
  between <- function(nodes) {
    sort(unique(c(nodes, floor((nodes[-1] + nodes[-length(nodes)]) / 2))))
  }
  cols <- between(mesh$cols)
  rows <- between(mesh$rows)
  exact <- exact_sources(raster, source, cols, rows, nodes)
  exact$error <- largest_mesh_error(mesh, exact, wrap, res)
  exact
}

largest_mesh_error <- function(mesh, exact, wrap, res) {
  est <- .Call(C_nuro_warp_mesh, mesh, exact$rows, exact$cols, 1L)
  dx <- est$x - exact$x
  if (wrap) dx <- (dx + 180) %% 360 - 180
  dy <- est$y - exact$y
  # A node outside the transformation's domain leaves its cells NA, as
  # far as any refinement goes: it does not count.
  err <- pmax(abs(dx) / res[1], abs(dy) / res[2])
  if (!any(is.finite(err))) return(0)
  max(err, na.rm = TRUE)
}

# The target rows (from 0) whose centres are yt.
target_rows <- function(w, yt) {
  round((w$target$ymax - yt) / w$target$yres + 0.5) - 1
}

# The rows where a bilinear mesh takes its extremes over the rows from
# span[1] to span[2]: the two ends and the mesh's own rows between them.
mesh_extreme_rows <- function(mesh, span) {
  c(span, mesh$rows[mesh$rows > span[1] & mesh$rows < span[2]])
}

# The source coordinates of the target cells in the rows whose centres are
# yt (all columns), columns fastest.
block_sources <- function(job, yt) {
  w <- job$warp
  rows <- target_rows(w, yt)
  .Call(C_nuro_warp_mesh, w$mesh, as.double(rows),
        as.double(seq_len(w$target$ncol) - 1), job$threads)
}

# The source y of the target cells whose y spans those of every cell of
# the rows at yt: a bilinear mesh cell takes its extremes at its corners,
# so the block's rows at the mesh's columns, at its first and last rows and
# at the mesh's rows in between, widened by a millionth of a source cell
# for the rounding of the cells in between.
block_corners <- function(job, yt) {
  w <- job$warp
  rows <- mesh_extreme_rows(w$mesh, range(target_rows(w, yt)))
  xy <- .Call(C_nuro_warp_mesh, w$mesh, as.double(rows), w$mesh$cols, 1L)
  margin <- 1e-6 * w$source$yres
  list(x = rep(xy$x, 2), y = c(xy$y - margin, xy$y + margin))
}

# The source cell (row, column, from 0) under each point, by gdalwarp's
# rule for "near": a point on an edge goes to the cell east, south of it.
near_cells <- function(s, xy) {
  list(col = floor((xy$x - s$xmin) / s$xres),
       row = floor((s$ymax - xy$y) / s$yres))
}

reprojected_window <- function(job, yt) {
  xy <- block_corners(job, yt)
  finite <- is.finite(xy$x) & is.finite(xy$y)
  rows <- integer(0)
  if (any(finite)) {
    y <- range(xy$y[finite])
    s <- job$warp$source
    rows <- if (job$method == "near") {
      r <- near_cells(s, list(x = 0, y = rev(y)))$row + 1
      if (r[2] < 1 || r[1] > s$nrow) integer(0) else
        c(max(1, r[1]), min(s$nrow, r[2]))
    } else if (job$warp$widen) {
      # Clamped to the raster's edges, where the kernel reaches furthest
      # in for targets beyond them.
      k <- job$warp$kernel
      edges <- c(s$ymax - s$nrow * s$yres, s$ymax)
      .Call(C_nuro_warp_rows, k$geometry, pmin(pmax(y, edges[1]), edges[2]),
            list(method = k$code, widen = k$widen))
    } else {
      # Clamped to the outermost rows: targets between two beyond the
      # raster's ends read every row in between.
      span <- range(job$y)
      interp_rows_needed(job$y, pmin(pmax(y, span[1]), span[2]), job$method,
                         job$edge)
    }
  }
  if (!length(rows)) return(c(first = 1, count = 2))
  c(first = rows[[1]], count = rows[[2]] - rows[[1]] + 1)
}

reprojected_values <- function(values, job, window, yt) {
  xy <- block_sources(job, yt)
  w <- job$warp
  if (is.null(w$kernel)) return(reprojected_points(values, job, window, xy))
  kernel_job <- job
  kernel_job$warp <- w$kernel
  kernel <- warp_values(values, kernel_job, window, xy$x, xy$y)
  if (w$kernel_values) return(kernel)
  # The kernel gave the support layers only.
  cells <- length(xy$x) * w$layers
  c(reprojected_points(values, job, window, xy), kernel[cells + seq_len(cells)])
}

# The values at the source points xy: interpolated, or the cell under each.
reprojected_points <- function(values, job, window, xy) {
  w <- job$warp
  if (job$method != "near") {
    return(interp_native(values, job$x, job$y, xy$x, xy$y,
                         method = job$method, edge = job$edge, na = job$na,
                         periodic = job$periodic, threads = job$threads,
                         points = TRUE, layout = "surface", rows = window,
                         layers = w$layers))
  }
  s <- w$source
  cell <- near_cells(s, xy)
  row <- cell$row - (window[["first"]] - 1)
  inside <- which(is.finite(cell$col) & is.finite(row) & cell$col >= 0 &
                  cell$col < s$ncol & row >= 0 & row < window[["count"]])
  held <- row[inside] * s$ncol + cell$col[inside] + 1
  n <- length(xy$x)
  out <- rep(NA_real_, n * w$layers)
  for (h in seq_len(w$layers) - 1) {
    out[h * n + inside] <- values[h * s$ncol * window[["count"]] + held]
  }
  out
}

# ---------------------------------------------------------------------------
# The aggregating methods under reprojection, as gdalwarp takes them: a
# target cell is the quadrilateral of its four corners taken to the
# source's pixel space, and each source cell it meets weighs by the exact
# area they share (a fraction of the cell), reduced by the method as in
# the same CRS. The corners go through a control mesh of their own
# lattice, fixed by the whole target, so every block, thread and worker
# takes a corner to the same point; between corners the cell's edges are
# straight in the source's pixel space, where the mesh is bilinear.

# The job for an aggregating method onto `raster` in another CRS.
reprojected_aggregation <- function(job, raster, support, transform_error) {
  source <- job$source
  wrap <- isTRUE(terra::is.lonlat(source, perhaps = FALSE, warn = FALSE))
  mesh <- control_mesh(corner_lattice(raster), source, transform_error, wrap,
                       terra::xmin(source))
  # Longitudes stay continuous across the target: each quadrilateral is
  # taken round to the source in the native code, whole.
  mesh$wrap <- 0L
  job$warp <- list(
    quads = TRUE, mesh = mesh, code = contract$warp$methods[[job$method]],
    layers = job$layers, support = support, wrap = wrap,
    periodic = job$periodic,
    target = list(ymax = terra::ymax(raster), yres = terra::yres(raster),
                  ncol = terra::ncol(raster)),
    geometry = list(xmin = terra::xmin(source), xres = terra::xres(source),
                    ncol = terra::ncol(source), ymax = terra::ymax(source),
                    yres = terra::yres(source), nrow = terra::nrow(source)))
  with_support_layers(job, support)
}

# The raster whose cell centres are the corners of `raster`'s cells: one
# row and one column more, half a cell out on every side.
corner_lattice <- function(raster) {
  half <- c(terra::xres(raster), terra::yres(raster)) / 2
  terra::rast(nrows = terra::nrow(raster) + 1, ncols = terra::ncol(raster) + 1,
              xmin = terra::xmin(raster) - half[1],
              xmax = terra::xmax(raster) + half[1],
              ymin = terra::ymin(raster) - half[2],
              ymax = terra::ymax(raster) + half[2], crs = terra::crs(raster))
}

# The corner rows (of the lattice, from 0) of the target rows at yt:
# from the first row's top to the last row's bottom.
quad_corner_rows <- function(job, yt) {
  rows <- target_rows(job$warp, yt)
  c(min(rows), max(rows) + 1)
}

# The source coordinates of the corners of the target rows at yt (all
# columns): list(x, y), corner rows of one more than the rows, columns
# (one more than the target's) fastest.
quad_corners <- function(job, yt) {
  span <- quad_corner_rows(job, yt)
  .Call(C_nuro_warp_mesh, job$warp$mesh, as.double(seq(span[1], span[2])),
        as.double(seq(0, job$warp$target$ncol)), job$threads)
}

# The source rows c(first, count) that the target rows at yt overlap: the
# span of their corners' pixel rows, on the raster. A bilinear mesh cell
# takes its extremes at its nodes, so the corners at the mesh's columns,
# on the first and last corner rows and the mesh's rows in between, bound
# every corner, widened by a millionth of a row for the rounding of those
# in between.
quad_window <- function(job, yt) {
  mesh <- job$warp$mesh
  span <- quad_corner_rows(job, yt)
  rows <- mesh_extreme_rows(mesh, span)
  y <- .Call(C_nuro_warp_mesh, mesh, as.double(rows), mesh$cols, 1L)$y
  g <- job$warp$geometry
  pixel <- (g$ymax - y[is.finite(y)]) / g$yres
  if (length(pixel)) {
    first <- max(floor(min(pixel) - 1e-6), 0)
    last <- min(ceiling(max(pixel) + 1e-6), g$nrow) - 1
    if (last >= first) return(c(first = first + 1, count = last - first + 1))
  }
  # No corner of these rows lands on the source: a token window of two
  # rows, which none of their quadrilaterals overlaps.
  c(first = 1, count = 2)
}

# The aggregated values of the target rows at yt (all columns) from the
# source rows of `window`.
quad_values <- function(values, job, window, yt) {
  w <- job$warp
  if (!is.double(values)) storage.mode(values) <- "double"
  geometry <- c(w$geometry, list(first = window[["first"]] - 1,
                                 rows = window[["count"]]))
  options <- list(method = w$code, layers = w$layers,
                  support = as.integer(w$support), ncol = w$target$ncol,
                  wrap = as.integer(w$wrap), periodic = as.integer(w$periodic))
  .Call(C_nuro_warp_quads, values, geometry, quad_corners(job, yt), options,
        job$threads)
}
