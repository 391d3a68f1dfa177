# R-level fuzzing of every R function that takes a matrix: random Matrix
# objects of many classes, some with corrupted slots, handed to lsqr(),
# aprod(), gsvd(), interp2grid() and interp2points(). Each call must either
# give the result that the dense form of the same matrix gives, or stop
# with an R error; an object that validObject() refuses must always stop.
# A crash ends the R process, which the caller (fuzz/run.sh) reports.
#
#   Rscript fuzz/matrix_fuzz.R [seconds]        (default 60)
#
# Needs NURO installed. Prints the number of objects tried and of each
# outcome; a wrong result or an invalid object that was accepted stops
# with the seed that reproduces it.
suppressPackageStartupMessages({
  library(NURO)
  library(Matrix)
})
args <- commandArgs(trailingOnly = TRUE)
seconds <- if (length(args)) as.numeric(args[1]) else 60

# A random small matrix in one of the classes the functions meet.
random_matrix <- function() {
  m <- sample(1:6, 1)
  n <- sample(1:6, 1)
  D <- matrix(round(rnorm(m * n), 2) * (runif(m * n) < 0.5), m, n)
  square <- diag(sample(1:4, 1)) * 2
  switch(sample(11, 1),
         as(Matrix(D, sparse = TRUE), "CsparseMatrix"),
         as(as(Matrix(D, sparse = TRUE), "RsparseMatrix"), "generalMatrix"),
         as(Matrix(D, sparse = TRUE), "TsparseMatrix"),
         Matrix(D, sparse = FALSE),
         forceSymmetric(Matrix(square + 1, sparse = TRUE)),
         triu(Matrix(D[seq_len(min(m, n)), seq_len(min(m, n)), drop = FALSE],
                     sparse = TRUE)),
         Diagonal(sample(1:4, 1), x = rnorm(1)),
         as(sample(1:4), "pMatrix"),
         as(Matrix(D != 0, sparse = TRUE), "CsparseMatrix"),
         as(Matrix(D, sparse = TRUE) != 0, "nMatrix"),
         Matrix(D, sparse = FALSE) + 0)
}

# Corrupts one slot of x at random (or none), without validity checking.
corrupt <- function(x) {
  if (runif(1) < 0.3) return(x)
  slots <- intersect(slotNames(x), c("i", "j", "p", "x", "Dim", "perm"))
  if (!length(slots)) return(x)
  s <- sample(slots, 1)
  v <- methods::slot(x, s)
  # Indices far out of range; a dimension merely wrong (a huge one would
  # only make the dense comparison allocate gigabytes).
  wild <- if (s == "Dim") c(-1L, 0L, 7L, 1000L) else
    c(-1L, 0L, 2L^30, .Machine$integer.max)
  v <- switch(sample(7, 1),
              v[-length(v)],                                  # one short
              c(v, v[length(v)]),                             # one long
              { if (length(v)) v[sample(length(v), 1)] <- sample(wild, 1); v },
              rev(v),
              { if (length(v)) v[sample(length(v), 1)] <- NA; v },
              { if (is.double(v) && length(v)) v[1] <- sample(c(NaN, Inf, 1e308), 1); v },
              v * 2L)
  methods::slot(x, s, check = FALSE) <- if (is.integer(methods::slot(x, s))) {
    suppressWarnings(as.integer(v))
  } else v
  x
}

is_valid <- function(x) isTRUE(tryCatch(validObject(x, complete = TRUE),
                                        error = function(e) FALSE))

# The outcome of f(x): "value" with the value, or "error".
outcome <- function(f) {
  tryCatch(list(kind = "value", value = f()), error = function(e) list(kind = "error"),
           warning = function(w) list(kind = "error"))
}

# Agreement to rounding, relative to the largest value: a signed zero that
# a conversion turns into +0 may move a small value of an ill-conditioned
# problem (a GSVD value 2^31 times smaller than the largest, say) in its
# eighth digit, within the backward error of the decomposition.
close_to <- function(got, want) {
  scale <- max(1, abs(unlist(want)), na.rm = TRUE)
  isTRUE(all.equal(unname(got), unname(want), tolerance = 1e-8,
                   scale = scale))
}

dense_of <- function(x) tryCatch(as.matrix(x) + 0, error = function(e) NULL)

# The calls to make with matrix x, each as a function of the matrix.
calls <- function(x) {
  # A corrupted Dim may claim billions of rows; the other arguments stay
  # small either way (a mismatch is then an error to expect).
  m <- min(nrow(x), 50L); n <- min(ncol(x), 50L)
  list(
    aprod1 = function(A) aprod(A, seq_len(n) / 3, 1),
    aprod2 = function(A) aprod(A, seq_len(m) / 7, 2),
    lsqr = function(A) lsqr(A, seq_len(m) / 5, atol = 1e-10, btol = 1e-10)$x,
    gsvd = function(A) gsvd(A, diag(n))$values,
    interp = function(A) interp2grid(A, seq_len(n), seq_len(m), 1.5, 1.5),
    points = function(A) interp2points(A, seq_len(n), seq_len(m), 1.5, 1.5)
  )
}

counts <- c(objects = 0, values = 0, errors = 0)
deadline <- Sys.time() + seconds
seed <- 0L
while (Sys.time() < deadline) {
  seed <- seed + 1L
  set.seed(seed)
  x <- corrupt(random_matrix())
  valid <- is_valid(x)
  dense <- if (valid) dense_of(x) else NULL
  counts[["objects"]] <- counts[["objects"]] + 1
  for (name in names(cs <- calls(x))) {
    if (name == "points" && !exists("interp2points")) next
    got <- outcome(function() cs[[name]](x))
    counts[[if (got$kind == "value") "values" else "errors"]] <-
      counts[[if (got$kind == "value") "values" else "errors"]] + 1
    if (got$kind == "value" && !valid) {
      stop(sprintf("seed %d: %s accepted an invalid %s", seed, name,
                   class(x)[1]))
    }
    if (got$kind == "value" && !is.null(dense)) {
      want <- outcome(function() cs[[name]](dense))
      if (want$kind == "value" && !close_to(got$value, want$value)) {
        stop(sprintf("seed %d: %s on a %s differs from its dense form", seed,
                     name, class(x)[1]))
      }
    }
  }
}
cat(sprintf("matrix_fuzz: %d objects, %d calls gave values, %d stopped with an R error (%g s)\n",
            counts[["objects"]], counts[["values"]], counts[["errors"]], seconds))
