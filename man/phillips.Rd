\name{phillips}
\alias{phillips}
\alias{heat}
\alias{baart}
\alias{foxgood}
\alias{gravity}
\alias{wing}
\alias{i_laplace}
\alias{spikes}
\alias{ursell}
\title{The Standard One-Dimensional Test Set of Discrete Ill-Posed Problems}
\description{
  The test problems of Hansen's Regularization Tools, beside
  \code{\link{shaw}} and \code{\link{deriv2}}, each written from the
  published definition of its integral equation of the first kind
  \eqn{g(s) = \int K(s, t) f(t) \, dt}{g(s) = int K(s, t) f(t) dt}: the
  kernel, the exact solution, the exact data where they are known in
  closed form, and the discretisation the literature states.
}
\usage{
phillips(n)
heat(n, kappa = 1)
baart(n)
foxgood(n)
gravity(n, depth = 0.25)
wing(n, t1 = 1/3, t2 = 2/3)
i_laplace(n, example = 1)
spikes(n, t_max = 0.8)
ursell(n)
}
\arguments{
  \item{n}{the number of unknowns (and of equations); a multiple of 4 for
    \code{phillips}, at most 2000 for \code{i_laplace}, at least 10 for
    \code{spikes}.}
  \item{kappa}{the diffusion constant of the heat kernel: 1 is severely
    ill-posed, 5 mildly.}
  \item{depth}{the depth \eqn{d} of the mass line.}
  \item{t1, t2}{the interval on which \code{wing}'s solution is 1.}
  \item{example}{1, 2 or 3: which solution (see Details).}
  \item{t_max}{the last pulse of \code{spikes} stands at or before it.}
}
\details{
  \emph{Galerkin} problems use the orthonormal box functions of \eqn{n}
  cells of width \eqn{h} on each interval, as \code{\link{deriv2}} does:
  \eqn{A_{ij}}{A[i, j]} is the integral of \eqn{K} over cell \eqn{i} of
  \eqn{s} and cell \eqn{j} of \eqn{t} divided by
  \eqn{\sqrt{h_s h_t}}{sqrt(h_s h_t)}, \eqn{x_j = \sqrt{h_t}}{x[j] = sqrt(h_t)}
  times the mean of \eqn{f} over cell \eqn{j} and \eqn{b_i}{b[i]} likewise
  from \eqn{g}, so that \eqn{Ax - b} is the discretisation error
  (\eqn{O(h^2)} for a smooth \eqn{f}). The integrals are computed by
  Gauss-Legendre rules on pieces where the integrand is analytic.

  \strong{phillips} (Phillips 1962): \eqn{K(s, t) = \phi(s - t)}{K(s, t) = phi(s - t)},
  \eqn{\phi(u) = 1 + \cos(\pi u / 3)}{phi(u) = 1 + cos(pi u / 3)} for
  \eqn{|u| < 3} and 0 otherwise, on \eqn{[-6, 6]^2}; \eqn{f = \phi}{f = phi},
  \eqn{g(s) = (6 - |s|)(1 + \cos(\pi s / 3) / 2) + \frac{9}{2\pi} \sin(\pi |s| / 3)}{g(s) = (6 - |s|) (1 + cos(pi s / 3) / 2) + 9 / (2 pi) sin(pi |s| / 3)}.
  Galerkin; \eqn{A} is symmetric Toeplitz.

  \strong{heat} (Carasso 1982; Eldén 1984): the inverse heat equation, the
  Volterra equation \eqn{g(s) = \int_0^s k(s - t) f(t) dt}{g(s) = int_0^s k(s - t) f(t) dt}
  on \eqn{[0, 1]} with
  \eqn{k(u) = u^{-3/2} / (2 \kappa \sqrt\pi) \exp(-1 / (4 \kappa^2 u))}{k(u) = u^(-3/2) / (2 kappa sqrt(pi)) exp(-1 / (4 kappa^2 u))}.
  Collocation at \eqn{s_i = i h} with \eqn{f} constant on each cell, the
  kernel integrated exactly (its antiderivative is
  \eqn{\mathrm{erfc}(1 / (2 \kappa \sqrt u))}{erfc(1 / (2 kappa sqrt(u)))}):
  \eqn{A} is lower triangular Toeplitz. The solution is Carasso's pulse,
  \eqn{75 t^2} up to \eqn{1/10},
  \eqn{3/4 + (20 t - 2)(3 - 20 t)} up to \eqn{3/20},
  \eqn{\frac34 e^{3 - 20 t}}{3/4 exp(3 - 20 t)} up to \eqn{1/2} and 0
  beyond, at the cell midpoints; \eqn{b = Ax}.

  \strong{baart} (Baart 1982): \eqn{K(s, t) = e^{s \cos t}}{K(s, t) = exp(s cos t)}
  on \eqn{[0, \pi/2] \times [0, \pi]}{[0, pi/2] x [0, pi]}, \eqn{f(t) = \sin t}{f(t) = sin t},
  \eqn{g(s) = 2 \sinh(s) / s}{g(s) = 2 sinh(s) / s}. Galerkin.

  \strong{foxgood} (Fox and Goodwin 1953): \eqn{K(s, t) = \sqrt{s^2 + t^2}}{K(s, t) = sqrt(s^2 + t^2)}
  on \eqn{[0, 1]^2}, \eqn{f(t) = t},
  \eqn{g(s) = ((1 + s^2)^{3/2} - s^3) / 3}{g(s) = ((1 + s^2)^(3/2) - s^3) / 3};
  the midpoint rule, \eqn{A_{ij} = h K(s_i, t_j)}{A[i, j] = h K(s[i], t[j])}.

  \strong{gravity} (Hansen 2010, sec. 2.1): one-dimensional gravity
  surveying, \eqn{K(s, t) = d (d^2 + (s - t)^2)^{-3/2}}{K(s, t) = d (d^2 + (s - t)^2)^(-3/2)}
  on \eqn{[0, 1]^2}, \eqn{f(t) = \sin(\pi t) + \sin(2 \pi t) / 2}{f(t) = sin(pi t) + sin(2 pi t) / 2};
  the midpoint rule, \eqn{b = Ax}.

  \strong{wing} (Wing 1991): \eqn{K(s, t) = t e^{-s t^2}}{K(s, t) = t exp(-s t^2)}
  on \eqn{[0, 1]^2}, \eqn{f = 1} on \eqn{(t_1, t_2)} and 0 elsewhere,
  \eqn{g(s) = (e^{-s t_1^2} - e^{-s t_2^2}) / (2 s)}{g(s) = (exp(-s t1^2) - exp(-s t2^2)) / (2 s)}.
  Galerkin.

  \strong{i_laplace} (Varah 1983): the inverse Laplace transform,
  \eqn{g(s) = \int_0^\infty e^{-st} f(t) dt}{g(s) = int_0^Inf exp(-s t) f(t) dt},
  by the \eqn{n}-point Gauss-Laguerre rule (nodes \eqn{t_j}, weights
  \eqn{w_j}) collocated at \eqn{s_i = t_i}:
  \eqn{A_{ij} = w_j e^{t_j} e^{-s_i t_j}}{A[i, j] = w[j] exp(t[j]) exp(-s[i] t[j])}.
  Example 1: \eqn{f = e^{-t/2}}{f = exp(-t/2)}, \eqn{g = 1 / (s + 1/2)};
  2: \eqn{f = 1 - e^{-t/2}}{f = 1 - exp(-t/2)}, \eqn{g = 1/s - 1/(s + 1/2)};
  3: \eqn{f = t^2 e^{-t/2}}{f = t^2 exp(-t/2)}, \eqn{g = 2 / (s + 1/2)^3}.
  The rule resolves \eqn{e^{-st}}{exp(-s t)} poorly at the largest nodes,
  where \eqn{b} is small.

  \strong{spikes} (after Hansen 1994, an artificially generated problem):
  the heat kernel of \code{heat} (\eqn{\kappa = 1}{kappa = 1}) smoothing a
  train of one-cell pulses at \eqn{t = 0.1, 0.2, \ldots} up to
  \code{t_max}, the pulse at \eqn{t_p} of height \eqn{e^{-2 t_p}}{exp(-2 t_p)};
  \eqn{b = Ax}. The train is this package's own choice.

  \strong{ursell} (Ursell 1974): \eqn{K(s, t) = 1 / (s + t + 1)} on
  \eqn{[0, 1]^2} with \eqn{g = 1}, an equation without a square-integrable
  solution (\code{x} is \code{NULL}): the Picard condition fails. Galerkin.

  Hansen's stellar parallax problem is not here: its right-hand side is a
  set of astronomical observations, not a formula.
}
\value{
  A list with the matrix \code{A}, the right-hand side \code{b} and the
  exact solution \code{x} (\code{NULL} for \code{ursell}).
}
\references{
  Baart, M. L. (1982). The use of auto-correlation for pseudo-rank
  determination in noisy ill-conditioned linear least-squares problems.
  \emph{IMA Journal of Numerical Analysis} \bold{2}, 241--247.

  Carasso, A. (1982). Determining surface temperatures from interior
  observations. \emph{SIAM Journal on Applied Mathematics} \bold{42},
  558--574.

  Eldén, L. (1984). The numerical solution of a non-characteristic Cauchy
  problem for a parabolic equation. In \emph{Numerical Treatment of
  Inverse Problems in Differential and Integral Equations}, Birkhäuser.

  Fox, L. and Goodwin, E. T. (1953). The numerical solution of non-singular
  linear integral equations. \emph{Philosophical Transactions of the Royal
  Society A} \bold{245}, 501--534.

  Hansen, P. C. (1994). Regularization Tools: a Matlab package for
  analysis and solution of discrete ill-posed problems. \emph{Numerical
  Algorithms} \bold{6}, 1--35.

  Hansen, P. C. (2010). \emph{Discrete Inverse Problems: Insight and
  Algorithms}. SIAM.

  Phillips, D. L. (1962). A technique for the numerical solution of
  certain integral equations of the first kind. \emph{Journal of the ACM}
  \bold{9}, 84--97.

  Ursell, F. (1974). Introduction to the theory of linear integral
  equations. In \emph{Numerical Solution of Integral Equations}, Clarendon
  Press.

  Varah, J. M. (1983). Pitfalls in the numerical solution of linear
  ill-posed problems. \emph{SIAM Journal on Scientific and Statistical
  Computing} \bold{4}, 164--176.

  Wing, G. M. (1991). \emph{A Primer on Integral Equations of the First
  Kind}. SIAM.
}
\seealso{\code{\link{shaw}}, \code{\link{tikhonov}}, \code{\link{tikhonov_hybrid}}}
\examples{
p <- phillips(64)
isSymmetric(p$A)
sqrt(sum((p$A \%*\% p$x - p$b)^2)) / sqrt(sum(p$b^2))   # O(h^2)

h <- heat(64)
all(h$A[upper.tri(h$A)] == 0)      # a Volterra equation
}
\keyword{datagen}
