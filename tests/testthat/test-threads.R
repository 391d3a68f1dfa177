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
  cases <- list(
    list(arg = NULL, opt = NULL, omp = NA, chk = NA, want = cores),
    list(arg = 1, opt = NULL, omp = NA, chk = NA, want = 1L),
    list(arg = Inf, opt = NULL, omp = NA, chk = NA, want = cores),
    list(arg = 2^40, opt = NULL, omp = NA, chk = NA, want = cores),
    list(arg = NULL, opt = 1L, omp = NA, chk = NA, want = 1L),
    list(arg = 1, opt = 1e6, omp = NA, chk = NA, want = 1L),
    list(arg = NULL, opt = NULL, omp = "1", chk = NA, want = 1L),
    list(arg = NULL, opt = NULL, omp = "junk", chk = NA, want = cores),
    list(arg = NULL, opt = NULL, omp = NA, chk = "TRUE", want = min(2L, cores)),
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
