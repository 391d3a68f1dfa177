# The driver shared by lsqr() (lsqr.R) and lsmr() (lsmr.R): one interface,
# the checks, one .Call into the iteration named by `method`, the fit, its
# messages and warnings; and what R sees of a solve while it runs
# (histories, iterates, a callback). The forms of A, the checks of b and
# x0 and the result class are lsqr.R's.

# lsqr() and lsmr(): one interface, the iteration named by `method`. Only
# lsqr() has `passes` (LSMR walks A twice per iteration), `comm` and
# `grid` and `gather` (the ranks of an MPI run, mpi.R); lsmr()'s body
# finds passes = 2, comm = NULL, grid = NULL and gather = TRUE here, in
# the factory's frame.
least_squares_solver <- function(method) {
  passes <- 2
  comm <- NULL
  grid <- NULL
  gather <- TRUE
  solver <- function(A, b, damp = 0, atol = 1e-6, btol = 1e-6, conlim = 1e8,
                     itnlim = 2 * ncol(A), se = FALSE, x0 = NULL,
                     scale = FALSE, verbose = FALSE, threads = NULL,
                     passes = 2, history = FALSE, callback = NULL,
                     every = 1L, M = NULL, comm = NULL, grid = NULL,
                     gather = TRUE) {
    itnlim_missing <- missing(itnlim)
    # The solve on one process (link NULL) or on this rank's rows; each
    # argument is evaluated once, in the solve.
    solve_on <- function(link) {
      least_squares(method, A, b, damp, atol, btol, conlim,
                    if (itnlim_missing) default_itnlim else itnlim, se, x0,
                    scale, if (!is.null(link) && link$rank > 0L) FALSE else verbose,
                    threads, passes, history, callback, every, link, M)
    }
    if (!is.null(comm)) {
      # Refused before any rank is contacted, as every rank refuses it.
      if (!is.null(M)) {
        arg_error("M", "cannot be combined with `comm` (the ranks of an MPI run) yet.")
      }
      if (inherits(A, "linear_operator")) {
        arg_error("comm", paste("cannot be used with a linear_operator():",
                                "give each rank its rows of `A` as a matrix",
                                "(see write_row_blocks())."))
      }
      return(lsqr_ranks(comm, se, solve_on, grid, gather))
    }
    if (!is.null(grid)) {
      arg_error("grid", "needs `comm`: it places the ranks of an MPI run.")
    }
    if (!isTRUE(gather)) {
      arg_error("gather", "= FALSE needs `comm`: it leaves x with the ranks of an MPI run that own its columns.")
    }
    solve_on(NULL)
  }
  if (method != "lsqr") formals(solver)[c("passes", "comm", "grid", "gather")] <- NULL
  solver
}

# The default itnlim, 2 ncol(A), is formed in least_squares(): a
# row-packed list has no ncol().
default_itnlim <- structure(list(), class = "default_itnlim")

# What the native solve is given when nothing is tracked (the names are
# contract$lsq$track).
no_tracking <- list(history = 0L, every = 1L, callback = NULL)

