# The one thread convention: argument, option, cores, and the caps.

with_env <- function(vars, code) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  on.exit({
    for (v in names(old)) {
      if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
    }
  })
  for (v in names(vars)) {
    if (is.na(vars[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(vars[v]))
  }
  force(code)
}

test_that("the thread count follows argument, option and cores, then the caps", {
  resolve <- NURO:::resolve_threads
  cores <- NURO:::available_cores()
  half <- max(1L, cores %/% 2L)
  cases <- list(
    list(arg = NULL, opt = NULL, omp = NA, chk = NA, want = half),
    list(arg = 1, opt = NULL, omp = NA, chk = NA, want = 1L),
    list(arg = Inf, opt = NULL, omp = NA, chk = NA, want = cores),
    list(arg = 2^40, opt = NULL, omp = NA, chk = NA, want = cores),
    list(arg = NULL, opt = 1L, omp = NA, chk = NA, want = 1L),
    list(arg = 1, opt = 1e6, omp = NA, chk = NA, want = 1L),
    list(arg = NULL, opt = NULL, omp = "1", chk = NA, want = 1L),
    list(arg = NULL, opt = NULL, omp = "junk", chk = NA, want = half),
    list(arg = NULL, opt = NULL, omp = NA, chk = "TRUE", want = min(2L, half)),
    list(arg = Inf, opt = NULL, omp = NA, chk = "false", want = cores),
    list(arg = NULL, opt = NULL, omp = "1", chk = "TRUE", want = 1L)
  )
  for (case in cases) {
    got <- with_env(c(OMP_THREAD_LIMIT = case$omp, `_R_CHECK_LIMIT_CORES_` = case$chk), {
      withr_opt <- options(NURO.threads = case$opt)
      on.exit(options(withr_opt), add = TRUE)
      resolve(case$arg)
    })
    expect_identical(got, case$want, label = deparse(case))
  }
})

test_that("bad thread counts name the argument or the option", {
  resolve <- NURO:::resolve_threads
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2), TRUE)) {
    expect_error(resolve(bad), "^`threads` must", label = deparse(bad))
    old <- options(NURO.threads = bad)
    expect_error(resolve(NULL), "^`options\\(NURO.threads\\)` must", label = deparse(bad))
    options(old)
  }
})

test_that("the threads of a product follow its size, also beyond 2^31", {
  count <- function(A, threads = 4L) {
    NURO:::product_threads(threads, NURO:::matrix_form(A))
  }
  expect_identical(count(diag(3)), 1L)
  # rows + columns + entries reach 2^31 without a single stored entry
  wide <- list(m = 1, n = .Machine$integer.max, iw = 0L, rw = numeric(0))
  expect_no_warning(expect_identical(count(wide), 4L))
  expect_identical(count(Matrix::Diagonal(2^17) + 0), 4L)
  expect_identical(count(Matrix::Diagonal(2^15) + 0, 8L), 1L)
})

# Runs Rscript (behind `command`, such as taskset) in a child process
# under a timeout, with this session's libraries; returns its output lines.
# (processx rather than system2(timeout =), whose wait for its child can
# reap a forked job that the parallel package still counts as its own.)
run_r <- function(args, command = character(0), timeout = 120) {
  argv <- c(command, file.path(R.home("bin"), "Rscript"), args)
  res <- processx::run(argv[1], argv[-1], error_on_status = FALSE,
                       timeout = timeout, stderr_to_stdout = TRUE,
                       env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
  strsplit(res$stdout, "\n", fixed = TRUE)[[1]]
}

# run_r() on a script of these lines, from a file of its own.
run_r_script <- function(lines) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(lines, script)
  run_r(c("--vanilla", script))
}

test_that("a child forked after threaded calls runs them, on one thread, with the same bits", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  # In a session of its own, so that its forks do not mingle with this
  # one's: a fork that outlives its collection here is one that the
  # parallel package still counts when this session ends.
  out <- run_r_script(c(
    "library(NURO)",
    "set.seed(3)",
    "z <- matrix(rnorm(300 * 200), 300)",
    "xp <- runif(2e4, 1, 200)",
    "yp <- runif(2e4, 1, 300)",
    "A <- Matrix::rsparsematrix(3000, 400, 0.02)",
    "b <- rnorm(3000)",
    "calls <- list(",
    "  points = function() interp2points(z, 1:200, 1:300, xp, yp, 'bicubic', threads = 8),",
    "  grid = function() interp2grid(z, 1:200, 1:300, seq(1, 200, 0.5), seq(1, 300, 0.5), threads = 8),",
    "  aprod = function() aprod(A, b, 2, threads = 8),",
    "  lsqr = function() lsqr(A, b, threads = 8)$x)",
    "for (name in names(calls)) {",
    "  parent <- calls[[name]]()",
    "  job <- parallel::mcparallel(suppressMessages(calls[[name]]()))",
    "  child <- parallel::mccollect(job, wait = FALSE, timeout = 30)",
    "  if (is.null(child)) tools::pskill(job$pid)",
    "  cat('same', name, !is.null(child) && identical(child[[1]], parent), '\\n')",
    "}"))
  for (name in c("points", "grid", "aprod", "lsqr")) {
    expect_true(paste("same", name, "TRUE") %in% trimws(out),
                label = paste(name, "in the child equals the parent's"))
  }
})


