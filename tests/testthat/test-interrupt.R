# A long native call stops at Ctrl-C: a child R process at an interactive
# prompt starts a call that would run for minutes, receives SIGINT, and must
# come back to its prompt with the package still working.

skip_on_os("windows")
skip_if_not_installed("processx")

test_that("a long LSQR run stops at an interrupt", {
  # A diagonal system with singular values spread over six decades takes
  # millions of iterations to meet zero tolerances.
  expect_interruptible(
    paste("N <- 2e5; A <- list(m = N, n = N, iw = c(rep(1L, N), seq_len(N)),",
          "rw = 10^seq(-6, 0, length.out = N)); b <- rep(1, N)"),
    paste("lsqr(A, b, atol = 0, btol = 0, conlim = 0,",
          "itnlim = .Machine$integer.max)"),
    "isTRUE(all.equal(lsqr(diag(2), c(3, 4))$x, c(3, 4)))")
})

test_that("a long LSMR run, and one on R functions, stop at an interrupt", {
  setup <- paste("N <- 2e5; A <- list(m = N, n = N, iw = c(rep(1L, N), seq_len(N)),",
                 "rw = 10^seq(-6, 0, length.out = N)); b <- rep(1, N);",
                 "d <- A$rw; op <- linear_operator(function(x) d * x,",
                 "function(y) d * y, c(N, N))")
  check <- "isTRUE(all.equal(lsmr(diag(2), c(3, 4))$x, c(3, 4)))"
  for (A in c("A", "op")) {
    expect_interruptible(setup,
      sprintf(paste("lsmr(%s, b, atol = 0, btol = 0, conlim = 0,",
                    "itnlim = .Machine$integer.max)"), A),
      check)
  }
})

test_that("a long interpolation stops at an interrupt", {
  # Descending grid coordinates are located by a linear pass: 10^5 targets
  # outside a grid of 10^6 columns make 10^11 interval tests.
  expect_interruptible(
    "nx <- 1e6; x <- as.double(nx:1); z <- double(2 * nx); xnew <- -seq_len(1e5)",
    paste(".Call('interp2grid', z, x, c(1, 2), xnew, 1.5, 1L,",
          "PACKAGE = 'NURO')"),
    "identical(interp2grid(diag(2), 1:2, 1:2, 1.5, 1.5), matrix(0.5))")
})

test_that("a long generalized SVD stops at an interrupt", {
  # A 2000 x 2000 pair keeps LAPACK busy for minutes, longer than the
  # helper waits for the prompt: the call must stop at the signal. R's
  # thread takes the interrupt and leaves the worker thread to finish on
  # its own copies.
  expect_interruptible(
    paste("set.seed(1); A <- matrix(rnorm(4e6), 2000);",
          "B <- matrix(rnorm(4e6), 2000)"),
    "gsvd(A, B)",
    "isTRUE(all.equal(gsvd(diag(2), 2 * diag(2))$values, c(0.5, 0.5)))")
})

test_that("an interpolation with every target in one cell stops at an interrupt", {
  # One cell holds all 4 x 10^8 targets, so the work is not spread over
  # many cells; the raw entry runs on one thread for several seconds.
  expect_interruptible(
    "s <- seq(1, 2, length.out = 20000); z <- matrix(c(1, 2, 3, 4), 2)",
    ".Call('interp2grid', z, 1:2, 1:2, s, s, 3L, PACKAGE = 'NURO')",
    "identical(interp2grid(diag(2), 1:2, 1:2, 1.5, 1.5, 'cubic'), matrix(0.5))")
})

test_that("scattered points on two threads stop at an interrupt", {
  # Grid coordinates out of order are searched by a linear pass: 2 x 10^4
  # points outside a grid of 10^6 columns make 2 x 10^10 interval tests,
  # spread over the threads between the interrupt checks.
  expect_interruptible(
    paste("nx <- 1e6; x <- c(2, 1, seq(3, nx)); z <- double(2 * nx);",
          "xp <- -seq_len(2e4); yp <- rep(1.5, 2e4)"),
    paste(".Call(NURO:::C_nuro_interp, z, x, c(1, 2), xp, yp,",
          paste(deparse(native_options(5, 2, points = TRUE)), collapse = ""),
          ", 2L)"),
    "identical(interp2points(diag(2), 1:2, 1:2, 1.5, 1.5, threads = 2), 0.5)")
})

test_that("interrupted generalized SVDs do not pile up workers or memory", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))
  skip_if_not(file.exists("/proc/self/status"))
  # LAPACK's dggsvd3 on a 450 x 450 pair is one call of several seconds,
  # which its worker cannot leave: an interrupt leaves that worker to finish
  # (an orphan). Each later call waits for it, says so, and is interrupted
  # while it waits, so no new worker starts and nothing more is copied.
  # Without the bound every interrupt left one more worker with its copies
  # and workspace.
  child <- start_child()
  on.exit(child$kill(), add = TRUE)
  child$write_input(paste("set.seed(1); A <- matrix(rnorm(450^2), 450);",
                          "B <- matrix(rnorm(450^2), 450); cat('set\\n')\n"))
  await(child, "set\n", 120)
  before <- process_status(child)
  lapack <- "g <- NURO:::gsvd_native(A, B, TRUE, TRUE, TRUE, FALSE, 2L)"
  outputs <- character(5)
  peak <- before
  for (i in seq_along(outputs)) {
    outputs[i] <- interrupt_call(child, lapack, if (i == 1) 1 else 0.4)
    peak <- pmax(peak, process_status(child))
  }
  expect_lte(peak[["threads"]], before[["threads"]] + 1)
  # One worker holds copies of A and B and its factors, about 8 MiB here;
  # five would hold 40 MiB.
  expect_lt(peak[["rss"]] - before[["rss"]], 24)
  for (out in outputs[-1]) {
    expect_match(out, "waiting for an interrupted decomposition")
  }
  # A child forked meanwhile has none of its parent's workers: it does not
  # wait for them.
  child$write_input(paste("j <- parallel::mcparallel(gsvd(A[1:300, 1:300],",
                          "B[1:300, 1:300])$k); r <- parallel::mccollect(j,",
                          "wait = FALSE, timeout = 30); cat('forked', r[[1]], '\\n')\n"))
  out <- await(child, "forked [0-9]* ?\n", 60)
  expect_match(out, "forked 0 \n", fixed = TRUE)
  # Once the orphan is done, a new worker starts without waiting.
  deadline <- Sys.time() + 120
  while (process_status(child)[["threads"]] > before[["threads"]] &&
         Sys.time() < deadline) Sys.sleep(0.2)
  child$write_input(paste("s <- gsvd(A[1:300, 1:300], B[1:300, 1:300]);",
                          "cat('rebuilt', max(abs(A[1:300, 1:300] - s$U %*%",
                          "s$D1 %*% s$R0 %*% t(s$Q))) < 1e-10, '\\n')\n"))
  out <- await(child, "rebuilt [A-Z]+ \n", 60)
  expect_match(out, "rebuilt TRUE \n", fixed = TRUE)
  expect_false(grepl("waiting", out))
})
