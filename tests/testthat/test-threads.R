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
