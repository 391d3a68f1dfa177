# lsqr() across the ranks of an MPI communicator (Rmpi, in Suggests). Each
# rank calls lsqr(A_r, b_r, comm = comm) with its own contiguous run of
# rows, the runs in rank order. The iteration runs natively on every rank
# (src/row_blocks.cpp); the sums that cross ranks pass along them in rank
# order through the exchange below, so every rank gets the bits of the
# one-process solve, for any number of ranks and any split of the rows.
#
# Faults are agreed on before any iteration: the ranks gather what each
# found at rank 0, which judges and tells every rank the same verdict.
# Every wait is bounded (option NURO.mpi.timeout, in seconds); a rank that
# waits in vain, fails or is interrupted during the solve ends its process
# with status 1, upon which mpirun ends the others (which would otherwise
# wait for it, until their own timeouts).

# Message tags: the start's objects, then one per exchange buffer
# (src/row_blocks.h has at most 6 + 2 * 1024 buffers, and a grid rank as
# many again for its grid row: see src/mpi_r.cpp).
rank_tags <- c(start = 20000L, buffers = 20001L)

default_rank_timeout <- 60

# lsqr(..., comm = comm) on this rank: solve_on(link) is lsqr()'s own
# solve, given this rank's link, so that lsqr() checks and finishes as on
# one process and only the native solve differs (native_solve). `se` is
# lsqr()'s argument (a promise, evaluated once). Errors before the ranks
# have agreed are agreed on first.
lsqr_ranks <- function(comm, se, solve_on, grid = NULL, gather = TRUE) {
  link <- rank_link(comm)
  tryCatch({
    if (!isTRUE(gather) && !isFALSE(gather)) {
      arg_error("gather", "must be TRUE or FALSE, not %s.", describe(gather))
    }
    link$gather <- gather
    if (identical(se, "exact")) {
      arg_error("se", "= \"exact\" needs all rows of `A` in one process; with `comm`, use se = TRUE.")
    }
    link$grid <- rank_grid(grid, link$ranks)
    fit <- solve_on(link)
    fit$ranks <- list(rank = link$rank, ranks = link$ranks,
                      offset = link$offset, rows = link$rows,
                      exchange = link$seconds, sending = link$sending,
                      messages = link$messages, spread = link$spread,
                      grid = if (is.null(link$grid)) c(link$ranks, 1L) else link$grid,
                    columns = if (gather) c(1, NROW(fit$x)) else link$columns)
    fit
  },
  error = function(e) {
    # An error within the solve leaves the others waiting for this rank.
    if (link$solving) {
      abort_ranks(link, sprintf("failed in the solve (%s)",
                                conditionMessage(e)))
    }
    if (link$agreed) stop(e)
    verdict <- rank_agree(link, list(error = conditionMessage(e)))
    stop(verdict$error, call. = FALSE)
  },
  interrupt = function(e) abort_ranks(link, "was interrupted"))
}

# The controls that every rank must give alike.
mpi_agreed_controls <- c("damp", "atol", "btol", "conlim", "itnlim", "se",
                         "scale")

# The .Call of lsqr() and lsmr() (`method`): on one process, or on this
# rank's rows.
native_solve <- function(method, a, b, x0, control, threads, track,
                         link = NULL) {
  if (is.null(link)) {
    # The iteration is the one control$method names.
    return(.Call(C_nuro_lsqr, a, b, x0, control, threads, track))
  }
  if (!identical(track, no_tracking)) {
    arg_error("comm", "cannot be used with `history`, `callback` or `every`: the ranks keep no history.")
  }
  agreed <- control[mpi_agreed_controls]
  if (isTRUE(link$itnlim_default)) agreed$itnlim <- "2 n"
  link$report <- list(rows = a[[2L]][1L], cols = a[[2L]][2L],
                      k = if (is.matrix(b)) ncol(b) else 1L,
                      control = agreed, x0 = x0, grid = link$grid,
                      gather = link$gather,
                      b_sums = if (!is.null(link$grid)) b_sums(b))
  out <- .Call(C_nuro_lsqr_ranks, a, b, x0, control, threads, link)
  link$solving <- FALSE
  if (is.null(out)) stop(link$verdict, call. = FALSE)
  out
}

