\name{gcv}
\alias{gcv}
\alias{lcurve}
\alias{discrepancy}
\alias{upre}
\alias{quasi_optimality}
\alias{print.lambda_choice}
\alias{plot.lambda_choice}
\alias{coef.lambda_choice}
\alias{print.lambda_choices}
\alias{coef.lambda_choices}
\title{Choosing the Regularisation Parameter}
\description{
  Choose \eqn{\lambda}{lambda} (or the truncation level \eqn{k}) of a
  \code{\link{tikhonov}} or \code{\link{tgsvd}} fit by generalised
  cross-validation, by the corner of the L-curve, by the discrepancy
  principle, by the unbiased predictive risk estimator or by the
  quasi-optimality criterion. Each returns the parameter, the curve it was chosen on and
  the fit at that parameter.
}
\usage{
gcv(fit, lambda = NULL, shared = FALSE)
lcurve(fit, lambda = NULL, shared = FALSE)
discrepancy(fit, noise, factor = 1, lambda = NULL, shared = FALSE)
upre(fit, noise, lambda = NULL, shared = FALSE)
quasi_optimality(fit, lambda = NULL, shared = FALSE)

\method{print}{lambda_choice}(x, digits = getOption("digits"), ...)
\method{plot}{lambda_choice}(x, ...)
\method{coef}{lambda_choice}(object, ...)
\method{print}{lambda_choices}(x, digits = getOption("digits"), ...)
\method{coef}{lambda_choices}(object, ...)
}
\arguments{
  \item{shared}{for a fit of many right-hand sides (a matrix \code{b}):
    \code{FALSE} chooses a parameter for each column on its own;
    \code{TRUE} one parameter for all, minimising the criterion summed over
    the columns (for the discrepancy principle: the summed squared
    residuals at the summed squared noise norms). Ignored for one
    right-hand side.}
  \item{fit}{a result of \code{\link{tikhonov}} or \code{\link{tgsvd}}.
    Its own parameters do not matter: the choice is made on its
    decomposition.}
  \item{lambda}{the grid scanned for \code{tikhonov} fits: at least three
    positive values; by default 200 values evenly spaced in log over the
    range of the finite generalized singular values (see
    \code{\link{tikhonov}}). Ignored for \code{tgsvd} fits, whose levels
    are scanned up to the last whose generalized singular value is at
    least \eqn{16 \epsilon}{16 eps} times the largest (below it the value
    is rounding in the decomposition), as the \eqn{\lambda}{lambda} grid
    stops there.}
  \item{noise}{the norm \eqn{\|e\|}{||e||} of the noise in \code{b} (for
    independent noise of standard deviation \eqn{\sigma}{sigma}, about
    \eqn{\sigma \sqrt{m}}{sigma sqrt(m)}); for many right-hand sides one
    norm per column, or one for all.}
  \item{factor}{a safety factor \eqn{\tau \ge 1}{tau >= 1}: the residual
    is put at \eqn{\tau \|e\|}{tau ||e||}.}
  \item{x, object}{an object of class \code{"lambda_choice"}.}
  \item{digits}{significant digits to print.}
  \item{\dots}{passed on to \code{\link{plot}}, or ignored.}
}
\details{
  Every criterion is computed from the decomposition of the fit in
  \eqn{O(r)} operations per \eqn{\lambda}{lambda}. For Tikhonov fits the
  grid is scanned, and the best grid point is refined by a
  one-dimensional search in \eqn{\log \lambda}{log lambda} between its
  neighbours (\code{\link{optimize}}); the discrepancy equation is solved by
  \code{\link{uniroot}} to a relative accuracy of about
  \eqn{10^{-12}}{1e-12}. When the best point of the grid is one of its
  ends, a warning says so: the criterion may go on improving beyond the
  grid, and a wider \code{lambda} may find its optimum.

  \strong{GCV} (Golub, Heath and Wahba 1979) minimises
  \deqn{G(\lambda) = \frac{\|Ax_\lambda - b\|^2}{(m - \sum_i f_i)^2},}{G(lambda) = ||A x - b||^2 / (m - sum(f))^2,}
  where \eqn{\sum_i f_i}{sum(f)} (the filter factors, those of the null
  space of \eqn{L} included) is the trace of the influence matrix. Where
  that trace reaches \eqn{m}, \eqn{G} is not defined (\code{NA}). On a
  \code{tgsvd} fit a minimum at the first or last level scanned is
  named in a warning, as at the ends of the \eqn{\lambda}{lambda} grid.

  \strong{The L-curve} (Hansen and O'Leary 1993) is the curve
  \eqn{(\log \|Ax_\lambda - b\|, \log \|Lx_\lambda\|)}{(log ||Ax - b||, log ||Lx||)}.
  \code{lcurve} returns the point of maximum curvature, the corner, where
  the solution moves from being dominated by the regularisation error to
  being dominated by the noise. The curvature is computed in closed form
  from the first and second derivatives of both norms with respect to
  \eqn{\log \lambda}{log lambda}, positive where the curve bends like an L.
  It is defined for Tikhonov fits only.

  \strong{The discrepancy principle} (Morozov 1966) takes the
  \eqn{\lambda}{lambda} at which \eqn{\|Ax_\lambda - b\| = \tau \|e\|}{||Ax - b|| = tau ||e||};
  the residual grows with \eqn{\lambda}{lambda}, so the solution is unique.
  It is an error when the target lies outside the range of residual norms
  (from \eqn{\lambda = 0}{lambda = 0} to \eqn{\lambda = \infty}{lambda = Inf}).
  For \code{tgsvd} fits it is the smallest \eqn{k} whose residual is at
  most \eqn{\tau \|e\|}{tau ||e||}.

  \strong{UPRE} (Mallows 1973; Vogel 2002, section 7.1), the unbiased
  predictive risk estimator, needs the noise level: with
  \eqn{\sigma^2 = \|e\|^2 / m}{sigma^2 = ||e||^2 / m} it minimises
  \deqn{U(\lambda) = \|Ax_\lambda - b\|^2 + 2 \sigma^2 \sum_i f_i - m \sigma^2,}{U(lambda) = ||A x - b||^2 + 2 sigma^2 sum(f) - m sigma^2,}
  an unbiased estimate of \eqn{\|A(x_\lambda - x)\|^2}{||A (x_lambda - x)||^2}
  for independent noise of equal variance. It may be negative.

  \strong{Quasi-optimality} (Tikhonov and Glasko 1965; Hansen 1998,
  section 7.5) needs no noise level: it takes the \eqn{\lambda}{lambda}
  where the solution changes least with \eqn{\lambda}{lambda}, the minimum of
  \eqn{Q(\lambda) = \|L \, \lambda \, dx_\lambda / d\lambda\| = 2 (\sum_i (f_i (1 - f_i) c_i / \gamma_i)^2)^{1/2}}{Q(lambda) = ||L lambda dx/dlambda|| = 2 sqrt(sum((f (1 - f) c / gamma)^2))}.
  For \code{tgsvd} fits, \eqn{Q(k) = |c_k / \gamma_k|}{Q(k) = |c_k / gamma_k|},
  the size of the component that level \eqn{k} adds.

  Both are computed as GCV is, on the fit's decomposition, with the same
  grid, refinement and warnings at the ends of the grid (or of the
  truncation levels).
}
\value{
  For a fit of many right-hand sides, an object of class
  \code{"lambda_choices"}: a list with \code{method}, \code{shared},
  \code{parameter} (and \code{lambda} or \code{k}) with one value per
  column, \code{choices}, the \code{"lambda_choice"} of each column
  (identical to that column's own choice when \code{shared = FALSE}), and
  \code{x}, the solutions as columns; \code{coef} gives \code{x}.
  Every criterion depends on a right-hand side only through the squares of
  its coefficients, so the summed criterion is that of one pooled
  decomposition, chosen in the same way.

  Otherwise an object of class \code{"lambda_choice"}, a list with components
  \item{method}{\code{"gcv"}, \code{"lcurve"}, \code{"discrepancy"},
    \code{"upre"} or \code{"quasi"}.}
  \item{lambda, k}{the chosen parameter (also in \code{parameter}).}
  \item{value}{the criterion there: \eqn{G}, the curvature, the residual
    norm, \eqn{U} or \eqn{Q}.}
  \item{curve}{a data frame over the grid: \code{lambda} (or \code{k}) and
    \code{gcv}; or \code{residual}, \code{seminorm} and \code{curvature};
    or \code{residual}; or \code{upre}; or \code{quasi}.}
  \item{fit}{the \code{"regularized"} fit at the chosen parameter.}
  \item{target}{for the discrepancy principle, \code{factor * noise}.}
  \code{coef} gives the solution at the chosen parameter; \code{plot}
  draws the curve with the chosen point: the GCV function, \eqn{U} or
  \eqn{Q}, the L-curve with its corner and \eqn{\lambda}{lambda} written at
  five points along it, or the residual norm against the target (a
  dashed line, labelled with its value).
}
\references{
  Mallows, C. L. (1973). Some comments on \eqn{C_p}{C_p}.
  \emph{Technometrics} \bold{15}, 661--675.

  Tikhonov, A. N. and Glasko, V. B. (1965). Use of the regularization
  method in non-linear problems. \emph{USSR Computational Mathematics and
  Mathematical Physics} \bold{5}, 93--107.

  Vogel, C. R. (2002). \emph{Computational Methods for Inverse Problems}.
  SIAM.

  Golub, G. H., Heath, M. and Wahba, G. (1979). Generalized
  cross-validation as a method for choosing a good ridge parameter.
  \emph{Technometrics} \bold{21}, 215--223.

  Hansen, P. C. and O'Leary, D. P. (1993). The use of the L-curve in the
  regularization of discrete ill-posed problems. \emph{SIAM Journal on
  Scientific Computing} \bold{14}, 1487--1503.

  Morozov, V. A. (1966). On the solution of functional equations by the
  method of regularization. \emph{Soviet Mathematics Doklady} \bold{7},
  414--417.
}
\seealso{\code{\link{tikhonov}}, \code{\link{tikhonov_hybrid}}}
\examples{
p <- shaw(64)
set.seed(2)
e <- rnorm(64)
e <- 1e-3 * e / sqrt(sum(e^2)) * sqrt(sum(p$b^2))   # 0.1 per cent noise
fit <- tikhonov(p$A, diff(diag(64)), p$b + e)

by_gcv <- gcv(fit)
corner <- lcurve(fit)
level <- discrepancy(fit, noise = sqrt(sum(e^2)))
level

# Relative errors of the three solutions.
sapply(list(gcv = by_gcv, lcurve = corner, discrepancy = level),
       function(ch) sqrt(sum((coef(ch) - p$x)^2) / sum(p$x^2)))

op <- par(mfrow = c(1, 2))
plot(corner)
plot(by_gcv)
par(op)
}
\keyword{regression}
