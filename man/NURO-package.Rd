\name{NURO-package}
\alias{NURO-package}
\alias{NURO}
\docType{package}
\title{Exact Grid Interpolation, Sparse Least Squares and Generalized SVD}
\description{
  Native numerical services whose floating-point results follow a fixed
  order of operations:
  \itemize{
    \item \code{\link{interp2grid}} and \code{\link{interp2points}}: a field
      sampled on a rectangular grid, evenly spaced or not, interpolated onto
      every node of a new grid or at scattered points (bilinear; bicubic
      Hermite with slopes over the real spacing, \code{"bicubic"}, the
      recommended method; Lagrange through the real nodes,
      \code{"cubic"}; and the unit-spacing \code{"hermite"} and
      \code{"lagrange"});
    \item \code{\link{lsqr}} and \code{\link{lsmr}}: large sparse,
      optionally damped least-squares problems by the LSQR and LSMR
      methods, with histories and callbacks, with \code{\link{aprod}} for
      the products \eqn{Ax}{A x} and \eqn{A^T y}{A'y} of the same forms of
      \code{A} (a sparse or dense matrix, a row-packed list, or a
      \code{\link{linear_operator}} of R functions);
    \item \code{\link{gsvd}}: the generalized singular value decomposition of
      a pair of dense matrices, by one of two routes. Where the stacked
      pair \eqn{[A; B]}{[A; B]} has full column rank (and at least as many
      rows as columns), the CS route: a QR factorisation of
      \eqn{[A; B]}{[A; B]}, the CS decomposition of its orthonormal factor
      by two SVDs, and an RQ factorisation. Otherwise (a rank below the
      number of columns as LAPACK would judge it, an empty or zero
      matrix, or an SVD that does not converge) LAPACK's \code{dggsvd3}
      (\code{dggsvd} where LAPACK is older than 3.6). The result names the
      route it took in \code{method}; see \code{\link{gsvd}}.
  }
}
\section{Threads}{
  Functions with a \code{threads} argument follow one convention. The number
  of threads is the argument when it is given, else
  \code{getOption("NURO.threads")} when that is set, else half the number
  of cores that this process may use, at least one: the least of the
  machine's cores (\code{parallel::detectCores()}), the process's affinity
  mask (\command{taskset}, a Slurm allocation, a container's CPU set) and
  its cgroup's CPU quota (a container limited to two CPUs), found once per
  session; \code{\link{nuro_threads}()} reports the count. Whichever it is,
  it is capped by the number of cores, by the
  environment variable \env{OMP_THREAD_LIMIT} when that is set, and by 2
  when \env{_R_CHECK_LIMIT_CORES_} is set (as \code{R CMD check --as-cran}
  does), so it always lies between 1 and the number of cores. A count must
  be a whole number of at least 1 (\code{Inf} asks for as many as allowed).
  Each call then uses at most a thread per block of work (about 65536
  entries for the products of \code{\link{lsqr}}), so that small problems
  run on the calling thread alone.

  Why half the cores by default (as data.table does): a laptop or a shared
  server rarely has all its cores free, and a parallel round ends only when
  its slowest thread is done. A thread that has to share its core with
  another program makes the round wait. With half the cores, the default
  is never slower than one thread on a machine whose other half is busy,
  and on a quiet machine it loses little against all the cores, since the
  products are limited by memory bandwidth well before then. Set
  \code{options(NURO.threads = Inf)} to use every core of a dedicated
  machine.

  The work is cut into fixed blocks, several times more than threads, and
  the blocks are handed out one at a time to whichever thread is free, so a
  thread that has lost its core delays one block, not a share of the work.
  Idle threads spin for a few tens of microseconds, then yield their core
  and sleep. A process forked from R (\code{parallel::mclapply},
  \code{parallel::mcparallel}) runs the package on one thread: the workers
  of its parent do not exist in the child.

  The results never depend on the number of threads: every value is
  computed by one thread in the order that a single thread would use, and
  sums are never split into per-thread partial sums, so any thread count
  gives the same bits as one thread.
}
\references{
  Paige, C. C. and Saunders, M. A. (1982). LSQR: An algorithm for sparse
  linear equations and sparse least squares. \emph{ACM Transactions on
  Mathematical Software} \bold{8}(1), 43--71.
}
\examples{
# Interpolation: rows of z follow y, columns follow x.
x <- c(0, 1, 3, 7)
y <- 0:2
z <- outer(y, x, function(y, x) 2 * x + y)   # a plane: reproduced exactly
interp2grid(z, x, y, xnew = c(0.5, 5), ynew = c(0.25, 1.5), method = "bicubic")
interp2points(z, x, y, xp = c(0.5, 5), yp = c(0.25, 1.5), method = "bicubic")

# Sparse damped least squares.
set.seed(1)
A <- Matrix::rsparsematrix(300, 40, density = 0.1)
b <- rnorm(300)
fit <- lsqr(A, b, damp = 0.01)
fit

# The generalized SVD of a pair, and the route it took.
g <- gsvd(matrix(rnorm(20), 5), matrix(rnorm(12), 3))
g$method
g$values

# The same bits on one thread as on several.
identical(lsqr(A, b, damp = 0.01, threads = 1)$x,
          lsqr(A, b, damp = 0.01, threads = 2)$x)
}
\keyword{package}