test_that("unloading the package stops its threads, also an interrupted worker's", {
  skip_if_not(file.exists("/proc/self/task"))
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))
  # Load, run on four threads, unload, four times: the pool's workers must
  # go with the library, so that the thread count stays where it was.
  out <- run_r_script(c(
    "count <- function() length(list.files('/proc/self/task'))",
    "before <- count(); after <- integer(0)",
    "for (i in 1:4) {",
    "  loadNamespace('NURO'); g <- seq(1, 1000, length.out = 1500)",
    "  z <- NURO::interp2grid(matrix(runif(1e6), 1000), 1:1000, 1:1000, g, g, threads = 4)",
    "  unloadNamespace('NURO'); after[i] <- count()",
    "}",
    "cat('counts', before, after, 'loaded', 'NURO' %in% names(getLoadedDLLs()), '\\n')"))
  counts <- as.integer(strsplit(sub("^counts (.*) loaded.*$", "\\1",
                                    grep("^counts", out, value = TRUE)), " ")[[1]])
  expect_identical(counts, rep(counts[1], 5), info = paste(out, collapse = "\n"))
  expect_match(paste(out, collapse = "\n"), "loaded FALSE")

  # An interrupted decomposition leaves its worker running LAPACK for a few
  # seconds; unloading meanwhile waits for it, so that its code is not
  # unmapped under it (which crashed R).
  child <- start_child()
  on.exit(child$kill(), add = TRUE)
  child$write_input(paste("set.seed(1); A <- matrix(rnorm(450^2), 450);",
                          "B <- matrix(rnorm(450^2), 450); cat('set\\n')\n"))
  await(child, "set\n", 120)
  interrupt_call(child, "g <- NURO:::gsvd_native(A, B, TRUE, TRUE, TRUE, FALSE, 2L)", 0.5)
  child$write_input(paste("detach('package:NURO', unload = TRUE);",
                          "cat('unloaded', 'NURO' %in% names(getLoadedDLLs()), '\\n')\n"))
  await(child, "unloaded FALSE", 60)
  Sys.sleep(5)
  child$write_input("cat(paste0('al', 'ive'), '\\n')\n")
  await(child, "alive", 30)
  expect_true(child$is_alive())
})

test_that("the default follows the cores this process may use", {
  taskset <- Sys.which("taskset")
  skip_if(!nzchar(taskset), "taskset is not available")
  skip_if(parallel::detectCores() < 4, "fewer than 4 cores")
  out <- run_r(c("--vanilla", "-e",
                 "cat('cores', NURO:::available_cores(), 'default', NURO::nuro_threads(), '\\n')"),
               command = c(taskset, "-c", "0,1"))
  expect_match(paste(out, collapse = "\n"), "cores 2 default 1", fixed = TRUE)
  expect_identical(nuro_threads(), NURO:::resolve_threads(NULL))
})

test_that("a cgroup's CPU quota caps the cores, in either cgroup version", {
  root <- tempfile("cgroup-")
  on.exit(unlink(root, recursive = TRUE), add = TRUE)
  put <- function(path, text) {
    dir.create(dirname(file.path(root, path)), recursive = TRUE, showWarnings = FALSE)
    writeLines(text, file.path(root, path))
  }
  proc <- file.path(root, "proc-cgroup")
  quota <- function(lines) {
    writeLines(lines, proc)
    NURO:::cgroup_cpu_quota(proc, file.path(root, "fs"))
  }
  put("fs/a/b/cpu.max", "max 100000")
  expect_identical(quota("0::/a/b"), NA_real_)
  # A limit on a cgroup above holds too, rounded up to whole cores.
  put("fs/a/cpu.max", "150000 100000")
  expect_identical(quota("0::/a/b"), 2)
  put("fs/a/b/cpu.max", "50000 100000")
  expect_identical(quota("0::/a/b"), 1)
  put("fs/cpu,cpuacct/x/cpu.cfs_quota_us", "300000")
  put("fs/cpu,cpuacct/x/cpu.cfs_period_us", "100000")
  expect_identical(quota("4:cpu,cpuacct:/x"), 3)
  put("fs/cpu,cpuacct/x/cpu.cfs_quota_us", "-1")
  expect_identical(quota("4:cpu,cpuacct:/x"), NA_real_)
  expect_identical(quota(character(0)), NA_real_)
  expect_identical(NURO:::cgroup_cpu_quota(file.path(root, "none")), NA_real_)
})

test_that("a forked child runs on one thread and says so once", {
  skip_on_os("windows")
  skip_if(NURO:::available_cores() < 2, "a single core")
  expect_false(.Call(NURO:::C_nuro_threads_info)$forked)
  # In a session of its own, so that its forks do not mingle with this one's.
  out <- run_r(c("--vanilla", "-e", paste(
    "loadNamespace('NURO')",
    "job <- parallel::mcparallel({",
    "  notes <- character(0)",
    "  counts <- withCallingHandlers(",
    "    c(NURO:::resolve_threads(2), NURO:::resolve_threads(2), NURO::nuro_threads()),",
    "    message = function(m) {",
    "      notes <<- c(notes, conditionMessage(m)); invokeRestart('muffleMessage')",
    "    })",
    "  list(counts = counts, notes = notes)",
    "})",
    "res <- parallel::mccollect(job)[[1]]",
    "cat('counts', res$counts, 'notes', length(res$notes), '\\n')",
    "cat('note', res$notes, '\\n')", sep = "\n")))
  out <- paste(out, collapse = "\n")
  expect_match(out, "counts 1 1 1 notes 1", fixed = TRUE)
  expect_match(out, "note NURO: this process is a fork .*one thread: 2 threads are not used here")
})
