# Grid interpolation: interp2grid() and interp2points() dispatch on their
# first argument (a matrix with its axes, or a surface list holding them);
# every method checks its own arguments, then shares one check of the
# options and one .Call (interp_native(), which the raster methods call
# too). See man/interp2grid.Rd.

# The methods, the codes of the options and the names of the options list
# come from the native code's table (contract$interp, R/contract.R): the
# methods in the order they are offered (the first is the default), and
# the values of the edge and NA rules and of the storage of z and of the
# result, each with its native code.
interp_methods <- function() names(contract$interp$methods)

interp2grid <- function(z, ...) UseMethod("interp2grid")

interp2points <- function(z, ...) UseMethod("interp2points")

# z a matrix whose rows follow y and columns follow x.
interp2grid.default <- function(z, x, y, xnew, ynew,
                                method = c("bilinear", "bicubic", "cubic",
                                           "hermite", "lagrange"),
                                threads = NULL, ..., edge = c("na", "nearest"),
                                na = c("propagate", "omit"),
                                periodic = FALSE) {
  check_no_more_args(list(...), "interp2grid")
  grid <- matrix_grid(z, x, missing(x), y, missing(y))
  check_given(missing(xnew), "xnew", "the target x coordinates")
  check_given(missing(ynew), "ynew", "the target y coordinates")
  out <- interp_checked(grid, xnew, ynew, c("xnew", "ynew"), method, threads,
                        edge, na, periodic, points = FALSE)
  dim(out) <- c(length(ynew), length(xnew))
  out
}

# z a surface list(x, y, z): the result is one too, on the targets.
interp2grid.list <- function(z, xnew, ynew,
                             method = c("bilinear", "bicubic", "cubic",
                                        "hermite", "lagrange"),
                             threads = NULL, ..., edge = c("na", "nearest"),
                             na = c("propagate", "omit"), periodic = FALSE,
                             x, y) {
  check_no_more_args(list(...), "interp2grid")
  grid <- surface_grid(z, !missing(x), !missing(y))
  check_given(missing(xnew), "xnew", "the target x coordinates")
  check_given(missing(ynew), "ynew", "the target y coordinates")
  out <- interp_checked(grid, xnew, ynew, c("xnew", "ynew"), method, threads,
                        edge, na, periodic, points = FALSE)
  dim(out) <- c(length(xnew), length(ynew))
  list(x = as.double(xnew), y = as.double(ynew), z = out)
}

interp2points.default <- function(z, x, y, xp, yp,
                                  method = c("bilinear", "bicubic", "cubic",
                                             "hermite", "lagrange"),
                                  threads = NULL, ...,
                                  edge = c("na", "nearest"),
                                  na = c("propagate", "omit"),
                                  periodic = FALSE) {
  check_no_more_args(list(...), "interp2points")
  grid <- matrix_grid(z, x, missing(x), y, missing(y))
  loc <- point_coordinates(xp, missing(xp), yp, missing(yp))
  interp_checked(grid, loc$x, loc$y, loc$names, method, threads, edge, na,
                 periodic, points = TRUE)
}

interp2points.list <- function(z, xp, yp,
                               method = c("bilinear", "bicubic", "cubic",
                                          "hermite", "lagrange"),
                               threads = NULL, ..., edge = c("na", "nearest"),
                               na = c("propagate", "omit"), periodic = FALSE,
                               x, y) {
  check_no_more_args(list(...), "interp2points")
  grid <- surface_grid(z, !missing(x), !missing(y))
  loc <- point_coordinates(xp, missing(xp), yp, missing(yp))
  interp_checked(grid, loc$x, loc$y, loc$names, method, threads, edge, na,
                 periodic, points = TRUE)
}

