# Benchmark of interp2grid() and interp2points() against the interpolators
# an R user would otherwise pick, against the plain cell scan built from the
# same per-cell code, and against the physical limit: a plain C++ loop that
# merely writes an output vector of the same length. Run from the package
# checkout, with NURO installed, under the lock on a shared machine:
#
#   flock /tmp/nuro-bench.lock Rscript bench/interp.R [sections]
#
# with the numbers of the sections to run (all by default), e.g. "5 1".
#
# Peers (installed from the configured repository when missing):
#   fields::interp.surface       bilinear at points
#   akima::bicubic               Akima's bicubic at points
#   fields::interp.surface.grid  bilinear onto a grid
#   akima::bicubic.grid          Akima's bicubic onto a regular grid
#   pracma::interp2              bilinear at points (an R loop: small case only)
# The plain scan is the test oracle fuzz/oracles/plain_scan.h behind the .Call
# glue bench/literal_scan.cpp, which also holds the write loop; both are
# compiled here with the package's R-free interpolation core and the
# package's flags (-ffp-contract=off).
#
# Sections, all in one run:
#   1. 10^6 scattered points on a 1000^2 grid: interp2points() on one thread
#      and on all cores, against fields and akima;
#   2. 1000^2 -> 2000^2 on 1, 2, 4 and 8 threads: speedup and time as a
#      multiple of writing the 2000^2 result;
#   3. grids against fields, akima and pracma (all cores);
#   4. 1000^2 -> 1000^2 on 1 and 8 threads against the plain cell scan;
#   5. an idle and a busy machine: 2e5 points and a 2e5-node grid on the
#      default thread count and on one thread, against fields, first idle,
#      then with busy loops on half the cores (each ends by itself after
#      a bounded time);
# and the figures against the targets at the end.

peers <- c("fields", "akima", "pracma")
missing <- peers[!vapply(peers, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) install.packages(missing, lib = .libPaths()[1])
library(NURO)

script_dir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(normalizePath(file[1])) else "bench"
})

source(file.path(script_dir, "shlib.R"))

# The plain scan and the write loop, with the package's interpolation core.
helpers <- local({
  src <- file.path(script_dir, "..", "src")
  dll <- load_shlib(
    c(file.path(script_dir, "literal_scan.cpp"),
      file.path(script_dir, "..", "fuzz", "oracles", c("plain_scan.h", "plain_cell.h"))),
    c("literal_scan.cpp", "interp/interp.cpp", "interp/interp_points.cpp",
      "base/parallel.cpp"),
    c("CXX_STD = CXX17", "PKG_CXXFLAGS = -ffp-contract=off -pthread",
      "PKG_LIBS = -pthread"),
    folders = file.path(src, c("base", "interp")))
  list(literal = getNativeSymbolInfo("literal_interp2grid", dll),
       write = getNativeSymbolInfo("write_vector", dll))
})
write_seconds <- function(n) seconds(function() .Call(helpers$write, n))

# Seconds of one evaluation: after a warm-up call, the fastest of up to 15
# calls, each timed alone on Sys.time()'s microsecond clock after a garbage
# collection (so that no collection falls inside a timing), fewer when calls
# are slow. The fastest call is the one least disturbed by other work on
# the machine.
seconds <- function(f) {
  f()
  times <- numeric(0)
  repeat {
    gc(FALSE)
    start <- Sys.time()
    f()
    times <- c(times, as.double(difftime(Sys.time(), start, units = "secs")))
    if (length(times) >= 15 || sum(times) > 3) break
  }
  min(times)
}

all_cores <- NURO:::resolve_threads(NULL)

make_case <- function(n, m) {
  x <- seq(0, 10, length.out = n)
  y <- seq(-5, 5, length.out = n)
  z <- outer(y, x, function(y, x) sin(x) * cos(y) + 0.1 * x * y)
  list(n = n, m = m, x = x, y = y, z = z,
       xnew = seq(0, 10, length.out = m), ynew = seq(-5, 5, length.out = m))
}

