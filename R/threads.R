# The package's one thread convention. Every function with a `threads`
# argument resolves it here, once, and hands the count to native code, which
# never reads options or the environment itself.
#
# Order: the argument, else getOption("NURO.threads"), else half the
# cores (at least one), as data.table does: a laptop or a shared server
# rarely has all its cores free, and a round of blocks is as slow as its
# slowest thread, so a default that leaves room for other programs is never
# slower than one thread, and rarely much slower than all of them. The
# native code adds its own cap per call: a thread per block of work, so
# that small problems run on the calling thread. The count is then capped by the number of cores, by OMP_THREAD_LIMIT when
# that is set, and by 2 when _R_CHECK_LIMIT_CORES_ is set (as R CMD check
# --as-cran does), so that it always lies in 1..cores. Results never depend
# on it: the native code gives the same bits on any number of threads.

resolve_threads <- function(threads = NULL) {
  if (is.null(threads)) {
    threads <- getOption("NURO.threads")
    if (!is.null(threads)) check_thread_count(threads, "options(NURO.threads)")
  } else {
    check_thread_count(threads, "threads")
  }
  cores <- available_cores()
  if (is.null(threads)) threads <- max(1L, cores %/% 2L)
  as.integer(min(threads, cores, thread_limit()))
}

# A thread count: one whole number >= 1, or Inf for as many as allowed.
check_thread_count <- function(threads, name) {
  check_whole(threads, name, lower = 1, upper = Inf)
}

# The number of cores, found once per session: detectCores() runs a shell
# command on Linux (milliseconds, longer than many whole interpolations).
available_cores <- local({
  cores <- NULL
  function() {
    if (is.null(cores)) {
      found <- detectCores()
      cores <<- if (is.na(found) || found < 1L) 1L else as.integer(found)
    }
    cores
  }
})

# The tightest of OMP_THREAD_LIMIT and the check limit; Inf when neither is
# set. A value of OMP_THREAD_LIMIT that is not a positive whole number is
# ignored, as OpenMP runtimes ignore it.
thread_limit <- function() {
  limit <- Inf
  omp <- Sys.getenv("OMP_THREAD_LIMIT")
  if (nzchar(omp)) {
    omp <- suppressWarnings(as.numeric(omp))
    if (!is.na(omp) && omp >= 1 && omp == round(omp)) limit <- omp
  }
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check) && !identical(tolower(check), "false")) {
    limit <- min(limit, 2)
  }
  limit
}
