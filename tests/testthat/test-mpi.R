# lsqr(comm =) on MPI ranks: the scripts in mpi/ run under mpirun (every
# run under a timeout, so that a hang fails the test rather than the
# suite); each rank saves what it got, and the results are compared here.

# Rmpi is looked for, not loaded: loading it starts MPI in this process,
# whose environment would then confuse the mpirun started from here.
skip_without_mpi <- function() {
  skip_if(!nzchar(system.file(package = "Rmpi")), "Rmpi is not installed")
  skip_if_not_installed("processx")
  skip_if(!nzchar(Sys.which("mpirun")), "mpirun (Open MPI) is not on the PATH")
  skip_if(!nzchar(Sys.which("timeout")), "timeout (coreutils) is not on the PATH")
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")), "MPI runs are not valgrind's")
}

# Runs mpi/<script> on `ranks` ranks with `args` (through mpi/rank.R, which
# loads what every script needs); returns the exit status, the output and
# the seconds it took.
# A preloaded library (the sanitizer's, in the memory checks) goes to the
# ranks only, not to mpirun.
run_ranks <- function(ranks, script, args = character(0), limit = 60) {
  started <- Sys.time()
  preload <- Sys.getenv("LD_PRELOAD")
  to_ranks <- c("-x", "R_LIBS", "-x", "NURO_VALGRIND",
                if (nzchar(preload)) c("-x", paste0("LD_PRELOAD=", preload),
                                       "-x", "ASAN_OPTIONS", "-x", "UBSAN_OPTIONS"))
  res <- processx::run(
    "timeout", c("-k", "5", limit, "mpirun", "--oversubscribe", to_ranks,
                 "-np", ranks, file.path(R.home("bin"), "Rscript"),
                 test_path("mpi", "rank.R"), script, args),
    # Open MPI's session directory goes into this session's temporary
    # directory, which R removes at the end, not into the system's.
    env = c("current", R_LIBS = paste(.libPaths(), collapse = ":"),
            TMPDIR = tempdir(), LD_PRELOAD = "", OMPI_ALLOW_RUN_AS_ROOT = "1",
            OMPI_ALLOW_RUN_AS_ROOT_CONFIRM = "1"),
    error_on_status = FALSE, stderr_to_stdout = TRUE, timeout = limit + 20)
  list(status = res$status, output = res$stdout,
       seconds = as.double(difftime(Sys.time(), started, units = "secs")))
}

# The results of every rank of a run of solve.R or faults.R.
rank_results <- function(prefix, ranks) {
  lapply(seq_len(ranks) - 1L, function(r) {
    readRDS(sprintf("%s-rank%d.rds", prefix, r))
  })
}

new_dir <- function() {
  dir <- tempfile("mpi-")
  dir.create(dir)
  dir
}

# The one-process solves of grid_problems(), which the grid runs must
# match: formed once for the tests that need them.
grid_reference <- local({
  whole <- NULL
  function() {
    if (is.null(whole)) {
      source(test_path("mpi", "problems.R"), local = TRUE)
      whole <<- lapply(grid_problems(), function(p) {
        do.call(lsqr, c(list(p$A, p$b), p$args))
      })
    }
    whole
  }
})

without_ranks <- function(fit) {
  fit$ranks <- NULL
  fit
}

# One rank without MPI: the native solve on a link that never sends.
test_that("one rank gives the bits of the one-process solve, without MPI", {
  link <- list2env(list(rank = 0L, ranks = 1L,
                        exchange = function(action, id, peer) NULL))
  source(test_path("mpi", "problems.R"), local = TRUE)
  for (name in c("plain", "by_row", "dense", "packed", "tiny")) {
    p <- mpi_problems()[[name]]
    form <- NURO:::matrix_form(p$A)
    b <- if (is.matrix(p$b)) p$b else as.double(p$b)
    x0 <- p$args$x0
    control <- list(damp = as.double(if (is.null(p$args$damp)) 0 else p$args$damp),
                    atol = 1e-8, btol = 1e-8, conlim = 1e8, itnlim = 60L,
                    se = isTRUE(p$args$se), scale = isTRUE(p$args$scale),
                    verbose = FALSE, passes = 2)
    link$agree <- function(max_abs, b_max) {
      list(rows = as.double(form$m), max_abs = max_abs, b_max = b_max)
    }
    for (threads in 1:2) {
      expect_identical(
        .Call(NURO:::C_nuro_lsqr_ranks, form$a, b, x0, control,
              c(1L, threads), link),
        .Call(NURO:::C_nuro_lsqr, form$a, b, x0, control, c(1L, threads),
              list(history = 0L, every = 1L, callback = NULL)),
        info = paste(name, threads))
    }
  }
})

