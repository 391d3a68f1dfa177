\name{shaw}
\alias{shaw}
\alias{deriv2}
\alias{tomo}
\title{Test Problems for Regularisation: shaw, deriv2 and tomo}
\description{
  Discrete ill-posed problems with known solutions, built from the
  published definitions of the test problems of Hansen's Regularization
  Tools: one-dimensional image restoration (\code{shaw}), the second
  derivative (\code{deriv2}) and two-dimensional tomography (\code{tomo}).
}
\usage{
shaw(n)
deriv2(n, example = 1)
tomo(N, f = 1)
}
\arguments{
  \item{n}{the number of unknowns (and of equations).}
  \item{example}{1, 2 or 3: which solution (see Details).}
  \item{N}{the image is \eqn{N \times N}{N x N} cells.}
  \item{f}{rays per cell: there are \code{round(f * N^2)} rays.}
}
\details{
  \strong{shaw} (Shaw 1972). The kernel
  \eqn{K(s, t) = (\cos s + \cos t)^2 (\sin u / u)^2}{K(s, t) = (cos s + cos t)^2 (sin(u) / u)^2},
  \eqn{u = \pi (\sin s + \sin t)}{u = pi (sin s + sin t)}, on
  \eqn{[-\pi/2, \pi/2]^2}{[-pi/2, pi/2]^2}, discretised by the midpoint
  rule on \eqn{n} points \eqn{s_i = -\pi/2 + (i - 1/2) h}{s[i] = -pi/2 + (i - 1/2) h},
  \eqn{h = \pi / n}{h = pi / n}: \eqn{A_{ij} = h K(s_i, s_j)}{A[i, j] = h K(s[i], s[j])},
  a symmetric matrix. The solution is
  \eqn{x(t) = 2 e^{-6 (t - 0.8)^2} + e^{-2 (t + 0.5)^2}}{x(t) = 2 exp(-6 (t - 0.8)^2) + exp(-2 (t + 0.5)^2)}
  at the same points, and \eqn{b = A x}{b = A x}.

  \strong{deriv2}. The kernel is the Green's function of the second
  derivative on \eqn{[0, 1]} with \eqn{u(0) = u(1) = 0}:
  \eqn{K(s, t) = s (t - 1)}{K(s, t) = s (t - 1)} for \eqn{s < t} and
  \eqn{t (s - 1)}{t (s - 1)} otherwise. It is discretised by the Galerkin
  method with the orthonormal box functions of \eqn{n} cells of width
  \eqn{h = 1/n}, integrated exactly: \eqn{A} is symmetric and negative
  definite, with eigenvalues near \eqn{-1 / (j \pi)^2}{-1 / (j pi)^2}.
  \code{b} and \code{x} are the projections of \eqn{g} and \eqn{f} on the
  box functions (\eqn{h^{-1/2}}{h^-1/2} times their integrals over the
  cells), for \eqn{f(t) = t}, \eqn{g(s) = (s^3 - s)/6} (example 1, where
  \eqn{Ax = b} holds exactly); \eqn{f(t) = e^t}{f(t) = exp(t)},
  \eqn{g(s) = e^s + (1 - e) s - 1}{g(s) = exp(s) + (1 - e) s - 1} (example 2);
  and the hat \eqn{f(t) = t}{f(t) = t} for \eqn{t < 1/2}, \eqn{1 - t}
  otherwise (example 3). In examples 2 and 3 \eqn{Ax} differs from
  \eqn{b} by \eqn{O(h^2)}.

  \strong{tomo}. The square \eqn{[0, N]^2} is cut into \eqn{N^2} unit cells,
  and \code{round(f * N^2)} straight rays cross it, each through a
  uniformly random point of the square at a uniformly random angle (drawn
  with R's random number generator: use \code{\link{set.seed}}). Entry
  \eqn{(r, j)} of the sparse \code{A} (a \code{dgCMatrix}) is the length of
  ray \eqn{r} in cell \eqn{j}, so \eqn{b = Ax} are the line integrals of the
  image \eqn{x} along the rays. Cell \eqn{(i, j)}, covering
  \eqn{[j - 1, j] \times [i - 1, i]}{[j - 1, j] x [i - 1, i]}, is unknown
  \eqn{i + (j - 1) N}: \code{matrix(x, N)} is the image with its first row
  at the bottom. The image here is two Gaussian bumps; the rays and the
  image are this package's own choice, not those of Regularization Tools.
}
\value{
  A list with the matrix \code{A}, the right-hand side \code{b} and the
  exact solution \code{x}.
}
\references{
  Hansen, P. C. (1994). Regularization Tools: a Matlab package for
  analysis and solution of discrete ill-posed problems. \emph{Numerical
  Algorithms} \bold{6}, 1--35.

  Hansen, P. C. (2007). Regularization Tools version 4.0 for Matlab 7.3.
  \emph{Numerical Algorithms} \bold{46}, 189--194.

  Shaw, C. B. Jr. (1972). Improvement of the resolution of an instrument by
  numerical solution of an integral equation. \emph{Journal of
  Mathematical Analysis and Applications} \bold{37}, 83--112.
}
\seealso{\code{\link{tikhonov}}, \code{\link{tikhonov_hybrid}}}
\examples{
p <- shaw(32)
isSymmetric(p$A)
range(svd(p$A)$d)                  # severely ill-conditioned

d <- deriv2(50, example = 3)
max(abs(d$A \%*\% d$x - d$b))      # O(h^2)

set.seed(1)
t <- tomo(8)
dim(t$A)
image(matrix(t$x, 8))
}
\keyword{datagen}
