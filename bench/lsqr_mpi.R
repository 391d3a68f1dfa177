# lsqr() across MPI ranks (lsqr(A_r, b_r, comm = 0)) against the same
# solve in one process, side by side in one run: two wide ray matrices
# (straight rays through a 260 x 260 and a 500 x 500 grid, as in
# tomography: 16000 x 67600 and 21000 x 250000) and a tall random sparse
# one (4 10^5 x 10^5, 26 entries per row).
#
# 1. Time per iteration at 1, 2 and 4 ranks of one thread, each with the
#    vectors of n spread over the ranks (option NURO.mpi.spread = TRUE)
#    and as every rank updating all of them (FALSE), the scheme that the
#    shape picks by default marked; the speedups over one thread of the
#    one-process solve and over one rank; the time each rank spent in the
#    exchange (messages through Rmpi, and the waits for the other ranks)
#    and its share of the iteration; the one-process lsqr() on 1 and 4
#    threads, which a user with one machine would run instead. Per
#    iteration as (time(K2) - time(K1)) / (K2 - K1) with every stopping
#    test off, each time the least of three solves. Every rank builds
#    only its own rows (the rows come in fixed chunks, each from its own
#    seed, so the matrix does not depend on the split). Where the exchange goes: the messages' own cost, the waits
#    (the rest), how unevenly the work outside the exchange falls on the
#    ranks and their entries; the same run with the messages through
#    Rmpi's R functions (NURO.mpi.native = FALSE); and on the wide
#    matrices, 4 ranks on A' split by rows, whose exchange is that of A
#    split by columns (a 1 x 4 grid: the row sums of A v pass from rank to
#    rank, m of them, and no rank touches more than its n / 4 columns);
#    and on every matrix 4 ranks as the grids 2 x 2 and 1 x 4 of
#    lsqr(grid =) (rank (p, q) holds rows of grid row p by columns of grid
#    column q), its x gathered on every rank.
# 2. The physical limits: two streaming reads of the matrix's bytes (what
#    one iteration must read at least; the loop of bench/lsqr.R), on one
#    process; and for the exchange, passing n doubles from rank to rank
#    and back (the volume of one iteration's exchange at 2 ranks).
# 3. Identical bits: x of every run against the one-process x.
# 4. A model on paper of P machines on 10 Gb/s for 10^10 entries, from the
#    figures measured here, for both schemes and for ranks in a grid of
#    row blocks by column blocks (printed at the end).
#
# Arguments: the problems to run (default: all; the model needs ray500).
# Run from the package root, NURO and Rmpi installed (NURO on R_LIBS or in
# the library), on a shared machine under the benchmarks' lock:
#   flock /tmp/nuro-bench.lock Rscript bench/lsqr_mpi.R
# It starts mpirun itself (with --oversubscribe and, as root, the two
# OMPI_ALLOW_RUN_AS_ROOT variables); under mpirun the same file is the
# program of every rank.

suppressPackageStartupMessages({
  library(NURO)
  library(Matrix)
})

K1 <- 5
K2 <- 45
chunks <- 40                      # of each problem, in rank order
random_shape <- c(m = 4e5, n = 1e5, per_row = 26)

# ---------------------------------------------------------------------------
# The problems, chunk by chunk.

# Rays of chunk c through a grid x grid image (parallel beams: `rays`
# offsets at angle c of the chunks), each row the lengths of the ray in
# the cells it crosses, by sampling a quarter cell apart.
ray_chunk <- function(c, grid, rays) {
  theta <- pi * (c - 1) / chunks + 0.01
  offsets <- seq(-grid / 2 + 0.5, grid / 2 - 0.5, length.out = rays)
  h <- 0.25
  t <- seq(-grid * 0.71, grid * 0.71, by = h)
  ray <- rep(seq_along(offsets), each = length(t))
  s <- rep(offsets, each = length(t))
  tt <- rep(t, length(offsets))
  px <- grid / 2 + tt * cos(theta) - s * sin(theta)
  py <- grid / 2 + tt * sin(theta) + s * cos(theta)
  inside <- px >= 0 & px < grid & py >= 0 & py < grid
  cell <- floor(py[inside]) * grid + floor(px[inside]) + 1
  A <- sparseMatrix(i = ray[inside], j = cell, x = h,
                    dims = c(length(offsets), grid^2))
  set.seed(c)
  list(A = A, b = as.vector(A %*% runif(grid^2)) + rnorm(nrow(A), sd = 0.1))
}