# The shared part of every method: the options and the targets checked,
# the uneven-grid warning, one native call. `grid` holds z, x, y and the
# layout of z; the targets are named `names` in messages.
interp_checked <- function(grid, xt, yt, names, method, threads, edge, na,
                           periodic, points) {
  code <- interp_method_code(method)
  edge <- match_choice(edge, names(contract$interp$edges), "edge")
  na <- match_choice(na, names(contract$interp$na_rules), "na")
  check_flag(periodic, "periodic")
  if (periodic) check_periodic(grid$x, grid$x_name)
  check_targets(xt, names[1])
  check_targets(yt, names[2])
  if (points && length(yt) != length(xt)) {
    arg_error(names[2], "must have as many values as `%s` (%.0f), not %.0f.",
              names[1], length(xt), length(yt))
  }
  threads <- resolve_threads(threads)
  warn_uneven_method(code, grid$x, grid$y, periodic)
  interp_native(grid$z, grid$x, grid$y, as.double(xt), as.double(yt), code,
                edge, na, periodic, threads, points, grid$layout)
}

# The one native call behind every interpolation, for values already
# checked (the raster methods call it directly, block by block; the brief
# of its arguments is in the comment block of nuro_interp in
# src/interp_r.cpp). `rows` = c(first, count) says that z holds only those
# source rows (1-based, in the order of y) of the grid whose rows are at y;
# `layers` layers of z follow one another, and so do their results.
interp_native <- function(z, x, y, xt, yt, method = "bilinear", edge = "na",
                          na = "propagate", periodic = FALSE, threads = 1L,
                          points = FALSE, layout = "matrix", rows = NULL,
                          layers = 1L) {
  window <- if (is.null(rows)) c(0, length(y)) else c(rows[1] - 1, rows[2])
  codes <- contract$interp
  options <- list(method = interp_code(method), edge = codes$edges[[edge]],
                  na = codes$na_rules[[na]], periodic = as.integer(periodic),
                  points = as.integer(points),
                  layout = codes$layouts[[layout]],
                  first_row = as.integer(window[1]),
                  rows = as.integer(window[2]), layers = as.integer(layers),
                  reverse_x = as.integer(x[1] > x[length(x)]),
                  reverse_y = as.integer(y[1] > y[length(y)]))
  .Call(C_nuro_interp, z, x, y, xt, yt, options, as.integer(threads))
}

# c(first, last): the source rows (1-based, in the order of y) that the
# targets yt read, stencils included; integer(0) when no target lies in the
# grid. For a window of rows to hand to interp_native().
interp_rows_needed <- function(y, yt, method = "bilinear", edge = "na") {
  .Call(C_nuro_interp_rows, y, as.double(yt),
        list(method = interp_code(method),
             edge = contract$interp$edges[[edge]]))
}

# A method name or native code as the native code.
interp_code <- function(method) {
  if (is.character(method)) contract$interp$methods[[method]] else as.integer(method)
}

# The method code from a (possibly partial) name or from a code of the
# interp2grid entry (1, 2, 3); the full default vector selects the first
# method, as match.arg() does.
interp_method_code <- function(method) {
  methods <- interp_methods()
  entry <- sort(contract$interp$entry_methods)
  expected <- sprintf("one of %s or a code %s",
                      paste0("\"", methods, "\"", collapse = ", "),
                      paste(entry, collapse = ", "))
  if (is_default_choice(method, methods)) return(contract$interp$methods[[1L]])
  if (is.character(method) && length(method) == 1L && !is.na(method)) {
    name <- methods[pmatch(method, methods)]
    if (!is.na(name)) return(contract$interp$methods[[name]])
    several <- nzchar(method) && sum(startsWith(methods, method)) > 1L
    arg_error("method", "must be %s, not \"%s\"%s.", expected, method,
              if (several) " (which starts more than one name)" else "")
  }
  if (is.numeric(method) && !is.factor(method) && length(method) == 1L &&
      !is.na(method) && method %in% entry) {
    return(as.integer(method))
  }
  arg_error("method", "must be %s, not %s.", expected,
            if (is.numeric(method) && length(method) == 1L) format(method)
            else describe(method))
}

