# Right preconditioning (lsqr(M =)) on ill-conditioned problems, side by
# side in one run: iterations, time end to end (the construction of M
# included) and the error against a direct solution, for
#   scale     lsqr(scale = TRUE), the column scaling alone;
#   sample    M = the R of a sparse QR of a uniform row sample of 4 n rows
#             (R'R estimates A'A + damp^2 I), built by the caller;
#   sketch    M = sketch_preconditioner(A) (2 n rows, 8 per row of A), its
#             construction alone (default threads and one thread), and
#             with 4 n rows: fewer iterations for twice the QR;
#   scipy     SciPy's lsqr on A as it is (it takes no preconditioner);
#   qr        Matrix's sparse QR, qr.coef(qr(A), b), the direct peer (for
#             a damped problem, of A stacked on damp I).
# The column scaling and the sketch (the fast rows) are timed as the median
# of three runs, the others once.
# All iterative solves run to atol = btol = 1e-8 with an iteration limit
# (`itnlim`), on the default threads (SciPy on one, as it runs). Errors are
# relative to the QR solution, in the max norm.
#
# Run from the package root with NURO installed or on R_LIBS:
#   flock /tmp/nuro-bench.lock Rscript bench/lsqr_precondition.R

suppressPackageStartupMessages({
  library(NURO)
  library(Matrix)
})
bench_dir <- if (file.exists("bench/lsqr_common.R")) "bench" else "."
source(file.path(bench_dir, "lsqr_common.R"))
precondition_script <- file.path(bench_dir, "lsqr_precondition_scipy.py")

tol <- 1e-8

# 20000 x 800: 12 entries per row, each column mixed with its neighbour
# (correlated pairs), the columns scaled over six decades.
correlated_problem <- function(m, n, seed) {
  set.seed(seed)
  Z <- random_problem(m, n, 12, seed)$A
  C <- bandSparse(n, k = c(0, 1), diagonals = list(rep(1, n), rep(0.99, n - 1)))
  A <- as(Z %*% C %*% Diagonal(x = 10^seq(0, 6, length.out = n)),
          "CsparseMatrix")
  list(A = A, b = rnorm(m), damp = 0)
}

# 10^5 x 2000: a regression on two categorical factors (one-hot blocks of
# 1200 levels whose frequencies differ by two decades and of 780 levels,
# the second without its first level, so that A has full rank: the hidden
# structure that slows the iteration) and 21 continuous columns, all
# scaled over eight decades.
regression_problem <- function(m, seed) {
  set.seed(seed)
  levels1 <- 1200
  levels2 <- 780
  cont <- 21
  n <- levels1 + levels2 - 1 + cont
  f1 <- sample.int(levels1, m, replace = TRUE,
                   prob = 10^seq(0, -2, length.out = levels1))
  f2 <- sample.int(levels2, m, replace = TRUE)
  kept <- f2 > 1
  X <- matrix(rnorm(m * cont), m) + f1 / levels1
  A <- sparseMatrix(i = c(seq_len(m), which(kept), rep(seq_len(m), cont)),
                    j = c(f1, levels1 + f2[kept] - 1,
                          rep(levels1 + levels2 - 1 + seq_len(cont), each = m)),
                    x = c(rep(1, m + sum(kept)), as.vector(X)), dims = c(m, n))
  A <- as(A %*% Diagonal(x = 10^seq(0, -8, length.out = n)[sample.int(n)]),
          "CsparseMatrix")
  b <- as.vector(A %*% rnorm(n)) + rnorm(m)
  list(A = A, b = b, damp = 0)
}

# A ray problem damped as a regularised reconstruction is: a 32 x 32 image
# crossed by 64 x 48 rays, three times as many rays as pixels.
damped_ray_problem <- function() {
  p <- ray_problem(32, 64, 48, seed = 11)
  list(A = p$A, b = p$b, damp = 0.05)
}

# The R of Matrix's sparse QR of 4 n sampled rows, scaled to the whole
# (R'R estimates A'A), stacked on damp I and on 1e-6 of each column's norm,
# so that a column the sample missed leaves R nonsingular. (A Cholesky
# factor of the sample's A'A fails on the regression problem, whose
# squared column scales span sixteen decades.)
sample_factor <- function(A, damp, seed) {
  set.seed(seed)
  m <- nrow(A)
  n <- ncol(A)
  rows <- sample.int(m, min(m, 4 * n))
  norms <- sqrt(colSums(A^2))
  S <- rbind(A[rows, , drop = FALSE] * sqrt(m / length(rows)),
             Diagonal(x = sqrt(damp^2 + (1e-6 * norms)^2)))
  qr(as(S, "CsparseMatrix"))
}

