interp_methods <- c("bilinear", "bicubic", "cubic", "hermite", "lagrange")

# The native code of each method: 1 to 3 are those of the interp2grid
# .Call entry, 4 and 5 the methods that follow the real node spacing.
interp_codes <- c(bilinear = 1L, hermite = 2L, lagrange = 3L, bicubic = 4L,
                  cubic = 5L)

# Interpolates a gridded field onto a new grid; see man/interp2grid.Rd.
interp2grid <- function(z, x, y, xnew, ynew,
                        method = c("bilinear", "bicubic", "cubic", "hermite",
                                   "lagrange"),
                        threads = NULL) {
  a <- interp_inputs(environment(), sys.call(), c("xnew", "ynew"))
  out <- .Call(C_nuro_interp_grid, a$z, a$x, a$y, a$xt, a$yt, a$code,
               a$threads)
  dim(out) <- c(length(a$yt), length(a$xt))
  out
}

# Interpolates a gridded field at scattered points; see man/interp2grid.Rd.
interp2points <- function(z, x, y, xp, yp,
                          method = c("bilinear", "bicubic", "cubic",
                                     "hermite", "lagrange"),
                          threads = NULL) {
  a <- interp_inputs(environment(), sys.call(), c("xp", "yp"))
  if (length(a$yt) != length(a$xt)) {
    arg_error(a$target_names[2], "must have as many values as `%s` (%.0f), not %.0f.",
              a$target_names[1], length(a$xt), length(a$yt))
  }
  .Call(C_nuro_interp_points, a$z, a$x, a$y, a$xt, a$yt, a$code, a$threads)
}

# The arguments of interp2grid() and interp2points(), read from the
# caller's frame (its call tells which were named) and checked, in the
# native form: z a matrix with one row
# per y and one column per x, both axes increasing (a decreasing axis is
# reversed together with its columns or rows of z), the targets as doubles
# xt and yt, the method code and the thread count.
#
# A surface list(x, y, z) as the first argument holds the grid itself. The
# targets then follow it, by position or by name, and then the method and
# the thread count: by position, interp2grid(s, xnew, ynew, method,
# threads) puts the targets into the formals x and y and the method and
# the count into xnew and ynew; with the targets named, the method and the
# count given by position land in x and y.
interp_inputs <- function(frame, invocation, target_names) {
  given <- function(name) !eval(call("missing", as.name(name)), frame)
  value <- function(name) get(name, envir = frame)
  required <- function(name, shown, what) {
    if (!given(name)) arg_error(shown, "must be given: %s.", what)
    value(name)
  }
  z <- value("z")
  passed <- list(method = value("method"), threads = value("threads"))
  targets <- target_names
  if (is_surface(z)) {
    grid <- surface_grid(z)
    formal_names <- c("z", "x", "y", target_names, "method", "threads")
    if (any(target_names %in% names_in_call(invocation, formal_names))) {
      moved <- c(method = "x", threads = "y")
    } else {
      targets <- c("x", "y")
      moved <- c(method = target_names[1], threads = target_names[2])
    }
    for (name in names(moved)) {
      if (!given(moved[[name]])) next
      if (given(name)) {
        arg_error(name, "is given twice after a surface list: by name and by position.")
      }
      passed[[name]] <- value(moved[[name]])
    }
  } else {
    check_not_list(z)
    x <- required("x", "x", "the grid column coordinates (or give a surface list(x, y, z) as `z`)")
    y <- required("y", "y", "the grid row coordinates")
    grid <- matrix_grid(z, x, y)
  }
  code <- interp_method_code(passed$method)
  xt <- required(targets[1], target_names[1], "the target x coordinates")
  yt <- required(targets[2], target_names[2], "the target y coordinates")
  check_targets(xt, target_names[1])
  check_targets(yt, target_names[2])
  list(z = grid$z, x = grid$x, y = grid$y, xt = as.double(xt),
       yt = as.double(yt), code = code,
       threads = resolve_threads(passed$threads),
       target_names = target_names)
}

