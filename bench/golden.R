# Golden results: every route of the installed NURO on small fixed-seed
# inputs, saved once and recomputed after a change, so that a refactoring
# can show that it keeps every bit of every result.
#
#   Rscript bench/golden.R save FILE.rds
#   Rscript bench/golden.R compare FILE.rds [--public]
#
# `compare` recomputes each entry and compares it with identical(); it
# prints the names of the entries that differ (or are missing) and exits
# with status 1 if there are any. Entries named "internal/..." reach
# unexported functions or .Call routines whose names a refactoring may
# change; --public leaves them out of the verdict. Results are plain R
# objects (functions, environments and pointers replaced by markers);
# warnings and error messages are kept beside the values, since they are
# part of the interface too.
#
# The "many threads" count is GOLDEN_THREADS (default 4); entry names do not
# hold it, so a file saved with one count must compare equal under another.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L || !args[1] %in% c("save", "compare")) {
  cat("usage: Rscript bench/golden.R save|compare FILE.rds [--public]\n")
  quit(status = 2)
}
mode <- args[1]
file <- args[2]
public_only <- "--public" %in% args[-(1:2)]

suppressPackageStartupMessages({
  library(NURO)
  library(Matrix)
})
options(NURO.threads = 1L, warn = 1)
many <- as.integer(Sys.getenv("GOLDEN_THREADS", "4"))
thread_counts <- c(t1 = 1L, tmany = many)
started <- proc.time()[["elapsed"]]

# The row-packed problem builders of the tests (random_row_packed(),
# dense_row_packed()): one definition, the same problems from the same seeds.
builders <- file.path("tests", "testthat", "helper-row-packed.R")
if (!file.exists(builders)) stop("run bench/golden.R from the package root")
source(builders)

# ---------------------------------------------------------------------------
# Recording

golden <- new.env()
golden$values <- list()

# Functions, environments and pointers carry no bits of a result; S4
# objects become their class and slots.
plain <- function(x) {
  if (is.function(x)) return("<function>")
  if (is.environment(x)) return("<environment>")
  if (typeof(x) %in% c("externalptr", "weakref", "bytecode")) {
    return(paste0("<", typeof(x), ">"))
  }
  if (isS4(x)) {
    slots <- methods::slotNames(x)
    return(list(class = class(x), slots = lapply(stats::setNames(slots, slots),
                                                  function(s) plain(methods::slot(x, s)))))
  }
  if (is.list(x) || is.pairlist(x)) {
    a <- attributes(x)
    y <- lapply(x, plain)
    if (!is.null(a)) attributes(y) <- lapply(a, plain)
    return(y)
  }
  x
}

# Evaluates `expr` and records its value (or its error message) with the
# warnings it gave, under `name`.
record <- function(name, expr) {
  if (!is.null(golden$values[[name]])) stop("duplicate entry name: ", name)
  warnings <- character(0)
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) list(error = conditionMessage(e))),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    },
    message = function(m) invokeRestart("muffleMessage"))
  golden$values[[name]] <- plain(list(value = value, warnings = warnings))
  invisible()
}

# The printed form of an object (print methods are interface too).
printed <- function(x, ...) utils::capture.output(print(x, ...))

# ---------------------------------------------------------------------------
# Interpolation: matrices and surface lists

interp_methods <- c("bilinear", "bicubic", "cubic", "hermite", "lagrange")

make_grids <- function() {
  set.seed(101)
  even_x <- 0:9
  even_y <- 0:7
  z <- matrix(round(rnorm(80), 3), 8, 10)
  ux <- cumsum(c(0, runif(9, 0.4, 1.8)))
  uy <- cumsum(c(0, runif(7, 0.3, 2.1)))
  zna <- z
  zna[cbind(c(2, 5, 5, 7), c(3, 6, 7, 9))] <- NA
  list(
    even = list(z = z, x = even_x, y = even_y),
    uneven = list(z = z, x = ux, y = uy),
    decreasing = list(z = z, x = rev(ux), y = rev(even_y)),
    na = list(z = zna, x = ux, y = even_y),
    integer = list(z = matrix(1:80, 8, 10), x = 1:10, y = 1:8))
}

# Targets inside, on nodes, at and beyond the edges, and not finite.
targets_along <- function(axis, count) {
  lo <- min(axis)
  hi <- max(axis)
  span <- hi - lo
  c(seq(lo - 0.3 * span, hi + 0.3 * span, length.out = count), axis[c(1, 3)],
    lo, hi, NA, NaN, Inf, -Inf)
}

record_interp_small <- function() {
  grids <- make_grids()
  for (g in names(grids)) {
    G <- grids[[g]]
    xt <- targets_along(G$x, 17)
    yt <- targets_along(G$y, 13)
    set.seed(202)
    xp <- c(runif(40, min(G$x) - 1, max(G$x) + 1), G$x[2], NA)
    yp <- c(runif(40, min(G$y) - 1, max(G$y) + 1), G$y[2], 1)
    surface <- list(x = G$x, y = G$y, z = t(G$z))
    for (m in interp_methods) for (edge in c("na", "nearest")) {
      for (na in c("propagate", "omit")) {
        key <- sprintf("interp/%s/%s/%s/%s", g, m, edge, na)
        record(paste0(key, "/grid/matrix"),
               interp2grid(G$z, G$x, G$y, xt, yt, method = m, threads = 1,
                           edge = edge, na = na))
        record(paste0(key, "/grid/surface"),
               interp2grid(surface, xt, yt, method = m, threads = 1,
                           edge = edge, na = na))
        record(paste0(key, "/points/matrix"),
               interp2points(G$z, G$x, G$y, xp, yp, method = m, threads = 1,
                             edge = edge, na = na))
        record(paste0(key, "/points/surface"),
               interp2points(surface, xp, yp, method = m, threads = 1,
                             edge = edge, na = na))
      }
    }
  }
}

