# Generalized singular value decomposition of a matrix pair (A, B). The
# native code runs on a worker thread that R's thread waits for, so that a
# long decomposition can be interrupted; it takes the CS route (QR of
# [A; B], the CS decomposition of its orthonormal factor by two SVDs, an RQ)
# where [A; B] has full column rank and LAPACK's dggsvd3 (or dggsvd)
# otherwise, and assembles the result.

gsvd <- function(A, B, U = TRUE, V = TRUE, Q = TRUE, sort = FALSE) {
  A <- as_gsvd_matrix(A, "A")
  B <- as_gsvd_matrix(B, "B")
  if (ncol(B) != ncol(A)) {
    arg_error("B", "must have as many columns as `A` (%d), not %d.", ncol(A),
              ncol(B))
  }
  check_finite(A, "A")
  check_finite(B, "B")
  check_flag(U, "U")
  check_flag(V, "V")
  check_flag(Q, "Q")
  check_flag(sort, "sort")
  check_gsvd_sizes(nrow(A), ncol(A), nrow(B), U, V, Q)
  gsvd_native(A, B, U, V, Q, sort, contract$gsvd$methods[["auto"]])
}

# A or B as a base double matrix. A sparse Matrix (a difference operator
# built with Matrix is a dgCMatrix) is checked by its class's validity
# method and densified: the QR and SVDs of the CS route and LAPACK's GSVD
# work on dense arrays, and they fill in a sparse pair anyway, while the
# factors U, V and Q are dense whatever the input, so the dense copy costs
# no more than the result. Logical and pattern matrices are refused like
# logical base matrices. Permutation and index matrices (pMatrix,
# indMatrix) hold numbers and are accepted.
as_gsvd_matrix <- function(x, name) {
  if (!(isS4(x) && is(x, "sparseMatrix"))) return(as_double_matrix(x, name))
  if (!is(x, "dMatrix") && !is(x, "indMatrix")) {
    arg_error(name, paste("must be a numeric matrix or a double Matrix such",
                          "as a dgCMatrix, not %s (convert it with",
                          "as(x, \"dMatrix\"))."), describe(x))
  }
  check_valid_object(x, name)
  check_int32_size(as.double(nrow(x)) * ncol(x),
                   sprintf("The number of entries of `%s`", name))
  x <- as.matrix(x)
  storage.mode(x) <- "double"
  x
}

# The decomposition of the double matrices A and B, already checked.
gsvd_native <- function(A, B, U, V, Q, sort, method) {
  res <- .Call(C_nuro_gsvd, A, B, c(U, V, Q), sort, method)
  class(res) <- "gsvd"
  res
}

# A decomposition from geigen's gsvd(), which masks this package's when
# geigen is attached after it: its fields and conventions differ, so it
# is refused with the way to reach this package's function.
foreign_gsvd <- function(name) {
  arg_error(name, "is a result of geigen's gsvd() (class \"xdgsvd\"), not of NURO::gsvd(): geigen, attached after NURO, masks NURO's gsvd(). Compute the decomposition with NURO::gsvd(A, L), or pass A and L themselves.")
}

# Which routes this build's LAPACK provides (dggsvd, dggsvd3, csd).
gsvd_available <- function() contract$gsvd$available

# dggsvd's real workspace: max(3n, m, p) + n entries.
gsvd_work_length <- function(m, n, p) max(3 * n, m, p) + n

# Every array handed to the native code must have fewer than 2^31 entries:
# LAPACK indexes them with 32-bit integers. Sizes are computed in doubles
# so that the products cannot overflow.
check_gsvd_sizes <- function(m, n, p, U, V, Q) {
  m <- as.double(m)
  n <- as.double(n)
  p <- as.double(p)
  check_int32_size(m * n, "The number of entries of `A`")
  check_int32_size(p * n, "The number of entries of `B`")
  check_int32_size(gsvd_work_length(m, n, p),
                   "The workspace length max(3n, m, p) + n")
  if (U) check_int32_size(m * m, "The number of entries of `U` (m * m)")
  if (V) check_int32_size(p * p, "The number of entries of `V` (p * p)")
  if (Q) check_int32_size(n * n, "The number of entries of `Q` (n * n)")
  invisible(TRUE)
}

print.gsvd <- function(x, digits = getOption("digits"), ...) {
  m <- nrow(x$D1)
  p <- nrow(x$D2)
  n <- ncol(x$R0)
  cat(sprintf("Generalized SVD of a %d x %d matrix A and a %d x %d matrix B\n",
              m, n, p, n))
  cat(sprintf("k = %d, l = %d (rank of [A; B]: %d), computed by %s\n", x$k,
              x$l, x$k + x$l, x$method))
  if (x$k > 0L) {
    cat(sprintf("Infinite generalized singular values (beta = 0): %d\n", x$k))
  }
  cat("Finite generalized singular values (alpha / beta):\n")
  print(x$values, digits = digits, ...)
  factors <- c("U", "V", "Q")[c(!is.null(x$U), !is.null(x$V), !is.null(x$Q))]
  cat("Orthogonal factors:",
      if (length(factors)) paste(factors, collapse = ", ") else "none", "\n")
  invisible(x)
}