test_that("1 to 4 ranks, spread or not, and every split give the one-process bits", {
  skip_without_mpi()
  source(test_path("mpi", "problems.R"), local = TRUE)
  problems <- mpi_problems()
  whole <- lapply(problems, function(p) {
    suppressMessages(do.call(lsqr, c(list(p$A, p$b), p$args)))
  })
  whole$files <- lsqr(problems$plain$A, problems$plain$b)
  dir <- new_dir()
  # The vectors of n spread over the ranks (every run but one) and not;
  # the messages through Rmpi's native routines (every run but one) or
  # through its R functions.
  runs <- list(c(1, TRUE, TRUE), c(2, TRUE, TRUE), c(2, TRUE, FALSE),
               c(3, TRUE, TRUE), c(3, FALSE, TRUE), c(4, TRUE, TRUE))
  for (run_of in runs) {
    ranks <- as.integer(run_of[1L])
    spread <- as.logical(run_of[2L])
    native <- as.logical(run_of[3L])
    blocks <- file.path(dir, sprintf("blocks-%d", ranks))
    write_row_blocks(problems$plain$A, problems$plain$b, blocks, ranks)
    prefix <- file.path(dir, sprintf("np%d-%s-%s", ranks, spread, native))
    run <- run_ranks(ranks, "solve.R", c(prefix, blocks, spread, native))
    expect_identical(run$status, 0L, info = run$output)
    got <- rank_results(prefix, ranks)
    for (r in seq_len(ranks)) {
      info <- sprintf("%d ranks (spread %s, native %s), rank %d", ranks,
                      spread, native, r - 1L)
      for (name in names(problems)) {
        for (split in names(got[[r]][[name]])) {
          expect_identical(without_ranks(got[[r]][[name]][[split]]),
                           whole[[name]], info = paste(info, name, split))
        }
      }
      expect_identical(without_ranks(got[[r]]$files), whole$files, info = info)
      expect_identical(got[[r]]$files$ranks[c("rank", "ranks")],
                       list(rank = r - 1L, ranks = ranks))
      # Every rank of several sends, and its sends are part of its
      # exchange.
      seen <- got[[r]]$files$ranks
      expect_identical(seen$messages > 0, ranks > 1L, info = info)
      expect_lte(seen$sending, seen$exchange)
      # Rank 0 reports a verbose solve, the others are silent.
      if (r == 1L) {
        expect_match(got[[r]]$messages, "^lsqr: ", all = FALSE)
      } else {
        expect_identical(got[[r]]$messages, character(0), info = info)
      }
    }
    offsets <- vapply(got, function(g) g$files$ranks$offset, 1)
    rows <- vapply(got, function(g) g$files$ranks$rows, 1)
    expect_identical(offsets, cumsum(c(0, rows))[seq_len(ranks)])
  }
})

test_that("ranks as a grid give the one-process bits, on every grid shape", {
  skip_without_mpi()
  whole <- grid_reference()
  dir <- new_dir()
  for (grid in list(c(2L, 2L), c(1L, 4L), c(4L, 1L), c(1L, 2L), c(2L, 1L),
                    c(1L, 3L))) {
    ranks <- prod(grid)
    prefix <- file.path(dir, paste(grid, collapse = "x"))
    run <- run_ranks(ranks, "grid.R", c(prefix, grid))
    expect_identical(run$status, 0L, info = run$output)
    got <- rank_results(prefix, ranks)
    for (r in seq_len(ranks)) {
      for (name in names(whole)) {
        info <- sprintf("grid %s, rank %d, %s", paste(grid, collapse = "x"),
                        r - 1L, name)
        expect_identical(without_ranks(got[[r]][[name]]), whole[[name]],
                         info = info)
        expect_identical(got[[r]][[name]]$ranks$grid, grid, info = info)
      }
    }
  }
})