direct_solution <- function(A, b, damp) {
  if (damp > 0) {
    A <- rbind(A, Diagonal(ncol(A), damp))
    b <- c(b, double(ncol(A)))
  }
  as.vector(qr.coef(qr(A), b))
}

# The value of expr and its time: the median of `times` runs, so that a
# run that lost its cores to another program does not set a figure.
timed <- function(expr, times = 1L) {
  expr <- substitute(expr)
  env <- parent.frame()
  seconds <- double(times)
  for (k in seq_len(times)) {
    t0 <- proc.time()[["elapsed"]]
    value <- eval(expr, env)
    seconds[k] <- proc.time()[["elapsed"]] - t0
  }
  if (verbose) message(sprintf("  %.1f s", stats::median(seconds)))
  list(value = value, seconds = stats::median(seconds))
}

problems <- list(
  "correlated 20000 x 800" = list(make = function() correlated_problem(20000, 800, 1),
                                  itnlim = 20000),
  "regression 1e5 x 2000" = list(make = function() regression_problem(1e5, 2),
                                 itnlim = 20000),
  "damped rays 32^2" = list(make = damped_ray_problem, itnlim = 20000))

# Rscript bench/lsqr_precondition.R [k ...] runs problems k only.
chosen <- suppressWarnings(as.integer(commandArgs(trailingOnly = TRUE)))
verbose <- "-v" %in% commandArgs(trailingOnly = TRUE)
chosen <- chosen[!is.na(chosen)]
if (!length(chosen)) chosen <- seq_along(problems)

rows <- list()
for (name in names(problems)[chosen]) {
  p <- problems[[name]]$make()
  itnlim <- problems[[name]]$itnlim
  A <- p$A
  b <- p$b
  damp <- p$damp
  qr_run <- timed(direct_solution(A, b, damp))
  xq <- qr_run$value
  err <- function(x) max(abs(x - xq)) / max(abs(xq))
  solve <- function(...) {
    suppressWarnings(lsqr(A, b, damp = damp, atol = tol, btol = tol,
                          itnlim = itnlim, ...))
  }
  scaled <- timed(solve(scale = TRUE), 3L)
  sampled <- timed(solve(M = sample_factor(A, damp, 3)))
  sketched <- timed(solve(M = sketch_preconditioner(A, seed = 4, damp = damp)),
                    3L)
  sketch_only <- timed(sketch_preconditioner(A, seed = 4, damp = damp), 3L)
  sketch_one <- timed(sketch_preconditioner(A, seed = 4, damp = damp,
                                            threads = 1), 3L)
  sketched4 <- timed(solve(M = sketch_preconditioner(A, rows = 4 * ncol(A),
                                                     seed = 4, damp = damp)))
  prefix <- file.path(tempdir(), gsub("[^a-z0-9]", "_", name))
  write_problem(A, b, prefix)
  out <- system2("env", c("-u", "OPENBLAS_CORETYPE", "-u", "OPENBLAS_L2_SIZE",
                          python, precondition_script, prefix, tol, itnlim,
                          damp), stdout = TRUE)
  fields <- strsplit(strsplit(out[length(out)], " ")[[1]], "=")
  sp <- stats::setNames(as.numeric(vapply(fields, `[`, "", 2L)),
                        vapply(fields, `[`, "", 1L))
  x_scipy <- readBin(paste0(prefix, "x.bin"), "double", n = ncol(A),
                     endian = "little")
  row <- function(method, itn, seconds, x) {
    data.frame(problem = name, method = method, itn = itn,
               seconds = seconds, rel_error = err(x))
  }
  rows[[name]] <- rbind(
    row("scale = TRUE", scaled$value$itn, scaled$seconds, scaled$value$x),
    row("M row sample", sampled$value$itn, sampled$seconds, sampled$value$x),
    row("M sketch", sketched$value$itn, sketched$seconds, sketched$value$x),
    row("  (its construction)", NA, sketch_only$seconds, sketched$value$x),
    row("  (its construction, 1 thread)", NA, sketch_one$seconds,
        sketched$value$x),
    row("M sketch, 4 n rows", sketched4$value$itn, sketched4$seconds,
        sketched4$value$x),
    row("scipy lsqr", sp[["itn"]], sp[["seconds"]], x_scipy),
    row("Matrix qr", NA, qr_run$seconds, xq))
  cat(sprintf("%s: %d x %d, %d entries, damp %g\n", name, nrow(A), ncol(A),
              length(A@x), damp))
  print(format(rows[[name]][, -1], digits = 3), row.names = FALSE)
}
