\name{lsmr}
\alias{lsmr}
\title{Sparse Damped Least Squares by LSMR}
\description{
  Solves the same problems as \code{\link{lsqr}}, \eqn{\min_x \|Ax -
  b\|_2}{min ||A x - b||} or its damped form \eqn{\min_x \|Ax - b\|_2^2 +
  \mathrm{damp}^2 \|x\|_2^2}{min ||A x - b||^2 + damp^2 ||x||^2}, by the
  LSMR method of Fong and Saunders (2011). LSMR builds the same Krylov
  spaces as LSQR but minimises \eqn{\|A^T r\|}{||A'r||} over them, so that
  \eqn{\|A^T r\|}{||A'r||} (and, in exact arithmetic, \eqn{\|r\|}{||r||})
  decreases at every iteration: a stop on \code{atol} comes earlier or
  more safely than with LSQR, and an iteration stopped early is never
  worse in \eqn{\|A^T r\|}{||A'r||} than one stopped before it.
}
\usage{
lsmr(A, b, damp = 0, atol = 1e-6, btol = 1e-6, conlim = 1e8,
     itnlim = 2 * ncol(A), se = FALSE, x0 = NULL, scale = FALSE,
     verbose = FALSE, threads = NULL, history = FALSE, callback = NULL,
     every = 1L, M = NULL)
}
\arguments{
  \item{A, b, damp, atol, btol, conlim, itnlim, x0, scale, verbose,
    threads, history, callback, every, M}{as for \code{\link{lsqr}}: the same
    forms of \code{A} read in place (or a \code{\link{linear_operator}}),
    one or several right-hand sides, the same stopping tests on LSMR's own
    estimates, the same damping, start, column scaling, progress log,
    threads, histories and callbacks, and the same right preconditioners
    \code{M} (see \sQuote{Right preconditioning} in \code{\link{lsqr}}).
    \code{itnlim} is SciPy's
    \code{maxiter}, with \code{lsqr}'s default (SciPy's is
    \eqn{\min(m, n)}{min(m, n)}).}
  \item{se}{\code{FALSE}, or \code{"exact"} for the exact standard errors
    of \code{\link{lsqr}} (from a dense factorisation). LSMR forms no
    estimates of its own, so \code{se = TRUE} is an error.}
}
\details{
  Each iteration makes the step of the Golub-Kahan bidiagonalization that
  LSQR makes (one product with \code{A}, one with its transpose, through
  the same native products and threads), then two QR factorisations of
  the bidiagonal matrix by plane rotations (the first also eliminates the
  damping), and updates two search directions and \code{x} in one pass.
  The estimates follow section 3 of the paper: \eqn{\|r\|}{||r||} by the
  rotations of the residual's last components, \eqn{\|A^T r\|}{||A'r||}
  exactly from the recurrence, \code{anorm} as the Frobenius norm of the
  damped bidiagonal matrix so far (as LSQR's), \code{acond} from the
  extreme diagonals of the second factor, and \eqn{\|x\|}{||x||} measured.

  The floating-point operations follow a fixed order, so a solve gives the
  same bits on every run, in every form of \code{A} and on every number of
  threads; the paper's algorithm is written out operation by operation in
  the package's tests, which must agree with it to the bit. Against SciPy's
  \code{scipy.sparse.linalg.lsmr} (which also follows the paper), the
  solutions agree to rounding and the iteration counts match; the norm
  estimates differ in the last digits where rounding differs, and
  \code{anorm} counts the damping of each column, as LSQR does.

  With several right-hand sides the columns run in lockstep, sharing
  each walk of \code{A}, with or without \code{M}, as \code{lsqr()}'s
  do (see \sQuote{Threads} there), each column with the bits of its own
  solve.

  The result is of class \code{c("lsmr", "lsqr")}, with the components,
  messages, warnings and methods of \code{\link{lsqr}}'s result (see
  there, also for the stop codes and their SciPy and MATLAB
  counterparts), without \code{se} estimates.
}
\value{
  An object of class \code{c("lsmr", "lsqr")}: see \code{\link{lsqr}}.
}
\references{
  Fong, D. C.-L. and Saunders, M. A. (2011). LSMR: An iterative algorithm
  for sparse least-squares problems. \emph{SIAM Journal on Scientific
  Computing} \bold{33}(5), 2950--2971. \doi{10.1137/10079687X}
}
\seealso{
  \code{\link{lsqr}}, whose interface and results \code{lsmr} shares;
  \code{\link{linear_operator}} for \code{A} as a pair of functions.
}
\examples{
set.seed(1)
S <- Matrix::rsparsematrix(300, 80, density = 0.05)
y <- rnorm(300)
fit <- lsmr(S, y, damp = 0.1, atol = 1e-10, btol = 1e-10)
fit
all.equal(fit$x, lsqr(S, y, damp = 0.1, atol = 1e-10, btol = 1e-10)$x)

## on an ill-conditioned matrix, ||A'r|| falls at every one of 100
## iterations of LSMR, and rises at many of LSQR's
Sc <- S \%*\% Matrix::Diagonal(x = 10^seq(0, -3, length.out = 80))
rises <- function(solve) {
  h <- solve(Sc, y, atol = 0, btol = 0, itnlim = 100, history = TRUE)$history
  sum(diff(h$arnorm) > 0)
}
c(lsmr = rises(lsmr), lsqr = rises(lsqr))
}
\keyword{algebra}
\keyword{array}
