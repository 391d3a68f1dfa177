\name{interp2grid}
\alias{interp2grid}
\title{Interpolate a Gridded Field onto a New Grid}
\description{
  Interpolates a field sampled on a rectangular grid onto every node of a
  new grid, by bilinear, bicubic Hermite or bicubic Lagrange interpolation.
  Every value follows a fixed order of floating-point operations, so the
  same inputs give the same bits on every run and every machine.
}
\usage{
interp2grid(z, x, y, xnew, ynew,
            method = c("bilinear", "hermite", "lagrange"))
}
\arguments{
  \item{z}{a numeric matrix of grid values with \code{length(y)} rows and
    \code{length(x)} columns: rows follow \code{y} and columns follow
    \code{x}, so \code{z[r, c]} is the value at \code{(x[c], y[r])}. This is
    the native layout; a matrix laid out the other way round (rows following
    \code{x}, as \code{\link{image}} and \code{\link{persp}} take it) must be
    passed as \code{t(z)}. \code{NA} values are allowed.}
  \item{x}{grid column coordinates: at least 2 finite values, strictly
    increasing.}
  \item{y}{grid row coordinates: at least 2 finite values, strictly
    increasing.}
  \item{xnew}{target x coordinates, a numeric vector in any order; values
    outside the range of \code{x}, and \code{NA}, are allowed.}
  \item{ynew}{target y coordinates, likewise.}
  \item{method}{the interpolation method, by name (\code{"bilinear"},
    \code{"hermite"} or \code{"lagrange"}, possibly abbreviated) or by its
    code \code{1}, \code{2} or \code{3}. The default is bilinear.}
}
\details{
  Each target point \code{(xnew[l], ynew[k])} is interpolated within the grid
  cell that holds it, from the fractions \code{t} and \code{u} of the point
  across the cell along x and y. A point on an edge or node shared by
  several cells takes its value from the cell with the largest row index
  and, among those, the largest column index.

  \describe{
    \item{\code{"bilinear"} (1)}{weights the cell's four corner values by
      \code{(1-t)(1-u)}, \code{t(1-u)}, \code{(1-t)u} and \code{tu}.}
    \item{\code{"hermite"} (2)}{the bicubic Hermite surface that matches the
      values, the slopes along x and y and the cross slopes at the cell's
      four corners. The slopes are estimated from the neighbouring grid
      nodes as half the difference of the two neighbours (differences per
      grid step, not divided by the node spacing), then multiplied by the
      cell's width, height, or both; a neighbour beyond the edge of the grid
      is replaced by the nearest corner of the cell, which makes the
      difference one-sided there. On a grid of unit spacing the slopes are
      thus the usual central-difference derivatives; on a grid of spacing
      \code{h} they are \code{h} times as steep, so give the grid in node
      units (and the targets in the same units) when the surface between
      the nodes should follow the usual estimates.}
    \item{\code{"lagrange"} (3)}{the tensor product of cubic Lagrange
      polynomials through the 4 x 4 stencil of nodes around the cell, with
      the same edge substitutes. The outer nodes count as lying one cell
      width (or height) outside the cell whatever their real spacing, so
      bicubic data are reproduced exactly (up to rounding) only on evenly
      spaced grids.}
  }
  A value that is not finite anywhere in the nodes a cell uses makes every
  value of that cell \code{NaN} or \code{NA}.

  Each target row and column is located once, and each cell's coefficients
  are computed only when a target lies in it, so the cost grows with the
  number of targets, not with cells times targets.
}
\value{
  A numeric matrix with \code{length(ynew)} rows and \code{length(xnew)}
  columns (the same layout as \code{z}): element \code{[k, l]} is the value
  at \code{(xnew[l], ynew[k])}. Targets outside the grid, or with an
  \code{NA} coordinate, are \code{NA}.
}
\references{
  Press, W. H., Teukolsky, S. A., Vetterling, W. T. and Flannery, B. P.
  (2007). \emph{Numerical Recipes: The Art of Scientific Computing}, 3rd ed.,
  Section 3.6.3. Cambridge University Press.
}
\examples{
# volcano's rows follow y (north-south), its columns x; the coordinates are
# node numbers, so that every method sees unit spacing.
y <- seq_len(nrow(volcano))
x <- seq_len(ncol(volcano))
xnew <- seq(1, ncol(volcano), by = 0.5)
ynew <- seq(1, nrow(volcano), by = 0.5)

fine <- interp2grid(volcano, x, y, xnew, ynew, method = "hermite")
dim(fine)   # length(ynew) x length(xnew)

# At the grid's own nodes the bilinear method returns the grid values.
identical(interp2grid(volcano, x, y, x, y), volcano)

# The three methods at a few points; the last target lies outside.
sapply(c(bilinear = 1, hermite = 2, lagrange = 3), function(m)
  interp2grid(volcano, x, y, xnew = c(12.3, 45.6, 70), ynew = 33.3,
              method = m))
}
\keyword{math}