# An Rmpi function, looked up when it is called. Written as Rmpi::f, it
# would have R CMD check load Rmpi to find f, and loading Rmpi starts MPI,
# whose session directory then stays behind in the check's temporary
# directory. Each is looked up once per session: the exchange calls them
# in its polling loops.
rmpi <- local({
  found <- new.env(parent = emptyenv())
  function(name) {
    if (is.null(found[[name]])) {
      assign(name, getExportedValue("Rmpi", name), envir = found)
    }
    found[[name]]
  }
})

# The link of this rank on communicator `comm`.
rank_link <- function(comm) {
  check_whole(comm, "comm", lower = 0)
  if (!requireNamespace("Rmpi", quietly = TRUE)) {
    stop(paste("`comm` needs the Rmpi package, which is not installed:",
               "install it (Debian: r-cran-rmpi; or install.packages(\"Rmpi\"))",
               "and run the script on every rank under mpirun."),
         call. = FALSE)
  }
  comm <- as.integer(comm)
  size <- if (comm < rmpi("mpi.comm.maxsize")()) rmpi("mpi.comm.size")(comm) else 0L
  if (size < 1L) {
    arg_error("comm", "must be an Rmpi communicator with ranks (0 for all the processes of mpirun); communicator %d has none.",
              comm)
  }
  link <- new.env(parent = emptyenv())
  link$comm <- comm
  link$rank <- as.integer(rmpi("mpi.comm.rank")(comm))
  link$ranks <- as.integer(size)
  link$timeout <- rank_timeout()
  link$spread <- rank_spread()
  # Seconds a wait polls before it sleeps: tens of milliseconds where every
  # rank has a core (a sleeping rank wakes late, and the pipelines' waits
  # are mostly shorter), none where ranks share them (a spinning rank would
  # hold up the one it waits for).
  local_ranks <- as.integer(Sys.getenv("OMPI_COMM_WORLD_LOCAL_SIZE", size))
  link$spin <- if (local_ranks > parallel::detectCores()) 0 else 0.02
  link$sent <- 0L
  link$keep <- list()
  link$agreed <- FALSE
  link$solving <- FALSE
  # The solve's messages go to Rmpi's native routines directly
  # (src/mpi_r.cpp), whose waits end every rank through link$lost() when
  # they have waited `waited` seconds in vain: what 1, the receive from
  # `peer`; 2, the sends.
  link$native <- rank_native()
  link$first_tag <- rank_tags[["buffers"]]
  link$lost <- function(what, peer, waited) {
    abort_ranks(link, waited_for(waited, if (what == 1L) peer else NA))
  }
  link$exchange <- function(action, id, peer) {
    switch(action,
           send_buffer(link, id, peer),
           receive_buffer(link, id, peer),
           settle(link))
    NULL
  }
  link$agree <- function(max_abs, b_max) {
    verdict <- rank_agree(link, c(link$report,
                                  list(max_abs = max_abs, b_max = b_max)))
    if (!is.null(verdict$error)) {
      link$verdict <- verdict$error
      return(NULL)
    }
    link$solving <- TRUE
    link$offset <- verdict$offsets[link$rank + 1L]
    link$rows <- link$report$rows
    if (is.null(link$grid)) return(verdict[c("rows", "max_abs", "b_max")])
    link$itnlim <- verdict$itnlim
    verdict[c("rows", "max_abs", "b_max", "cols", "starts", "itnlim")]
  }
  # Sends in flight at once: a rank's blocks, partial and finished (up to
  # 1024 each), the states of the norms to every rank, the finished
  # chunks of rows of a grid row to each of its ranks (32 per rank after
  # the first, at most 1024), and the receiving request.
  needed <- 2L * 1024L + as.integer(min(32 * size, 1024) * size) + size + 1L
  if (rmpi("mpi.request.maxsize")() < needed) rmpi("mpi.realloc.request")(needed)
  link
}

# The grid c(P, Q) of `ranks` ranks as integers, or NULL for the row split
# (grid NULL, or Q = 1, which is the row split).
rank_grid <- function(grid, ranks) {
  if (is.null(grid)) return(NULL)
  if (!is.numeric(grid) || length(grid) != 2L || anyNA(grid) ||
      any(grid < 1) || any(grid != round(grid))) {
    arg_error("grid", "must be c(P, Q), two whole numbers >= 1 (P grid rows by Q grid columns of ranks), not %s.",
              describe(grid))
  }
  if (prod(grid) != ranks) {
    arg_error("grid", "= c(%.0f, %.0f) places %.0f ranks, but the run has %d: P x Q must be the number of ranks.",
              grid[1L], grid[2L], prod(grid), ranks)
  }
  if (grid[2L] == 1) return(NULL)
  as.integer(grid)
}