# One table per section; `ratio` is formatted as given.
tables <- list()
add_row <- function(section, case, method, impl, threads, secs, ratio = "",
                    check = "") {
  tables[[section]] <<- rbind(tables[[section]], data.frame(
    case = case, method = method, implementation = impl,
    threads = as.character(threads), seconds = sprintf("%.4f", secs),
    ratio = ratio, check = check, stringsAsFactors = FALSE))
}
times <- function(a, b) sprintf("%.1fx", a / b)
figures <- list()

# 1. Scattered points.
points_section <- function(case, np) {
  section <- "1. scattered points"
  label <- sprintf("%d^2 grid, %.0e points", case$n, np)
  set.seed(1)
  xp <- runif(np, 0, 10)
  yp <- runif(np, -5, 5)
  write <- write_seconds(np)
  add_row(section, label, "", "write loop (C++)", 1, write)
  obj <- list(x = case$x, y = case$y, z = t(case$z))
  ours <- list()
  for (m in c("bilinear", "bicubic", "cubic", "hermite", "lagrange")) {
    for (th in c(1L, all_cores)) {
      secs <- seconds(function() interp2points(case$z, case$x, case$y, xp, yp,
                                               m, threads = th))
      ours[[paste(m, th)]] <- secs
      add_row(section, label, m, "NURO interp2points", th, secs,
              sprintf("%s write", times(secs, write)))
    }
  }
  secs <- seconds(function() interp2points(obj, xp, yp, "bilinear",
                                           threads = all_cores))
  add_row(section, label, "bilinear", "NURO, surface list (read in place)",
          all_cores, secs, sprintf("%s write", times(secs, write)))

  fit <- interp2points(case$z, case$x, case$y, xp, yp, "bilinear")
  loc <- cbind(xp, yp)
  secs <- seconds(function() fields::interp.surface(obj, loc))
  peer <- fields::interp.surface(obj, loc)
  add_row(section, label, "bilinear", "fields::interp.surface", 1, secs,
          sprintf("%s / %s NURO", times(secs, ours[["bilinear 1"]]),
                  times(secs, ours[[paste("bilinear", all_cores)]])),
          sprintf("max |diff| %.1e", max(abs(peer - fit))))
  figures$fields <<- secs / ours[[paste("bilinear", all_cores)]]
  figures$fields1 <<- secs / ours[["bilinear 1"]]

  fit <- interp2points(case$z, case$x, case$y, xp, yp, "bicubic")
  secs <- seconds(function() akima::bicubic(case$x, case$y, obj$z, xp, yp))
  peer <- akima::bicubic(case$x, case$y, obj$z, xp, yp)$z
  add_row(section, label, "bicubic", "akima::bicubic", 1, secs,
          sprintf("%s / %s NURO", times(secs, ours[["bicubic 1"]]),
                  times(secs, ours[[paste("bicubic", all_cores)]])),
          sprintf("max |diff| %.1e (other slopes)", max(abs(peer - fit))))
  figures$akima <<- secs / ours[[paste("bicubic", all_cores)]]
  figures$akima1 <<- secs / ours[["bicubic 1"]]
}

# 2. Thread counts on one grid.
threads_section <- function(case) {
  section <- "2. threads"
  label <- sprintf("%d^2 -> %d^2", case$n, case$m)
  write <- write_seconds(case$m^2)
  add_row(section, label, "", "write loop (C++)", 1, write)
  figures$write <<- write
  for (m in c("bilinear", "bicubic", "cubic", "hermite", "lagrange")) {
    one <- NA
    first <- NULL
    for (th in c(1L, 2L, 4L, 8L)) {
      fit <- interp2grid(case$z, case$x, case$y, case$xnew, case$ynew, m,
                         threads = th)
      if (is.null(first)) first <- fit
      secs <- seconds(function() interp2grid(case$z, case$x, case$y,
                                             case$xnew, case$ynew, m,
                                             threads = th))
      if (th == 1L) one <- secs
      figures[[paste(m, th)]] <<- secs
      add_row(section, label, m, "NURO interp2grid", th, secs,
              sprintf("%s write, speedup %.1f", times(secs, write), one / secs),
              if (identical(fit, first)) "same bits as 1 thread" else "DIFFERENT")
    }
  }
}

