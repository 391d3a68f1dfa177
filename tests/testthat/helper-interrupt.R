# Helpers of the interrupt tests: a child R process at an interactive
# prompt, and the expectation that a long native call stops at SIGINT.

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
# moment, and checks that the call was still running when the signal came
# (it printed no error and no new prompt), that it was cut short, and that
# the prompt answers within `within` seconds of the signal. The long call
# must run well beyond 2 + `within` seconds, so that a call that ignores the
# signal until it ends (and is only interrupted afterwards) fails the test.
expect_interruptible <- function(setup, long_call, check, within = 1.5) {
  child <- start_child()
  on.exit(child$kill(), add = TRUE)
  child$write_input(paste0(setup, "; cat('set\\n')\n"))
  await(child, "set\n", 120)
  # The child echoes its input, so the words it prints are pasted together.
  child$write_input(paste0("cat(paste0('sta', 'rted'), '\\n'); res <- ",
                           long_call, "; cat(paste0('fini', 'shed'), '\\n')\n"))
  running <- await(child, "started", 60)
  Sys.sleep(2)
  running <- paste0(running, child$read_output())
  after_start <- sub("^.*started", "", running)
  expect_false(grepl("Error|finished|> ", after_start), info = running)
  child$interrupt()
  signalled <- Sys.time()
  child$write_input(paste0("cat('alive', exists('res'), ", check, ", '\\n')\n"))
  out <- read_until(child, "alive [A-Z]+ \\S+ \n", 60)
  waited <- as.double(difftime(Sys.time(), signalled, units = "secs"))
  expect_lt(waited, within, label = "seconds from the signal to the prompt")
  expect_match(out, "alive FALSE TRUE \n", fixed = TRUE)
  expect_false(grepl("finished|Error", out), info = out)
  expect_true(child$is_alive())
}

# The child's thread count and resident memory in MiB, from /proc.
process_status <- function(child) {
  s <- readLines(sprintf("/proc/%d/status", child$get_pid()))
  field <- function(f) {
    as.double(sub("^[^0-9]*([0-9]+).*$", "\\1", s[startsWith(s, f)]))
  }
  c(threads = field("Threads:"), rss = field("VmRSS:") / 1024)
}

# Starts `call` in the child, interrupts it after `after` seconds, and
# returns what the child printed from the start of the call until its
# prompt answered again.
interrupt_call <- function(child, call, after) {
  child$write_input(paste0("cat(paste0('sta', 'rted'), '\\n'); ", call, "\n"))
  started <- await(child, "started", 60)
  Sys.sleep(after)
  running <- child$read_output()
  child$interrupt()
  child$write_input("cat(paste0('ba', 'ck'), '\\n')\n")
  paste0(sub("^.*started", "", started), running, await(child, "back", 30))
}
