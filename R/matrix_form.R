# The forms of A as the native least-squares entries read them in place,
# and the wording of the faults that their one-pass check reports. The
# kinds of the forms and the fault codes are the native code's
# (contract$lsq$forms, contract$lsq$faults).

# Forms of A. matrix_form() returns list(a, m, n, colnames, rownames, what)
# where `a` = list(kind, dim, p, idx, x) is what the native entries read in
# place (kind: the code of "columns", "rows", "packed", "dense" or
# "functions", see operator.R) and `what` names its arrays for messages.
# Only classes that the products do not read directly are converted, once.

matrix_form <- function(A) {
  if (inherits(A, "linear_operator")) return(operator_form(A))
  if (is.list(A) && !is.object(A)) return(packed_form(A))
  if (isS4(A) && inherits(A, "Matrix")) return(Matrix_form(A))
  if (is.matrix(A)) return(dense_form(A))
  arg_error("A", paste("must be a numeric matrix, a matrix of the Matrix",
                       "package, a row-packed list(m, n, iw, rw) or a",
                       "linear_operator(), not %s."),
            describe(A))
}

# The native code of a form's kind, by its name.
form_code <- function(kind) contract$lsq$forms[[kind]]

# The name of a form's kind ("columns", "rows", "packed", "dense",
# "functions").
form_kind <- function(form) {
  forms <- contract$lsq$forms
  names(forms)[match(form$a[[1L]], forms)]
}

new_form <- function(kind, dim, p, idx, x, dimnames, what) {
  list(a = list(form_code(kind), dim, p, idx, x), m = dim[1L], n = dim[2L],
       rownames = dimnames[[1L]], colnames = dimnames[[2L]], what = what)
}

dense_form <- function(A) {
  check_numeric(A, "A", "a numeric matrix")
  dn <- dimnames(A)
  if (is.null(dn)) dn <- list(NULL, NULL)
  new_form("dense", dim(A), NULL, NULL, A, dn, c(x = "A"))
}

Matrix_form <- function(A) {
  cls <- class(A)[1L]
  read <- c("dgCMatrix", "dgRMatrix", "dgeMatrix")
  if (cls %in% read || inherits(A, read)) return(slots_form(A))
  if (!inherits(A, "dMatrix")) {
    arg_error("A", "must hold double values (a \"dMatrix\"), not %s.",
              describe(A))
  }
  # Symmetric, triangular, diagonal, triplet and other storage: checked by
  # the Matrix package and converted once to the general column form.
  valid <- tryCatch(validObject(A, complete = TRUE),
                    error = function(e) conditionMessage(e))
  if (is.character(valid)) {
    arg_error("A", "is not a valid \"%s\" object: %s", cls, valid)
  }
  slots_form(as(as(A, "CsparseMatrix"), "generalMatrix"))
}

# A dgCMatrix, dgRMatrix or dgeMatrix: its slots as they are. The slots'
# types and Dim are checked here; their contents natively.
slots_form <- function(A) {
  cls <- class(A)[1L]
  dim <- A@Dim
  if (!is.integer(dim) || length(dim) != 2L || anyNA(dim) || any(dim < 0L)) {
    arg_error("A@Dim", "must be two whole numbers >= 0, not %s.",
              describe(dim))
  }
  dn <- check_dimnames(A@Dimnames, dim)
  x <- A@x
  if (!is.double(x)) {
    arg_error("A@x", "must be a double vector, not %s.", describe(x))
  }
  if (cls == "dgeMatrix" || (cls != "dgCMatrix" && cls != "dgRMatrix" &&
                            inherits(A, "dgeMatrix"))) {
    if (length(x) != as.double(dim[1L]) * dim[2L]) {
      arg_error("A@x", "must hold the %.0f values of the %d x %d matrix, not %.0f.",
                as.double(dim[1L]) * dim[2L], dim[1L], dim[2L],
                as.double(length(x)))
    }
    return(new_form("dense", dim, NULL, NULL, x, dn, c(x = "A@x")))
  }
  by_column <- cls == "dgCMatrix" ||
    (cls != "dgRMatrix" && inherits(A, "CsparseMatrix"))
  p <- A@p
  idx <- if (by_column) A@i else A@j
  slot_i <- if (by_column) "A@i" else "A@j"
  if (!is.integer(p)) {
    arg_error("A@p", "must be an integer vector, not %s.", describe(p))
  }
  if (!is.integer(idx)) {
    arg_error(slot_i, "must be an integer vector, not %s.", describe(idx))
  }
  new_form(if (by_column) "columns" else "rows", dim, p, idx, x, dn,
           c(p = "A@p", idx = slot_i, x = "A@x"))
}

# A Matrix object's Dimnames: a list of the row names and the column names,
# each NULL or one name per row or column (a name too few or too many would
# shift every name of the result). Names that are not strings become
# strings, as dimnames<-() makes them.
check_dimnames <- function(dn, dim) {
  if (!is.list(dn) || length(dn) != 2L) {
    arg_error("A@Dimnames", "must be a list of two elements (row names and column names), not %s.",
              describe(dn))
  }
  what <- c("row", "column")
  for (k in 1:2) {
    names_k <- dn[[k]]
    if (is.null(names_k)) next
    if (!is.atomic(names_k) || length(names_k) != dim[k]) {
      arg_error("A@Dimnames", "must hold NULL or %d %s names as its element %d, not %s.",
                dim[k], what[k], k, describe(names_k))
    }
    dn[[k]] <- as.character(names_k)
  }
  dn
}

