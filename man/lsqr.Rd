\name{lsqr}
\alias{lsqr}
\alias{print.lsqr}
\alias{summary.lsqr}
\alias{print.summary.lsqr}
\alias{coef.lsqr}
\alias{fitted.lsqr}
\alias{residuals.lsqr}
\alias{plot.lsqr}
\title{Sparse Damped Least Squares by LSQR}
\description{
  Solves the linear least-squares problem \eqn{\min_x \|Ax - b\|_2}{min
  ||A x - b||}, or its damped form
  \eqn{\min_x \|Ax - b\|_2^2 + \mathrm{damp}^2 \|x\|_2^2}{min ||A x - b||^2 +
  damp^2 ||x||^2}, for a large sparse matrix \code{A} by the LSQR method of
  Paige and Saunders (1982). A consistent system \eqn{Ax = b}{A x = b} is
  solved as a special case. Besides the solution it returns the reason the
  iteration stopped, estimates of the norm and condition of the (damped)
  matrix, of the residual norms and of the norm of \code{x}, and on request
  standard errors for the components of \code{x}. The matrix is read where
  its owner holds it, and the products run on several threads with the
  same results as on one.
}
\usage{
lsqr(A, b, damp = 0, atol = 1e-6, btol = 1e-6, conlim = 1e8,
     itnlim = 2 * ncol(A), se = FALSE, x0 = NULL, scale = FALSE,
     verbose = FALSE, threads = NULL, passes = 2, history = FALSE,
     callback = NULL, every = 1L, M = NULL, comm = NULL, grid = NULL,
     gather = TRUE)

\method{print}{lsqr}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{lsqr}(object, \dots)
\method{print}{summary.lsqr}(x, digits = max(3L, getOption("digits") - 3L),
      max = 10L, \dots)
\method{coef}{lsqr}(object, \dots)
\method{fitted}{lsqr}(object, A, threads = NULL, \dots)
\method{residuals}{lsqr}(object, A, b, threads = NULL, \dots)
\method{plot}{lsqr}(x, column = 1L, \dots)
}
\arguments{
  \item{A}{the \eqn{m \times n}{m x n} matrix, in one of these forms:
    \itemize{
      \item a \code{"dgCMatrix"} (the \pkg{Matrix} package's compressed
        column form, what \code{Matrix::sparseMatrix()} returns) or a
        \code{"dgRMatrix"} (compressed by row): read in place, without a
        copy.
      \item a base numeric \code{matrix} (integer or double) or a
        \code{"dgeMatrix"}: read in place; its zeros are skipped, so that
        the arithmetic is that of its nonzero entries.
      \item any other double matrix of the \pkg{Matrix} package (a
        \code{"dMatrix"}: symmetric, triangular, diagonal, triplet or
        dense storage): checked by \code{validObject()} and converted once
        to the general compressed column form (symmetric and triangular
        storage expanded). Logical, pattern and index matrices
        (\code{"pMatrix"}, \code{"indMatrix"}) are refused.
      \item a row-packed list \code{list(m = , n = , iw = , rw = )}: \code{m}
        and \code{n} are the numbers of rows and columns; the integer
        vector \code{iw} holds first the \code{m} row counts (the number of
        stored entries of each row) and then the column index, from 1 to
        \code{n}, of every stored entry: all entries of row 1, then those of
        row 2, and so on, so \code{length(iw)} is \code{m} plus the sum of
        the row counts; the double vector \code{rw} holds the values of the
        entries in the same order. Within a row the entries may stand in
        any order (which fixes the order of the additions in the products),
        and a column may occur more than once in a row (the values then add
        up). An integer \code{iw} and a double \code{rw} are read in place,
        other numeric types converted once. For example, the
        \eqn{2 \times 3}{2 x 3} matrix with 5 and 7 in columns 1 and 3 of
        row 1 and 6 in column 2 of row 2 is
        \code{list(m = 2, n = 3, iw = c(2, 1, 1, 3, 2), rw = c(5, 7, 6))}.
      \item an operator from \code{\link{linear_operator}()}: a pair of R
        functions for \eqn{Ax}{A x} and \eqn{A^T y}{A'y}, called back once
        per product (not with \code{scale = TRUE} or \code{se = "exact"}).
    }
    Entries must be finite, and the number of rows plus the number of
    stored entries must not exceed \code{.Machine$integer.max}. A sparse
    matrix's slots are checked in one pass before any product: their
    lengths agree, \code{p} runs nondecreasing from 0 to the number of
    entries, the indices lie in range and increase within each column (or
    row), and the values are finite; an object that fails is refused with
    an error naming the slot.}
  \item{b}{the right-hand side: a numeric vector of length \code{nrow(A)}
    or a one-column matrix of the \pkg{Matrix} package; or a base numeric
    matrix (or a \pkg{Matrix} with several columns) with \code{nrow(A)}
    rows, one right-hand side per column. Finite values only.}
  \item{damp}{damping parameter, a single finite number
    \eqn{\ge 0}{>= 0}. With \code{damp > 0} the problem solved is the
    least-squares problem with \code{A} stacked above \code{damp} times the
    identity and \code{b} extended by zeros.}
  \item{atol, btol}{stopping tolerances, single numbers in
    \eqn{[0, 1)}{[0, 1)} (a tolerance of 1 or more is refused: it is what
    a call in MATLAB's order, \code{lsqr(A, b, tol, maxit)}, would give
    \code{atol}; write \code{lsqr(A, b, atol = tol, btol = tol,
    itnlim = maxit)}):
    estimates of the relative errors in the entries of \code{A} and of
    \code{b}. The iteration stops when \eqn{\|r\| \le \mathrm{btol}\,\|b\| +
    \mathrm{atol}\,\|A\|\,\|x\|}{||r|| <= btol ||b|| + atol ||A|| ||x||}
    (\code{istop = 1}) or when \eqn{\|A^T r\| / (\|A\|\,\|r\|) \le
    \mathrm{atol}}{||A'r|| / (||A|| ||r||) <= atol} (\code{istop = 2} or
    \code{3}), where \eqn{r} is the residual of the (damped) problem and the
    norms of \code{A} are those of the damped matrix. With both 0 the
    iteration runs until the limit of double precision, \code{conlim} or
    \code{itnlim} stops it.}
  \item{conlim}{single number \eqn{\ge 0}{>= 0}: the iteration stops when
    the condition estimate \code{acond} reaches \code{conlim}
    (\code{istop = 4}). \code{0} disables this test (only the limit of
    double precision then applies).}
  \item{itnlim}{iteration limit, a whole number \eqn{\ge 0}{>= 0}; the
    default is twice the number of columns (also for a row-packed list).
    At least one iteration is made whenever \code{b} and
    \eqn{A^T b}{A'b} are nonzero, even for \code{itnlim = 0}.}
  \item{se}{\code{TRUE} for the standard-error estimates that the
    iteration accumulates, \code{"exact"} for the exact standard errors by
    a dense factorisation (see Details), \code{FALSE} for none.}
  \item{x0}{\code{NULL}, or a starting guess: a numeric vector of length
    \code{ncol(A)} (for every column of a matrix \code{b}), or a matrix
    with one column per column of \code{b}. The solve is the same damped
    problem as without it (see Details), in fewer iterations when
    \code{x0} is close to the solution.}
  \item{scale}{\code{TRUE} to solve with the columns of \code{A} scaled to
    unit 2-norm and return \code{x} in the original scale: the standard
    remedy for columns of very different norms.}
  \item{verbose}{\code{TRUE} for a progress log through
    \code{\link{message}()} (so \code{\link{suppressMessages}()} silences
    it): at most two lines a second, each with the iteration, the residual
    norms \eqn{\|r\|}{||r||} and \eqn{\|A^T r\|}{||A'r||}, the condition
    estimate and the elapsed time, and a last line with the stop reason.}
  \item{threads}{the number of threads, by the package's convention (see
    \code{\link{NURO}}): \code{NULL} for the option \code{NURO.threads} or
    else half the cores. The results do not depend on it.}
  \item{passes}{\code{2} (the default) or \code{1}: the walks over the
    entries of \code{A} per iteration. With \code{2}, one for each
    product, in the arithmetic of \code{lsqr_}; with \code{1}, one for
    both, where the form of \code{A} allows it, in an arithmetic of its own
    (see Details).}
  \item{history}{\code{TRUE} to keep the estimates of every iteration
    (component \code{history}), \code{"iterates"} to keep also the iterate
    \code{x} every \code{every} iterations (component \code{iterates}),
    \code{FALSE} for neither. The solve is the same either way.}
  \item{callback}{\code{NULL}, or a function of one argument called every
    \code{every} iterations (on R's thread, between iterations) with the
    state of the solve: a list of \code{itn}, \code{column} (the column of
    \code{b}), the current iterate \code{x} and the current estimates
    \code{rnorm}, \code{r1norm}, \code{arnorm}, \code{anorm}, \code{acond}
    and \code{xnorm}. It returns \code{TRUE} to stop the solve there
    (\code{istop = 6}), \code{FALSE} or \code{NULL} to go on: a stopping
    rule of one's own, such as the discrepancy principle or the error
    against a known solution. An error inside it ends the call with that
    error.}
  \item{every}{a whole number \eqn{\ge 1}{>= 1}: the period, in
    iterations, of the callback and of the kept iterates.}
  \item{M}{\code{NULL}, or a right preconditioner: the iteration runs on
    \eqn{AM^{-1}}{A M^-1} and returns \eqn{x = M^{-1}y}{x = M^-1 y}
    (MATLAB's convention). One of: a triangular \pkg{Matrix}
    (\code{"dtCMatrix"} or \code{"dtrMatrix"}, upper or lower, unit or
    not), a \code{Diagonal()}, \pkg{Matrix}'s \code{qr()} of a sparse
    matrix (\code{"sparseQR"}, \eqn{M = RP^T}{M = R P'}) or
    \code{Cholesky()} factor of \eqn{A^TA}{A'A} (\eqn{M = L^TP^T}{M = L'
    P'}), a \code{\link{sketch_preconditioner}()}, or
    \code{list(solve = function(v), tsolve = function(u))} returning
    \eqn{M^{-1}v}{M^-1 v} and \eqn{M^{-T}u}{M^-T u}. See
    \sQuote{Right preconditioning} in Details.}
  \item{comm}{\code{NULL} to solve in this process, or the number of an
    \pkg{Rmpi} communicator (\code{0} for all the processes that
    \command{mpirun} started) to solve across its ranks: see
    \sQuote{Across MPI ranks} in Details; not with \code{history},
    \code{callback} or \code{every}, nor with a \code{linear_operator()}
    (each rank gives its rows of \code{A} as a matrix).}
  \item{grid}{with \code{comm} only: \code{NULL} (the ranks split the
    rows), or \code{c(P, Q)} to place the ranks in a grid of \code{P}
    grid rows by \code{Q} grid columns, each rank holding a block of rows
    by columns: see \sQuote{Across MPI ranks} in Details.}
  \item{gather}{with \code{comm} only: \code{TRUE} (every rank returns
    the whole \code{x}), or \code{FALSE}, the same on every rank, for
    each rank to return only the columns it owns: see \sQuote{Solution
    left with its owners} in Details.}
  \item{x, object}{an object of class \code{"lsqr"} (for the print
    method of a summary, the \code{"summary.lsqr"} object).}
  \item{digits}{significant digits for the printed estimates.}
  \item{column}{for \code{plot()}: which right-hand side's history to
    draw (a fit of several keeps one per column of \code{b}).}
  \item{max}{the most rows of the solution that the summary prints
    (\code{Inf} for all).}
  \item{\dots}{ignored.}
}
\details{
  LSQR runs the Golub-Kahan bidiagonalization of \code{A} started from
  \code{b} and reduces the resulting bidiagonal system by plane rotations,
  so that each iteration updates the solution by a short recurrence. It is
  analytically equivalent to conjugate gradients on the normal equations
  but numerically more reliable. \code{A} is reached only through one
  product with \code{A} and one with its transpose per iteration (see
  \code{\link{aprod}}); \eqn{A^T A}{A'A} is never formed. The iteration
  starts from \eqn{x = 0}, or from \code{x0}.

  \emph{Exact arithmetic order.} The native solver's floating-point
  operations follow a fixed order (one rounding per operation, no fused
  multiply-add), so a given problem gives the same bits on every run, in
  every form of \code{A} and on every number of threads: the row sums of
  \eqn{Ax}{A x} start from zero and add each row's entries in ascending
  column order (for a row-packed list, in its storage order), and each
  component of \eqn{A^T y}{A'y} receives its contributions in ascending row
  order. The results are those of the by-reference routine \code{lsqr_} on
  the row-packed form of \code{A}. The norms and scalings are the package's
  own kernels, never those of the BLAS loaded with R.

  \emph{Threads.} \eqn{Ax}{A x} is formed over blocks of rows and
  \eqn{A^T y}{A'y} over blocks of columns; norms keep their sequential
  order, formed by whichever thread finishes the next block of the pass
  that writes the vector. Blocks depend on the shape of \code{A} only, and
  are handed out one at a time, so that a thread without a core delays
  one block rather than the round. A
  compressed matrix offers only one of the two walks directly, so with
  more than one thread a call builds, once, the same matrix compressed the
  other way (12 bytes per stored entry, plus a little).
  On one thread a matrix is walked as it is held, except that a solve on
  a dgCMatrix with at least twice as many rows as columns that runs past
  32 iterations builds that index then and walks the matrix by row for
  the rest, which is up to 1.7 times as fast per iteration. The results
  are the same either way. Small problems run on one thread. With several right-hand sides, \code{lsqr()} and
  \code{\link{lsmr}()} run the iterations of the columns in lockstep
  (up to 16 at a time): each iteration walks \code{A} once for the
  forward products of all columns still running and once for their
  adjoint products, on the threads asked for, each column with its own
  scalars, stopping test, \code{istop} and \code{itn}; a column that
  has stopped leaves the walks. This holds for every form of \code{A}
  read in place, with or without \code{damp}, \code{x0} (one column
  per right-hand side or one for all), \code{scale = TRUE},
  \code{se = TRUE}, histories and callbacks, and with a matrix
  \code{M} (each column's \eqn{M^{-1}}{M^-1} and
  \eqn{M^{-T}}{M^-T} applied in turn, the walks of \code{A} shared).
  On a sparse matrix the columns' vectors are interleaved in groups of
  up to four, so that one read of an entry of \code{A} serves the whole
  group, and the groups take each stretch of the walk in turn while it is
  in the cache, so that up to sixteen columns read \code{A} from memory
  once (a dgCMatrix with at least twice as many rows as columns is then
  walked by row from the start); on a dense one without \code{M}, where
  there are at least twice as many columns as threads, the columns are
  instead solved side by side on one thread each. Each column's result
  is the same to the bit as that column solved alone, whichever the
  schedule and the threads. \code{passes = 1}, a
  \code{linear_operator()}, \code{M} as a pair of R functions and
  \code{comm} solve the columns one by one (side by side on one thread
  each, or one after the other with threaded products) for now.

  \emph{One pass over A.} An iteration forms \eqn{\beta u = Av - \alpha
  u}{beta u = A v - alfa u} and then \eqn{\alpha v = A^T u - \beta v}{alfa
  v = A'u - beta v}. Row \eqn{i}{i}'s contribution to \eqn{A^T u}{A'u}
  needs only \eqn{u_i}{u[i]}, known as soon as that row's sum is done, so
  \code{passes = 1} gathers \eqn{A^T (\beta u)}{A'(beta u)} in the same
  walk, while the row is in cache, and divides it by \eqn{\beta}{beta}
  afterwards: a matrix held by row (\code{"dgRMatrix"}, a row-packed list)
  is walked by row, a \code{"dgCMatrix"} by column (each column's new
  \eqn{v_j}{v[j]} then gives its contribution to the next \eqn{Av}{A v}).
  The rounding therefore differs from two passes (\eqn{(A^T
  u')/\beta}{(A'u') / beta} is not \eqn{A^T(u'/\beta)}{A'(u' / beta)} to
  the bit): the results agree with \code{passes = 2} to the accuracy of
  the solve, not to the bit, and are still identical on any number of
  threads, because each fixed block of rows (columns) gathers into sums of
  its own, one per column (row), which are added in block order after the
  walk. Blocks hold at least four entries per element of those sums, which
  bounds their memory and traffic by a third of that of \code{A}, but
  leaves few blocks, and so little parallel work, when the sums are long:
  the walk by column of a tall \code{"dgCMatrix"} (sums as long as its
  rows) pays for that, and two passes on the index by row are then faster.
  \code{passes = 1} saves most beyond the cache, on one thread, for a
  matrix held by row; see \file{bench/lsqr_load.R} in the sources for the
  figures. A dense matrix, \code{scale = TRUE}, and \code{damp > 0} with
  \code{x0} always take two passes. The default stays \code{2}, the
  arithmetic of \code{lsqr_}.

  \emph{A starting guess} \code{x0}: LSQR solves for the correction
  \eqn{d}{d} from the residual of \code{x0}, and the damping rows then
  carry \eqn{-\mathrm{damp}\cdot x_0}{-damp * x0} on the right, so the
  problem is exactly the damped problem without \code{x0} (not one damped
  toward \code{x0}). The stopping tests measure the residual of the
  returned \code{x = x0 + d} against \code{b}, and \code{xnorm} is the
  norm of that \code{x}. For a rank-deficient undamped problem the
  solution keeps the part of \code{x0} in the null space of \code{A}. With
  \code{b = 0} the solution is \code{x = 0} and \code{x0} is not used.

  \emph{Bad scaling.} When the largest entry of \code{A} (or \code{damp})
  or of \code{b} lies outside \eqn{[2^{-250}, 2^{250}]}{[2^-250, 2^250]},
  where the norms that LSQR forms could overflow or underflow, the problem
  is solved with \code{A} and \code{b} multiplied by powers of two (which
  is exact) and \code{x}, the norms and \code{se} are scaled back, so that,
  for example, \code{lsqr(matrix(5e307, 4, 4), 1:4)} or a huge \code{damp}
  give the right solution and condition estimate. A solution that is
  still not finite is an error, never a converged result.

  \emph{Histories and callbacks.} The estimates of every iteration are
  recorded natively while the iteration runs and handed to R in batches,
  so \code{history = TRUE} costs five numbers per iteration and no extra
  product; the last row holds the final estimates. Iterates and callbacks
  pause the solve every \code{every} iterations on R's thread (for several
  right-hand sides solved side by side, each column at its own multiples
  of \code{every}); the iterate at iteration \eqn{k}{k} is the solution
  that \code{itnlim = k} with \code{atol = btol = 0} returns, to the bit.
  A residual history or an L-curve over the iterations is therefore one
  call, not one solve per iteration count.

  \emph{Residual norms.} \code{rnorm} (= \code{r2norm}) is the norm of the
  residual of the damped problem, the quantity the stopping tests use;
  \code{r1norm} is \eqn{\|b - Ax\|}{||b - A x||} of the returned \code{x},
  measured with one more product at the end of the solve. They are
  SciPy's \code{r2norm} and \code{r1norm}; without damping they agree up
  to the error of the estimate. In a history or callback state,
  \code{r1norm} is the estimate
  \eqn{\sqrt{\mathrm{rnorm}^2 - \mathrm{damp}^2\,\mathrm{xnorm}^2}}{sqrt(rnorm^2
  - damp^2 xnorm^2)} (SciPy's estimate too).

  \emph{Stop codes of other implementations.} NURO's \code{istop} (shared
  by \code{\link{lsmr}}) folds the machine-precision variants of each test
  into the test itself, and keeps damped and undamped least-squares stops
  apart. SciPy's \code{scipy.sparse.linalg.lsqr} and \code{lsmr} return
  the original LSQR codes, MATLAB's \code{lsqr} and \code{lsmr} a
  \code{flag}:
  \tabular{llll}{
    NURO \tab meaning \tab SciPy \code{istop} \tab MATLAB \code{flag} \cr
    0 \tab \code{x = 0} is exact \tab 0 \tab 0 \cr
    1 \tab residual small (\code{atol}, \code{btol}, or machine precision)
      \tab 1 (4 at machine precision) \tab 0 \cr
    2 \tab least squares, undamped \tab 2 (5) \tab 0 \cr
    3 \tab least squares, damped \tab 2 (5) \tab 0 \cr
    4 \tab condition limit (\code{conlim}, or machine precision)
      \tab 3 (6) \tab none (no condition limit) \cr
    5 \tab iteration limit \tab 7 \tab 1 \cr
    6 \tab stopped by the callback \tab none \tab none \cr
    7 \tab estimates no longer finite \tab none \tab none
  }
  MATLAB's single tolerance \code{tol} plays the part of \code{atol} and
  \code{btol}, with \code{conlim} off.

  \emph{Warnings.} A stop on the iteration limit (\code{istop = 5}) or on
  the condition limit (\code{istop = 4}) means that neither tolerance was
  met; it gives a warning naming the stop reason and what to try, except
  when \code{atol = btol = 0} (a fixed number of iterations was asked
  for).

  \emph{Standard errors.} With \code{se = TRUE} the estimate for
  \eqn{x_j}{x[j]} is \eqn{\sqrt{\sum_k w_{kj}^2 / \rho_k^2}}{sqrt(sum over
  iterations k of (w[k, j] / rho[k])^2)} times the residual scale
  \eqn{\|r\| / \sqrt{d}}{||r|| / sqrt(d)}, with \eqn{d = m - n}{d = m - n}
  for an undamped problem with more rows than columns, \eqn{d = m} for a
  damped one, and \eqn{d = 1} otherwise. The sum covers only the search
  directions the iteration has taken, so in exact arithmetic the estimates
  are lower bounds of the exact values
  \eqn{\sqrt{[(A^T A + \mathrm{damp}^2 I)^{-1}]_{jj}}\,\|r\| / \sqrt{d}}{sqrt(diag((A'A + damp^2 I)^(-1))) ||r|| / sqrt(d)}:
  they are exact only along directions the iteration explored, and they
  approach the exact values only as the iteration goes well past
  convergence, which it may never do. A stop by \code{atol} or
  \code{btol} can leave them far too small; in the well-conditioned
  \eqn{15 \times 10}{15 x 10} example below the iteration converges to
  machine precision in 6 iterations, and the estimates of the first five
  components are 1.4 to 5.8 times too small. \code{se = "exact"} computes
  the exact values above, for the returned \code{x}, from a QR
  factorisation of the dense \eqn{[A; \mathrm{damp}\,I]}{[A; damp I]}: it
  refuses problems with more than 2000 columns or more than
  \eqn{2 \cdot 10^7}{2e7} entries in that dense matrix, and a
  rank-deficient \code{A} when \code{damp = 0} (the exact values do not
  exist then). For \code{damp > 0}, \eqn{A^T A + \mathrm{damp}^2 I}{A'A +
  damp^2 I} is always invertible and the values are computed for any
  \code{A}, rank-deficient or not (by a column-pivoted Householder QR, with
  no rank guessed); only a \code{damp} so small against \code{A} that the
  factor's reciprocal condition estimate falls below the unit roundoff
  (\eqn{2.2 \cdot 10^{-16}}{2.2e-16}) is refused, as singular in double
  precision.

  \emph{Column scaling.} \code{scale = TRUE} solves with \eqn{A D}{A D},
  \eqn{D}{D} the diagonal of inverse column norms (zero columns left as
  they are; a column whose norm lies below \eqn{2^{-1000}}{2^-1000}, a
  subnormal one, whose inverse norm lies beyond the double range, is scaled
  by \eqn{2^{1000}}{2^1000} instead), for the same damped problem, and returns \eqn{x = D y}{x = D
  y}. It can cut the iterations by orders of magnitude when the column
  norms span several decades. \code{anorm}, \code{acond} and
  \code{arnorm} then describe the scaled matrix.

  \emph{Right preconditioning.} With \code{M}, LSQR (and LSMR) solve
  \eqn{\min \|AM^{-1}y - b\|}{min ||A M^-1 y - b||} and return
  \eqn{x = M^{-1}y}{x = M^-1 y}, which solves the original problem: the
  closer \eqn{M^TM}{M'M} is to \eqn{A^TA}{A'A}, the fewer iterations, down
  to one for its exact Cholesky factor. Each iteration adds a solve with
  \eqn{M}{M} and one with \eqn{M^T}{M'} to the two products with
  \eqn{A}{A}: natively for a matrix \eqn{M}{M}, read in place (a dense
  triangle is solved in blocks on the threads asked for, with the bits of
  one thread; a compressed one on one thread; the R of a sparse QR and the
  permutation of either factor are read as they are held; a
  \code{Cholesky()} factor is converted once to its column-compressed
  \eqn{L}{L}), or by one call of each R function. \eqn{M}{M} is checked
  first: a singular (zero on the diagonal), non-triangular or wrongly
  sized \eqn{M}{M}, or one with a value that is not finite, is an error.
  The other arguments keep their meaning for \eqn{x}{x}:
  \itemize{
    \item \code{damp} weighs \eqn{\|x\|}{||x||}, not
      \eqn{\|Mx\|}{||M x||}: the rows \code{damp} \eqn{I}{I} are stacked
      below \eqn{A}{A} (inside \eqn{AM^{-1}}{A M^-1}), so the problem is
      the same damped problem as without \eqn{M}{M} (build a sketched
      \eqn{M}{M} with the same \code{damp}). Not with \eqn{M}{M} as R
      functions.
    \item \code{x0} is the start \eqn{x_0}{x0}: the iteration starts from
      \eqn{y_0 = Mx_0}{y0 = M x0}. Not with \eqn{M}{M} as R functions,
      which give no product with \eqn{M}{M}.
    \item \code{scale = TRUE} is refused: \eqn{M}{M} replaces the column
      scaling (which is \eqn{M}{M} = a \code{Diagonal()} of the column
      norms).
    \item \code{anorm}, \code{acond} and \code{arnorm} estimate
      \eqn{\|AM^{-1}\|_F}{||A M^-1||_F}, its condition and
      \eqn{\|M^{-T}A^Tr\|}{||M^-T A'r||}, the quantities the stopping rules
      test; \code{conlim} bounds the condition of \eqn{AM^{-1}}{A M^-1}.
      \code{rnorm}, \code{r1norm} and \code{xnorm} are those of the
      returned \eqn{x}{x} (\code{xnorm} measured). The histories hold the
      estimates of the preconditioned problem (their \code{xnorm} that of
      \eqn{y}{y}); the kept iterates and the callback's \code{x} are
      \eqn{x = M^{-1}y}{x = M^-1 y}.
    \item \code{se = TRUE} is refused: the recurrence estimates the
      variances of \eqn{y}{y}, whose covariance is not diagonal, so they
      give no standard errors of \eqn{x}{x}; \code{se = "exact"} is the
      dense formula on \eqn{A}{A} itself, as without \eqn{M}{M}.
    \item \code{passes = 1} falls back to two walks of \eqn{A}{A} (the
      solve with \eqn{M}{M} sits between the two products), and
      \code{comm} is not available with \eqn{M}{M}. The columns of a
      matrix \code{b} run in lockstep (see \sQuote{Threads}; one after
      the other with \eqn{M}{M} as R functions), each with the bits of
      its own solve.
  }

  \emph{Across MPI ranks.} With \code{comm}, every rank of the
  communicator runs the same script and calls \code{lsqr(A, b, comm =
  comm, \dots)} with its own contiguous run of rows of the matrix (in any
  form above) and the matching rows of \code{b}; rank 0 holds the first
  rows, rank 1 the next, and so on, any number of rows each (none
  included). The other arguments must be the same on every rank, except
  \code{threads} (each rank's own) and \code{verbose} (rank 0 reports).
  Every rank returns the same fit, bit for bit the fit of the one-process
  \code{lsqr()} on the whole matrix, whatever the number of ranks and the
  split of the rows: the sums that need rows of several ranks (the
  products with \eqn{A^T}{A'}, the norms of the residual vector and the
  column norms of \code{scale = TRUE}) pass along the ranks in rank
  order, in the order of the one-process products, and never through
  MPI's reductions. The fit also tells each rank where its rows lie
  (\code{ranks}, see Value). \code{se = "exact"} needs the whole matrix
  and is refused.

  Every rank needs the whole of each new vector of the iteration that
  multiplies its rows, so the links carry the same volume in either of
  the two schemes of the ranks: the partial sums of \eqn{A^T u}{A'u} go
  from rank to rank in blocks of columns (a pipeline), and the finished
  blocks go round the ranks. The updates of the vectors of \eqn{n}{n}
  values that no product reads (the solution, the search direction, the
  standard errors), though, cost as much as a large share of the products
  on a wide matrix, and the ranks spread them: each rank updates its own
  blocks of columns, the norm of \eqn{v}{v} and the sums over the
  direction pass through the ranks in rank order (each adding its own
  columns, as soon as the ring has brought them), and the solution (and
  \code{se}) is gathered on every rank at the end, where every rank also
  needs it for its part of the residual. The ranks spread them from 4096
  columns on: below, the two more messages of each iteration cost more
  than they save; above, spreading was measured as fast as every rank
  updating all of them on tall matrices and faster on wide ones. The
  option \code{NURO.mpi.spread} (\code{TRUE}, \code{FALSE}, or
  \code{NA}, the default: by the number of columns) chooses for all
  calls. Both give the same bits. The messages of the solve go to the
  native routines of \pkg{Rmpi} that its R functions call (a message then
  costs a microsecond or so instead of several); the option
  \code{NURO.mpi.native = FALSE} sends them through \pkg{Rmpi}'s R
  functions instead, with the same bits.

  \emph{Ranks in a grid.} With \code{grid = c(P, Q)} (\code{P Q} the
  number of ranks), rank \eqn{r}{r} stands at grid row \eqn{p = r \%/\% Q}{p = r \%/\% Q}
  and grid column \eqn{q = r \%\% Q}{q = r \%\% Q} (counted from 0) and calls
  \code{lsqr(A_pq, b_p, comm = comm, grid = c(P, Q), \dots)}: \code{A_pq}
  the block of the rows of grid row \eqn{p}{p} (its contiguous run, in
  order of \eqn{p}{p}) and the columns of grid column \eqn{q}{q} (its run,
  in order of \eqn{q}{q}, at least one), and \code{b_p} the rows of
  \code{b} of grid row \eqn{p}{p}, the same on every rank of that grid
  row. \code{x0}, when given, has the length of the whole problem, the
  default \code{itnlim} is twice the whole number of columns, and
  \code{x} (unnamed) and \code{se} come whole on every rank. The bits are
  again those of the one-process solve: the row sums of \eqn{A v}{A v}
  go along the ranks of a grid row in column order, in chunks of rows
  (each rank continues the sums that the rank before left), the sums of
  \eqn{A^T u}{A'u} and the norm of \eqn{u}{u} go down a grid column as
  in the row split, and the norm of \eqn{v}{v}, the sums over the
  direction, the column norms of \code{scale = TRUE} and the solution
  along a grid row. No link then carries more than about
  \eqn{n/Q}{n/Q} values of \eqn{v}{v} and \eqn{m/P}{m/P} of \eqn{u}{u} an
  iteration, and each rank updates the \eqn{n/Q}{n/Q} values of its
  columns (every rank of a grid column the same ones); each rank still
  keeps vectors of the whole \eqn{n}{n}, and a block held by column
  (a \code{dgCMatrix}) also by row, for its row sums. The sums along a row follow
  the order in which the row's entries are stored, so a row-packed list
  must hold each row's columns in ascending order (the other forms
  always do). Refused on a grid: \code{damp > 0} together with
  \code{scale = TRUE} or \code{x0} (their damping rows would lie across
  the grid; split the rows only instead). \code{grid = c(P, 1)} is the
  row split.

  \emph{Solution left with its owners.} With \code{gather = FALSE}, the
  \code{x} (and \code{se}) of each rank keeps its full length (\code{n}
  rows for several right-hand sides), holds the one-process values in the
  columns that the rank owns and \code{NA} in the others;
  \code{ranks$columns} gives the first and last owned column (the last
  less than the first when the rank owns none), so that
  \code{x[columns[1] - 1 + seq_len(columns[2] - columns[1] + 1)]} is
  the rank's part. On a grid, a rank owns the columns of
  its grid column (every rank of a grid column the same ones), and no
  rank receives the others' columns at the end: the checks that the
  solution is finite and \eqn{\|x\|}{||x||} where it is measured (from
  \code{x0}, or under \code{scale = TRUE}) are formed along the grid row
  in column order instead, with the one-process bits. In the row split
  with the vectors of \eqn{n}{n} spread, a rank owns its block of
  columns; there the measured residual \code{r1norm} needs all of
  \code{x} on every rank, so \code{x} still travels and
  \code{gather = FALSE} saves only the memory of the returned copy.
  Unspread (tall matrices), every rank owns, and returns, all columns.
  Every other component (\code{xnorm}, \code{rnorm}, \ldots) is the
  same on every rank and the same as with \code{gather = TRUE}.

  A rank whose block does not fit (a wrong number of columns, a \code{b} of
  the wrong length, non-finite values), or ranks that disagree on the
  arguments, stop every rank with the same error before any iteration.
  Every wait for another rank is bounded by the option
  \code{NURO.mpi.timeout} (seconds, 60 by default); a rank that waits
  longer, or is interrupted during the solve, ends its process with status
  1, so that \command{mpirun} ends the others. \pkg{Rmpi} is needed (in
  Suggests); \code{\link{write_row_blocks}} keeps the blocks of a large
  matrix on files, one per rank.

  The arguments are checked before the solve: a non-numeric \code{A} or
  \code{b}, lengths that do not match, non-finite values, an inconsistent
  row-packed list or sparse matrix (see \code{A}; a Matrix object's
  \code{Dimnames} too, which must hold no name more or fewer than its
  rows and columns), sizes beyond 32-bit integers, and negative or missing
  tolerances and limits are errors.
}
\value{
  \code{lsqr} returns an object of class \code{"lsqr"}, a list with
  components below. For a matrix \code{b}, \code{x} and \code{se} are
  \eqn{n \times k}{n x k} matrices (columns named like those of \code{b})
  and the other components vectors of length \eqn{k}{k}, one element per
  right-hand side.
  \item{x}{the solution, a numeric vector of length \code{ncol(A)}, named by
    the column names of \code{A} if it has any.}
  \item{istop}{the stop code:
    \describe{
      \item{0}{\code{b = 0} or \eqn{A^T b = 0}{A'b = 0}: \code{x = 0} is the
        exact solution and no iteration was made (from \code{x0}: its
        residual is orthogonal to the columns, so \code{x0} is exact).}
      \item{1}{\code{x} solves \eqn{Ax = b}{A x = b} to within the accuracy
        given by \code{atol} and \code{btol}: the residual is small.}
      \item{2}{\code{x} is a least-squares solution to within the accuracy
        given by \code{atol} (undamped problem).}
      \item{3}{\code{x} solves the damped least-squares problem to within
        the accuracy given by \code{atol} (code 2 when \code{damp > 0}).}
      \item{4}{the condition estimate \code{acond} reached \code{conlim}, or
        the limit of double precision: the system appears ill-conditioned
        and \code{x} may not be accurate.}
      \item{5}{the iteration limit \code{itnlim} was reached.}
      \item{6}{the callback returned \code{TRUE}.}
      \item{7}{an estimate of the norms (\code{rnorm}, \code{arnorm},
        \code{anorm}, \code{xnorm}) is no longer a finite number: \code{A}
        or \code{b} is too large or too small for their products, and
        \code{x} is not a solution (with a warning).}
    }
    See Details for SciPy's and MATLAB's codes.}
  \item{message}{the stop reason in words.}
  \item{itn}{the number of iterations made.}
  \item{anorm}{estimate of the Frobenius norm of the damped matrix
    (\code{A} stacked above \code{damp} times the identity).}
  \item{acond}{estimate of the condition number of that matrix.}
  \item{rnorm}{estimate of the residual norm
    \eqn{\sqrt{\|b - Ax\|^2 + \mathrm{damp}^2\|x\|^2}}{sqrt(||b - A x||^2 +
    damp^2 ||x||^2)}; its exact value when no iteration was made.}
  \item{arnorm}{estimate of
    \eqn{\|A^T(b - Ax) - \mathrm{damp}^2 x\|}{||A'(b - A x) - damp^2 x||},
    the norm of the residual of the normal equations.}
  \item{xnorm}{estimate of \eqn{\|x\|}{||x||} (from \code{x0} or with
    \code{scale = TRUE}: the norm of the returned \code{x}).}
  \item{r1norm}{\eqn{\|b - Ax\|}{||b - A x||} of the returned \code{x},
    measured.}
  \item{r2norm}{the same as \code{rnorm} (SciPy's name).}
  \item{se}{only when \code{se} is \code{TRUE} or \code{"exact"}: standard
    errors of the components of \code{x}, named like \code{x} (see
    Details); all zero when no iteration was made.}
  \item{ranks}{only with \code{comm}: a list of this rank's \code{rank}
    (from 0), the number of \code{ranks}, the \code{offset} of its rows
    in the whole matrix (its first row less one), its \code{rows}, and the
    seconds it spent in the \code{exchange} with the others (their waits
    included) and of it in \code{sending} (the cost of its messages
    alone), the number of \code{messages} it sent, whether the ranks
    \code{spread} the vectors of \eqn{n}{n} values (see Details), and
    the \code{grid} of the ranks (\code{c(ranks, 1)} for the row split;
    \code{offset} and \code{rows} are those of the rank's grid row), and
    the first and last of the \code{columns} of \code{x} it returns
    (\code{c(1, n)} unless \code{gather = FALSE}).}
  \item{history}{only with \code{history}: a data frame with one row per
    iteration and columns \code{itn}, \code{rnorm}, \code{r1norm} (the
    estimate), \code{arnorm}, \code{anorm}, \code{acond} and \code{xnorm},
    each as the component of that name would have been after that
    iteration (\code{xnorm} the estimate the stopping tests used); a list
    of them, one per column, for a matrix \code{b}.}
  \item{iterates}{only with \code{history = "iterates"}: the iterates at
    iterations \code{every}, \code{2 * every}, \ldots, as the columns of a
    matrix named by their iteration; a list of them for a matrix
    \code{b}.}

  \code{print.lsqr} prints the number of unknowns and iterations, the stop
  reason and the estimates (all in one format, \code{digits} significant
  digits each), and returns \code{x} invisibly. \code{summary} returns an
  object of class \code{"summary.lsqr"}: the fit without its solution,
  as \code{fit}, and \code{coefficients}, for one right-hand side a
  matrix with the columns \code{Estimate} (\code{x}) and, when the fit has
  them, \code{Std. Error} (\code{se}); for several, the \eqn{n \times
  k}{n x k} solutions (and \code{se} beside them). Its print method gives
  the stop reason (a count per stop code for several right-hand sides), the
  iterations, the estimates, and the first \code{max} rows of the solution.
  \code{coef} returns \code{x}. The fit does not keep \code{A} or \code{b}:
  \code{fitted(fit, A)} returns \eqn{Ax}{A x} through the products, and
  \code{residuals(fit, A, b)} returns \eqn{b - Ax}{b - A x}.
}
\references{
  Paige, C. C. and Saunders, M. A. (1982). LSQR: An algorithm for sparse
  linear equations and sparse least squares. \emph{ACM Transactions on
  Mathematical Software} \bold{8}(1), 43--71.
  \doi{10.1145/355984.355989}
}
\seealso{
  \code{\link{lsmr}} for LSMR, whose \eqn{\|A^T r\|}{||A'r||} falls
  monotonically; \code{\link{linear_operator}} for \code{A} as a pair of
  functions; \code{\link{aprod}} for products with the matrix;
  \code{\link{write_row_blocks}} for the row blocks of MPI ranks;
  \code{\link{qr.solve}} for dense least squares; \code{\link{NURO}} for
  the thread convention.
}
\examples{
## an over-determined dense problem, against the QR solution
set.seed(1)
A <- matrix(rnorm(30 * 4), 30, 4)
b <- rnorm(30)
fit <- lsqr(A, b, atol = 1e-10, btol = 1e-10, se = TRUE)
fit
summary(fit)
all.equal(fit$x, qr.solve(A, b))
all.equal(residuals(fit, A, b), qr.resid(qr(A), b))

## a sparse matrix of the Matrix package, damped, read in place
S <- Matrix::rsparsematrix(200, 50, density = 0.05)
y <- rnorm(200)
damped <- lsqr(S, y, damp = 0.1)
damped$istop
damped$message

## the same matrix as a row-packed list: the same bits
R <- as(S, "RsparseMatrix")
rp <- list(m = nrow(R), n = ncol(R), iw = c(diff(R@p), R@j + 1L), rw = R@x)
identical(lsqr(rp, y, damp = 0.1)$x, damped$x)

## several right-hand sides, and a start close to the solution
Y <- cbind(y, 2 * y)
both <- lsqr(S, Y, damp = 0.1)
identical(both$x[, 1], unname(damped$x))
warm <- lsqr(S, y, damp = 0.1, x0 = damped$x + 1e-6)
c(cold = damped$itn, warm = warm$itn)

\dontrun{
## across MPI ranks: save as solve.R and run
##   mpirun -np 4 Rscript solve.R
## every rank solves from its own rows and gets the same bits
library(Rmpi)
rank <- mpi.comm.rank(0)
block <- read_row_block("blocks", rank + 1)  # see write_row_blocks()
fit <- lsqr(block$A, block$b, damp = 0.1, comm = 0)
if (rank == 0) print(fit)
mpi.finalize()
}

## columns whose norms span six decades: scale = TRUE
Sb <- S \%*\% Matrix::Diagonal(x = 10^seq(0, -6, length.out = 50))
c(unscaled = suppressWarnings(lsqr(Sb, y, itnlim = 2000))$itn,
  scaled = lsqr(Sb, y, scale = TRUE)$itn)

## estimated and exact standard errors of a well-conditioned 15 x 10
## problem: the estimates of the first five are far too small
set.seed(1)
A <- rbind(diag(3, 10), matrix(rnorm(50), 5, 10))
A[11:15, 1:5] <- 0
b <- rnorm(15)
est <- lsqr(A, b, se = TRUE, atol = 0, btol = 0, conlim = 0)
exact <- lsqr(A, b, se = "exact", atol = 0, btol = 0, conlim = 0)
round(exact$se / est$se, 2)

## the residual history of one solve, and a stopping rule of one's own
h <- lsqr(S, y, history = TRUE)$history
head(h[, c("itn", "rnorm", "arnorm")], 3)
early <- lsqr(S, y, callback = function(state) state$arnorm < 1e-2)
c(early$itn, early$istop)

## a consistent under-determined system: the minimum-norm solution
W <- matrix(c(1, 0, 1, 0, 1, 1), 2, 3, byrow = TRUE)
lsqr(W, c(2, 3), atol = 1e-12, btol = 1e-12)$x
}
\keyword{algebra}
\keyword{array}