# What a grid rank cannot solve exactly, refused on every rank alike:
# damping rows (damp with a column scaling or a start) would be spread
# over the grid, and a row-packed list may hold a row's columns out of
# order, which the sums along a grid row cannot follow.
grid_checks <- function(form, damp, scale, x0) {
  if (is.numeric(damp) && length(damp) == 1L && isTRUE(damp > 0) &&
      (isTRUE(scale) || !is.null(x0))) {
    arg_error("damp", "> 0 together with %s is not solved on a `grid` (its damping rows would lie across the grid); leave out `grid` to split the rows only.",
              if (isTRUE(scale)) "scale = TRUE" else "`x0`")
  }
  if (identical(form_kind(form), "packed") && form$m > 0L) {
    counts <- form$a[[4L]][seq_len(form$m)]
    cols <- form$a[[4L]][-seq_len(form$m)]
    same_row <- diff(rep.int(seq_len(form$m), counts)) == 0L
    if (any(same_row & diff(cols) <= 0L)) {
      arg_error("A", "as a row-packed list on a `grid` must hold the columns of each row in ascending order (row %d does not).",
                rep.int(seq_len(form$m), counts)[which(same_row & diff(cols) <= 0L)[1L]])
    }
  }
}

# Whether the ranks share the updates of the vectors of n (option
# NURO.mpi.spread; NA, the default: by the number of columns).
rank_spread <- function() {
  s <- getOption("NURO.mpi.spread", NA)
  if (!is.logical(s) || length(s) != 1L) {
    stop(sprintf("option NURO.mpi.spread must be TRUE, FALSE or NA, not %s.",
                 describe(s)), call. = FALSE)
  }
  s
}

# Whether the solve's messages go to Rmpi's native routines directly
# (option NURO.mpi.native, TRUE by default) or through its R functions.
rank_native <- function() {
  s <- getOption("NURO.mpi.native", TRUE)
  if (!isTRUE(s) && !isFALSE(s)) {
    stop(sprintf("option NURO.mpi.native must be TRUE or FALSE, not %s.",
                 describe(s)), call. = FALSE)
  }
  s
}

rank_timeout <- function() {
  t <- getOption("NURO.mpi.timeout", default_rank_timeout)
  if (!is.numeric(t) || length(t) != 1L || is.na(t) || t <= 0) {
    stop(sprintf("option NURO.mpi.timeout must be a number of seconds > 0, not %s.",
                 describe(t)), call. = FALSE)
  }
  as.double(t)
}

# ---------------------------------------------------------------------------
# The exchange: buffers sent without waiting (kept until settled) and
# received with a bounded wait.

send_buffer <- function(link, id, peer) {
  request <- link$sent + 1L
  link$sent <- request
  rmpi("mpi.isend")(link$buffers[[id + 1L]], 2L, peer,
                  rank_tags[["buffers"]] + id, link$comm, request)
}

receive_buffer <- function(link, id, peer) {
  rmpi("mpi.irecv")(link$buffers[[id + 1L]], 2L, peer,
                  rank_tags[["buffers"]] + id, link$comm, 0L)
  await(link, function() rmpi("mpi.test")(0L), peer)
}

# Waits until every send is delivered, so that its buffer may be written.
settle <- function(link) {
  count <- link$sent + 1L
  await(link, function() rmpi("mpi.testall")(count), NA)
  link$sent <- 0L
  link$keep <- list()
}

# Waits until done() holds: spinning first (ranks that work in step hear
# from each other within microseconds), then sleeping in growing steps,
# so that a rank left waiting gives its core to the others, and ending
# every rank when nothing comes within the timeout.
await <- function(link, done, peer, patience = 1) {
  start <- proc.time()[["elapsed"]]
  while (proc.time()[["elapsed"]] - start < link$spin) {
    if (done()) return(invisible())
  }
  pause <- 5e-5
  repeat {
    if (done()) return(invisible())
    waited <- proc.time()[["elapsed"]] - start
    if (waited > patience * link$timeout) {
      abort_ranks(link, waited_for(waited, peer))
    }
    Sys.sleep(pause)
    pause <- min(2 * pause, 0.001)
  }
}