# A longitude axis spanning 360 degrees, for periodic = TRUE.
record_interp_periodic <- function() {
  set.seed(303)
  x <- seq(0, 350, by = 10)
  y <- seq(-60, 60, by = 15)
  z <- matrix(round(rnorm(length(x) * length(y)), 3), length(y), length(x))
  xt <- c(seq(-20, 380, by = 7.5), 355, 359.99, NA)
  yt <- seq(-70, 70, by = 11)
  surface <- list(x = x, y = y, z = t(z))
  for (m in interp_methods) for (edge in c("na", "nearest")) {
    key <- sprintf("interp/periodic/%s/%s", m, edge)
    record(paste0(key, "/grid/matrix"),
           interp2grid(z, x, y, xt, yt, method = m, threads = 1, edge = edge,
                       periodic = TRUE))
    record(paste0(key, "/grid/surface"),
           interp2grid(surface, xt, yt, method = m, threads = 1, edge = edge,
                       periodic = TRUE))
    record(paste0(key, "/points/matrix"),
           interp2points(z, x, y, xt, rep_len(yt, length(xt)), method = m,
                         threads = 1, edge = edge, periodic = TRUE))
  }
}

# Enough targets for several blocks, so that the thread counts matter.
record_interp_threads <- function() {
  set.seed(404)
  x <- cumsum(c(0, runif(59, 0.5, 1.5)))
  y <- seq(0, 49)
  z <- matrix(rnorm(60 * 50), 50, 60)
  z[sample(length(z), 40)] <- NA
  xt <- seq(-2, max(x) + 2, length.out = 250)
  yt <- seq(51, -2, length.out = 200)
  xp <- runif(50000, -2, max(x) + 2)
  yp <- runif(50000, -2, 51)
  surface <- list(x = x, y = y, z = t(z))
  for (m in interp_methods) for (edge in c("na", "nearest")) {
    for (tn in names(thread_counts)) {
      th <- thread_counts[[tn]]
      key <- sprintf("interp/threads/%s/%s", m, edge)
      record(sprintf("%s/grid/matrix/omit/%s", key, tn),
             interp2grid(z, x, y, xt, yt, method = m, threads = th,
                         edge = edge, na = "omit"))
      record(sprintf("%s/grid/surface/propagate/%s", key, tn),
             interp2grid(surface, xt, yt, method = m, threads = th,
                         edge = edge))
      record(sprintf("%s/points/matrix/omit/%s", key, tn),
             interp2points(z, x, y, xp, yp, method = m, threads = th,
                           edge = edge, na = "omit"))
    }
  }
}

record_interp_forms <- function() {
  G <- make_grids()$even
  U <- make_grids()$uneven
  xt <- c(0.5, 2.25, 7.9)
  yt <- c(1.1, 6.5)
  for (code in 1:3) {
    record(sprintf("interp/code/%d", code),
           interp2grid(G$z, G$x, G$y, xt, yt, method = code, threads = 1))
    record(sprintf("interp/entry/%d/even", code),
           .Call("interp2grid", G$z, G$x, G$y, xt, yt, code, PACKAGE = "NURO"))
    record(sprintf("interp/entry/%d/uneven", code),
           .Call("interp2grid", U$z, U$x, U$y, targets_along(U$x, 9),
                 targets_along(U$y, 7), code, PACKAGE = "NURO"))
    record(sprintf("interp/entry/%d/na", code),
           .Call("interp2grid", make_grids()$na$z, U$x, G$y, xt, yt, code,
                 PACKAGE = "NURO"))
  }
  for (m in interp_methods) {
    record(sprintf("interp/unsorted-targets/%s", m),
           interp2grid(U$z, U$x, U$y, c(7.5, 0.2, 3.3, 3.3, -1, 5), c(6, 0.5, 2.7),
                       method = m, edge = "nearest"))
  }
  record("interp/partial-name", interp2grid(G$z, G$x, G$y, xt, yt,
                                            method = "bil", threads = 1))
  record("interp/default-method", interp2grid(G$z, G$x, G$y, xt, yt))
  record("interp/points-as-matrix",
         interp2points(G$z, G$x, G$y, cbind(c(1.5, 3.2, 8), c(2, 4.4, 0.1)),
                       method = "cubic"))
  record("interp/null-targets", interp2grid(G$z, G$x, G$y, NULL, yt))
  record("interp/empty-targets", interp2grid(G$z, G$x, G$y, numeric(0),
                                             numeric(0)))
  record("interp/integer-targets",
         interp2grid(G$z, G$x, G$y, 1:3, 2:4, method = "lagrange"))
  record("interp/two-by-two",
         lapply(interp_methods, function(m) {
           interp2grid(diag(2), 1:2, 1:2, c(0.5, 1.25, 2), c(1, 1.75),
                       method = m, edge = "nearest")
         }))
  record("interp/huge-values",
         lapply(interp_methods, function(m) {
           interp2grid(matrix(2.1e307, 4, 4), 0:3, 0:3, c(1.5, 2.2), 1.5,
                       method = m)
         }))
}

# ---------------------------------------------------------------------------
# The .C and .Call entries of the kernels, products, lsqr_ and zdggsvd_

