# A long native call stops at Ctrl-C: a child R process at an interactive
# prompt starts a call that would run for minutes, receives SIGINT, and must
# come back to its prompt with the package still working.

skip_on_os("windows")
skip_if_not_installed("processx")

# Reads the child's output until a line matches `pattern` or `timeout`
# seconds pass; returns everything read.
read_until <- function(child, pattern, timeout) {
  seen <- ""
  deadline <- Sys.time() + timeout
  while (!grepl(pattern, seen) && Sys.time() < deadline) {
    child$poll_io(200)
    seen <- paste0(seen, child$read_output())
  }
  seen
}

# Reads until `pattern` and expects to have seen it. (Read first, then
# expect: expect_match() evaluates its object twice.)
await <- function(child, pattern, timeout) {
  seen <- read_until(child, pattern, timeout)
  expect_match(seen, pattern)
  seen
}

start_child <- function() {
  child <- processx::process$new(
    file.path(R.home("bin"), "R"),
    c("--vanilla", "--quiet", "--interactive"),
    stdin = "|", stdout = "|", stderr = "2>&1",
    env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
  child$write_input("library(NURO); cat('ready\\n')\n")
  await(child, "ready\n", 60)
  child
}

# Runs `setup`, starts `long_call` in the child, interrupts it after a
# moment, and checks that the call was cut short and the prompt answers.
expect_interruptible <- function(setup, long_call, check) {
  child <- start_child()
  on.exit(child$kill(), add = TRUE)
  child$write_input(paste0(setup, "; cat('set\\n')\n"))
  await(child, "set\n", 120)
  # The child echoes its input, so the words it prints are pasted together.
  child$write_input(paste0("res <- ", long_call,
                           "; cat(paste0('fini', 'shed'), '\\n')\n"))
  Sys.sleep(2)
  child$interrupt()
  child$write_input(paste0("cat('alive', exists('res'), ", check, ", '\\n')\n"))
  out <- read_until(child, "alive [A-Z]+ \\S+ \n", 60)
  expect_match(out, "alive FALSE TRUE \n", fixed = TRUE)
  expect_false(grepl("finished", out), info = out)
  expect_true(child$is_alive())
}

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

test_that("a long interpolation stops at an interrupt", {
  # Descending grid coordinates are located by a linear pass: 10^5 targets
  # outside a grid of 10^6 columns make 10^11 interval tests.
  expect_interruptible(
    "nx <- 1e6; x <- as.double(nx:1); z <- double(2 * nx); xnew <- -seq_len(1e5)",
    paste(".Call('interp2grid', z, x, c(1, 2), xnew, 1.5, 1L,",
          "PACKAGE = 'NURO')"),
    "identical(interp2grid(diag(2), 1:2, 1:2, 1.5, 1.5), matrix(0.5))")
})
