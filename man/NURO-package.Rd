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
      every node of a new grid or at scattered points (bilinear, bicubic
      Hermite, Lagrange);
    \item \code{\link{lsqr}} and \code{\link{lsmr}}: large sparse,
      optionally damped least-squares problems by the LSQR and LSMR
      methods, with histories and callbacks, on a matrix read in place or
      on a \code{\link{linear_operator}} of R functions, with
      \code{\link{aprod}} for products with the matrix;
    \item \code{\link{gsvd}}: the generalized singular value decomposition of
      a pair of dense matrices through LAPACK's \code{dggsvd}.
  }
}
\section{Threads}{
  Functions with a \code{threads} argument follow one convention. The number
  of threads is the argument when it is given, else
  \code{getOption("NURO.threads")} when that is set, else half the number
  of cores (\code{parallel::detectCores()}, asked once per session), at
  least one. Whichever it is, it is capped by the number of cores, by the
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
\keyword{package}