record_kernels <- function() {
  set.seed(505)
  dx <- rnorm(40) * 10^sample(-5:5, 40, replace = TRUE)
  for (n in c(0, 1, 7, 15)) for (incx in c(-2, 1, 2)) {
    record(sprintf("kernel/dcopy/%d/%d", n, incx),
           .C("dcopy_", n = as.integer(n), dx = dx, incx = as.integer(incx),
              dy = rep(5, 40), incy = 1L, NAOK = TRUE, PACKAGE = "NURO")$dy)
    record(sprintf("kernel/dscal/%d/%d", n, incx),
           .C("dscal_", n = as.integer(n), da = -0.37, dx = dx,
              incx = as.integer(incx), NAOK = TRUE, PACKAGE = "NURO")$dx)
    record(sprintf("internal/kernel/dnrm2/%d/%d", n, incx),
           .Call("nuro_dnrm2", as.integer(n), dx, as.integer(incx),
                 PACKAGE = "NURO"))
  }
  ab <- rnorm(20) * 10^sample(-200:200, 20)
  record("internal/kernel/d2norm",
         mapply(function(a, b) .Call("nuro_d2norm", a, b, PACKAGE = "NURO"),
                ab[1:10], ab[11:20]))

  aprod_call <- function(routine, mode, A, x, y) {
    if (routine == "aprod_") {
      .C("aprod_", mode = as.integer(mode), m = A$m, n = A$n, x = x, y = y,
         leniw = length(A$iw), lenrw = length(A$rw), iw = A$iw, rw = A$rw,
         PACKAGE = "NURO")[c("x", "y")]
    } else {
      colind <- A$iw[-seq_len(A$m)]
      .C("aprod1_", mode = as.integer(mode), m = A$m, n = A$n, x = x, y = y,
         lencol = length(colind), lenval = length(A$rw),
         rowcnt = A$iw[seq_len(A$m)], colind = colind, vals = A$rw,
         PACKAGE = "NURO")[c("x", "y")]
    }
  }
  for (i in 1:4) {
    A <- random_row_packed(30, 12, max_per_row = 6, zero_rows = TRUE,
                           repeats = TRUE)
    x <- rnorm(12)
    y <- rnorm(30)
    for (routine in c("aprod_", "aprod1_")) for (m in 1:2) {
      record(sprintf("kernel/%s/%d/mode%d", routine, i, m),
             aprod_call(routine, m, A, x, y))
    }
  }

  lsqr_entry <- function(A, b, damp, wantse, itnlim = 60L) {
    n <- A$n
    .C("lsqr_", m = A$m, n = n, damp = damp, wantse = as.integer(wantse),
       leniw = length(A$iw), lenrw = length(A$rw), iw = A$iw, rw = A$rw,
       u = as.double(b), v = rep(-7, n), w = seq_len(n) + 0.5, x = rep(9, n),
       se = rep(-3, n), atol = 1e-8, btol = 1e-8, conlim = 1e8,
       itnlim = as.integer(itnlim), nout = 6L, istop = 99L, itn = -1L,
       anorm = 11, acond = 12, rnorm = 13, arnorm = 14, xnorm = 15,
       NAOK = TRUE, PACKAGE = "NURO")
  }
  set.seed(606)
  shapes <- list(tall = c(40, 15), square = c(20, 20), wide = c(12, 30))
  for (s in names(shapes)) {
    A <- random_row_packed(shapes[[s]][1], shapes[[s]][2], max_per_row = 5)
    b <- rnorm(A$m)
    for (damp in c(0, 0.3)) for (wantse in 0:1) {
      record(sprintf("kernel/lsqr_/%s/damp%g/se%d", s, damp, wantse),
             lsqr_entry(A, b, damp, wantse))
    }
    record(sprintf("kernel/lsqr_/%s/itnlim3", s), lsqr_entry(A, b, 0, 1, 3L))
  }

  if ("zdggsvd_" %in% names(getDLLRegisteredRoutines("NURO")$.C)) {
    set.seed(707)
    pairs <- list(tall = list(matrix(rnorm(42), 7, 6), matrix(rnorm(30), 5, 6)),
                  wide = list(matrix(rnorm(18), 3, 6), matrix(rnorm(24), 4, 6)),
                  deficient = list(int_matrix(6, 5, 2), int_matrix(4, 5, 2)))
    for (p in names(pairs)) for (codes in list(c(2L, 2L, 2L), c(1L, 1L, 1L),
                                               c(0L, 2L, 0L))) {
      A <- pairs[[p]][[1]]
      B <- pairs[[p]][[2]]
      m <- nrow(A); n <- ncol(A); q <- nrow(B)
      record(sprintf("kernel/zdggsvd_/%s/%s", p, paste(codes, collapse = "")),
             .C("zdggsvd_", ijobu = codes[1], ijobv = codes[2],
                ijobq = codes[3], m = m, n = n, p = q, k = -1L, l = -1L,
                a = as.double(A), lda = m, b = as.double(B), ldb = q,
                alpha = rep(-777, n), beta = rep(-777, n),
                u = rep(-777, m * m), ldu = m, v = rep(-777, q * q), ldv = q,
                q = rep(-777, n * n), ldq = n,
                work = rep(-777, max(3L * n, m, q) + n), iwork = rep(-1L, n),
                info = 99L, NAOK = TRUE, PACKAGE = "NURO"))
    }
  }
}

# A matrix of small whole numbers with `rank` independent columns.
int_matrix <- function(rows, cols, rank = min(rows, cols)) {
  X <- matrix(round(10 * rnorm(rows * cols)), rows, cols)
  for (j in seq_len(cols)[-seq_len(rank)]) X[, j] <- X[, j - rank] + X[, 1]
  X
}

# ---------------------------------------------------------------------------
# lsqr() and lsmr()

forms_of <- function(D) {
  C <- as(as(Matrix(D, sparse = TRUE), "CsparseMatrix"), "generalMatrix")
  list(dense = D, dgC = C, dgR = as(C, "RsparseMatrix"),
       dgT = as(C, "TsparseMatrix"), dge = Matrix(D, sparse = FALSE),
       packed = dense_row_packed(D),
       operator = linear_operator(function(x) C %*% x,
                                  function(y) crossprod(C, y), dim(C)))
}

sparse_dense <- function(m, n, density) {
  D <- matrix(0, m, n)
  hit <- sample(m * n, round(density * m * n))
  D[hit] <- round(rnorm(length(hit)), 3)
  D[cbind(seq_len(min(m, n)), seq_len(min(m, n)))] <- 1 + runif(min(m, n))
  D
}