# Arguments that no formal takes: a misspelt name, or more by position than
# the formals before `...` hold.
check_no_more_args <- function(extra, fun) {
  if (!length(extra)) return(invisible())
  given <- names(extra)
  named <- given[!is.na(given) & nzchar(given)]
  if (length(named)) {
    arg_error(named[1], "is not an argument of %s().", fun)
  }
  stop(sprintf(paste("%s() was given %d argument%s more by position than",
                     "it takes; give `edge`, `na` and `periodic` by name."),
               fun, length(extra), if (length(extra) > 1L) "s" else ""),
       call. = FALSE)
}

check_given <- function(is_missing, name, what) {
  if (is_missing) arg_error(name, "must be given: %s.", what)
  invisible()
}

# A surface list as image(), persp() and the fields and akima packages use
# it: elements x, y and z, with z[i, j] the value at (x[i], y[j]).
is_surface <- function(z) {
  is.list(z) && !is.object(z) && all(c("x", "y", "z") %in% names(z))
}

# The grid of a matrix z with one row per y and one column per x, read in
# place (a decreasing axis too).
matrix_grid <- function(z, x, x_missing, y, y_missing) {
  check_not_list(z)
  check_given(x_missing, "x",
              "the grid column coordinates (or give a surface list(x, y, z) as `z`)")
  check_given(y_missing, "y", "the grid row coordinates")
  check_monotone(x, "x")
  check_monotone(y, "y")
  check_grid_values(z, x, y)
  list(z = z, x = as.double(x), y = as.double(y), layout = "matrix",
       x_name = "x")
}

# The grid of a surface list, read in place: its z has x fastest.
surface_grid <- function(s, x_given, y_given) {
  if (!is_surface(s)) {
    arg_error("z", "must be a numeric matrix or a surface list with elements x, y and z, not %s%s.",
              describe(s), if (length(names(s))) sprintf(" with names %s",
              paste(names(s), collapse = ", ")) else "")
  }
  if (x_given || y_given) {
    arg_error(if (x_given) "x" else "y",
              "must not be given with a surface list: x and y come from the list (`z$x`, `z$y`); give the targets as the second and third arguments (`xnew`, `ynew` or `xp`, `yp`).")
  }
  check_monotone(s$x, "z$x")
  check_monotone(s$y, "z$y")
  check_numeric_matrix(s$z, "z$z")
  if (nrow(s$z) != length(s$x) || ncol(s$z) != length(s$y)) {
    hint <- if (nrow(s$z) == length(s$y) && ncol(s$z) == length(s$x)) {
      " (it is the transpose of a surface's layout, one row per x; use t())"
    } else ""
    arg_error("z$z",
              "must have length(z$x) = %d rows and length(z$y) = %d columns, not %d x %d%s.",
              length(s$x), length(s$y), nrow(s$z), ncol(s$z), hint)
  }
  list(z = s$z, x = as.double(s$x), y = as.double(s$y), layout = "surface",
       x_name = "z$x")
}

# A list reached the matrix method: a data frame or another classed list
# (a plain list goes to the surface method). Say what a surface list is.
check_not_list <- function(z) {
  if (is.list(z) && is.object(z)) {
    what <- if (is.data.frame(z)) "a data frame" else {
      sprintf("an object of class \"%s\"", class(z)[1L])
    }
    arg_error("z",
              "is %s, not a surface list: give a numeric matrix whose rows follow `y` and columns follow `x`, or a plain list(x = , y = , z = ) with z[i, j] the value at (x[i], y[j]) (for a data frame of columns x, y, z on a full grid, build the matrix with tapply(z, list(y, x), c)).",
              what)
  }
  invisible(z)
}