# 3. Grids against the peers.
peer_section <- function(case, with_pracma) {
  section <- "3. grids against peers"
  label <- sprintf("%d^2 -> %d^2", case$n, case$m)
  ours <- list()
  for (m in c("bilinear", "bicubic", "hermite", "lagrange")) {
    ours[[m]] <- seconds(function() interp2grid(case$z, case$x, case$y,
                                                case$xnew, case$ynew, m))
    add_row(section, label, m, "NURO", all_cores, ours[[m]])
  }
  fit <- interp2grid(case$z, case$x, case$y, case$xnew, case$ynew, "bilinear")

  obj <- list(x = case$x, y = case$y, z = t(case$z))
  grid <- list(x = case$xnew, y = case$ynew)
  secs <- seconds(function() fields::interp.surface.grid(obj, grid))
  peer <- t(fields::interp.surface.grid(obj, grid)$z)
  add_row(section, label, "bilinear", "fields::interp.surface.grid", 1, secs,
          times(secs, ours$bilinear),
          sprintf("max |diff| %.1e", max(abs(peer - fit))))

  secs <- seconds(function() akima::bicubic.grid(case$x, case$y, t(case$z),
                                                 nx = case$m, ny = case$m))
  add_row(section, label, "bicubic", "akima::bicubic.grid", 1, secs,
          times(secs, ours$bicubic),
          sprintf("vs hermite %s, lagrange %s", times(secs, ours$hermite),
                  times(secs, ours$lagrange)))

  if (with_pracma) {
    xp <- rep(case$xnew, each = case$m)
    yp <- rep(case$ynew, times = case$m)
    secs <- seconds(function() pracma::interp2(case$x, case$y, case$z, xp, yp))
    peer <- pracma::interp2(case$x, case$y, case$z, xp, yp)
    add_row(section, label, "bilinear", "pracma::interp2 (points)", 1, secs,
            times(secs, ours$bilinear),
            sprintf("max |diff| %.1e", max(abs(peer - as.vector(fit)))))
  }
}

# 4. Against the plain cell scan (the one-thread C++ loop over every cell
# and target of the interp2grid entry's definition).
literal_section <- function(case) {
  section <- "4. plain cell scan"
  label <- sprintf("%d^2 -> %d^2", case$n, case$m)
  for (m in c("bilinear", "hermite", "lagrange")) {
    code <- match(m, c("bilinear", "hermite", "lagrange"))
    secs <- seconds(function() .Call(helpers$literal, case$z, case$x, case$y,
                                     case$xnew, case$ynew, code))
    plain <- .Call(helpers$literal, case$z, case$x, case$y, case$xnew,
                   case$ynew, code)
    add_row(section, label, m, "plain cell scan (C++)", 1, secs)
    for (th in c(1L, 8L)) {
      ours <- seconds(function() interp2grid(case$z, case$x, case$y,
                                             case$xnew, case$ynew, m,
                                             threads = th))
      fit <- interp2grid(case$z, case$x, case$y, case$xnew, case$ynew, m,
                         threads = th)
      figures[[paste("plain", m, th)]] <<- secs / ours
      add_row(section, label, m, "NURO interp2grid", th, ours,
              sprintf("%s faster", times(secs, ours)),
              if (identical(as.vector(fit), plain)) "identical" else "DIFFERENT")
    }
  }
}

# 5. An idle and a busy machine: busy loops on half the cores.
source(file.path(script_dir, "busy_loops.R"))

