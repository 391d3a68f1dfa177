# Benchmark of interp2grid() against the grid interpolators an R user would
# otherwise pick, and against the plain cell scan built from the same
# per-cell code. Run from the package checkout, with NURO installed:
#
#   Rscript bench/interp.R
#
# Peers (installed from the configured repository when missing):
#   fields::interp.surface.grid  bilinear onto a grid
#   akima::bicubic.grid          Akima's bicubic onto a regular grid
#   pracma::interp2              bilinear at points (an R loop: small case only)
# The plain scan is the test oracle fuzz/oracles/plain_scan.h behind the .Call
# glue bench/literal_scan.cpp, compiled here with the package's R-free
# interpolation core and the package's flags (-ffp-contract=off).
# Ratios are peer seconds / NURO seconds for the same method family.

peers <- c("fields", "akima", "pracma")
missing <- peers[!vapply(peers, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) install.packages(missing, lib = .libPaths()[1])
library(NURO)

script_dir <- local({
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file)) dirname(normalizePath(file[1])) else "bench"
})

# Build the plain scan into a temporary directory.
build_literal_scan <- function() {
  dir <- tempfile("nuro-literal-")
  dir.create(dir)
  src <- file.path(script_dir, "..", "src")
  file.copy(c(file.path(script_dir, "literal_scan.cpp"),
              file.path(script_dir, "..", "fuzz", "oracles", "plain_scan.h"),
              file.path(src, c("interp.cpp", "interp.h", "poll.h"))),
            dir)
  writeLines(c("CXX_STD = CXX17", "PKG_CXXFLAGS = -ffp-contract=off"),
             file.path(dir, "Makevars"))
  old <- setwd(dir)
  on.exit(setwd(old))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", "literal.so", "literal_scan.cpp",
                      "interp.cpp"), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("could not compile bench/literal_scan.cpp")
  dll <- dyn.load(file.path(dir, "literal.so"))
  getNativeSymbolInfo("literal_interp2grid", dll)
}
literal_scan <- build_literal_scan()

# Seconds of one evaluation: after a warm-up call, the median of five
# timings, each of enough calls to last about 0.1 s (so that calls of a few
# milliseconds are resolved), and fewer timings when calls are slow.
seconds <- function(f) {
  first <- system.time(f())[["elapsed"]]
  calls <- max(1, ceiling(0.1 / max(first, 1e-3)))
  times <- numeric(0)
  repeat {
    gc(FALSE)
    elapsed <- system.time(for (r in seq_len(calls)) f())[["elapsed"]]
    times <- c(times, elapsed / calls)
    if (length(times) >= 5 || sum(times) * calls > 3) break
  }
  median(times)
}

make_case <- function(n, m) {
  x <- seq(0, 10, length.out = n)
  y <- seq(-5, 5, length.out = n)
  z <- outer(y, x, function(y, x) sin(x) * cos(y) + 0.1 * x * y)
  list(n = n, m = m, x = x, y = y, z = z,
       xnew = seq(0, 10, length.out = m), ynew = seq(-5, 5, length.out = m))
}

rows <- list()
add_row <- function(case, method, impl, secs, ours, check = "") {
  rows[[length(rows) + 1L]] <<- data.frame(
    case = sprintf("%d^2 -> %d^2", case$n, case$m), method = method,
    implementation = impl, seconds = secs,
    ratio = if (is.na(ours)) "" else sprintf("%.1fx", secs / ours),
    check = check, stringsAsFactors = FALSE)
}

peer_cases <- function(case, with_pracma) {
  ours <- list()
  for (m in c("bilinear", "hermite", "lagrange")) {
    ours[[m]] <- seconds(function() interp2grid(case$z, case$x, case$y,
                                                case$xnew, case$ynew, m))
    add_row(case, m, "NURO", ours[[m]], NA)
  }
  fit <- interp2grid(case$z, case$x, case$y, case$xnew, case$ynew, "bilinear")

  obj <- list(x = case$x, y = case$y, z = t(case$z))
  grid <- list(x = case$xnew, y = case$ynew)
  secs <- seconds(function() fields::interp.surface.grid(obj, grid))
  peer <- t(fields::interp.surface.grid(obj, grid)$z)
  add_row(case, "bilinear", "fields::interp.surface.grid", secs, ours$bilinear,
          sprintf("max |diff| %.1e", max(abs(peer - fit))))

  secs <- seconds(function() akima::bicubic.grid(case$x, case$y, t(case$z),
                                                 nx = case$m, ny = case$m))
  add_row(case, "bicubic", "akima::bicubic.grid", secs, ours$hermite,
          sprintf("vs lagrange %.1fx", secs / ours$lagrange))

  if (with_pracma) {
    xp <- rep(case$xnew, each = case$m)
    yp <- rep(case$ynew, times = case$m)
    secs <- seconds(function() pracma::interp2(case$x, case$y, case$z, xp, yp))
    peer <- pracma::interp2(case$x, case$y, case$z, xp, yp)
    add_row(case, "bilinear", "pracma::interp2 (points)", secs, ours$bilinear,
            sprintf("max |diff| %.1e", max(abs(peer - as.vector(fit)))))
  }
}

literal_cases <- function(case) {
  for (m in c("bilinear", "hermite", "lagrange")) {
    code <- match(m, c("bilinear", "hermite", "lagrange"))
    ours <- seconds(function() interp2grid(case$z, case$x, case$y,
                                           case$xnew, case$ynew, m))
    fit <- interp2grid(case$z, case$x, case$y, case$xnew, case$ynew, m)
    secs <- seconds(function() .Call(literal_scan, case$z, case$x, case$y,
                                     case$xnew, case$ynew, code))
    plain <- .Call(literal_scan, case$z, case$x, case$y, case$xnew,
                   case$ynew, code)
    add_row(case, m, "NURO", ours, NA)
    add_row(case, m, "plain cell scan (C++)", secs, ours,
            if (identical(as.vector(fit), plain)) "identical" else "DIFFERENT")
  }
}

set.seed(1)
peer_cases(make_case(100, 200), with_pracma = TRUE)
peer_cases(make_case(1000, 2000), with_pracma = FALSE)
literal_cases(make_case(1000, 1000))

table <- do.call(rbind, rows)
table$seconds <- sprintf("%.4f", table$seconds)
options(width = 200)
print(table, row.names = FALSE, right = FALSE)