test_that("gather = FALSE leaves each rank its own columns and the one-process estimates", {
  skip_without_mpi()
  whole <- grid_reference()
  dir <- new_dir()
  # A grid, and the row split with the vectors of n spread (a 3 x 1 grid).
  for (grid in list(c(2L, 2L), c(3L, 1L))) {
    ranks <- prod(grid)
    prefix <- file.path(dir, paste0("apart-", paste(grid, collapse = "x")))
    run <- run_ranks(ranks, "grid.R", c(prefix, grid, "apart"))
    expect_identical(run$status, 0L, info = run$output)
    got <- rank_results(prefix, ranks)
    for (name in names(whole)) {
      expected <- whole[[name]]
      n <- NROW(expected$x)
      returned <- logical(n)
      for (r in seq_len(ranks)) {
        info <- sprintf("grid %s, rank %d, %s", paste(grid, collapse = "x"),
                        r - 1L, name)
        fit <- got[[r]][[name]]
        span <- fit$ranks$columns
        own <- seq_len(n) >= span[1L] & seq_len(n) <= span[2L]
        for (v in intersect(c("x", "se"), names(expected))) {
          mine <- as.matrix(fit[[v]])
          expect_identical(mine[own, ], as.matrix(expected[[v]])[own, ],
                           info = paste(info, v))
          expect_true(all(is.na(mine[!own, ])), info = paste(info, v))
          expect_identical(dim(mine), dim(as.matrix(expected[[v]])))
        }
        scalars <- setdiff(names(expected), c("x", "se"))
        expect_identical(unclass(fit)[scalars], unclass(expected)[scalars],
                         info = info)
        if (grid[2L] > 1L) expect_true(any(!own), info = info)
        returned <- returned | own
      }
      expect_true(all(returned), info = name)
    }
  }
})

test_that("a grid that does not fit stops every rank with the same error", {
  skip_without_mpi()
  prefix <- file.path(new_dir(), "grid-faults")
  run <- run_ranks(4L, "grid.R", c(prefix, 2L, 2L, "errors"))
  expect_identical(run$status, 0L, info = run$output)
  got <- rank_results(prefix, 4L)
  for (r in 2:4) expect_identical(got[[r]], got[[1L]])
  head <- "^lsqr\\(\\) across 4 ranks: "
  expected <- c(
    count = "rank 0: `grid` = c\\(3, 2\\) places 6 ranks, but the run has 4",
    fraction = "rank 0: `grid` must be c\\(P, Q\\), two whole numbers",
    rows = "`A` must have the same number of rows on every rank of a grid row \\(rank 0 has 1, rank 1 has 0\\)\\.$",
    cols = "`A` must have the same number of columns on every rank of a grid column \\(rank 0 has 1, rank 2 has 0\\)\\.$",
    x0 = "`x0` must have length 70 \\(the columns of the blocks of a grid row\\), not 69",
    b = "`b` must be the same on every rank of a grid row \\(rank 3's differs from rank 2's\\)\\.$",
    damp = "rank 0: `damp` > 0 together with scale = TRUE is not solved on a `grid`",
    not_finite = "rank 3: `A` must contain only finite values",
    gather = "`gather` must be the same on every rank \\(rank 0 has FALSE, rank 3 has TRUE\\)\\.$",
    gather_na = "rank 0: `gather` must be TRUE or FALSE, not NA")
  for (case in names(expected)) {
    expect_match(got[[1L]][[case]], paste0(head, expected[[case]]), info = case)
  }
  expect_true(is.numeric(got[[1L]]$sound))
})

test_that("a faulty block or a disagreement stops every rank with the same error", {
  skip_without_mpi()
  prefix <- file.path(new_dir(), "faults")
  run <- run_ranks(3L, "faults.R", prefix)
  expect_identical(run$status, 0L, info = run$output)
  got <- rank_results(prefix, 3L)
  expect_identical(got[[2L]], got[[1L]])
  expect_identical(got[[3L]], got[[1L]])
  seen <- got[[1L]]
  head <- "^lsqr\\(\\) across 3 ranks: "
  expect_match(seen$b_length, paste0(head, "rank 1: `b` must have length 10 \\(the number of rows of `A`\\), not 9\\.$"))
  expect_match(seen$not_finite, paste0(head, "rank 2: `A` must contain only finite values \\(element 2 of `A@x` is NaN\\)\\.$"))
  expect_match(seen$columns, paste0(head, "`A` must have the same number of columns on every rank \\(rank 0 has 8, rank 1 has 7\\)\\.$"))
  expect_match(seen$damp, paste0(head, "`damp` must be the same on every rank \\(rank 0 has 0, rank 2 has 0.5\\)\\.$"))
  expect_match(seen$x0, paste0(head, "`x0` must be the same on every rank \\(rank 0 has NULL, rank 1 has a double vector of length 8\\)\\.$"))
  expect_match(seen$exact_se, paste0(head, "rank 0: `se` = \"exact\" needs all rows"))
  expect_match(seen$two_ranks, "rank 1: .*\\(rank 2 failed too\\)\\.?$")
  expect_true(is.numeric(seen$sound))
})

