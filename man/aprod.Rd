\name{aprod}
\alias{aprod}
\title{Products with a Sparse Matrix, as LSQR Forms Them}
\description{
  Forms \eqn{Ax}{A x} or \eqn{A^T x}{A'x} with the products that
  \code{\link{lsqr}} uses in each of its iterations, on the matrix as its
  owner holds it.
}
\usage{
aprod(A, x, mode, threads = NULL)
}
\arguments{
  \item{A}{the \eqn{m \times n}{m x n} matrix, in any form that
    \code{\link{lsqr}} accepts: a \code{"dgCMatrix"} or \code{"dgRMatrix"}
    (read in place, its slots checked in one pass), a base numeric matrix
    or \code{"dgeMatrix"} (read in place, zeros skipped), another double
    matrix of the \pkg{Matrix} package (converted once), or a row-packed
    list \code{list(m = , n = , iw = , rw = )} whose \code{iw} holds the
    \code{m} row counts followed by the column index (1 to \code{n}) of
    every stored entry, row by row, and whose \code{rw} holds the entry
    values in the same order (see \code{\link{lsqr}}).}
  \item{x}{finite numeric values: a vector of length \code{n} for
    \code{mode = 1} or \code{m} for \code{mode = 2}, or a matrix with that
    many rows, one product per column.}
  \item{mode}{\code{1} for \eqn{Ax}{A x}, \code{2} for \eqn{A^T x}{A'x}.}
  \item{threads}{the number of threads, by the package's convention (see
    \code{\link{NURO}}); the results do not depend on it.}
}
\details{
  Mode 1 sums the products of each row into a row sum that starts at zero,
  in ascending column order (for a row-packed list: in storage order).
  Mode 2 adds to each component its column's contributions in ascending
  row order (and, within a row of a row-packed list, in storage order).
  Entries repeated in a row of a row-packed list add up. The results are
  those of the by-reference routine \code{aprod_} on the row-packed form of
  \code{A}, to the bit.

  Mode 1 runs over blocks of rows and mode 2 over blocks of columns, on
  several threads for large matrices. A compressed matrix offers only one
  of the two walks directly; for a single product it does not pay to build
  the other, so \eqn{Ax}{A x} of a matrix held by column and
  \eqn{A^T x}{A'x} of one held by row run on one thread.
}
\value{
  A numeric vector: \eqn{Ax}{A x} of length \code{m} for \code{mode = 1},
  named by the row names of \code{A}, or \eqn{A^T x}{A'x} of length
  \code{n} for \code{mode = 2}, named by its column names. For a matrix
  \code{x}, a matrix with one column per column of \code{x}.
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
