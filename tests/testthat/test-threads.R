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

test_that("a child forked after threaded calls runs them, on one thread, with the same bits", {
  skip_on_os("windows")
  set.seed(3)
  z <- matrix(rnorm(300 * 200), 300)
  xp <- runif(2e4, 1, 200)
  yp <- runif(2e4, 1, 300)
  A <- Matrix::rsparsematrix(3000, 400, 0.02)
  b <- rnorm(3000)
  calls <- list(
    points = function() interp2points(z, 1:200, 1:300, xp, yp, "bicubic", threads = 8),
    grid = function() interp2grid(z, 1:200, 1:300, seq(1, 200, 0.5), seq(1, 300, 0.5), threads = 8),
    aprod = function() aprod(A, b, 2, threads = 8),
    lsqr = function() lsqr(A, b, threads = 8)$x
  )
  for (name in names(calls)) {
    parent <- calls[[name]]()
    job <- parallel::mcparallel(calls[[name]]())
    child <- parallel::mccollect(job, wait = FALSE, timeout = 30)
    if (is.null(child)) tools::pskill(job$pid)
    expect_false(is.null(child), label = paste(name, "returned from the child"))
    expect_identical(child[[1]], parent, label = name)
  }
})