random_chunk <- function(c) {
  set.seed(1000 + c)
  rows <- random_shape[["m"]] / chunks
  per <- random_shape[["per_row"]]
  A <- sparseMatrix(i = rep(seq_len(rows), each = per),
                    j = sample.int(random_shape[["n"]], rows * per, TRUE),
                    x = rnorm(rows * per), dims = c(rows, random_shape[["n"]]))
  list(A = A, b = rnorm(rows))
}

problems <- list(ray260 = function(c) ray_chunk(c, 260, 400),
                 ray500 = function(c) ray_chunk(c, 500, 525),
                 random = random_chunk)

# Chunks `which` of a problem as one matrix and right-hand side.
build <- function(problem, which) {
  parts <- lapply(which, problems[[problem]])
  list(A = do.call(rbind, lapply(parts, `[[`, "A")),
       b = unlist(lapply(parts, `[[`, "b")))
}

solve_time <- function(A, b, k, threads, comm = NULL, grid = NULL) {
  if (!is.null(comm)) Rmpi::mpi.barrier(comm)
  t0 <- proc.time()[["elapsed"]]
  fit <- lsqr(A, b, atol = 0, btol = 0, conlim = 0, itnlim = k,
              threads = threads, comm = comm, grid = grid)
  list(seconds = proc.time()[["elapsed"]] - t0, fit = fit)
}

# The solves of K1 and K2 iterations, `repeats` times each: the fastest of
# each (on ranks: by the slowest rank, the same solve on every rank), so
# that a moment's load from elsewhere on a shared machine does not decide
# the figure (the least difference of pairs would favour a pair whose
# short solve was slowed). per_iteration: this process's.
timed_solves <- function(A, b, threads, comm = NULL, grid = NULL,
                         repeats = 3) {
  fastest <- function(k) {
    best <- NULL
    for (r in seq_len(repeats)) {
      run <- solve_time(A, b, k, threads, comm, grid)
      run$slowest <- if (is.null(comm)) run$seconds else
        Rmpi::mpi.allreduce(run$seconds, 2L, "max", comm)
      if (is.null(best) || run$slowest < best$slowest) best <- run
    }
    best
  }
  short <- fastest(K1)
  long <- fastest(K2)
  list(per_iteration = (long$seconds - short$seconds) / (K2 - K1),
       short = short, long = long)
}

# The problem min ||A' y - c|| of a problem (c random, the same for any
# split).
transposed <- function(p) {
  force(p)  # (building it draws random numbers)
  set.seed(7)
  list(A = as(t(p$A), "CsparseMatrix"), b = runif(ncol(p$A)))
}

# ---------------------------------------------------------------------------
# A rank: its chunks, two solves, and the exchange limit at 2 ranks.