waited_for <- function(waited, peer) {
  sprintf("waited %.0f s for %s", waited,
          if (is.na(peer)) "its messages to be received"
          else sprintf("rank %d", peer))
}

# Ends this process with status 1 (MPI's abort through Rmpi would exit
# with status 0, as if all were well): mpirun then ends every other rank,
# and a rank launched otherwise ends at its own next bounded wait.
abort_ranks <- function(link, what) {
  message(sprintf("lsqr() on rank %d of %d %s: ending every rank.",
                  link$rank, link$ranks, what))
  quit(save = "no", status = 1L, runLast = FALSE)
}

# ---------------------------------------------------------------------------
# The start: every rank's report (its error, or its shape, control, x0 and
# largest magnitudes) gathered at rank 0, judged there, and the verdict
# sent to every rank.

rank_agree <- function(link, report) {
  link$agreed <- TRUE
  others <- seq_len(link$ranks - 1L)
  if (link$rank == 0L) {
    reports <- c(list(report), lapply(others, receive_object, link = link))
    verdict <- judge_reports(reports)
    for (r in others) send_object(link, verdict, r)
  } else {
    send_object(link, report, 0L)
    verdict <- receive_object(0L, link)
  }
  settle(link)
  verdict
}

send_object <- function(link, x, peer) {
  bytes <- serialize(x, NULL)
  link$keep <- c(link$keep, list(bytes))
  request <- link$sent + 1L
  link$sent <- request
  rmpi("mpi.isend")(bytes, 4L, peer, rank_tags[["start"]], link$comm, request)
}

# Waits twice the timeout for rank 0's verdict, so that rank 0, which
# waits for every rank, is the one that names a rank gone silent.
receive_object <- function(peer, link) {
  await(link, function() {
    rmpi("mpi.iprobe")(peer, rank_tags[["start"]], link$comm, 0L)
  }, peer, if (link$rank == 0L) 1 else 2)
  bytes <- raw(rmpi("mpi.get.count")(4L, 0L))
  unserialize(rmpi("mpi.recv")(bytes, 4L, peer, rank_tags[["start"]],
                             link$comm, 0L))
}

# The verdict on the reports of ranks 0, 1, ...: list(error) for the first
# fault, else list(rows, max_abs, b_max, offsets) for the whole problem.
judge_reports <- function(reports) {
  ranks <- length(reports)
  failed <- which(!vapply(reports, function(r) is.null(r$error), TRUE))
  head <- sprintf("lsqr() across %d ranks: ", ranks)
  if (length(failed)) {
    also <- if (length(failed) > 1L) {
      sprintf(" (rank%s %s failed too)", if (length(failed) > 2L) "s" else "",
              paste(failed[-1L] - 1L, collapse = ", "))
    } else ""
    return(list(error = sprintf("%srank %d: %s%s", head, failed[1L] - 1L,
                                reports[[failed[1L]]]$error, also)))
  }
  # "`what` must ... on every rank" when a value differs between ranks.
  differ <- function(get, what) {
    values <- lapply(reports, get)
    bad <- which(!vapply(values, identical, TRUE, values[[1L]]))
    if (!length(bad)) return(NULL)
    shown <- function(v) if (is.null(v)) "NULL" else
      if (length(v) == 1L) format(v) else describe(v)
    sprintf("%s%s on every rank (rank 0 has %s, rank %d has %s).",
            head, what, shown(values[[1L]]), bad[1L] - 1L,
            shown(values[[bad[1L]]]))
  }
  controls <- mpi_agreed_controls
  grid <- reports[[1L]]$grid
  checks <- c(
    list(differ(function(r) r$grid, "`grid` must be the same"),
         if (is.null(grid)) {
           differ(function(r) r$cols, "`A` must have the same number of columns")
         } else grid_blocks_differ(reports, grid, head),
         differ(function(r) r$k, "`b` must have the same number of columns")),
    lapply(seq_along(controls), function(q) {
      differ(function(r) r$control[[controls[q]]],
             sprintf("`%s` must be the same", controls[q]))
    }),
    list(differ(function(r) r$x0, "`x0` must be the same"),
         differ(function(r) r$gather, "`gather` must be the same")))
  checks <- unlist(checks)
  if (length(checks)) return(list(error = checks[[1L]]))
  if (!is.null(grid)) return(judge_grid(reports, grid, head))
  rows <- vapply(reports, function(r) as.double(r$rows), 1)
  if (sum(rows) > .Machine$integer.max) {
    return(list(error = sprintf("%sthe ranks hold %.0f rows in all, more than %d.",
                                head, sum(rows), .Machine$integer.max)))
  }
  list(rows = sum(rows),
       max_abs = max(vapply(reports, function(r) r$max_abs, 1)),
       b_max = do.call(pmax, lapply(reports, function(r) r$b_max)),
       offsets = cumsum(c(0, rows))[seq_len(ranks)])
}

