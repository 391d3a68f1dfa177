# Argument checks shared by the R-level functions. Each kind of check lives
# here once. A failed check stops with a message that names the argument in
# backticks and says what was expected and what was given; no check calls
# native code.

arg_error <- function(name, fmt, ...) {
  stop(sprintf(paste0("`%s` ", fmt), name, ...), call. = FALSE)
}

# A short description of an object, for "..., not <what was given>".
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && !is.object(x) && length(x) == 1L && is.na(x)) {
    return(if (is.nan(x)) "NaN" else "NA")
  }
  if (isS4(x)) return(sprintf("an object of class \"%s\"", class(x)[1L]))
  if (is.factor(x)) return("a factor")
  if (is.data.frame(x)) return("a data frame")
  if (is.environment(x)) return("an environment")
  if (is.function(x)) return("a function")
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  if (is.object(x)) {
    return(sprintf("an object of class \"%s\" of length %d", class(x)[1L],
                   length(x)))
  }
  if (is.array(x)) {
    shape <- paste(dim(x), collapse = " x ")
    kind <- if (length(dim(x)) == 2L) "matrix" else "array"
    return(with_article(sprintf("%s %s %s", shape, typeof(x), kind)))
  }
  with_article(sprintf("%s vector of length %d", typeof(x), length(x)))
}

# "a" or "an" before a phrase, by how its first word is spoken: a vowel,
# or a number read as eight..., eleven... or eighteen... ("an 8 x 3",
# "an 11000 x 2").
with_article <- function(phrase) {
  word <- sub("[^[:alnum:]].*$", "", phrase)
  if (grepl("^[0-9]+$", word)) {
    digits <- nchar(word)
    lead <- substr(word, 1L, (digits - 1L) %% 3L + 1L)
    vowel <- startsWith(lead, "8") || lead %in% c("11", "18")
  } else {
    vowel <- grepl("^[aeiou]", word)
  }
  paste(if (vowel) "an" else "a", phrase)
}

# Integer or double values (no logical, complex, character or factor).
check_numeric <- function(x, name, what = "a numeric vector") {
  if (!is.numeric(x) || is.factor(x)) {
    arg_error(name, "must be %s, not %s.", what, describe(x))
  }
  invisible(x)
}

# No NA, NaN or infinite entry.
check_finite <- function(x, name) {
  bad <- which(!is.finite(x))
  if (length(bad)) {
    arg_error(name, "must contain only finite values (element %d is %s).",
              bad[1], format(x[bad[1]]))
  }
  invisible(x)
}

# Grid coordinates: at least `min_length` finite values, strictly
# increasing or strictly decreasing, with a span that is a finite double (so
# that every difference of two of them is). Returns 1 for increasing, -1 for
# decreasing. Compared as doubles and without differences, so that integer
# coordinates cannot overflow.
check_monotone <- function(x, name, min_length = 2L) {
  check_numeric(x, name)
  if (length(x) < min_length) {
    arg_error(name, "must have at least %d values, not %d.", min_length,
              length(x))
  }
  check_finite(x, name)
  x <- as.double(x)
  n <- length(x)
  direction <- if (x[2] > x[1]) 1 else -1
  after <- x[-1]
  before <- x[-n]
  bad <- which(if (direction > 0) !(after > before) else !(after < before))
  if (length(bad)) {
    i <- bad[1]
    how <- if (x[i + 1] == x[i]) "equals" else if (direction > 0) "is less than" else "is greater than"
    arg_error(name,
              "must be strictly increasing or strictly decreasing, but element %d %s element %d; sort it with order() (or reverse it with rev()), reordering the grid values to match.",
              i + 1L, how, i)
  }
  if (!is.finite(x[n] - x[1])) {
    arg_error(name,
              "spans too wide a range (from %s to %s): the difference of its ends overflows to infinity, and every difference of grid coordinates must be a finite number.",
              format(x[1]), format(x[n]))
  }
  direction
}

# One real number, not NA, in [lower, upper]. The message says what is
# wrong: not a number, NA or NaN, or out of range (negative, where that is
# the fault).
check_number <- function(x, name, lower = -Inf, upper = Inf) {
  if (!is.numeric(x) || is.factor(x) || length(x) != 1L) {
    arg_error(name, "must be a single number, not %s.", describe(x))
  }
  if (is.na(x)) {
    arg_error(name, "must not be %s: give a number.", describe(x))
  }
  if (lower == 0 && upper == Inf && x < 0) {
    arg_error(name, "must not be negative (it is %s).", format(x))
  }
  if (x < lower || x > upper) {
    arg_error(name, "must lie in [%s, %s], not %s.", format(lower),
              format(upper), format(x))
  }
  invisible(x)
}