# A row-packed list(m, n, iw, rw): iw holds the m row counts followed by the
# column index (1..n) of every stored entry, row by row; rw their values.
# Integer iw and double rw are read in place; other numeric types are
# converted once (iw after a check that it holds whole numbers).
packed_form <- function(A) {
  absent <- setdiff(c("m", "n", "iw", "rw"), names(A))
  if (length(absent)) {
    arg_error("A", "as a row-packed list must have elements m, n, iw and rw (missing: %s).",
              paste(absent, collapse = ", "))
  }
  check_whole(A$m, "A$m", lower = 0)
  check_whole(A$n, "A$n", lower = 0)
  m <- as.integer(A$m)
  n <- as.integer(A$n)
  iw <- A$iw
  rw <- A$rw
  check_numeric(iw, "A$iw")
  if (!is.integer(iw)) {
    bad <- which(is.na(iw) | iw != round(iw) | abs(iw) > .Machine$integer.max)
    if (length(bad)) {
      in_counts <- bad[1L] <= m
      check_whole_values(iw[bad[1L]], "A$iw",
                         if (in_counts) "row counts" else "column indices",
                         if (in_counts) 0 else 1,
                         if (in_counts) .Machine$integer.max else n,
                         offset = bad[1L] - 1)
    }
    iw <- as.integer(iw)
  }
  check_numeric(rw, "A$rw")
  if (!is.double(rw)) rw <- as.double(rw)
  new_form("packed", c(m, n), NULL, iw, rw, list(NULL, NULL),
           c(idx = "A$iw", x = "A$rw"))
}

# A fault found natively: in a vector argument (not finite), or in A.
stop_fault <- function(out, form, vectors) {
  if (out$what != "A") {
    arg_error(out$what, "must contain only finite values (element %.0f is %s).",
              out$position, format(vectors[[out$what]][out$position]))
  }
  stop_matrix_fault(out, form)
}

stop_matrix_fault <- function(out, form) {
  faults <- contract$lsq$faults
  fault <- names(faults)[match(out$fault, faults)]
  pos <- out$position
  a <- form$a
  what <- form$what
  kind <- form_kind(form)
  value <- function(x) format(x[pos])
  lines <- if (kind == "columns") "columns" else "rows"
  span <- if (kind == "columns") form$m else form$n
  switch(fault,
    "pointer length" = arg_error("A@p", "must have %.0f elements (the number of %s plus one), not %.0f.",
                                 as.double(if (kind == "columns") form$n else form$m) + 1,
                                 lines, pos),
    "pointer start" = arg_error("A@p", "must start at 0, not %s.", value(a[[3L]])),
    "pointer order" = arg_error("A@p", "must be nondecreasing (element %.0f is %s, less than the element before).",
                                pos, value(a[[3L]])),
    "pointer end" = arg_error("A@p", "must end at the number of stored entries (%.0f), not %s.",
                              as.double(length(a[[4L]])), value(a[[3L]])),
    "value length" = arg_error(what[["x"]], "must have one value per stored entry (%.0f), not %.0f.",
                               as.double(length(a[[4L]])) -
                                 (if (kind == "packed") form$m else 0), pos),
    "index range" = if (kind == "packed") {
      check_whole_values(a[[4L]][form$m + pos], "A$iw", "column indices", 1,
                         form$n, offset = form$m + pos - 1)
    } else {
      arg_error(what[["idx"]], "must hold %s indices in [0, %d] (element %.0f is %s).",
                if (kind == "columns") "row" else "column", span - 1L, pos,
                value(a[[4L]]))
    },
    "index order" = arg_error(what[["idx"]], "must increase strictly within each %s (element %.0f is %s).",
                              if (kind == "columns") "column" else "row", pos,
                              value(a[[4L]])),
    "negative count" = check_whole_values(a[[4L]][pos], "A$iw", "row counts",
                                          0, .Machine$integer.max,
                                          offset = pos - 1),
    "too many entries" = check_int32_size(pos, "The number of rows plus stored entries of `A`"),
    "index count" = packed_length_error(a[[4L]], form$m),
    "not finite" = if (kind == "dense") {
      arg_error("A", "must contain only finite values (element %.0f is %s).",
                pos, value(a[[5L]]))
    } else if (kind == "packed") {
      arg_error("A$rw", "must contain only finite values (element %.0f is %s).",
                pos, value(a[[5L]]))
    } else {
      arg_error("A", "must contain only finite values (element %.0f of `A@x` is %s).",
                pos, value(a[[5L]]))
    })
}

packed_length_error <- function(iw, m) {
  if (length(iw) < m) {
    arg_error("A$iw", "must start with the %d row counts, but has %.0f elements.",
              m, as.double(length(iw)))
  }
  nnz <- sum(as.double(iw[seq_len(m)]))
  arg_error("A$iw", "must have %.0f elements (%d row counts and %.0f column indices), not %.0f.",
            m + nnz, m, nnz, as.double(length(iw)))
}

# The dense m x n matrix of any form (for exact standard errors).
dense_matrix <- function(form) {
  a <- form$a
  m <- form$m
  n <- form$n
  switch(form_kind(form),
    columns = as.matrix(Matrix::sparseMatrix(i = a[[4L]] + 1L, p = a[[3L]],
                                             x = a[[5L]], dims = c(m, n))),
    rows = as.matrix(Matrix::sparseMatrix(j = a[[4L]] + 1L, p = a[[3L]],
                                          x = a[[5L]], dims = c(m, n))),
    packed = {
      iw <- a[[4L]]
      # repeated entries add up, as in the products
      as.matrix(Matrix::sparseMatrix(i = rep.int(seq_len(m), iw[seq_len(m)]),
                                     j = iw[m + seq_len(length(iw) - m)],
                                     x = a[[5L]], dims = c(m, n)))
    },
    dense = matrix(as.double(a[[5L]]), m, n))
}