# The options of a solve, as extra arguments; NULL where a solver lacks one.
solve_options <- function(method, n, k) {
  states <- new.env()
  opts <- list(
    default = list(),
    damp = list(damp = 0.5),
    x0 = list(x0 = seq_len(n) / n),
    scale = list(scale = TRUE),
    damp_scale = list(damp = 0.2, scale = TRUE),
    damp_x0 = list(damp = 0.2, x0 = rep(0.1, n)),
    se = list(se = TRUE),
    se_damp = list(se = TRUE, damp = 0.3),
    se_exact = list(se = "exact"),
    se_exact_damp = list(se = "exact", damp = 0.3),
    passes1 = list(passes = 1),
    tight = list(atol = 1e-12, btol = 1e-12, itnlim = 500),
    fixed_run = list(atol = 0, btol = 0, itnlim = 7),
    itnlim = list(itnlim = 4),
    conlim = list(conlim = 10),
    history = list(history = TRUE),
    iterates = list(history = "iterates", every = 3L),
    rhs_matrix = list(b_columns = 3L),
    rhs_matrix_x0 = list(b_columns = 3L, x0 = matrix(0.01 * seq_len(n * 3), n, 3)),
    rhs_matrix_se = list(b_columns = 3L, se = TRUE, damp = 0.1))
  if (method == "lsmr") opts[c("se", "se_damp", "passes1", "rhs_matrix_se")] <- NULL
  opts
}

# One solve with its fitted values, residuals, summary and printout.
solve_record <- function(name, solver, A, b, opt, threads) {
  if (!is.null(opt$b_columns)) {
    set.seed(808)
    b <- cbind(b, matrix(rnorm(length(b) * (opt$b_columns - 1L)), length(b)))
    colnames(b) <- paste0("rhs", seq_len(ncol(b)))
    opt$b_columns <- NULL
  }
  record(name, {
    fit <- do.call(solver, c(list(A, b), opt, list(threads = threads)))
    list(fit = fit, print = printed(fit), summary = printed(summary(fit)),
         coef = coef(fit), fitted = fitted(fit, A), residuals = residuals(fit, A, b))
  })
}

record_least_squares <- function() {
  set.seed(909)
  problems <- list(
    tall = sparse_dense(60, 25, 0.3),
    wide = sparse_dense(20, 45, 0.3),
    bad_scale = sweep(sparse_dense(50, 12, 0.5), 2, 10^seq(-6, 6, length.out = 12), "*"))
  rhs <- lapply(problems, function(D) round(rnorm(nrow(D)), 3))
  for (method in c("lsqr", "lsmr")) {
    solver <- get(method, asNamespace("NURO"))
    for (p in names(problems)) {
      forms <- forms_of(problems[[p]])
      opts <- solve_options(method, ncol(problems[[p]]), 3L)
      for (f in names(forms)) for (o in names(opts)) {
        solve_record(sprintf("%s/%s/%s/%s", method, p, f, o), solver,
                     forms[[f]], rhs[[p]], opts[[o]], 1L)
      }
    }
    # A callback that records what it is shown, and one that stops.
    D <- problems$tall
    for (f in c("dense", "dgC", "operator")) {
      A <- forms_of(D)[[f]]
      record(sprintf("%s/tall/%s/callback", method, f), {
        seen <- list()
        fit <- solver(A, rhs$tall, callback = function(state) {
          seen[[length(seen) + 1L]] <<- state
          NULL
        }, threads = 1)
        list(fit = fit, seen = seen)
      })
      record(sprintf("%s/tall/%s/callback_stop", method, f),
             solver(A, rhs$tall, history = TRUE,
                    callback = function(state) state$itn >= 5, threads = 1))
    }
    # Once the solve under the SIMD lanes (options(NURO.simd = TRUE)),
    # which summed rows with the bits of the plain walk; the lanes are gone,
    # and the entry keeps its name and that plain solve, so that a file
    # saved while they were there still compares.
    record(sprintf("%s/tall/simd", method),
           solver(problems$tall, rhs$tall, threads = 1))
  }
  # Names, integer and Matrix right-hand sides, and Matrix classes that
  # are converted before the solve.
  set.seed(911)
  S <- crossprod(sparse_dense(12, 10, 0.4)) + diag(10)
  named <- problems$tall
  dimnames(named) <- list(paste0("r", 1:60), paste0("c", 1:25))
  extra <- list(
    named_dense = list(named, rhs$tall),
    named_dgC = list(as(Matrix(named, sparse = TRUE), "generalMatrix"), rhs$tall),
    integer_b = list(problems$tall, as.integer(round(10 * rhs$tall))),
    Matrix_b = list(problems$tall, Matrix(rhs$tall, ncol = 1)),
    symmetric = list(forceSymmetric(Matrix(S, sparse = TRUE)), rnorm(10)),
    triangular = list(Matrix(upper.tri(S, diag = TRUE) * S, sparse = TRUE), rnorm(10)),
    dense_symmetric = list(Matrix(S, sparse = FALSE), rnorm(10)))
  for (method in c("lsqr", "lsmr")) {
    solver <- get(method, asNamespace("NURO"))
    for (e in names(extra)) {
      solve_record(sprintf("%s/extra/%s", method, e), solver, extra[[e]][[1]],
                   extra[[e]][[2]], list(), 1L)
    }
  }
  record("aprod", {
    forms <- forms_of(problems$tall)
    set.seed(910)
    x1 <- rnorm(25)
    x2 <- matrix(rnorm(60 * 2), 60, 2)
    lapply(forms, function(A) list(aprod(A, x1, 1), aprod(A, x2, 2),
                                   aprod(A, cbind(x1, x1), 1)))
  })
}