load_section <- function(case, np) {
  section <- "5. idle and busy machine"
  set.seed(5)
  xp <- runif(np, 0, 10)
  yp <- runif(np, -5, 5)
  side <- round(sqrt(np))
  xnew <- seq(0, 10, length.out = side)
  ynew <- seq(-5, 5, length.out = side)
  obj <- list(x = case$x, y = case$y, z = t(case$z))
  loc <- cbind(xp, yp)
  default <- NURO:::resolve_threads(NULL)
  runs <- list(
    list("points", sprintf("NURO interp2points, default (%d)", default), function()
      interp2points(case$z, case$x, case$y, xp, yp)),
    list("points", "NURO interp2points, 1 thread", function()
      interp2points(case$z, case$x, case$y, xp, yp, threads = 1)),
    list("points", "fields::interp.surface", function()
      fields::interp.surface(obj, loc)),
    list("grid", sprintf("NURO interp2grid, default (%d)", default), function()
      interp2grid(case$z, case$x, case$y, xnew, ynew)),
    list("grid", "NURO interp2grid, 1 thread", function()
      interp2grid(case$z, case$x, case$y, xnew, ynew, threads = 1)),
    list("grid", "fields::interp.surface.grid", function()
      fields::interp.surface.grid(obj, list(x = xnew, y = ynew))))
  idle <- vapply(runs, function(r) seconds(r[[3]]), numeric(1))
  pids <- start_load(max(1L, parallel::detectCores() %/% 2L), 120)
  busy <- vapply(runs, function(r) seconds(r[[3]]), numeric(1))
  stop_load(pids)
  for (k in seq_along(runs)) {
    what <- runs[[k]][[1]]
    label <- sprintf("%d^2 grid, %.0e %s", case$n, np,
                     if (what == "points") "points" else "targets on a grid")
    base <- which(vapply(runs, `[[`, "", 1) == what)[1]
    add_row(section, label, "bilinear", runs[[k]][[2]], "", busy[k],
            sprintf("busy %s of NURO default; idle %.4f s (%s)",
                    times(busy[k], busy[base]), idle[k],
                    times(idle[k], idle[base])),
            "busy on half the cores")
  }
  figures$busy_points <<- busy[1] / busy[2]
  figures$busy_grid <<- busy[4] / busy[5]
  figures$fields_idle <<- idle[3] / idle[1]
  figures$fields_busy <<- busy[3] / busy[1]
}

chosen <- as.integer(commandArgs(TRUE))
if (!length(chosen)) chosen <- 1:5
if (5 %in% chosen) load_section(make_case(1000, 0), 2e5)
if (1 %in% chosen) points_section(make_case(1000, 0), 1e6)
if (2 %in% chosen) threads_section(make_case(1000, 2000))
if (3 %in% chosen) {
  peer_section(make_case(100, 200), with_pracma = TRUE)
  peer_section(make_case(1000, 2000), with_pracma = FALSE)
}
if (4 %in% chosen) literal_section(make_case(1000, 1000))

options(width = 200)
cat(sprintf("NURO on %d cores (all_cores = %d threads)\n", parallel::detectCores(),
            all_cores))
for (name in names(tables)) {
  cat("\n==", name, "\n")
  print(tables[[name]], row.names = FALSE, right = FALSE)
}

target <- function(what, value, goal, fmt = "%.1fx") {
  if (!length(value)) return(invisible())   # its section did not run
  cat(sprintf("  %-64s %8s  (target %s)\n", what, sprintf(fmt, value), goal))
}
cat("\n== figures against the targets\n")
target("busy machine, 2e5 points: default threads / 1 thread", figures$busy_points,
       "<= 1x", "%.2fx")
target("busy machine, 2e5-node grid: default threads / 1 thread", figures$busy_grid,
       "<= 1x", "%.2fx")
target("2e5 points: fields / NURO default threads, idle", figures$fields_idle, ">= 20x")
target("2e5 points: fields / NURO default threads, busy", figures$fields_busy, ">= 20x")
target(sprintf("points: fields / NURO bilinear, %d threads", all_cores),
       figures$fields, ">= 20x")
target("points: fields / NURO bilinear, 1 thread", figures$fields1, "(>= 20x)")
target(sprintf("points: akima / NURO bicubic, %d threads", all_cores),
       figures$akima, ">= 10x")
target("points: akima / NURO bicubic, 1 thread", figures$akima1, "(>= 10x)")
target("bilinear 2000^2, 1 thread / write", figures[["bilinear 1"]] / figures$write,
       "<= 3x")
target("bilinear 2000^2, 8 threads / write (one thread)",
       figures[["bilinear 8"]] / figures$write, "<= 1x")
for (m in c("hermite", "lagrange")) {
  target(sprintf("%s 1000^2 -> 1000^2: plain scan / NURO, 8 threads", m),
         figures[[paste("plain", m, 8L)]], ">= 100x")
}