# One whole number, not NA, in [lower, upper]; upper defaults to the
# largest 32-bit integer, the limit of every count the native code takes.
check_whole <- function(x, name, lower = -.Machine$integer.max,
                        upper = .Machine$integer.max) {
  check_number(x, name, lower, upper)
  if (x != round(x)) {
    arg_error(name, "must be a whole number, not %s.", format(x))
  }
  invisible(x)
}

# TRUE or FALSE.
check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    arg_error(name, "must be TRUE or FALSE, not %s.", describe(x))
  }
  invisible(x)
}

# A size that the native code holds in a signed 32-bit integer.
check_int32_size <- function(size, what) {
  if (size > .Machine$integer.max) {
    stop(sprintf("%s is %.0f, above the largest 32-bit integer (%d).", what,
                 size, .Machine$integer.max), call. = FALSE)
  }
  invisible(size)
}

# A base matrix of integer or double values.
check_numeric_matrix <- function(x, name) {
  check_numeric(x, name, "a numeric matrix")
  if (!is.matrix(x)) {
    arg_error(name, "must be a numeric matrix, not %s.", describe(x))
  }
  invisible(x)
}

# Sparse least squares (lsqr.R): a vector of whole numbers in [lower, upper],
# such as row counts or column indices; `what` names them in the message and
# `offset` turns a position in `x` into the position in the argument.
check_whole_values <- function(x, name, what, lower, upper, offset = 0) {
  bad <- which(is.na(x) | x < lower | x > upper | x != round(x))
  if (length(bad)) {
    arg_error(name, "must hold %s as whole numbers in [%s, %s] (element %.0f is %s).",
              what, format(lower), format(upper), bad[1L] + offset,
              format(x[bad[1L]]))
  }
  invisible(x)
}

# A numeric matrix as a base double matrix: a base integer or double
# matrix, or a dense double matrix of the Matrix package (dgeMatrix,
# dtrMatrix, dsyMatrix, dpoMatrix and their packed forms), whose slots are
# checked by its class's validity method before they are read.
as_double_matrix <- function(x, name) {
  if (isS4(x) && is(x, "Matrix")) {
    if (!is(x, "ddenseMatrix")) {
      arg_error(name, paste("must be a numeric matrix or a dense double",
                            "Matrix such as a dgeMatrix, not %s (convert a",
                            "sparse one with as.matrix())."), describe(x))
    }
    check_valid_object(x, name)
    return(as.matrix(x))
  }
  check_numeric_matrix(x, name)
  storage.mode(x) <- "double"
  x
}

# An S4 object that its class's validity method accepts: a corrupted slot
# must never reach native code.
check_valid_object <- function(x, name) {
  problem <- tryCatch({
    methods::validObject(x, complete = TRUE)
    NULL
  }, error = conditionMessage)
  if (!is.null(problem)) {
    arg_error(name, "is not a valid %s object: %s", class(x)[1L], problem)
  }
  invisible(x)
}

# One of `choices`, by a possibly partial name; the full default vector
# selects the first, as match.arg() does.
match_choice <- function(x, choices, name) {
  if (is_default_choice(x, choices)) return(choices[1L])
  if (is.character(x) && length(x) == 1L && !is.na(x)) {
    hit <- pmatch(x, choices)
    if (!is.na(hit)) return(choices[hit])
  }
  given <- if (is.character(x) && length(x) == 1L && !is.na(x)) {
    sprintf("\"%s\"", x)
  } else describe(x)
  arg_error(name, "must be one of %s, not %s.", quoted_alternatives(choices),
            given)
}

# The default of a choice argument: the choices as its formals list them,
# which may be the leading part of a table that has grown since (a method
# the native code offers but a function's formals do not list yet).
is_default_choice <- function(x, choices) {
  is.character(x) && length(x) > 1L && length(x) <= length(choices) &&
    identical(x, choices[seq_along(x)])
}

# "a", "b" or "c".
quoted_alternatives <- function(choices) {
  quoted <- paste0("\"", choices, "\"")
  if (length(quoted) < 2L) return(quoted)
  paste(paste(quoted[-length(quoted)], collapse = ", "), "or",
        quoted[length(quoted)])
}

# A package in Suggests, or an error that says what to install.
need_package <- function(package, purpose) {
  if (!requireNamespace(package, quietly = TRUE)) {
    stop(sprintf("The package %s is needed %s: install.packages(\"%s\").",
                 package, purpose, package), call. = FALSE)
  }
}
