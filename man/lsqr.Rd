\name{lsqr}
\alias{lsqr}
\alias{print.lsqr}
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
  standard-error estimates for the components of \code{x}.
}
\usage{
lsqr(A, b, damp = 0, atol = 1e-6, btol = 1e-6, conlim = 1e8,
     itnlim = 2 * ncol(A), se = FALSE)

\method{print}{lsqr}(x, digits = max(3L, getOption("digits") - 3L), \dots)
}
\arguments{
  \item{A}{the \eqn{m \times n}{m x n} matrix, in one of three forms:
    \itemize{
      \item a base numeric \code{matrix} (integer or double). Its nonzero
        entries are packed row by row, columns in increasing order; zeros
        are not stored.
      \item any matrix of the \pkg{Matrix} package holding double values
        (a \code{"dMatrix"}: sparse in compressed-column, compressed-row or
        triplet form, symmetric, triangular, diagonal, or dense). It is
        converted to its general row-compressed form
        (\code{"dgRMatrix"}; symmetric and triangular storage is expanded)
        and from there to the row-packed layout, in time and memory
        proportional to the number of stored entries, without forming a
        dense copy. Explicitly stored zeros are kept as entries. Logical and
        pattern matrices are refused.
      \item a row-packed list \code{list(m = , n = , iw = , rw = )}, the
        layout the solver works on: \code{m} and \code{n} are the numbers
        of rows and columns; the integer vector \code{iw} holds first the
        \code{m} row counts (the number of stored entries of each row) and
        then the column index, from 1 to \code{n}, of every stored entry:
        all entries of row 1, then those of row 2, and so on, so
        \code{length(iw)} is \code{m} plus the sum of the row counts; the
        double vector \code{rw} holds the values of the entries in the same
        order. Within a row the entries may stand in any order (which fixes
        the order of the additions in the products), and a column may occur
        more than once in a row (the values then add up). For example, the
        \eqn{2 \times 3}{2 x 3} matrix with 5 and 7 in columns 1 and 3 of
        row 1 and 6 in column 2 of row 2 is
        \code{list(m = 2, n = 3, iw = c(2, 1, 1, 3, 2), rw = c(5, 7, 6))}.
    }
    Entries must be finite, and the number of rows plus the number of
    stored entries must not exceed \code{.Machine$integer.max}.}
  \item{b}{numeric vector of length \code{nrow(A)}, the right-hand side;
    finite values only.}
  \item{damp}{damping parameter, a single number \eqn{\ge 0}{>= 0}. With
    \code{damp > 0} the problem solved is the least-squares problem with
    \code{A} stacked above \code{damp} times the identity and \code{b}
    extended by zeros.}
  \item{atol, btol}{stopping tolerances, single numbers \eqn{\ge 0}{>= 0}:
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
  \item{se}{\code{TRUE} to compute standard-error estimates of the
    components of \code{x}.}
  \item{x}{an object of class \code{"lsqr"}.}
  \item{digits}{significant digits for the printed estimates.}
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
  starts from \eqn{x = 0}.

  The native solver's floating-point operations follow a fixed order (one
  rounding per operation, no fused multiply-add), so a given problem gives
  the same bits on every run. Its norms and scalings are the package's own
  kernels, never those of the BLAS loaded with R.

  The arguments are checked in R before the native solver is called: a
  non-numeric \code{A} or \code{b}, a length of \code{b} other than
  \code{nrow(A)}, non-finite values, an inconsistent row-packed list
  (counts, column indices outside \code{1..n}, lengths), sizes beyond 32-bit
  integers, and negative or missing tolerances and limits are errors.
}
\value{
  \code{lsqr} returns an object of class \code{"lsqr"}, a list with
  components
  \item{x}{the solution, a numeric vector of length \code{ncol(A)}, named by
    the column names of \code{A} if it has any.}
  \item{istop}{the stop code:
    \describe{
      \item{0}{\code{b = 0} or \eqn{A^T b = 0}{A'b = 0}: \code{x = 0} is the
        exact solution and no iteration was made.}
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
    }}
  \item{message}{the stop reason in words.}
  \item{itn}{the number of iterations made.}
  \item{anorm}{estimate of the Frobenius norm of the damped matrix
    (\code{A} stacked above \code{damp} times the identity).}
  \item{acond}{estimate of the condition number of that matrix.}
  \item{rnorm}{estimate of the residual norm
    \eqn{\sqrt{\|b - Ax\|^2 + \mathrm{damp}^2\|x\|^2}}{sqrt(||b - A x||^2 +
    damp^2 ||x||^2)}; \eqn{\|b\|}{||b||} when no iteration was made.}
  \item{arnorm}{estimate of
    \eqn{\|A^T(b - Ax) - \mathrm{damp}^2 x\|}{||A'(b - A x) - damp^2 x||},
    the norm of the residual of the normal equations.}
  \item{xnorm}{estimate of \eqn{\|x\|}{||x||}.}
  \item{se}{only when \code{se = TRUE}: standard-error estimates of the
    components of \code{x}, named like \code{x}: the square roots of the
    sums of the squared search directions (the sums estimate the diagonal of
    \eqn{(A^T A + \mathrm{damp}^2 I)^{-1}}{(A'A + damp^2 I)^(-1)}) times the
    residual scale \code{rnorm / sqrt(d)}, with
    \eqn{d = m - n}{d = m - n} for an undamped problem with more rows than
    columns, \eqn{d = m} for a damped one, and \eqn{d = 1} otherwise. They
    are accurate only when the iteration has converged well; all zero when
    no iteration was made.}

  \code{print.lsqr} prints the number of unknowns and iterations, the stop
  reason and the estimates, and returns \code{x} invisibly.
}
\references{
  Paige, C. C. and Saunders, M. A. (1982). LSQR: An algorithm for sparse
  linear equations and sparse least squares. \emph{ACM Transactions on
  Mathematical Software} \bold{8}(1), 43--71.
  \doi{10.1145/355984.355989}
}
\seealso{
  \code{\link{aprod}} for products with a matrix in the row-packed layout;
  \code{\link{qr.solve}} for dense least squares.
}
\examples{
## an over-determined dense problem, against the QR solution
set.seed(1)
A <- matrix(rnorm(30 * 4), 30, 4)
b <- rnorm(30)
fit <- lsqr(A, b, atol = 1e-10, btol = 1e-10, se = TRUE)
fit
all.equal(fit$x, qr.solve(A, b))
fit$se

## a sparse matrix of the Matrix package, damped
S <- Matrix::rsparsematrix(200, 50, density = 0.05)
y <- rnorm(200)
damped <- lsqr(S, y, damp = 0.1)
damped$istop
damped$message

## the same matrix as a row-packed list
R <- as(S, "RsparseMatrix")
rp <- list(m = nrow(R), n = ncol(R), iw = c(diff(R@p), R@j + 1L), rw = R@x)
identical(lsqr(rp, y, damp = 0.1)$x, damped$x)

## a consistent under-determined system: the minimum-norm solution
W <- matrix(c(1, 0, 1, 0, 1, 1), 2, 3, byrow = TRUE)
lsqr(W, c(2, 3), atol = 1e-12, btol = 1e-12)$x
}
\keyword{algebra}
\keyword{array}