# The formals that a call names, exactly or by a unique partial name.
names_in_call <- function(invocation, formal_names) {
  given <- names(invocation)[-1]
  given <- given[!is.na(given) & nzchar(given)]
  hit <- pmatch(given, formal_names, duplicates.ok = TRUE)
  formal_names[hit[!is.na(hit)]]
}

# The method code from a (possibly partial) name or from the code 1, 2 or
# 3 of the interp2grid entry; the full default vector selects the first
# method, as match.arg() does.
interp_method_code <- function(method) {
  expected <- sprintf("one of %s or a code 1, 2, 3",
                      paste0("\"", interp_methods, "\"", collapse = ", "))
  if (is.character(method) && identical(method, interp_methods)) return(1L)
  if (is.character(method) && length(method) == 1L && !is.na(method)) {
    name <- interp_methods[pmatch(method, interp_methods)]
    if (!is.na(name)) return(interp_codes[[name]])
    several <- nzchar(method) && sum(startsWith(interp_methods, method)) > 1L
    arg_error("method", "must be %s, not \"%s\"%s.", expected, method,
              if (several) " (which starts more than one name)" else "")
  }
  if (is.numeric(method) && !is.factor(method) && length(method) == 1L &&
      !is.na(method) && method %in% 1:3) {
    return(as.integer(method))
  }
  arg_error("method", "must be %s, not %s.", expected,
            if (is.numeric(method) && length(method) == 1L) format(method)
            else describe(method))
}

# A surface list as image(), persp() and the fields and akima packages use
# it: elements x, y and z, with z[i, j] the value at (x[i], y[j]).
is_surface <- function(z) {
  is.list(z) && !is.data.frame(z) && !is.object(z) &&
    all(c("x", "y", "z") %in% names(z))
}

# The grid of a matrix z with one row per y and one column per x.
matrix_grid <- function(z, x, y) {
  x_order <- check_monotone(x, "x")
  y_order <- check_monotone(y, "y")
  check_grid_values(z, x, y)
  increasing_grid(z, as.double(x), as.double(y), x_order, y_order)
}

# The grid of a surface list, turned into the matrix form.
surface_grid <- function(s) {
  x_order <- check_monotone(s$x, "z$x")
  y_order <- check_monotone(s$y, "z$y")
  check_numeric_matrix(s$z, "z$z")
  if (nrow(s$z) != length(s$x) || ncol(s$z) != length(s$y)) {
    hint <- if (nrow(s$z) == length(s$y) && ncol(s$z) == length(s$x)) {
      " (it is the transpose of a surface's layout, one row per x; use t())"
    } else ""
    arg_error("z$z",
              "must have length(z$x) = %d rows and length(z$y) = %d columns, not %d x %d%s.",
              length(s$x), length(s$y), nrow(s$z), ncol(s$z), hint)
  }
  increasing_grid(t(s$z), as.double(s$x), as.double(s$y), x_order, y_order)
}

# Reverses a decreasing axis together with its columns (x) or rows (y) of
# z, so that the native code sees the mirrored increasing grid.
increasing_grid <- function(z, x, y, x_order, y_order) {
  if (x_order < 0) {
    x <- rev(x)
    z <- z[, rev(seq_len(ncol(z))), drop = FALSE]
  }
  if (y_order < 0) {
    y <- rev(y)
    z <- z[rev(seq_len(nrow(z))), , drop = FALSE]
  }
  list(z = z, x = x, y = y)
}

# A list that is no surface list: say what a surface list holds.
check_not_list <- function(z) {
  if (is.list(z) && !is.data.frame(z) && !is.object(z)) {
    arg_error("z", "must be a numeric matrix or a surface list with elements x, y and z, not %s%s.",
              describe(z), if (length(names(z))) sprintf(" with names %s",
              paste(names(z), collapse = ", ")) else "")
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

# Target coordinates: numeric, any values (NA and out-of-range targets give
# NA); NULL stands for no targets.
check_targets <- function(v, name) {
  if (!is.null(v)) check_numeric(v, name)
  invisible(v)
}