# A problem large enough that the products and the columns of b run on
# several threads.
record_least_squares_threads <- function() {
  set.seed(1001)
  m <- 30000L
  n <- 3000L
  per_row <- 10L
  i <- rep(seq_len(m), each = per_row)
  j <- sample.int(n, m * per_row, replace = TRUE)
  A <- sparseMatrix(i = c(i, seq_len(n)), j = c(j, seq_len(n)),
                    x = c(round(rnorm(m * per_row), 3), rep(2, n)),
                    dims = c(m, n))
  b <- round(rnorm(m), 3)
  B <- cbind(b, rnorm(m), rnorm(m))
  forms <- list(dgC = A, dgR = as(A, "RsparseMatrix"))
  opts <- list(default = list(itnlim = 25), damp = list(damp = 0.5, itnlim = 25),
               scale_se = list(scale = TRUE, se = TRUE, itnlim = 25),
               passes1 = list(passes = 1, itnlim = 25),
               x0 = list(x0 = rep(0.01, n), itnlim = 25),
               rhs_matrix = list(itnlim = 25, rhs = "matrix"))
  for (method in c("lsqr", "lsmr")) {
    solver <- get(method, asNamespace("NURO"))
    for (f in names(forms)) for (o in names(opts)) {
      opt <- opts[[o]]
      if (method == "lsmr" && (o == "passes1" || isTRUE(opt$se))) next
      rhs <- if (identical(opt$rhs, "matrix")) B else b
      opt$rhs <- NULL
      for (tn in names(thread_counts)) {
        record(sprintf("%s/threads/%s/%s/%s", method, f, o, tn),
               suppressWarnings(do.call(solver, c(list(forms[[f]], rhs), opt,
                                                  list(threads = thread_counts[[tn]])))))
      }
    }
  }
  for (tn in names(thread_counts)) {
    record(sprintf("aprod/threads/%s", tn),
           list(aprod(A, rep(1, n), 1, threads = thread_counts[[tn]]),
                aprod(A, B, 2, threads = thread_counts[[tn]])))
  }
}

record_row_blocks <- function() {
  dir <- tempfile("golden-blocks-")
  on.exit(unlink(dir, recursive = TRUE))
  set.seed(1101)
  D <- sparse_dense(30, 8, 0.4)
  b <- rnorm(30)
  forms <- forms_of(D)[c("dense", "dgC", "dgR", "packed")]
  for (f in names(forms)) for (blocks in list(3, c(10L, 5L, 15L))) {
    record(sprintf("row_blocks/%s/%s", f, paste(blocks, collapse = "-")), {
      sub <- file.path(dir, f)
      unlink(sub, recursive = TRUE)
      index <- write_row_blocks(forms[[f]], b, sub, blocks)
      index$file <- basename(index$file)
      list(index = index,
           blocks = lapply(seq_len(nrow(index)), function(k) read_row_block(sub, k)))
    })
  }
}

# ---------------------------------------------------------------------------
# GSVD and regularisation

record_gsvd <- function() {
  set.seed(1201)
  pairs <- list(
    tall = list(matrix(rnorm(80), 10, 8), matrix(rnorm(72), 9, 8)),
    short_A = list(matrix(rnorm(24), 4, 6), matrix(rnorm(48), 8, 6)),
    short_B = list(matrix(rnorm(48), 8, 6), matrix(rnorm(18), 3, 6)),
    both_short = list(matrix(rnorm(24), 4, 6), matrix(rnorm(18), 3, 6)),
    deficient = list(int_matrix(7, 6, 3), int_matrix(5, 6, 3)),
    deficient_A = list(int_matrix(6, 5, 2), matrix(rnorm(25), 5, 5)),
    difference = list(shaw(12)$A, diff(diag(12))),
    integer = list(matrix(1:12, 4, 3), matrix(c(2L, 0L, 1L, 1L, 3L, 0L), 2, 3)),
    sparse = list(Matrix(sparse_dense(9, 5, 0.3), sparse = TRUE),
                  Matrix(diff(diag(5)), sparse = TRUE)))
  for (p in names(pairs)) {
    A <- pairs[[p]][[1]]
    B <- pairs[[p]][[2]]
    record(sprintf("gsvd/%s/full", p), {
      g <- gsvd(A, B)
      list(g = g, print = printed(g))
    })
    record(sprintf("gsvd/%s/sorted", p), gsvd(A, B, sort = TRUE))
    record(sprintf("gsvd/%s/no_factors", p), gsvd(A, B, U = FALSE, V = FALSE,
                                                  Q = FALSE))
    record(sprintf("gsvd/%s/only_Q", p), gsvd(A, B, U = FALSE, V = FALSE))
    for (route in c("dggsvd", "dggsvd3")) {
      record(sprintf("internal/gsvd/%s/%s", p, route),
             NURO:::gsvd_native(as.matrix(A) + 0, as.matrix(B) + 0, TRUE, TRUE,
                                TRUE, FALSE, NURO:::contract$gsvd$methods[[route]]))
    }
  }
}