# layout "rows": the rank's chunks of rows of A; "columns": its block of
# the columns of A as rows of A' (the problem min ||A' y - c||, whose
# exchange is that of A split by columns over the ranks: the row sums of
# A v pass from rank to rank, the columns' vectors stay on their rank);
# "PxQ": the ranks as a P x Q grid (lsqr(grid =)), rank (p, q) with the
# chunks of rows of grid row p and the columns of grid column q (runs of
# columns with about equal entries, as a user would share the work: the
# ray matrices' middle columns, the cells near the image's centre, are
# crossed by more rays than those near its corners).
rank_main <- function(problem, threads, spread, native, layout, out) {
  suppressPackageStartupMessages(library(Rmpi))
  options(NURO.mpi.spread = spread, NURO.mpi.native = native)
  rank <- mpi.comm.rank(0)
  ranks <- mpi.comm.size(0)
  grid <- NULL
  if (grepl("^[0-9]+x[0-9]+$", layout)) {
    grid <- as.integer(strsplit(layout, "x")[[1L]])
  }
  row_blocks <- if (is.null(grid)) ranks else grid[1L]
  if (layout == "rows" || !is.null(grid)) {
    owner <- sort(rep_len(seq_len(row_blocks), chunks))
    mine <- split(seq_len(chunks), factor(owner, levels = seq_len(row_blocks)))
    p <- build(problem, mine[[(if (is.null(grid)) rank else rank %/% grid[2L]) + 1L]])
    if (!is.null(grid)) {
      entries <- mpi.allreduce(as.double(diff(p$A@p)), 2L, "sum", 0L)
      share <- cumsum(entries) / sum(entries)
      cut <- c(0L, vapply(seq_len(grid[2L] - 1L) / grid[2L], function(f) {
        which.max(share >= f)
      }, 1L), ncol(p$A))
      q <- rank %% grid[2L]
      p$A <- p$A[, seq.int(cut[q + 1L] + 1L, cut[q + 2L]), drop = FALSE]
    }
  } else {
    whole <- transposed(build(problem, seq_len(chunks)))
    cut <- round(seq(0, nrow(whole$A), length.out = ranks + 1L))
    take <- seq.int(cut[rank + 1L] + 1L, length.out = cut[rank + 2L] - cut[rank + 1L])
    p <- list(A = whole$A[take, , drop = FALSE], b = whole$b[take])
    rm(whole)
  }
  timed <- timed_solves(p$A, p$b, threads, comm = 0, grid = grid)
  short <- timed$short
  long <- timed$long
  per <- function(what) (long$fit$ranks[[what]] - short$fit$ranks[[what]]) / (K2 - K1)
  result <- list(per_iteration = timed$per_iteration,
                 exchange = per("exchange"), sending = per("sending"),
                 messages = per("messages"),
                 x = long$fit$x, nnz = length(p$A@x),
                 spread = long$fit$ranks$spread)
  if (ranks == 2L) {
    # n doubles to the other rank and back, as one iteration's chain and
    # final vector at 2 ranks.
    v <- double(ncol(p$A))
    mpi.barrier(0)
    t0 <- proc.time()[["elapsed"]]
    for (k in 1:20) {
      if (rank == 0L) {
        mpi.send(v, 2L, 1L, 1L, 0L)
        v <- mpi.recv(v, 2L, 1L, 2L, 0L)
      } else {
        v <- mpi.recv(v, 2L, 0L, 1L, 0L)
        mpi.send(v, 2L, 0L, 2L, 0L)
      }
    }
    result$pass_limit <- (proc.time()[["elapsed"]] - t0) / 20
  }
  saveRDS(result, sprintf("%s-rank%d.rds", out, rank))
  invisible(mpi.finalize())
}

# ---------------------------------------------------------------------------
# The driver.

# The ranks unbound (--bind-to none), as the one-process solve runs: Open
# MPI binds one or two ranks to the first cores, which on a shared machine
# may be busy, and slowed 1 rank of the 16000 x 67600 ray matrix to 1.6
# times the one-process solve.
run_ranks <- function(problem, ranks, threads, spread, native, layout) {
  out <- tempfile("lsqr-mpi-")
  script <- normalizePath(sub("^--file=", "", grep("^--file=",
                                                    commandArgs(FALSE),
                                                    value = TRUE)))
  status <- system2("timeout", c("900", "mpirun", "--oversubscribe",
                                 "--bind-to", "none",
                                 "-x", "R_LIBS", "-np", ranks,
                                 file.path(R.home("bin"), "Rscript"), script,
                                 "rank", problem, threads, spread, native,
                                 layout, out),
                    env = c(paste0("R_LIBS=", paste(.libPaths(), collapse = ":")),
                            "OMPI_ALLOW_RUN_AS_ROOT=1",
                            "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1"))
  if (status != 0) stop(sprintf("mpirun on %d ranks failed", ranks))
  lapply(seq_len(ranks) - 1L, function(r) {
    readRDS(sprintf("%s-rank%d.rds", out, r))
  })
}

# Two streaming reads of A's bytes as the dgCMatrix holds them (values,
# row indices, column offsets), by the plain loop of bench/lsqr.R: what
# any iteration reads at least.
read_limit <- function(A) {
  best <- Inf
  for (i in 1:3) {
    out <- .C("stream_loop", reps = 10L, nnz = length(A@x), idx = A@i,
              val = A@x, lines = ncol(A), ptr = A@p, sink = 0, seconds = 0)
    best <- min(best, out$seconds)
  }
  2 * best / 10
}

