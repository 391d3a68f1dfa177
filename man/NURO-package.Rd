\name{NURO-package}
\alias{NURO-package}
\alias{NURO}
\docType{package}
\title{Exact Grid Interpolation, Sparse Least Squares and Generalized SVD}
\description{
  Native numerical services whose floating-point results follow a fixed
  order of operations:
  \itemize{
    \item \code{\link{interp2grid}}: a field sampled on a rectangular grid,
      interpolated onto every node of a new grid (bilinear, bicubic Hermite,
      bicubic Lagrange);
    \item \code{\link{lsqr}}: large sparse, optionally damped least-squares
      problems by the LSQR method, with \code{\link{aprod}} for products with
      a row-packed sparse matrix;
    \item \code{\link{gsvd}}: the generalized singular value decomposition of
      a pair of dense matrices through LAPACK's \code{dggsvd}.
  }
}
\references{
  Paige, C. C. and Saunders, M. A. (1982). LSQR: An algorithm for sparse
  linear equations and sparse least squares. \emph{ACM Transactions on
  Mathematical Software} \bold{8}(1), 43--71.
}
\keyword{package}
