\name{interp2grid}
\alias{interp2grid}
\alias{interp2points}
\alias{interp2grid.default}
\alias{interp2grid.list}
\alias{interp2points.default}
\alias{interp2points.list}
\title{Interpolate a Gridded Field onto a New Grid or at Scattered Points}
\description{
  Layout first: the rows of a matrix \code{z} follow \code{y} and its
  columns follow \code{x} (\code{z[r, c]} is the value at \code{(x[c],
  y[r])}), as \code{outer(y, x, f)} makes it. A surface list
  \code{list(x, y, z)} (\code{\link{image}}, \pkg{fields}, \pkg{akima}) has
  the other layout, one row of \code{z} per \code{x}; pass it whole. A
  square matrix in the surface layout is \emph{not} transposed for you: it
  silently gives the values of the transposed field.

  \code{interp2grid} interpolates a field sampled on a rectangular grid onto
  every node of a new grid; \code{interp2points} interpolates it at
  scattered points. Both offer bilinear and bicubic interpolation, on
  evenly or unevenly spaced grids, on several threads, with rules for
  targets near the grid's edge, for \code{NA} nodes and for longitude that
  wraps around. Every value follows a fixed order of floating-point
  operations, so the same inputs give the same bits on every run, on any
  number of threads.
}
\usage{
interp2grid(z, ...)

\method{interp2grid}{default}(z, x, y, xnew, ynew,
            method = c("bilinear", "bicubic", "cubic", "hermite", "lagrange"),
            threads = NULL, ..., edge = c("na", "nearest"),
            na = c("propagate", "omit"), periodic = FALSE)

\method{interp2grid}{list}(z, xnew, ynew,
            method = c("bilinear", "bicubic", "cubic", "hermite", "lagrange"),
            threads = NULL, ..., edge = c("na", "nearest"),
            na = c("propagate", "omit"), periodic = FALSE, x, y)

interp2points(z, ...)

\method{interp2points}{default}(z, x, y, xp, yp,
              method = c("bilinear", "bicubic", "cubic", "hermite", "lagrange"),
              threads = NULL, ..., edge = c("na", "nearest"),
              na = c("propagate", "omit"), periodic = FALSE)

\method{interp2points}{list}(z, xp, yp,
              method = c("bilinear", "bicubic", "cubic", "hermite", "lagrange"),
              threads = NULL, ..., edge = c("na", "nearest"),
              na = c("propagate", "omit"), periodic = FALSE, x, y)
}
\arguments{
  \item{z}{the grid: a numeric matrix with \code{length(y)} rows and
    \code{length(x)} columns (the default method), or a surface list
    \code{list(x = , y = , z = )} whose \code{z} has one row per \code{x}
    and one column per \code{y} (\code{z$z[i, j]} is the value at
    \code{(z$x[i], z$y[j])}; the list method). The list holds the grid, so
    the targets follow it: \code{interp2grid(surface, xnew, ynew)},
    \code{interp2points(surface, xp, yp)} or
    \code{interp2points(surface, loc)}. A data frame or another classed
    object is neither and is refused with what to give instead. \code{NA}
    values are allowed (see \code{na}).}
  \item{x}{grid column coordinates: at least 2 finite values, strictly
    increasing or strictly decreasing. With a surface list, not to be
    given: \code{x} and \code{y} come from the list.}
  \item{y}{grid row coordinates, likewise.}
  \item{xnew, ynew}{target x and y coordinates of the new grid, numeric
    vectors in any order; values outside the grid, and \code{NA}, are
    allowed.}
  \item{xp, yp}{x and y coordinates of the points, numeric vectors of the
    same length; or \code{xp} a two-column matrix of points (x, y), as
    \code{fields::interp.surface(obj, loc)} takes them, and \code{yp} not
    given.}
  \item{method}{the interpolation method by name (possibly abbreviated):
    \code{"bilinear"} (the default), \code{"bicubic"} (recommended for
    smooth surfaces), \code{"cubic"}, \code{"hermite"} or
    \code{"lagrange"}; see Details and the table of names below. The codes
    \code{1}, \code{2} and \code{3} stand for \code{"bilinear"},
    \code{"hermite"} and \code{"lagrange"}, as in the package's
    \code{.Call} entry \code{interp2grid}.}
  \item{threads}{the number of threads, or \code{NULL} for the package's
    default (see \code{\link{NURO}}, section Threads). The results do not
    depend on it.}
  \item{...}{nothing: an argument not named above is an error.}
  \item{edge}{what a target beyond the outermost node of an axis gets:
    \code{"na"} (the default): \code{NA}; \code{"nearest"}: within half the
    outermost spacing of the edge node (the edge of a raster whose cell
    centres are the nodes), the value at the edge node's coordinate along
    that axis, the stencil clamped to the edge nodes, which reproduces
    constants and gives terra's bilinear values; beyond half a spacing,
    \code{NA}, as terra gives.}
  \item{na}{\code{"propagate"} (the default): an \code{NA} or \code{NaN}
    among the nodes a cell reads makes every value of that cell \code{NA}
    or \code{NaN}. \code{"omit"}: bilinear values are weighted over the
    cell's valid corners only (the weights renormalised to sum to 1), and
    the cubic methods give that bilinear value wherever their stencil meets
    an \code{NA}; a target with weight only on \code{NA} corners (on an
    \code{NA} node, say) stays \code{NA}. Cells without \code{NA} keep
    their values bit for bit.}
  \item{periodic}{\code{TRUE} for a longitude axis \code{x} that spans 360
    degrees: its last node plus one spacing is its first node plus 360 (to
    a relative 1e-6). The stencil then wraps across the seam, and targets
    are taken modulo 360. Only \code{x} wraps.}
}
\details{
  Each target point is interpolated within the grid cell that holds it,
  from its fractions \code{t} and \code{u} across the cell along x and y. A
  point on an edge or node shared by several cells takes its value from the
  cell with the largest row index and, among those, the largest column
  index (of the grid with increasing coordinates). A decreasing \code{x} or
  \code{y} (a north-up raster, say) gives exactly the values of the same
  grid mirrored into increasing order. Coordinates that are not monotone
  are refused, with the first element that breaks the order; so are grids
  whose coordinate range overflows a double.

  \describe{
    \item{\code{"bilinear"}}{weights the cell's four corner values by
      \code{(1-t)(1-u)}, \code{t(1-u)}, \code{(1-t)u} and \code{tu}.
      Reproduces planes on any grid.}
    \item{\code{"bicubic"}}{the bicubic Hermite surface that matches the
      values, the slopes along x and y and the cross slopes at the cell's
      corners, the slopes being divided differences over the real node
      spacing: at an interior node the difference of its two neighbours
      divided by their distance, at an edge of the grid the full one-sided
      difference. Each node's slopes are the same in all cells around it,
      so the surface has continuous slopes across interior cell edges. It
      reproduces \code{a + bx + cy + dxy} exactly (up to rounding) on any
      grid, uniform or not, at any spacing, and in interior cells of a grid
      of unit spacing it equals \code{"hermite"}. The recommended method
      for smooth fields.}
    \item{\code{"cubic"}}{the tensor product of Lagrange polynomials
      through the four nearest real nodes along each axis: the cell's own
      nodes and one on either side, the four moved inward at the edges of
      the grid; an axis of 3 nodes gives a quadratic and one of 2 nodes a
      straight line. It reproduces every polynomial of degree up to 3 in x
      and in y (products included) in every cell of any grid with at least
      4 nodes along each axis. It is continuous but its slopes may jump at
      cell edges.}
    \item{\code{"hermite"}}{assumes unit node spacing: its slopes are half
      the difference of the two neighbouring values per grid step, scaled
      by the cell's width, so they are right only on a grid of spacing 1
      (with halved one-sided slopes at the grid's edges).}
    \item{\code{"lagrange"}}{assumes even node spacing: it interpolates
      through the 4 x 4 nodes around the cell as if they lay one cell width
      apart (an edge cell repeats its own corners), so it reproduces cubics
      only in interior cells of evenly spaced grids.}
  }
  With \code{na = "propagate"}, a value that is \code{NA} or \code{NaN}
  anywhere in the nodes that a cell uses makes every value of that cell
  \code{NA} or \code{NaN}; an infinite one makes them infinite or
  \code{NaN}. Finite fields give finite values wherever the interpolant
  itself lies in the double range, up to the largest doubles (a cell's
  nodes are scaled by a power of two when they are huge, which changes no
  bit of the result otherwise).

  \code{"hermite"} on a grid whose spacing is not 1, and \code{"lagrange"}
  on an unevenly spaced grid, do not reproduce planes; the first such call
  of a session warns and points to \code{"bicubic"} and \code{"cubic"}
  (the values stay those of the method).

  \subsection{Names in other software}{
  The same word means different methods elsewhere:
  \tabular{lll}{
    \strong{NURO} \tab \strong{terra, GDAL, MATLAB} \tab \strong{note}\cr
    \code{"bilinear"} \tab \code{"bilinear"}, \code{"linear"} \tab the same (use \code{edge = "nearest"} for terra's edges)\cr
    \code{"bicubic"} \tab \code{"cubic"} (cubic convolution, Keys 1981) \tab equal in interior cells of an evenly spaced grid; they differ near the edges and on uneven grids\cr
    \code{"cubic"} \tab none (Lagrange through the nodes) \tab not terra's \code{"cubic"}\cr
    \code{"hermite"} \tab \code{"cubic"} on a grid of spacing 1 \tab slopes per grid step\cr
    \code{"lagrange"} \tab none \tab nodes counted one cell apart\cr
  }
  A terra, GDAL or MATLAB user who wants their \code{"cubic"} picks
  \code{"bicubic"} here.
  }

  Each target row and column, or point, is located once by a search of
  the grid coordinates, and each cell that holds a target is prepared once
  (once per point or run of points in the same cell, for
  \code{interp2points}), so the cost grows with the number of targets and
  the logarithm of the grid size. The target columns (or the points) are
  spread over the threads; every value is computed by one thread in the
  same way, so any thread count gives the same bits, and
  \code{interp2points(z, x, y, xp, yp)} gives the bits that
  \code{interp2grid} gives at the same coordinates. A long call stops at a
  user interrupt (Ctrl-C) within milliseconds.
}
\value{
  \code{interp2grid} with a matrix: a numeric matrix with
  \code{length(ynew)} rows and \code{length(xnew)} columns (the layout of
  the matrix \code{z}): element \code{[k, l]} is the value at
  \code{(xnew[l], ynew[k])}. With a surface list: a surface list
  \code{list(x = xnew, y = ynew, z = )}, its \code{z} with one row per
  \code{xnew}.

  \code{interp2points}: a numeric vector, element \code{p} the value at
  \code{(xp[p], yp[p])}.

  Targets outside the grid, or with an \code{NA} coordinate, are \code{NA}.
}
\references{
  Press, W. H., Teukolsky, S. A., Vetterling, W. T. and Flannery, B. P.
  (2007). \emph{Numerical Recipes: The Art of Scientific Computing}, 3rd ed.,
  Sections 3.2 and 3.6. Cambridge University Press.
}
\seealso{
  \code{demo("volcano", package = "NURO")} draws every method on R's
  volcano heights.
}
\examples{
# volcano as a surface list on its real 10 m spacing (one row of z per x).
surface <- list(x = 10 * (seq_len(nrow(volcano)) - 1),
                y = 10 * (seq_len(ncol(volcano)) - 1), z = volcano)
xnew <- seq(0, 860, by = 5)
ynew <- seq(0, 600, by = 5)
fine <- interp2grid(surface, xnew, ynew, "bicubic")
dim(fine$z)   # a surface list out: length(xnew) x length(ynew)
image(fine, asp = 1, col = hcl.colors(50, "Terrain 2"))

# At the grid's own nodes every method returns the grid values.
all.equal(interp2grid(surface, surface$x, surface$y, "cubic")$z, volcano)

# The same heights at scattered stations; the last one lies outside.
stations <- cbind(x = c(123.4, 456.7, 700, 900), y = c(333.3, 250, 120, 50))
interp2points(surface, stations, method = "bicubic")

# Up to the edge of the cells around the nodes, and over missing nodes.
z <- volcano[1:5, 1:6]; z[2, 3] <- NA
interp2points(z, 1:6, 1:5, c(0.5, 2.5, 6.4), c(1, 2.2, 5.5), edge = "nearest",
              na = "omit")

# A global field whose longitude wraps at 180.
lon <- seq(-175, 175, by = 10); lat <- seq(-80, 80, by = 20)
field <- outer(lat, lon, function(lat, lon) cos(lat * pi / 180) * sin(lon * pi / 90))
interp2points(field, lon, lat, c(179, -179, 541), c(0, 0, 0), "bicubic",
              periodic = TRUE)

# Each method on a plane over an uneven grid: "bicubic" and "cubic"
# follow the real spacing, "hermite" and "lagrange" assume even spacing.
x <- c(0, 1, 3, 7, 15); y <- c(0, 2, 3, 10)
z <- outer(y, x, function(y, x) 1 + 2 * x - 3 * y)   # rows follow y
sapply(c("bilinear", "bicubic", "cubic", "hermite", "lagrange"), function(m)
  interp2points(z, x, y, xp = 5, yp = 6, method = m))   # the plane has -7

# A north-up raster: y decreasing is the mirrored increasing grid.
identical(interp2grid(z[4:1, ], x, rev(y), 5, 6, "bicubic"),
          interp2grid(z, x, y, 5, 6, "bicubic"))
}
\keyword{math}