# The scheme lsqr() picks by default for m x n (spread_columns() of
# src/sparse/row_blocks.cpp).
default_spread <- function(m, n) n >= 4096

driver <- function(which) {
  source(file.path("bench", "shlib.R"))
  load_shlib(file.path("bench", "lsqr_products.cpp"), "lsqr_products.cpp",
             "PKG_CXXFLAGS = -ffp-contract=off")
  # Ranks, whether they spread the vectors of n (NA: one rank), whether
  # the messages go to Rmpi's native routines (else through its R
  # functions), and the layout (see rank_main; "columns" on the wide
  # matrices only).
  configs <- list(list(1, NA, TRUE, "rows"), list(2, FALSE, TRUE, "rows"),
                  list(2, TRUE, TRUE, "rows"), list(4, FALSE, TRUE, "rows"),
                  list(4, TRUE, TRUE, "rows"), list(4, TRUE, FALSE, "rows"),
                  list(4, TRUE, TRUE, "columns"), list(4, TRUE, TRUE, "2x2"),
                  list(4, TRUE, TRUE, "1x4"))
  model_inputs <- list()
  for (problem in which) {
    whole <- build(problem, seq_len(chunks))
    nnz <- length(whole$A@x)
    m <- nrow(whole$A)
    n <- ncol(whole$A)
    cat(sprintf("\n== %s matrix: %d x %d, %.3g entries\n", problem, m, n, nnz))
    one <- lapply(c(1, 4), function(th) {
      timed <- timed_solves(whole$A, whole$b, th)
      list(threads = th, per_iteration = timed$per_iteration,
           x = timed$long$fit$x)
    })
    base <- one[[1L]]$per_iteration
    limit <- read_limit(whole$A)
    cat(sprintf("%-34s %9s %9s %9s %9s %7s %9s %7s %7s %7s %6s\n", "", "ms/iter",
                "/1 thread", "/1 rank", "exch ms", "share", "identical",
                "msgs", "msg ms", "uneven", "nnz"))
    for (o in one) {
      cat(sprintf("%-34s %9.2f %9.2f %9s %9s %7s %9s\n",
                  sprintf("one process, %d thread%s", o$threads,
                          if (o$threads > 1) "s" else ""),
                  1000 * o$per_iteration, base / o$per_iteration, "", "", "",
                  identical(o$x, one[[1L]]$x)))
    }
    rows <- list()
    for (cfg in configs) {
      ranks <- cfg[[1L]]
      spread <- cfg[[2L]]
      native <- cfg[[3L]]
      layout <- cfg[[4L]]
      if (layout == "columns") {
        if (m >= n) next
        t_whole <- transposed(whole)
        reference <- solve_time(t_whole$A, t_whole$b, K2, 1)$fit$x
        rm(t_whole)
      } else {
        reference <- one[[1L]]$x
      }
      got <- run_ranks(problem, ranks, 1, spread, native, layout)
      per <- max(vapply(got, `[[`, 1, "per_iteration"))
      exch <- mean(vapply(got, `[[`, 1, "exchange"))
      same <- all(vapply(got, function(g) identical(g$x, reference), TRUE))
      stopifnot(all(vapply(got, `[[`, TRUE, "spread") == isTRUE(spread)))
      picked <- ranks > 1 && layout == "rows" &&
        identical(spread, default_spread(m, n))
      label <- sprintf("%d rank%s x 1 thread%s%s%s%s", ranks,
                       if (ranks > 1) "s" else "",
                       if (is.na(spread) || !layout %in% c("rows", "columns")) ""
                       else if (spread) ", spread" else ", today's",
                       if (native) "" else ", via R",
                       if (layout == "columns") ", A' (1x4 grid)" else
                         if (layout != "rows") sprintf(", grid %s", layout) else "",
                       if (picked) " *" else "")
      if (is.null(rows$one_rank)) rows$one_rank <- per
      # Where the exchange goes: the messages' own cost (their sends, and
      # as much again for their receives) and the rest, waits for the
      # other ranks; and how unevenly the ranks' work is shared (the
      # largest time outside the exchange less the smallest).
      messages <- mean(vapply(got, `[[`, 1, "messages"))
      cost <- 2 * mean(vapply(got, `[[`, 1, "sending"))
      work <- vapply(got, function(g) g$per_iteration - g$exchange, 1)
      entries <- vapply(got, `[[`, 1, "nnz")
      cat(sprintf("%-34s %9.2f %9.2f %9.2f %9.2f %6.0f%% %9s %7.0f %7.2f %7.2f %6.2f\n",
                  label, 1000 * per, base / per, rows$one_rank / per,
                  1000 * exch, 100 * exch / per, same, messages, 1000 * cost,
                  1000 * (max(work) - min(work)), max(entries) / mean(entries)))
      if (ranks == 2 && isTRUE(spread)) pass <- got[[1L]]$pass_limit
    }
    # What a rank of four computes, alone: the one-process solve on the
    # rows of rank 0, against a quarter of the whole.
    quarter <- build(problem, seq_len(chunks / 4))
    alone <- timed_solves(quarter$A, quarter$b, 1)$per_iteration
    cat(sprintf("the rows of one rank of 4 alone, one process: %.2f ms an iteration, %.2f times a quarter of the whole\n",
                1000 * alone, alone / (base / 4)))
    cat("  (* the scheme the shape picks by default; msgs: messages a rank sends an iteration;",
        "msg ms: their cost, sends and receives; uneven: the largest time of a rank outside",
        "the exchange less the smallest; nnz: the largest rank's entries over the mean)\n")
    cat(sprintf("limits: two reads of A %.2f ms (one process); n doubles there and back between 2 ranks %.2f ms\n",
                1000 * limit, 1000 * pass))
    model_inputs[[problem]] <- list(per_nnz = base / nnz, n = n, m = m)
    if (problem == "ray500") {
      # The part of an iteration that goes with the columns (the vectors
      # of n), from a matrix of the same n with 1/8 the rays.
      few <- build(problem, seq_len(chunks / 8))
      t_few <- timed_solves(few$A, few$b, 1)$per_iteration
      slope <- (base - t_few) / (nnz - length(few$A@x))
      per_column <- (t_few - slope * length(few$A@x)) / n
      # What every rank still does per column when they are spread: v
      # scaled and copied out of the ring, two streaming passes.
      v <- runif(n)
      t0 <- proc.time()[["elapsed"]]
      for (k in 1:200) w <- v * 0.5
      per_column_whole <- 2 * (proc.time()[["elapsed"]] - t0) / 200 / n
    }
    u <- whole$b
    t0 <- proc.time()[["elapsed"]]
    for (k in 1:20) .Call(NURO:::C_nuro_dnrm2, length(u), u, 1L)
    norm_per_row <- (proc.time()[["elapsed"]] - t0) / 20 / length(u)
  }
  if ("ray500" %in% which) {
    print_model(model_inputs, norm_per_row, per_column, per_column_whole)
  }
}