# On a P x Q grid (rank r at grid row r %/% Q, grid column r %% Q): the
# first fault of the blocks' shapes, or NULL. Each grid row's blocks have
# its rows, each grid column's its columns, at least one.
grid_blocks_differ <- function(reports, grid, head) {
  q_count <- grid[2L]
  r <- seq_along(reports) - 1L
  rows <- vapply(reports, function(x) as.double(x$rows), 1)
  cols <- vapply(reports, function(x) as.double(x$cols), 1)
  uneven <- function(values, lead, what, line) {
    bad <- which(values != values[lead])
    if (!length(bad)) return(NULL)
    first <- lead[bad[1L]]
    sprintf("%s`A` must have the same number of %s on every rank of a grid %s (rank %d has %.0f, rank %d has %.0f).",
            head, what, line, first - 1L, values[first], bad[1L] - 1L,
            values[bad[1L]])
  }
  empty <- which(cols < 1)
  row_leads <- (r %/% q_count) * q_count + 1L
  b_differs <- which(!vapply(r + 1L, function(k) {
    identical(reports[[k]]$b_sums, reports[[row_leads[k]]]$b_sums)
  }, TRUE))
  c(uneven(rows, row_leads, "rows", "row"),
    uneven(cols, r %% q_count + 1L, "columns", "column"),
    if (length(b_differs)) {
      sprintf("%s`b` must be the same on every rank of a grid row (rank %d's differs from rank %d's).",
              head, b_differs[1L] - 1L, row_leads[b_differs[1L]] - 1L)
    },
    if (length(empty)) {
      sprintf("%s`A` must have at least one column on every rank of a grid (rank %d has none).",
              head, empty[1L] - 1L)
    })[1L]
}

# Two sums of b (m x k) that tell one b from another as a rank gives it
# on a grid (the ranks of a grid row must give the same), without sending
# b itself.
b_sums <- function(b) {
  b <- as.double(b)
  c(sum(b), sum(b * seq_along(b)))
}

# The verdict on a grid's sound reports: the rows of all grid rows, the
# whole n (the columns of grid row 0's blocks) and the first column of
# each grid column, x0 checked against it, and the iteration limit (2 n
# by default).
judge_grid <- function(reports, grid, head) {
  q_count <- grid[2L]
  leads <- seq(1L, by = q_count, length.out = grid[1L])
  rows <- vapply(reports[leads], function(r) as.double(r$rows), 1)
  cols <- vapply(reports[seq_len(q_count)], function(r) as.double(r$cols), 1)
  n <- sum(cols)
  x0 <- reports[[1L]]$x0
  if (!is.null(x0) && NROW(x0) != n) {
    return(list(error = sprintf("%s`x0` must have %s %.0f (the columns of the blocks of a grid row), not %.0f.",
                                head, if (is.matrix(x0)) "rows:" else "length",
                                n, as.double(NROW(x0)))))
  }
  if (sum(rows) > .Machine$integer.max || n > .Machine$integer.max) {
    return(list(error = sprintf("%sthe grid holds %.0f rows and %.0f columns in all, more than %d.",
                                head, sum(rows), n, .Machine$integer.max)))
  }
  itnlim <- reports[[1L]]$control$itnlim
  row_offsets <- cumsum(c(0, rows))
  list(rows = sum(rows),
       max_abs = max(vapply(reports, function(r) r$max_abs, 1)),
       b_max = do.call(pmax, lapply(reports, function(r) r$b_max)),
       offsets = row_offsets[(seq_along(reports) - 1L) %/% q_count + 1L],
       cols = n, starts = cumsum(c(0, cols)),
       itnlim = if (identical(itnlim, "2 n")) min(2 * n, .Machine$integer.max)
                else as.double(itnlim))
}
