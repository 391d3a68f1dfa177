\name{aprod}
\alias{aprod}
\title{Products with a Row-Packed Sparse Matrix}
\description{
  Forms \eqn{Ax}{A x} or \eqn{A^T x}{A'x} with the products that
  \code{\link{lsqr}} uses in each of its iterations, after bringing \code{A}
  into the same row-packed layout.
}
\usage{
aprod(A, x, mode)
}
\arguments{
  \item{A}{the \eqn{m \times n}{m x n} matrix, in any form that
    \code{\link{lsqr}} accepts: a base numeric matrix, a double matrix of
    the \pkg{Matrix} package (converted to its row-compressed form and then
    packed, in time proportional to the number of stored entries), or a
    row-packed list \code{list(m = , n = , iw = , rw = )} whose \code{iw}
    holds the \code{m} row counts followed by the column index (1 to
    \code{n}) of every stored entry, row by row, and whose \code{rw} holds
    the entry values in the same order (see \code{\link{lsqr}}).}
  \item{x}{numeric vector of finite values: of length \code{n} for
    \code{mode = 1}, of length \code{m} for \code{mode = 2}.}
  \item{mode}{\code{1} for \eqn{Ax}{A x}, \code{2} for \eqn{A^T x}{A'x}.}
}
\details{
  Mode 1 sums the products of each row in storage order into a row sum
  that starts at zero. Mode 2 visits the rows in order and adds each
  entry's product with \code{x[i]} into the result in storage order, so
  every component receives its column's contributions row by row. Entries
  repeated in a row add up. Nothing is allocated beyond the result.
}
\value{
  A numeric vector: \eqn{Ax}{A x} of length \code{m} for \code{mode = 1},
  \eqn{A^T x}{A'x} of length \code{n} for \code{mode = 2}.
}
\references{
  Paige, C. C. and Saunders, M. A. (1982). LSQR: An algorithm for sparse
  linear equations and sparse least squares. \emph{ACM Transactions on
  Mathematical Software} \bold{8}(1), 43--71.
  \doi{10.1145/355984.355989}
}
\seealso{\code{\link{lsqr}}}
\examples{
## row 1 holds 5 in column 1 and 7 in column 3, row 2 holds 6 in column 2
rp <- list(m = 2, n = 3, iw = c(2, 1, 1, 3, 2), rw = c(5, 7, 6))
aprod(rp, c(1, 1, 1), 1)   # 12 6
aprod(rp, c(1, 2), 2)      # 5 12 7

## the same products with a Matrix sparse matrix
S <- Matrix::sparseMatrix(i = c(1, 1, 2), j = c(1, 3, 2), x = c(5, 7, 6))
all.equal(aprod(S, c(1, 2), 2), as.vector(Matrix::crossprod(S, c(1, 2))))
}
\keyword{algebra}
\keyword{array}
