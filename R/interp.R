interp_methods <- c("bilinear", "hermite", "lagrange")

# Interpolates a gridded field onto a new grid; see man/interp2grid.Rd.
interp2grid <- function(z, x, y, xnew, ynew,
                        method = c("bilinear", "hermite", "lagrange")) {
  code <- interp_method_code(method)
  check_increasing(x, "x")
  check_increasing(y, "y")
  check_grid_values(z, x, y)
  check_targets(xnew, "xnew")
  check_targets(ynew, "ynew")
  # `z` goes in as it is: the entry coerces it, and a double matrix is then
  # read in place instead of being copied without its dimensions.
  out <- .Call(C_interp2grid, z = z, x = as.double(x), y = as.double(y),
               xnew = as.double(xnew), ynew = as.double(ynew),
               method = code)
  dim(out) <- c(length(ynew), length(xnew))
  out
}

# The method code from a (possibly partial) name or from the code itself;
# the full default vector selects the first method, as match.arg() does.
interp_method_code <- function(method) {
  expected <- sprintf("one of %s or a code 1, 2, 3",
                      paste0("\"", interp_methods, "\"", collapse = ", "))
  if (is.character(method) && identical(method, interp_methods)) return(1L)
  if (is.character(method) && length(method) == 1L && !is.na(method)) {
    code <- pmatch(method, interp_methods)
    if (!is.na(code)) return(code)
    arg_error("method", "must be %s, not \"%s\".", expected, method)
  }
  if (is.numeric(method) && !is.factor(method) && length(method) == 1L &&
      !is.na(method) && method %in% 1:3) {
    return(as.integer(method))
  }
  arg_error("method", "must be %s, not %s.", expected,
            if (is.numeric(method) && length(method) == 1L) format(method)
            else describe(method))
}

# Grid values: a numeric matrix with one row per y and one column per x.
check_grid_values <- function(z, x, y) {
  check_numeric_matrix(z, "z")
  if (nrow(z) == length(y) && ncol(z) == length(x)) return(invisible(z))
  hint <- if (nrow(z) == length(x) && ncol(z) == length(y)) {
    " (it is the transpose of what is expected: rows follow `y`; use t(z))"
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