record_regularization <- function() {
  problems <- list(shaw = shaw(24), deriv2_1 = deriv2(20, 1),
                   deriv2_2 = deriv2(20, 2), deriv2_3 = deriv2(20, 3))
  record("problems/shaw", problems$shaw)
  for (e in 1:3) record(sprintf("problems/deriv2/%d", e), problems[[paste0("deriv2_", e)]])
  set.seed(1301)
  record("problems/tomo", tomo(6, 1.5))
  set.seed(1302)
  record("problems/tomo_small", tomo(3))
  for (p in names(problems)) {
    P <- problems[[p]]
    n <- ncol(P$A)
    set.seed(1303)
    noise <- rnorm(n)
    noise <- 1e-3 * noise / sqrt(sum(noise^2)) * sqrt(sum(P$b^2))
    b <- P$b + noise
    e <- sqrt(sum(noise^2))
    Ls <- list(identity = NULL, first = diff(diag(n)), second = diff(diag(n), differences = 2))
    for (l in names(Ls)) {
      L <- Ls[[l]]
      key <- sprintf("regularize/%s/%s", p, l)
      record(paste0(key, "/tikhonov"), {
        fit <- tikhonov(P$A, L, b)
        list(fit = fit, print = printed(fit), summary = printed(summary(fit)),
             coef = coef(fit))
      })
      record(paste0(key, "/tikhonov_lambda"), tikhonov(P$A, L, b, c(0, 1e-4, 0.01, 1)))
      record(paste0(key, "/tgsvd"), {
        fit <- tgsvd(P$A, L, b)
        list(fit = fit, print = printed(fit), summary = printed(summary(fit)))
      })
      record(paste0(key, "/tgsvd_k"), tgsvd(P$A, L, b, k = c(1, 3, 5)))
      fit <- tikhonov(P$A, L, b)
      trunc <- tgsvd(P$A, L, b)
      record(paste0(key, "/gcv"), {
        ch <- gcv(fit)
        list(ch = ch, print = printed(ch), coef = coef(ch))
      })
      record(paste0(key, "/gcv_grid"), gcv(fit, 10^seq(-6, 0, length.out = 25)))
      record(paste0(key, "/gcv_tgsvd"), gcv(trunc))
      record(paste0(key, "/lcurve"), {
        ch <- lcurve(fit)
        list(ch = ch, print = printed(ch))
      })
      record(paste0(key, "/lcurve_grid"), lcurve(fit, 10^seq(-6, 0, length.out = 25)))
      record(paste0(key, "/discrepancy"), discrepancy(fit, e))
      record(paste0(key, "/discrepancy_factor"), discrepancy(fit, e, factor = 1.5))
      record(paste0(key, "/discrepancy_tgsvd"), discrepancy(trunc, e))
    }
    record(sprintf("regularize/%s/from_gsvd", p), {
      g <- gsvd(P$A, diff(diag(n)))
      tikhonov(g, b = b, lambda = c(1e-3, 1e-1))
    })
    hybrid <- list(
      identity = list(L = NULL, W = NULL),
      square = list(L = diag(n) + rbind(cbind(0, diag(0.5, n - 1)), 0), W = NULL),
      first = list(L = diff(diag(n)), W = matrix(1, n)),
      second = list(L = diff(diag(n), differences = 2), W = cbind(1, seq_len(n))))
    for (h in names(hybrid)) for (solver in c("krylov", "lsqr")) {
      record(sprintf("regularize/%s/hybrid/%s/%s", p, h, solver), {
        fit <- tikhonov_hybrid(P$A, b, e, hybrid[[h]]$L, hybrid[[h]]$W,
                               solver = solver)
        list(fit = fit, print = printed(fit), coef = coef(fit))
      })
    }
    record(sprintf("regularize/%s/hybrid/sparse", p),
           tikhonov_hybrid(Matrix(P$A, sparse = TRUE), b, e,
                           Matrix(diff(diag(n)), sparse = TRUE), matrix(1, n),
                           factor = 1.2, maxit = 10, tol = 0))
  }
}

# ---------------------------------------------------------------------------
# Rasters through terra

record_rasters <- function() {
  if (!requireNamespace("terra", quietly = TRUE)) {
    cat("terra is not installed: the raster entries are skipped\n")
    return(invisible())
  }
  set.seed(1401)
  r <- terra::rast(nrows = 40, ncols = 50, nlyrs = 2, xmin = 0, xmax = 50,
                   ymin = 0, ymax = 40, crs = "EPSG:32631")
  v <- round(rnorm(40 * 50 * 2), 3)
  v[sample(length(v), 30)] <- NA
  terra::values(r) <- matrix(v, ncol = 2)
  names(r) <- c("a", "b")
  template <- terra::rast(nrows = 33, ncols = 47, xmin = -3.3, xmax = 52.1,
                          ymin = 2.2, ymax = 43.7, crs = "EPSG:32631")
  cells <- function(out) {
    list(values = terra::values(out, mat = TRUE), dim = dim(out),
         ext = as.vector(terra::ext(out)), names = names(out))
  }
  for (m in c("bilinear", "cubic", "bicubic", "lagrange")) {
    for (edge in c("nearest", "na")) for (na in c("propagate", "omit")) {
      for (tn in names(thread_counts)) {
        key <- sprintf("raster/%s/%s/%s/%s", m, edge, na, tn)
        th <- thread_counts[[tn]]
        record(paste0(key, "/memory"),
               cells(interp2grid(r, template, method = m, edge = edge, na = na,
                                 threads = th)))
        record(paste0(key, "/budget"),
               cells(interp2grid(r, template, method = m, edge = edge, na = na,
                                 memory = 2e4, threads = th)))
      }
    }
    record(sprintf("raster/%s/coordinates", m),
           interp2grid(r, xnew = c(-1, 3.3, 25, 49.9), ynew = c(39, 20.5, 0.2),
                       method = m))
    record(sprintf("raster/%s/coordinates_one_layer", m),
           interp2grid(r[[1]], xnew = c(-1, 3.3, 25, 49.9), ynew = c(39, 20.5),
                       method = m))
    set.seed(1402)
    pts <- cbind(runif(300, -2, 52), runif(300, -2, 42))
    record(sprintf("raster/%s/points", m),
           interp2points(r, pts, method = m))
    record(sprintf("raster/%s/points_budget", m),
           interp2points(r, pts, method = m, memory = 5e3, edge = "na"))
    record(sprintf("raster/%s/points_vector", m),
           interp2points(r, terra::vect(pts[1:20, ], crs = "EPSG:32631"),
                         method = m))
  }
  # A global lon/lat raster wraps around by default.
  set.seed(1403)
  g <- terra::rast(nrows = 18, ncols = 36, xmin = -180, xmax = 180, ymin = -90,
                   ymax = 90, crs = "EPSG:4326")
  terra::values(g) <- round(rnorm(18 * 36), 3)
  gt <- terra::rast(nrows = 25, ncols = 50, xmin = -180, xmax = 180,
                    ymin = -90, ymax = 90, crs = "EPSG:4326")
  for (periodic in list(NULL, FALSE)) for (m in c("bilinear", "cubic", "lagrange")) {
    record(sprintf("raster/global/%s/%s", m, if (is.null(periodic)) "auto" else "off"),
           cells(interp2grid(g, gt, method = m, periodic = periodic)))
  }
  out_file <- tempfile(fileext = ".tif")
  record("raster/to_file", {
    on.exit(unlink(out_file))
    cells(interp2grid(r, template, method = "cubic", filename = out_file,
                      memory = 2e4))
  })
  if (requireNamespace("future", quietly = TRUE)) {
    record("raster/futures", {
      old <- future::plan(future::multisession, workers = 2)
      on.exit(future::plan(old))
      cells(interp2grid(r, template, method = "cubic", memory = 2e4,
                        future = TRUE))
    })
  }
}

