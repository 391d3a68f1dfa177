# Busy loops that stand in for the other programs of a shared machine:
# `count` shell loops, each spinning on a core until stop_load() ends it,
# or until `timeout` does after `seconds`, should the run die first.
# Returns their process ids (those of the `timeout`s, which pass a signal
# on to their loops).
start_load <- function(count, seconds) {
  pids <- vapply(seq_len(count), function(i) {
    as.integer(system(sprintf(
      "timeout %d sh -c 'while :; do :; done' >/dev/null 2>&1 & echo $!",
      seconds), intern = TRUE))
  }, integer(1))
  Sys.sleep(0.5)  # until every loop spins
  pids
}

stop_load <- function(pids) for (pid in pids) tools::pskill(pid)
