\name{sketch_preconditioner}
\alias{sketch_preconditioner}
\alias{dim.sketch_preconditioner}
\alias{print.sketch_preconditioner}
\title{A Right Preconditioner from a Sparse Sketch of A}
\description{
  Builds a right preconditioner \eqn{M}{M} for \code{\link{lsqr}} and
  \code{\link{lsmr}} (their argument \code{M}) from a random sparse
  embedding \eqn{SA}{S A} of a tall matrix \eqn{A}{A}: the triangular
  factor of its QR factorisation \eqn{SA = QR}{S A = Q R}, \eqn{M = R}{M = R}.
  The preconditioned matrix \eqn{AM^{-1}}{A M^-1}
  then has a condition number near 1 (typically 2 to 6) whatever the
  conditioning of \eqn{A}{A}, so that the preconditioned iteration needs a
  few tens of iterations.
}
\usage{
sketch_preconditioner(A, rows = NULL, seed = NULL, per_row = 8L,
                      damp = 0, threads = NULL)

\method{dim}{sketch_preconditioner}(x)
\method{print}{sketch_preconditioner}(x, \dots)
}
\arguments{
  \item{A}{the \eqn{m \times n}{m x n} matrix of the solve, in any form
    that \code{\link{lsqr}} reads except a \code{\link{linear_operator}}
    (the sketch needs its entries).}
  \item{rows}{the rows of the sketch, a whole number \eqn{\ge n}{>= n}
    (\code{NULL}: \eqn{2n}{2 n});
    more rows give a better conditioned \eqn{AM^{-1}}{A M^-1} at the cost
    of a larger QR factorisation, which is where the time goes: measured
    on tall problems with \eqn{n}{n} from 800 to 2000, \eqn{2n}{2 n} rows
    gave 40 to 44 iterations to a tolerance of \eqn{10^{-8}}{1e-8} and
    \eqn{4n}{4 n} rows 22 to 24, for twice the time to build.}
  \item{seed}{a whole number in \eqn{[0, 2^{53}]}{[0, 2^53]} that fixes the
    embedding; \code{NULL} draws one from R's random number generator (so
    that \code{set.seed()} fixes it too). The embedding itself comes from
    the package's own counter-based generator and does not touch R's
    random number state.}
  \item{per_row}{the rows of the sketch that each row of \eqn{A}{A} is
    added into, one in each of \code{per_row} bands of the sketch's rows,
    at least 1 and at most \code{rows}.}
  \item{damp}{the damping of the solve that \eqn{M}{M} is for: with
    \code{damp > 0} the sketch is stacked on \code{damp} times the identity
    before the factorisation, which keeps \eqn{M}{M} nonsingular for a
    rank-deficient \eqn{A}{A}.}
  \item{threads}{the threads of the sketch's pass over \eqn{A}{A} and of
    its QR factorisation, as for \code{\link{lsqr}}; the result is the
    same, to the bit, on any number.}
  \item{x}{a \code{"sketch_preconditioner"}.}
  \item{\dots}{ignored.}
}
\details{
  The embedding \eqn{S}{S} is a \code{rows} \eqn{\times m}{x m} matrix with
  \code{per_row} nonzeros \eqn{\pm 1/\sqrt{per\_row}}{+-1/sqrt(per_row)} in
  each column: each row of \eqn{A}{A} is added with a random sign into
  \code{per_row} rows of the sketch, in one pass over the entries of
  \eqn{A}{A}. This is the sparse subspace embedding of Clarkson and
  Woodruff (2013) and Meng and Mahoney (2013), with the several nonzeros
  per column of Nelson and Nguyen (2013); its QR factor as a preconditioner
  for LSQR is the approach of Blendenpik (Avron, Maymounkov and Toledo
  2010) and LSRN (Meng, Saunders and Mahoney 2014), here with the sparse
  embedding in place of their transforms. The targets and signs of each row
  of \eqn{A}{A} are a function of the seed and the row alone, and every
  element of the sketch sums its terms in row order, so the result is the
  same, to the bit, on any number of threads and for any storage of
  \eqn{A}{A}. The QR factorisation is the package's own: Householder
  reflections blocked in the compact WY form of Schreiber and Van Loan
  (1989), panels of 32 columns, the columns right of each panel updated in
  parallel, each by one thread with every sum in a fixed order, so that
  \eqn{R}{R} too is the same on any number of threads (and whether or not
  the processor has AVX2). Without column pivoting: Householder QR is
  backward stable column by column, so columns scaled over many decades
  lose nothing, and a column that depends on the others still leaves
  \eqn{R}{R} singular to working precision, which the check of its
  condition (see Value) finds. On the 20000 \eqn{\times}{x} 800 problem
  of the package's benchmark it takes 0.05 s on one thread where
  \code{qr(LAPACK = TRUE)} took 0.47 s through the reference BLAS.

  \emph{When it pays}: for a tall \eqn{A}{A} (\eqn{m}{m} several times
  \eqn{n}{n}) with \eqn{n}{n} up to a few thousand, and for any problem on
  which \code{scale = TRUE} still needs hundreds of iterations. Its cost
  is one pass over the entries of \eqn{A}{A} (\code{per_row} additions
  each), the dense \code{rows} \eqn{\times n}{x n} sketch
  (\eqn{8 \cdot rows \cdot n}{8 rows n} bytes: 10 MB for
  \eqn{n = 800}{n = 800}, 64 MB for \eqn{n = 2000}{n = 2000} at the
  default \code{rows}), its QR factorisation, about
  \eqn{2\,rows\,n^2}{2 rows n^2} flops on the threads given, and
  in each iteration two dense triangular solves (\eqn{2n^2}{2 n^2} flops)
  beside the two products with \eqn{A}{A}. For a wide \eqn{A}{A}, or a
  small \eqn{n}{n} on which the iteration converges quickly anyway, it
  does not pay.
}
\value{
  An object of class \code{"sketch_preconditioner"}: a list of \code{R} (the
  \eqn{n \times n}{n x n} upper triangular factor), \code{rows},
  \code{per_row}, \code{seed}, \code{damp} and \code{dim}. It is
  \eqn{SA = QR}{S A = Q R} for the sketch (stacked on \code{damp} times
  the identity), not for \eqn{A}{A}; an error
  says so when the sketch's \eqn{R}{R} is singular in double precision
  (\eqn{A}{A} rank deficient), and suggests \code{damp > 0}.
}
\references{
  Avron, H., Maymounkov, P. and Toledo, S. (2010). Blendenpik:
  supercharging LAPACK's least-squares solver. \emph{SIAM Journal on
  Scientific Computing}, 32(3), 1217--1236.

  Clarkson, K. L. and Woodruff, D. P. (2013). Low rank approximation and
  regression in input sparsity time. \emph{Proceedings of STOC 2013},
  81--90.

  Meng, X. and Mahoney, M. W. (2013). Low-distortion subspace embeddings in
  input-sparsity time and applications to robust linear regression.
  \emph{Proceedings of STOC 2013}, 91--100.

  Meng, X., Saunders, M. A. and Mahoney, M. W. (2014). LSRN: a parallel
  iterative solver for strongly over- or underdetermined systems.
  \emph{SIAM Journal on Scientific Computing}, 36(2), C95--C118.

  Nelson, J. and Nguyen, H. L. (2013). OSNAP: faster numerical linear
  algebra algorithms via sparser subspace embeddings. \emph{Proceedings of
  FOCS 2013}, 117--126.

  Schreiber, R. and Van Loan, C. (1989). A storage-efficient WY
  representation for products of Householder transformations. \emph{SIAM
  Journal on Scientific and Statistical Computing}, 10(1), 53--57.
}
\seealso{
  \code{\link{lsqr}} and \code{\link{lsmr}} (argument \code{M}).
}
\examples{
set.seed(1)
## a tall problem whose singular values spread over four decades, its
## columns scaled over six more: the column scaling alone leaves the spread
m <- 3000
n <- 60
Q <- qr.Q(qr(matrix(rnorm(m * n), m)))
V <- qr.Q(qr(matrix(rnorm(n * n), n)))
A <- Q \%*\% diag(10^seq(0, -4, length.out = n)) \%*\% t(V) \%*\%
  diag(10^seq(-3, 3, length.out = n))
b <- rnorm(m)
P <- sketch_preconditioner(A, seed = 1)
P
lsqr(A, b, M = P, atol = 1e-10, btol = 1e-10)$itn
## against the column scaling alone
lsqr(A, b, scale = TRUE, atol = 1e-10, btol = 1e-10, itnlim = 1e5)$itn
}
\keyword{algebra}