# The driver of lsqr() and lsmr() (`method`): one .Call, the fit, its
# messages and warnings. The scalars go as given: the native call checks
# them in one go (these checks in R would cost a small solve several
# iterations) and asks for check_lsqr_scalars(), which words the error,
# when one is not sound.
least_squares <- function(method, A, b, damp, atol, btol, conlim, itnlim, se,
                          x0, scale, verbose, threads, passes, history,
                          callback, every, link = NULL, M = NULL) {
  form <- matrix_form(A)
  m <- form$m
  n <- form$n
  rhs <- right_hand_sides(b, m)
  on_grid <- !is.null(link$grid)
  if (on_grid) {
    # A block of the columns: the whole n, x0's and the default itnlim's,
    # is the ranks' to agree on (grid_checks).
    grid_checks(form, damp, scale, x0)
    link$itnlim_default <- identical(itnlim, default_itnlim)
    form$colnames <- NULL
  }
  if (identical(itnlim, default_itnlim)) {
    itnlim <- min(2 * n, .Machine$integer.max)
  }
  start <- start_values(x0, if (on_grid) NROW(x0) else n, rhs)
  exact <- identical(se, "exact")
  if (method == "lsmr" && isTRUE(se)) {
    arg_error("se", paste("= TRUE asks for LSQR's estimates, which LSMR does",
                          "not form; use se = \"exact\", or lsqr()."))
  }
  if (exact) {
    check_lsqr_scalars(damp, atol, btol, conlim, itnlim, se, scale, verbose,
                       passes)
    check_exact_se_size(m, n)
  }
  track <- if (isFALSE(history) && is.null(callback) && identical(every, 1L)) {
    no_tracking
  } else {
    tracking(history, callback, every, damp)
  }
  threads <- resolve_threads(threads)
  if (form_kind(form) == "functions") check_operator_options(scale, exact)
  # A right preconditioner (precondition.R): the solve runs on A M^-1.
  pre <- preconditioning(M, A, form, method, damp, se, start, scale, track,
                         threads)
  solved <- form
  if (!is.null(pre)) {
    solved <- pre$form
    start <- pre$start
    track <- pre$track
  }
  # Damping under a column scaling or from a start is solved as A stacked
  # on damp I, whose m + n rows the native code counts in 32 bits (an
  # unsound damp is left to the native check, which has it worded).
  if (is.numeric(damp) && length(damp) == 1L && isTRUE(damp > 0) &&
      (isTRUE(scale) || !is.null(start) || !is.null(M))) {
    check_int32_size(as.double(m) + n,
                     "The number of rows of `A` stacked on `damp` I (m + n)")
  }

  if (isTRUE(verbose)) elapsed <- proc.time()[["elapsed"]]
  # Read by name natively (the names are contract$lsq$control).
  control <- list(damp = damp, atol = atol, btol = btol, conlim = conlim,
                  itnlim = itnlim, se = if (exact) TRUE else se,
                  scale = scale, verbose = verbose, passes = passes,
                  method = method, M = pre$factor)
  solve <- function(control) {
    native_solve(method, solved$a, rhs$values, start, control,
                 c(threads, product_threads(threads, form)), track, link)
  }
  out <- solve(control)
  if (identical(out$what, "control")) {
    check_lsqr_scalars(damp, atol, btol, conlim, itnlim, se, scale, verbose,
                       passes)
    # Sound values of other classes or types, in plain form.
    control <- list(damp = as.double(damp), atol = as.double(atol),
                    btol = as.double(btol), conlim = as.double(conlim),
                    itnlim = as.double(itnlim), se = exact || isTRUE(se),
                    scale = isTRUE(scale), verbose = isTRUE(verbose),
                    passes = as.double(passes), method = method,
                    M = pre$factor)
    out <- solve(control)
  }
  if (!is.null(out$fault)) {
    stop_fault(out, form, list(b = rhs$values, x0 = start))
  }
  check_solution(out, rhs$k, method, scale, damp)

  fit <- lsqr_fit(out, form, rhs, method, damp, every)
  if (!is.null(pre)) fit <- pre$finish(fit)
  if (exact) fit$se <- exact_se(form, fit, rhs, damp)
  if (verbose) {
    lsqr_final_message(fit, proc.time()[["elapsed"]] - elapsed, method)
  }
  if (on_grid) itnlim <- link$itnlim
  warn_unconverged(fit, itnlim, atol, btol, conlim, method)
  fit
}

# history, callback and every as the native solve takes them:
# list(0 | 1 | 2, every, NULL or a wrapper of the callback).
tracking <- function(history, callback, every, damp) {
  keep <- if (identical(history, "iterates")) 2L else {
    if (!is.logical(history) || length(history) != 1L || is.na(history)) {
      arg_error("history", "must be TRUE, FALSE or \"iterates\", not %s.",
                describe(history))
    }
    as.integer(history)
  }
  if (!is.null(callback) && !is.function(callback)) {
    arg_error("callback", "must be a function(state) or NULL, not %s.",
              describe(callback))
  }
  check_whole(every, "every", lower = 1)
  list(history = keep, every = as.integer(every),
       callback = if (is.null(callback)) NULL else callback_caller(callback, damp))
}

# The callback as the native solve calls it: the state gets r1norm, and
# the answer must be TRUE (stop), FALSE or NULL (go on).
callback_caller <- function(callback, damp) {
  force(callback)
  function(state) {
    state$r1norm <- undamped_residual(state$rnorm, damp, state$xnorm)
    answer <- callback(state)
    if (is.null(answer) || identical(as.vector(answer), FALSE)) return(FALSE)
    if (identical(as.vector(answer), TRUE)) return(TRUE)
    arg_error("callback", "must return TRUE (stop), FALSE or NULL (go on), not %s.",
              describe(answer))
  }
}

# ||b - A x|| from the damped residual norm ||(b - A x, -damp x)|| and
# ||x|| (SciPy's r1norm from its r2norm), without squaring the norms
# themselves.
undamped_residual <- function(rnorm, damp, xnorm) {
  ratio <- ifelse(rnorm > 0, damp * xnorm / rnorm, 0)
  rnorm * sqrt(pmax(1 - ratio^2, 0))
}