test_that("a rank that goes silent, is killed, interrupted or stopped ends every rank", {
  skip_without_mpi()
  cases <- list(silent = "rank 0 of 3 waited [0-9]+ s for rank 2: ending every rank",
                killed = "signal 9|killed|Killed",
                interrupted = "rank 2 of 3 was interrupted: ending every rank",
                stopped = "rank [01] of 3 waited [0-9]+ s for (rank [0-9]|its messages to be received): ending every rank",
                "killed grid" = "signal 9|killed|Killed")
  for (mode in names(cases)) {
    run <- run_ranks(3L, "lost.R", strsplit(mode, " ")[[1L]], limit = 60)
    expect_false(run$status == 0L, label = mode)
    expect_false(run$status == 124L, label = paste(mode, "(timed out)"))
    expect_lt(run$seconds, 30, label = paste(mode, "seconds"))
    expect_match(run$output, cases[[mode]], info = mode)
    expect_false(grepl("ended its solve", run$output), info = mode)
  }
})

test_that("row blocks on files hold the rows of A and b, and nothing else", {
  A <- Matrix::rsparsematrix(23, 7, 0.3)
  b <- matrix(rnorm(46), 23, 2)
  dir <- new_dir()
  forms <- list(A, as(A, "RsparseMatrix"), as.matrix(A))
  for (form in forms) {
    for (blocks in list(3L, c(0L, 20L, 3L))) {
      files <- write_row_blocks(form, b, dir, blocks)
      parts <- lapply(files$block, function(k) read_row_block(dir, k))
      # Each block in A's own class, the blocks together A itself.
      expect_identical(unique(lapply(parts, function(p) class(p$A))),
                       list(class(form)))
      joined <- do.call(rbind, lapply(parts, function(p) as.matrix(p$A)))
      expect_identical(joined, as.matrix(form))
      expect_identical(do.call(rbind, lapply(parts, `[[`, "b")), b)
      expect_identical(vapply(parts, `[[`, 1, "first"), files$first)
    }
  }
  # Cut where the stored entries are shared most evenly.
  P <- Matrix::sparseMatrix(i = c(1, 1, 1, 2, 3, 4), j = c(1, 2, 3, 1, 1, 1),
                            dims = c(4, 3), x = 1)
  expect_identical(write_row_blocks(P, 1:4, dir, 2)$rows, c(1L, 3L))
  packed <- list(m = 3, n = 2, iw = c(2L, 0L, 1L, 1L, 2L, 2L), rw = c(1, 2, 3))
  files <- write_row_blocks(packed, 1:3, dir, c(2, 1))
  expect_identical(read_row_block(dir, 2)$A,
                   list(m = 1L, n = 2, iw = c(1L, 2L), rw = 3))
  expect_error(read_row_block(dir, 5), "`block` must name a block")
  expect_error(write_row_blocks(A, b, dir, c(10, 10)), "must add up to the 23 rows")
  expect_error(write_row_blocks(A, b[-1, ], dir, 2), "`b` must have rows: 23")
  expect_error(write_row_blocks(A, b, NA, 2), "`dir` must be the path of a folder")
})

test_that("a folder keeps one set of row blocks", {
  A <- Matrix::rsparsematrix(20, 5, 0.4)
  b <- rnorm(20)
  dir <- new_dir()
  write_row_blocks(A, b, dir, 6)
  foreign <- readRDS(file.path(dir, "block-2.rds"))
  files <- write_row_blocks(A[1:10, ], b[1:10], dir, 3)
  # The blocks of the larger split are gone; no temporary file is left.
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("blocks.rds", sprintf("block-%d.rds", 1:3)))
  expect_error(read_row_block(dir, 5), "`block` must name a block")
  expect_identical(read_row_block(dir, 2)$b, b[files$first[2] - 1 + 1:files$rows[2]])
  # A block of another split put back in the folder is refused.
  saveRDS(foreign, file.path(dir, "block-2.rds"))
  expect_error(read_row_block(dir, 2), "belongs to another split")
  # A call that fails leaves the folder as it was.
  before <- tools::md5sum(list.files(dir, full.names = TRUE))
  expect_error(write_row_blocks(A, b[-1], dir, 2), "`b` must have length 20")
  expect_identical(tools::md5sum(list.files(dir, full.names = TRUE)), before)
})

test_that("comm is checked before any exchange", {
  expect_error(lsqr(diag(2), 1:2, grid = c(1, 2)), "`grid` needs `comm`")
  expect_error(lsqr(diag(2), 1:2, gather = FALSE), "`gather` = FALSE needs `comm`")
  op <- linear_operator(function(x) x, function(y) y, c(2L, 2L))
  expect_error(lsqr(op, 1:2, comm = 0),
               "`comm` cannot be used with a linear_operator()", fixed = TRUE)
  expect_error(lsqr(diag(2), 1:2, comm = -1), "`comm` must lie in")
  expect_error(lsqr(diag(2), 1:2, comm = 1.5), "`comm` must be a whole number")
})