# Grid values: a numeric matrix with one row per y and one column per x.
check_grid_values <- function(z, x, y) {
  check_numeric_matrix(z, "z")
  if (nrow(z) == length(y) && ncol(z) == length(x)) return(invisible(z))
  hint <- if (nrow(z) == length(x) && ncol(z) == length(y)) {
    " (it is the transpose of what is expected: rows follow `y`; use t(z), or list(x = x, y = y, z = z) for a surface)"
  } else ""
  arg_error("z",
            "must have length(y) = %d rows and length(x) = %d columns, not %d x %d%s.",
            length(y), length(x), nrow(z), ncol(z), hint)
}

# Points as two vectors xp, yp, or as a two-column matrix xp alone (as
# fields::interp.surface(obj, loc) takes them).
point_coordinates <- function(xp, xp_missing, yp, yp_missing) {
  check_given(xp_missing, "xp",
              "the point x coordinates (or a two-column matrix of points)")
  if (is.matrix(xp) && is.numeric(xp) && ncol(xp) == 2L) {
    if (!yp_missing) {
      arg_error("yp", "must not be given when `xp` is a two-column matrix of points (x, y); give the method by name.")
    }
    return(list(x = xp[, 1], y = xp[, 2], names = c("xp[, 1]", "xp[, 2]")))
  }
  check_given(yp_missing, "yp",
              "the point y coordinates (or give `xp` as a two-column matrix of points)")
  list(x = xp, y = yp, names = c("xp", "yp"))
}

# Target coordinates: numeric, any values (NA and out-of-range targets give
# NA); NULL stands for no targets.
check_targets <- function(v, name) {
  if (!is.null(v)) check_numeric(v, name)
  invisible(v)
}

# A longitude axis for periodic = TRUE: after its last node, one spacing
# (the last one, to a relative 1e-6) brings it to the first node + 360.
check_periodic <- function(x, name) {
  x <- sort(x)
  n <- length(x)
  gap <- x[1] + 360 - x[n]
  step <- x[n] - x[n - 1]
  if (!(gap > 0 && abs(gap - step) <= 1e-6 * step)) {
    arg_error("periodic",
              "is TRUE, so `%s` must span 360 degrees: its last node + one spacing (%s) must be its first + 360 (%s), not %s.",
              name, format(step), format(x[1] + 360), format(x[n] + step))
  }
  invisible(x)
}

# "hermite" and "lagrange" are the interp2grid entry's methods: hermite
# takes slopes per grid step (right on spacing 1 only), lagrange counts the
# outer nodes one cell away (right on even spacing only). Where they do not
# reproduce planes, say so once per session per method; values unchanged.
uneven_warned <- new.env(parent = emptyenv())

warn_uneven_method <- function(code, x, y, periodic = FALSE) {
  codes <- contract$interp$methods
  name <- names(codes)[codes == code]
  if (!(name %in% c("hermite", "lagrange")) || isTRUE(uneven_warned[[name]])) {
    return(invisible(FALSE))
  }
  steps <- list(x = diff(sort(x)), y = diff(sort(y)))
  if (periodic) steps$x <- c(steps$x, min(x) + 360 - max(x))
  off <- vapply(steps, function(d) {
    if (name == "hermite") any(abs(d - 1) > 1e-9)
    else diff(range(d)) > 1e-9 * max(d)
  }, logical(1))
  if (!any(off)) return(invisible(FALSE))
  uneven_warned[[name]] <- TRUE
  assumption <- if (name == "hermite") "a grid spacing of 1" else "evenly spaced nodes"
  warning(sprintf(paste0(
    "method \"%s\" assumes %s, and the %s spacing here is not: it does not ",
    "reproduce planes on this grid. \"bicubic\" (the same Hermite surface ",
    "with slopes over the real spacing) and \"cubic\" (Lagrange through the ",
    "real nodes) do. Values are as \"%s\" defines them; this warning is ",
    "given once per session."), name, assumption,
    paste(names(off)[off], collapse = " and "), name), call. = FALSE)
  invisible(TRUE)
}