# ---------------------------------------------------------------------------
# Messages of bad inputs

wrong_kinds <- list(
  "NULL" = NULL, character = "1", logical = TRUE, complex = 1i,
  factor = factor(1:3), list = list(1, 2), data_frame = data.frame(a = 1:3),
  environment = new.env(), closure = function() 1, "NA" = NA_real_,
  negative = -1, fraction = 1.5, empty = numeric(0), two = c(1, 2))

# For each argument, the message of each wrong kind in its place.
sweep_messages <- function(prefix, f, args, names) {
  for (name in names) {
    record(sprintf("errors/%s/%s", prefix, name),
           vapply(wrong_kinds, function(bad) {
             a <- args
             a[name] <- list(bad)
             tryCatch({
               suppressWarnings(do.call(f, a))
               "<no error>"
             }, error = conditionMessage)
           }, character(1)))
  }
}

record_errors <- function() {
  # Some wrong kinds are sound folder names ("1"): they are made in a
  # scratch folder, not where the script runs.
  scratch <- tempfile("golden-errors-")
  dir.create(scratch)
  old_wd <- setwd(scratch)
  on.exit({
    setwd(old_wd)
    unlink(scratch, recursive = TRUE)
  })
  z <- matrix(as.double(1:12), 3, 4)
  iargs <- list(z = z, x = 1:4, y = 1:3, xnew = c(1.5, 3), ynew = 2,
                method = "hermite")
  sweep_messages("interp2grid", interp2grid, iargs,
                 c("z", "x", "y", "xnew", "ynew", "method", "threads", "edge",
                   "na", "periodic"))
  pargs <- list(z = z, x = 1:4, y = 1:3, xp = c(1.5, 3), yp = c(2, 2.5),
                method = "cubic")
  sweep_messages("interp2points", interp2points, pargs,
                 c("z", "x", "y", "xp", "yp", "method"))
  sweep_messages("interp2grid_surface", interp2grid,
                 list(z = list(x = 1:4, y = 1:3, z = t(z)), xnew = 2, ynew = 2),
                 c("z", "xnew", "method"))
  largs <- list(A = diag(3), b = c(1, 2, 3))
  lnames <- c("A", "b", "damp", "atol", "btol", "conlim", "itnlim", "se",
              "x0", "scale", "verbose", "threads", "history", "callback",
              "every")
  sweep_messages("lsqr", lsqr, largs, c(lnames, "passes"))
  sweep_messages("lsmr", lsmr, largs, lnames)
  sweep_messages("aprod", aprod, list(A = diag(3), x = c(1, 2, 3), mode = 1),
                 c("A", "x", "mode", "threads"))
  sweep_messages("linear_operator", linear_operator,
                 list(Ax = identity, Aty = identity, dim = c(3, 3)),
                 c("Ax", "Aty", "dim"))
  gargs <- list(A = matrix(c(2, 1, 0, 1, 3, 1), 3, 2),
                B = matrix(c(1, 0, 0, 1), 2, 2))
  sweep_messages("gsvd", gsvd, gargs, c("A", "B", "U", "V", "Q", "sort"))
  P <- shaw(8)
  targs <- list(A = P$A, L = diff(diag(8)), b = P$b)
  sweep_messages("tikhonov", tikhonov, c(targs, list(lambda = c(0.1, 1))),
                 c("A", "L", "b", "lambda"))
  sweep_messages("tgsvd", tgsvd, c(targs, list(k = 2)), c("A", "L", "b", "k"))
  fit <- tikhonov(P$A, NULL, P$b + 1e-3)
  sweep_messages("gcv", gcv, list(fit = fit), c("fit", "lambda"))
  sweep_messages("lcurve", lcurve, list(fit = fit), c("fit", "lambda"))
  sweep_messages("discrepancy", discrepancy, list(fit = fit, noise = 1e-3),
                 c("fit", "noise", "factor", "lambda"))
  sweep_messages("tikhonov_hybrid", tikhonov_hybrid,
                 list(A = P$A, b = P$b + 1e-3, noise = 1e-3),
                 c("A", "b", "noise", "L", "nullspace", "factor", "maxit",
                   "tol", "solver"))
  sweep_messages("shaw", shaw, list(n = 4), "n")
  sweep_messages("deriv2", deriv2, list(n = 4, example = 1), c("n", "example"))
  sweep_messages("tomo", tomo, list(N = 3, f = 1), c("N", "f"))
  sweep_messages("write_row_blocks", write_row_blocks,
                 list(A = diag(3), b = 1:3, dir = tempfile(), blocks = 2),
                 c("A", "b", "dir", "blocks"))
  # A handful of faults that need a shaped input.
  C <- sparseMatrix(i = c(1, 2, 2), j = c(1, 2, 3), x = c(1, 2, 3))
  broken <- C
  broken@i <- c(1L, 0L, 1L)
  shaped <- list(
    interp_transposed = quote(interp2grid(t(z), 1:4, 1:3, 2, 2)),
    interp_unsorted = quote(interp2grid(z, c(1, 3, 2, 4), 1:3, 2, 2)),
    interp_periodic = quote(interp2grid(z, 1:4, 1:3, 2, 2, periodic = TRUE)),
    interp_points_length = quote(interp2points(z, 1:4, 1:3, 1:3, 1:2)),
    interp_extra = quote(interp2grid(z, 1:4, 1:3, 2, 2, "bilinear", 1, "na")),
    interp_misspelt = quote(interp2grid(z, 1:4, 1:3, 2, 2, edges = "na")),
    lsqr_broken_slots = quote(lsqr(broken, c(1, 2))),
    lsqr_packed_missing = quote(lsqr(list(m = 2, n = 3), c(1, 2))),
    lsqr_packed_length = quote(lsqr(list(m = 2, n = 3, iw = c(1L, 2L, 1L), rw = 1), c(1, 2))),
    lsqr_packed_index = quote(lsqr(list(m = 2, n = 3, iw = c(1L, 1L, 1L, 9L), rw = c(1, 2)), c(1, 2))),
    lsqr_nonfinite = quote(lsqr(diag(c(1e-300, 1)), c(1e300, 1))),
    lsqr_operator_scale = quote(lsqr(linear_operator(identity, identity, c(3, 3)), 1:3, scale = TRUE)),
    lsqr_operator_bad = quote(lsqr(linear_operator(function(x) 1, identity, c(3, 3)), 1:3)),
    lsmr_se = quote(lsmr(diag(3), 1:3, se = TRUE)),
    lsqr_exact_rank = quote(lsqr(cbind(1:3, 2 * (1:3)), 1:3, se = "exact")),
    lsqr_callback = quote(lsqr(diag(3), 1:3, callback = function(s) "yes")),
    fitted_no_A = quote(fitted(lsqr(diag(3), 1:3))),
    gsvd_columns = quote(gsvd(diag(3), diag(2))),
    gsvd_nonfinite = quote(gsvd(diag(c(1, NA)), diag(2))),
    tikhonov_columns = quote(tikhonov(diag(3), diag(2), 1:3)),
    tgsvd_k_range = quote(tgsvd(diag(3), NULL, 1:3, k = 9)),
    lcurve_tgsvd = quote(lcurve(tgsvd(diag(3), NULL, 1:3))),
    discrepancy_unreachable = quote(discrepancy(tikhonov(diag(3), NULL, 1:3), 100)),
    hybrid_nullspace = quote(tikhonov_hybrid(P$A, P$b, 1e-6, diff(diag(8)))),
    hybrid_nullspace_wrong = quote(tikhonov_hybrid(P$A, P$b, 1e-6, diff(diag(8)), matrix(1:8))),
    read_block_missing = quote(read_row_block("golden-no-such-folder", 999)))
  for (s in names(shaped)) {
    record(sprintf("errors/shaped/%s", s), eval(shaped[[s]]))
  }
  if (requireNamespace("terra", quietly = TRUE)) {
    r <- terra::rast(nrows = 4, ncols = 5, xmin = 0, xmax = 5, ymin = 0, ymax = 4,
                     crs = "EPSG:32631")
    terra::values(r) <- 1:20
    other <- terra::rast(nrows = 4, ncols = 5, crs = "EPSG:4326")
    raster_bad <- list(
      method = quote(interp2grid(r, r, method = "near")),
      crs = quote(interp2grid(r, other)),
      template = quote(interp2grid(r, 1)),
      both = quote(interp2grid(r, r, xnew = 1, ynew = 1)),
      memory = quote(interp2grid(r, r, memory = 0)),
      filename = quote(interp2grid(r, r, filename = 1)),
      points = quote(interp2points(r, cbind(1, 2, 3))),
      tiny = quote(interp2grid(r[1, , drop = FALSE], r)))
    for (s in names(raster_bad)) {
      record(sprintf("errors/raster/%s", s), eval(raster_bad[[s]]))
    }
  }
}