# Time per iteration of the same solve on P machines joined by 10 Gb/s
# for 10^10 entries (rays of 500 entries: m = 2 10^7 rows), from this
# machine's figures: the work per entry of an iteration (one thread; on
# 16 threads at 80% efficiency), the work per column, the recurrence of
# ||u|| per row (which runs through the machines one after the other),
# and per iteration the messages: the partial sums of A'u through every
# machine (n doubles over each link, pipelined by blocks of columns), the
# finished A'u to every machine (in the model a pipelined ring, again n
# doubles over each link), and the state of ||u|| through the P machines
# (50 microseconds a hop on the network, Rmpi's call included).
#   today's: every machine updates the whole vectors of n (counted as on
#     one thread, since their norms run in order);
#   spread:  each machine updates n / P of them (its pass for ||v|| runs
#     within the ring, in turn with the others) and only scales and copies
#     v whole; the pass's state goes through the P machines once more.
# The links carry the same volume in both: every machine needs the whole
# v for its rows' A v.
#   grid:    the machines in an R x Q grid (R row blocks by Q column
#     blocks, R Q = P, the grid of the least time for each P): the row
#     sums of A v pass along the Q machines of a row block (m / R partial
#     sums over each link, then the finished u of the block round them),
#     the column sums of A'u along the R machines of a column block (n / Q
#     and the finished v of the block), every machine scales and copies
#     the m / R values of its u and the n / Q of its v and updates n / P
#     of x and w; ||u|| as before (R - 1 hops), the pass over the columns
#     through all P owners in column order (P - 1 hops). R = 1 needs no
#     exchange of A'u, Q = 1 none of A v (the spread scheme).
print_model <- function(inputs, norm_per_row, per_column, per_column_whole) {
  per_nnz <- mean(vapply(inputs, `[[`, 1, "per_nnz"))
  nnz <- 1e10
  m <- nnz / 500
  link <- 10e9 / 8
  hop <- 50e-6
  cat("\n== Model: 10^10 entries on P machines joined by 10 Gb/s\n")
  cat(sprintf("measured here: %.2f ns per entry and iteration (one thread), %.2f ns per column (the n-vectors), %.2f ns of it on every machine when spread, %.2f ns per row of ||u||\n",
              1e9 * per_nnz, 1e9 * per_column, 1e9 * per_column_whole,
              1e9 * norm_per_row))
  iteration <- function(P, n, spread) {
    columns <- if (spread) n * (per_column_whole + per_column / P) else n * per_column
    work <- nnz / P * per_nnz / (16 * 0.8) + columns
    chain <- 2 * 8 * n / link
    norm <- (if (spread) 2 else 1) * (P - 1) * hop + m * norm_per_row
    c(work = work, chain = chain, norm = norm, total = work + chain + norm)
  }
  on_grid <- function(R, Q, n) {
    P <- R * Q
    work <- nnz / P * per_nnz / (16 * 0.8) +
      (m / R + n / Q) * per_column_whole + n / P * per_column
    chain <- 2 * 8 * ((if (Q > 1) m / R else 0) + (if (R > 1) n / Q else 0)) / link
    norm <- (R - 1 + P - 1) * hop + m * norm_per_row
    c(work = work, chain = chain, norm = norm, total = work + chain + norm,
      R = R, Q = Q)
  }
  # Every grid of P machines (the table shows the fastest; the count of
  # machines asks whether any keeps the exchange below half).
  grids <- function(P, n) {
    R <- Filter(function(r) P %% r == 0, seq_len(P))
    lapply(R, function(r) on_grid(r, P / r, n))
  }
  schemes <- list(today = function(P, n) list(iteration(P, n, FALSE)),
                  spread = function(P, n) list(iteration(P, n, TRUE)),
                  grid = grids)
  fastest <- function(times) {
    times[[which.min(vapply(times, `[[`, 1, "total"))]]
  }
  under_half <- function(times) {
    any(vapply(times, function(t) t[["chain"]] + t[["norm"]] < t[["work"]], TRUE))
  }
  named <- c(today = "today's", spread = "spread", grid = "grid")
  cat(sprintf("%10s %6s %9s %10s %10s %10s %10s %9s\n", "n", "P", "scheme",
              "work s", "chains s", "norms s", "total s", "exchange"))
  for (n in c(1e6, 1e7, 1e8)) {
    for (scheme in names(schemes)) {
      for (P in c(16, 64, 256)) {
        t <- fastest(schemes[[scheme]](P, n))
        label <- if (scheme == "grid") {
          sprintf("%dx%d", as.integer(t[["R"]]), as.integer(t[["Q"]]))
        } else named[[scheme]]
        cat(sprintf("%10.0e %6d %9s %10.3f %10.3f %10.3f %10.3f %8.0f%%\n", n, P,
                    label, t[["work"]], t[["chain"]], t[["norm"]], t[["total"]],
                    100 * (t[["chain"]] + t[["norm"]]) / t[["total"]]))
      }
    }
    for (scheme in names(schemes)) {
      # The largest count (up to 4096; a prime count has only the grids
      # 1 x P and P x 1).
      P <- max(Filter(function(P) under_half(schemes[[scheme]](P, n)),
                      seq_len(4096)), 1)
      cat(sprintf("  n = %.0e, %s: the exchange stays below half the time up to P = %d machines\n",
                  n, named[[scheme]], P))
    }
  }
}

args <- commandArgs(TRUE)
if (length(args) && args[1L] == "rank") {
  rank_main(args[2L], as.integer(args[3L]), as.logical(args[4L]),
            as.logical(args[5L]), args[6L], args[7L])
} else {
  driver(if (length(args)) args else names(problems))
}
