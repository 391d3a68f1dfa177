# The package's one thread convention. Every function with a `threads`
# argument resolves it here, once, and hands the count to native code, which
# never reads options or the environment itself.
#
# Order: the argument, else getOption("NURO.threads"), else half the cores
# this process may use (at least one), as data.table does: a laptop or a
# shared server rarely has all its cores free, and a round of blocks is as
# slow as its slowest thread, so a default that leaves room for other
# programs is never slower than one thread, and rarely much slower than all
# of them. The cores are those of the process, not of the machine: its
# affinity mask (taskset, a Slurm allocation, a container's cpuset) and its
# cgroup's CPU quota (a container limited to two CPUs). The native code adds
# its own cap per call: a thread per block of work, so that small problems
# run on the calling thread. The count is then capped by the number of
# cores, by OMP_THREAD_LIMIT when that is set, and by 2 when
# _R_CHECK_LIMIT_CORES_ is set (as R CMD check --as-cran does), so that it
# always lies in 1..cores. In a forked child (parallel::mclapply) native
# code runs on one thread whatever it is asked, and the count is 1 there.
# Results never depend on it: the native code gives the same bits on any
# number of threads.

resolve_threads <- function(threads = NULL) {
  if (is.null(threads)) {
    threads <- getOption("NURO.threads")
    if (!is.null(threads)) check_thread_count(threads, "options(NURO.threads)")
  } else {
    check_thread_count(threads, "threads")
  }
  cores <- available_cores()
  if (is.null(threads)) threads <- max(1L, cores %/% 2L)
  count <- as.integer(min(threads, cores, thread_limit()))
  if (count > 1L && .Call(C_nuro_threads_info)$forked) {
    note_forked_child(count)
    count <- 1L
  }
  count
}

# The number of threads that a call of this session uses when it is given
# no `threads` argument, as resolve_threads() finds it.
nuro_threads <- function() resolve_threads(NULL)

# In a forked child the workers of the parent are gone, and native code runs
# on one thread; say so once per session, so that a count asked for is not
# silently ignored.
forked_noted <- new.env(parent = emptyenv())

note_forked_child <- function(count) {
  if (isTRUE(forked_noted$done)) return(invisible(FALSE))
  forked_noted$done <- TRUE
  message(sprintf(paste(
    "NURO: this process is a fork (as parallel::mclapply() makes), where",
    "native code runs on one thread: %d threads are not used here. This",
    "note is given once per session."), count))
  invisible(TRUE)
}

# A thread count: one whole number >= 1, or Inf for as many as allowed.
check_thread_count <- function(threads, name) {
  check_whole(threads, name, lower = 1, upper = Inf)
}

# The number of cores this process may use, found once per session (on
# Linux detectCores() runs a shell command, which takes milliseconds, longer
# than many whole interpolations): the least of the machine's count, the
# affinity mask and the cgroup's CPU quota, at least 1.
available_cores <- local({
  cores <- NULL
  function() {
    if (is.null(cores)) cores <<- count_usable_cores()
    cores
  }
})

count_usable_cores <- function() {
  found <- c(detectCores(), .Call(C_nuro_threads_info)$cores,
             cgroup_cpu_quota())
  found <- found[!is.na(found) & found >= 1]
  if (!length(found)) 1L else as.integer(min(found))
}

# The CPU quota of this process's cgroup and of the cgroups above it, as a
# whole number of cores (rounded up: a quota of 1.5 cores keeps 2 threads
# busy part of the time), or NA where none is set or none can be read.
# cgroup v2 keeps "<quota> <period>" (or "max <period>") in cpu.max; v1
# keeps cpu.cfs_quota_us (-1 for none) and cpu.cfs_period_us.
cgroup_cpu_quota <- function(proc = "/proc/self/cgroup",
                             root = "/sys/fs/cgroup") {
  lines <- tryCatch(readLines(proc, warn = FALSE),
                    error = function(e) character(0), warning = function(w) character(0))
  fields <- strsplit(lines, ":", fixed = TRUE)
  quotas <- numeric(0)
  for (f in fields[lengths(fields) >= 3L]) {
    path <- paste(f[-(1:2)], collapse = ":")
    if (f[1] == "0" && f[2] == "") {
      for (dir in cgroup_ancestors(path)) {
        value <- read_numbers(file.path(root, dir, "cpu.max"))
        if (length(value) == 2L && !is.na(value[1]) && value[2] > 0) {
          quotas <- c(quotas, value[1] / value[2])
        }
      }
    } else if ("cpu" %in% strsplit(f[2], ",", fixed = TRUE)[[1]]) {
      for (mount in unique(c("cpu", f[2], "cpu,cpuacct"))) {
        base <- file.path(root, mount, path)
        quota <- read_numbers(file.path(base, "cpu.cfs_quota_us"))
        period <- read_numbers(file.path(base, "cpu.cfs_period_us"))
        if (length(quota) == 1L && length(period) == 1L && !is.na(quota) &&
            quota > 0 && !is.na(period) && period > 0) {
          quotas <- c(quotas, quota / period)
        }
      }
    }
  }
  if (!length(quotas)) return(NA_real_)
  max(1, ceiling(min(quotas)))
}

# A cgroup's path and those of the cgroups above it, up to the root.
cgroup_ancestors <- function(path) {
  out <- path
  while (!path %in% c("/", ".", "")) {
    path <- dirname(path)
    out <- c(out, path)
  }
  unique(out)
}

# The numbers on the first line of a small system file ("max" is NA);
# numeric(0) when it cannot be read.
read_numbers <- function(file) {
  line <- tryCatch(readLines(file, n = 1L, warn = FALSE),
                   error = function(e) character(0),
                   warning = function(w) character(0))
  if (!length(line)) return(numeric(0))
  words <- strsplit(trimws(line), "\\s+")[[1]]
  suppressWarnings(as.numeric(words))
}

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