# ---------------------------------------------------------------------------

sections <- list(interp_small = record_interp_small,
                 interp_periodic = record_interp_periodic,
                 interp_threads = record_interp_threads,
                 interp_forms = record_interp_forms,
                 kernels = record_kernels,
                 least_squares = record_least_squares,
                 least_squares_threads = record_least_squares_threads,
                 row_blocks = record_row_blocks,
                 gsvd = record_gsvd,
                 regularization = record_regularization,
                 rasters = record_rasters,
                 errors = record_errors)
for (s in names(sections)) {
  t0 <- proc.time()[["elapsed"]]
  before <- length(golden$values)
  sections[[s]]()
  cat(sprintf("%-22s %4d entries %6.1f s\n", s, length(golden$values) - before,
              proc.time()[["elapsed"]] - t0))
}
results <- golden$values
cat(sprintf("%d entries in %.1f s (threads 1 and %d)\n", length(results),
            proc.time()[["elapsed"]] - started, many))

# Results never depend on the thread count: each "tmany" entry should
# equal its "t1" twin (a note only; the verdict is the comparison below).
many_names <- grep("/tmany(/|$)", names(results), value = TRUE)
twins <- sub("/tmany(/|$)", "/t1\\1", many_names)
unequal <- many_names[!mapply(function(a, b) identical(results[[a]], results[[b]]),
                              many_names, twins)]
cat(sprintf("%d of %d entries on %d threads equal their 1-thread twin\n",
            length(many_names) - length(unequal), length(many_names), many))
if (length(unequal)) cat(sprintf("thread-dependent: %s\n", unequal), sep = "")

if (mode == "save") {
  tmp <- paste0(file, ".part")
  saveRDS(list(results = results,
               info = list(nuro = as.character(utils::packageVersion("NURO")),
                           r = R.version.string,
                           library = find.package("NURO"))), tmp)
  if (!file.rename(tmp, file)) stop("could not write ", file)
  cat("saved", file, "\n")
  quit(status = 0)
}

saved <- readRDS(file)$results
considered <- function(names) if (public_only) grep("^internal/", names, value = TRUE, invert = TRUE) else names
expected <- considered(names(saved))
missing <- setdiff(expected, names(results))
differ <- Filter(function(n) !(n %in% missing) && !identical(saved[[n]], results[[n]]), expected)
extra <- setdiff(considered(names(results)), names(saved))
if (length(extra)) cat(sprintf("new entry (not in %s): %s\n", file, extra), sep = "")
if (length(missing)) cat(sprintf("MISSING: %s\n", missing), sep = "")
if (length(differ)) cat(sprintf("DIFFERS: %s\n", differ), sep = "")
bad <- length(missing) + length(differ)
cat(sprintf("%d of %d entries compared identical%s\n", length(expected) - bad,
            length(expected), if (public_only) " (internal/ entries left out)" else ""))
quit(status = if (bad) 1 else 0)
