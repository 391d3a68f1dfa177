# Shared by bench/lsqr.R, bench/lsqr_columns.R, bench/lsqr_load.R and
# bench/lsmr.R: NURO and Matrix loaded, the problems (random
# sparse and tomography ray matrices), SciPy's side (bench/lsqr_scipy.py on
# Debian's /usr/bin/python3, installed if missing), the native bound loops
# (bench/lsqr_products.cpp) and the timers. Sourced with `bench_dir` set.

suppressPackageStartupMessages({
  library(NURO)
  library(Matrix)
})

python <- "/usr/bin/python3"
has_scipy <- function() {
  system2(python, c("-c", shQuote("import scipy")), stdout = FALSE,
          stderr = FALSE) == 0
}
if (!has_scipy()) {
  system2("apt-get", "update", stdout = FALSE)
  system2("apt-get", c("install", "-y", "python3-scipy"), stdout = FALSE,
          env = "DEBIAN_FRONTEND=noninteractive")
  stopifnot(has_scipy())
}
scipy_script <- file.path(bench_dir, "lsqr_scipy.py")

# The bound loops, compiled like the package (no fused multiply-add).
source(file.path(bench_dir, "shlib.R"))
load_shlib(file.path(bench_dir, "lsqr_products.cpp"), "lsqr_products.cpp",
           "PKG_CXXFLAGS = -ffp-contract=off")

# m x n with `per_row` entries per row in random columns (duplicates summed),
# values N(0, 1): well conditioned when m is well above n. Column scales
# from 1 down to 10^-spread make it ill conditioned, so that a fixed number
# of iterations runs without converging.
random_problem <- function(m, n, per_row, seed, spread = 0) {
  set.seed(seed)
  j <- sample.int(n, m * per_row, replace = TRUE)
  A <- sparseMatrix(i = rep(seq_len(m), each = per_row), j = j,
                    x = rnorm(m * per_row) * 10^(-spread * (j - 1) / n),
                    dims = c(m, n))
  list(A = A, b = rnorm(m))
}

# A tomography ray matrix: an N x N image crossed by parallel rays at
# `angles` directions, `rays` per direction spread over the image; entry
# (ray, pixel) is the length of the ray inside the pixel. Rows hold N to
# 2N entries.
ray_problem <- function(N, angles, rays, seed) {
  set.seed(seed)
  rows <- vector("list", angles * rays)
  cols <- rows
  vals <- rows
  r <- 0L
  for (a in seq_len(angles)) {
    th <- pi * (a - 0.5) / angles
    dx <- cos(th)
    dy <- sin(th)
    for (d in seq_len(rays)) {
      s <- (d - 0.5) / rays * N - N / 2
      ox <- N / 2 - s * dy
      oy <- N / 2 + s * dx
      t <- sort(c(if (abs(dx) > 1e-12) ((0:N) - ox) / dx,
                  if (abs(dy) > 1e-12) ((0:N) - oy) / dy))
      len <- diff(t)
      mid <- t[-1L] - len / 2
      px <- ox + mid * dx
      py <- oy + mid * dy
      keep <- len > 1e-12 & px >= 0 & py >= 0 & px < N & py < N
      r <- r + 1L
      rows[[r]] <- rep.int(r, sum(keep))
      cols[[r]] <- floor(py[keep]) * N + floor(px[keep]) + 1
      vals[[r]] <- len[keep]
    }
  }
  A <- sparseMatrix(i = unlist(rows), j = unlist(cols), x = unlist(vals),
                    dims = c(angles * rays, N * N))
  list(A = A, b = rnorm(nrow(A)))
}

write_problem <- function(A, b, prefix) {
  R <- as(A, "RsparseMatrix")
  writeLines(paste(nrow(R), ncol(R), length(R@x)), paste0(prefix, "meta.txt"))
  put <- function(x, file, size) {
    con <- file(paste0(prefix, file), "wb")
    on.exit(close(con))
    writeBin(x, con, size = size, endian = "little")
  }
  put(R@p, "indptr.bin", 4L)
  put(R@j, "indices.bin", 4L)
  put(R@x, "data.bin", 8L)
  put(as.double(b), "b.bin", 8L)
}

scipy <- function(prefix, ...) {
  # OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE, where this environment sets
  # them, would pin SciPy's BLAS to another processor's kernels.
  out <- system2("env", c("-u", "OPENBLAS_CORETYPE", "-u", "OPENBLAS_L2_SIZE",
                          python, scipy_script, prefix, ...), stdout = TRUE)
  fields <- strsplit(strsplit(out[length(out)], " ")[[1]], "=")
  stats::setNames(as.numeric(vapply(fields, `[`, "", 2L)),
                  vapply(fields, `[`, "", 1L))
}

# Best of three of `reps` calls, per call.
best_time <- function(f, reps) {
  min(replicate(3, system.time(for (r in seq_len(reps)) f())[["elapsed"]])) /
    reps
}

# Per iteration and one-off cost of `solve` (lsqr() or lsmr()) on A (fixed
# iteration counts: the limit is the stop reason, so its warning is
# expected and muffled). Further arguments go to the solver (passes = 1,
# ...).
nuro_fixed <- function(A, b, k1, k2, reps, threads = 1, solve = lsqr, ...) {
  run <- function(k) {
    suppressWarnings(solve(A, b, atol = 0, btol = 0, conlim = 0, itnlim = k,
                           threads = threads, ...))
  }
  stopifnot(run(k1)$itn == k1, run(k2)$itn == k2)
  t1 <- best_time(function() run(k1), reps)
  t2 <- best_time(function() run(k2), reps)
  per_iter <- (t2 - t1) / (k2 - k1)
  c(per_iter = per_iter, fixed = t1 - k1 * per_iter)
}

# One product with A and one with A' by the plain loops of
# bench/lsqr_products.cpp, over the row-packed form of A.
row_packed <- function(A) {
  R <- as(A, "RsparseMatrix")
  list(m = nrow(R), n = ncol(R), iw = c(diff(R@p), R@j + 1L), rw = R@x)
}

products_time <- function(A, reps) {
  rp <- row_packed(A)
  best <- Inf
  for (i in 1:3) {
    out <- .C("products_loop", reps = as.integer(reps), m = rp$m, iw = rp$iw,
              rw = rp$rw, x0 = rnorm(rp$n), y0 = rnorm(rp$m),
              x = double(rp$n), y = double(rp$m), seconds = 0)
    best <- min(best, out$seconds)
  }
  best / reps
}

# One read of A's bytes as the dgCMatrix holds them (values, row indices,
# column offsets).
stream_time <- function(A, reps) {
  best <- Inf
  for (i in 1:3) {
    out <- .C("stream_loop", reps = as.integer(reps), nnz = length(A@x),
              idx = A@i, val = A@x, lines = ncol(A), ptr = A@p, sink = 0,
              seconds = 0)
    best <- min(best, out$seconds)
  }
  best / reps
}
