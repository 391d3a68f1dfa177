\name{tikhonov}
\alias{tikhonov}
\alias{tgsvd}
\alias{print.regularized}
\alias{summary.regularized}
\alias{print.summary.regularized}
\alias{plot.regularized}
\alias{print.regularized_columns}
\alias{coef.regularized_columns}
\alias{coef.regularized}
\title{General-Form Tikhonov Regularisation and the Truncated GSVD}
\description{
  Regularised solutions of \eqn{Ax \approx b}{A x ~ b} for a whole vector
  of regularisation parameters from one generalized singular value
  decomposition of \eqn{(A, L)}: \code{tikhonov} solves
  \deqn{\min_x \|Ax - b\|^2 + \lambda^2 \|Lx\|^2}{min ||Ax - b||^2 + lambda^2 ||Lx||^2}
  for every \eqn{\lambda}{lambda} in \code{lambda} (the convention of
  \code{damp} in \code{\link{lsqr}}), \code{tgsvd} gives the truncated GSVD
  solutions for every truncation level in \code{k}. Both return the
  solutions, the residual norms \eqn{\|Ax - b\|}{||Ax - b||}, the seminorms
  \eqn{\|Lx\|}{||Lx||} and the filter factors.
}
\usage{
tikhonov(A, L = NULL, b, lambda = NULL)
tgsvd(A, L = NULL, b, k = NULL)

\method{print}{regularized}(x, digits = getOption("digits"), ...)
\method{summary}{regularized}(object, ...)
\method{plot}{regularized}(x, which = c("lcurve", "gcv", "filter", "picard"), ...)
\method{coef}{regularized}(object, ...)
\method{print}{regularized_columns}(x, digits = getOption("digits"), ...)
\method{coef}{regularized_columns}(object, ...)
}
\arguments{
  \item{A}{the \eqn{m \times n}{m x n} matrix: a numeric matrix or a dense
    or sparse double \pkg{Matrix} (densified, see \code{\link{gsvd}}), with
    finite entries; or a \code{\link{gsvd}} result of the pair
    \eqn{(A, L)} computed with \code{U = TRUE} and \code{Q = TRUE}, in
    which case \code{L} is left out.}
  \item{L}{the \eqn{p \times n}{p x n} regularisation matrix, of the same
    kinds as \code{A} (typically a sparse difference operator), or
    \code{NULL} for the identity (standard form, computed from the SVD of
    \code{A}).}
  \item{b}{the right-hand side: a numeric vector of length \eqn{m} with
    finite entries, or a matrix of \eqn{m} rows, one right-hand side per
    column, all fitted from one decomposition of \eqn{(A, L)} (see
    Value).}
  \item{lambda}{nonnegative regularisation parameters. By default 100
    values evenly spaced in log between the largest and the smallest
    finite generalized singular value (but no lower than
    \eqn{16 \epsilon}{16 eps} times the largest). Where
    \eqn{\lambda^2}{lambda^2} overflows (above about \eqn{10^{154}}{1e154})
    the filter factors are computed from the ratio
    \eqn{\lambda \beta_i / \alpha_i}{lambda beta_i / alpha_i} and reach their
    limits: the solution tends to its part in the null space of \eqn{L}.}
  \item{k}{truncation levels: whole numbers from 0 to the number of
    finite, positive generalized singular values; by default all of
    them.}
  \item{x, object}{an object of class \code{"regularized"}.}
  \item{digits}{significant digits to print.}
  \item{which}{the picture: the L-curve with its corner (\code{"lcurve"},
    see \code{\link{lcurve}}), the GCV function with its minimum
    (\code{"gcv"}), both over the fit's \code{lambda} when it has at least
    three positive values and over the default grid otherwise, or the
    filter factors against the generalized singular values for up to 5 of
    the parameters (\code{"filter"}), or the Picard plot
    (\code{"picard"}): the generalized singular values
    \eqn{\gamma_i}{gamma_i}, the coefficients \eqn{|c_i|} of \eqn{b} and
    \eqn{|c_i| / \gamma_i}{|c_i| / gamma_i}, whose growth where
    \eqn{|c_i|} levels off at the noise shows the components
    regularisation must damp (Hansen 1990). The default is
    \code{"lcurve"} for \code{tikhonov} fits and \code{"gcv"} for
    \code{tgsvd} fits, which have no smooth L-curve.}
  \item{\dots}{passed on to the plotting function, or ignored.}
}
\details{
  With the GSVD \eqn{A = U D_1 [0 \; R] Q^T}{A = U D1 [0 R] Q'} and
  \eqn{L = V D_2 [0 \; R] Q^T}{L = V D2 [0 R] Q'} of \code{\link{gsvd}},
  \eqn{c = U^T b}{c = U'b} and the unknowns \eqn{z = R Q_2^T x}{z = R Q2' x}
  (\eqn{Q_2}{Q2} the last \eqn{r = k + l} columns of \eqn{Q}), the problem
  falls apart into one scalar problem per pair \eqn{(\alpha_i,
  \beta_i)}{(alpha[i], beta[i])}:
  \deqn{z_i = f_i \frac{c_i}{\alpha_i}, \qquad
    f_i = \frac{\alpha_i^2}{\alpha_i^2 + \lambda^2 \beta_i^2}
        = \frac{\gamma_i^2}{\gamma_i^2 + \lambda^2},}{z[i] = f[i] c[i] / alpha[i],
    f[i] = alpha[i]^2 / (alpha[i]^2 + lambda^2 beta[i]^2) = gamma[i]^2 / (gamma[i]^2 + lambda^2),}
  with \eqn{\gamma_i = \alpha_i / \beta_i}{gamma[i] = alpha[i] / beta[i]}
  the generalized singular values (Hansen 1989). The residual norm
  \eqn{\|Ax - b\|^2 = \sum_i ((1 - f_i) c_i)^2 + \sum_{i > r} c_i^2}{||Ax - b||^2 = sum((1 - f) c)^2 + sum(c[i > r]^2)}
  and the seminorm \eqn{\|Lx\|^2 = \sum_i (\beta_i z_i)^2}{||Lx||^2 = sum((beta z)^2)}
  cost \eqn{O(r)} per \eqn{\lambda}{lambda}, and each solution
  \eqn{x = Q_2 R^{-1} z}{x = Q2 R^-1 z} one triangular solve and one
  product: the decomposition is computed once, never per
  \eqn{\lambda}{lambda}. \eqn{f} and \eqn{1 - f} are each computed
  directly, so neither loses digits when it is small.

  The pairs with \eqn{\beta_i = 0}{beta[i] = 0} (the null space of
  \eqn{L}, for example constants and straight lines for second
  differences) keep \eqn{f_i = 1}{f[i] = 1} for every \eqn{\lambda}{lambda};
  pairs with \eqn{\alpha_i = 0}{alpha[i] = 0}, out of \eqn{A}'s reach, get
  \eqn{f_i = 0}{f[i] = 0}. Where \eqn{[A; L]} is rank deficient, the
  solution is the one of minimum norm.

  \code{tgsvd} keeps the \eqn{k} largest finite generalized singular
  values with \eqn{f_i = 1}{f[i] = 1} and drops the others
  (\eqn{f_i = 0}{f[i] = 0}), as Hansen's truncated GSVD does; the pairs
  in the null space of \eqn{L} are always kept. With \code{L = NULL} this is
  the truncated SVD.

  In standard form (\code{L = NULL}) the thin SVD of \code{A} takes the
  part of the GSVD, with \eqn{\alpha = \sigma}{alpha = sigma} and
  \eqn{\beta = 1}{beta = 1}. For problems too large for a dense
  decomposition, see \code{\link{tikhonov_hybrid}}.
}
\value{
  For a matrix \code{b} of more than one column, an object of class
  \code{"regularized_columns"}: a list with \code{method} and \code{fits},
  the \code{"regularized"} fit of each column, identical to the fit of that
  column alone (its coefficients are computed by the same product).
  \code{\link{gcv}}, \code{\link{lcurve}}, \code{\link{discrepancy}},
  \code{\link{upre}} and \code{\link{quasi_optimality}} choose a
  parameter per column, or one for all with \code{shared = TRUE};
  \code{coef} gives the solutions as an \eqn{n \times}{n x} parameters
  \eqn{\times}{x} columns array.

  Otherwise an object of class \code{"regularized"}, a list with components
  \item{method}{\code{"tikhonov"} or \code{"tgsvd"}.}
  \item{lambda, k}{the parameters (doubles), one per column of \code{x}.}
  \item{x}{the \eqn{n \times}{n x} \code{length(lambda)} matrix of
    solutions.}
  \item{residual, seminorm}{\eqn{\|Ax - b\|}{||Ax - b||} and
    \eqn{\|Lx\|}{||Lx||} per parameter.}
  \item{trace}{the sum of the filter factors (the trace of the influence
    matrix, the degrees of freedom of the fit) per parameter.}
  \item{gamma}{the finite, positive generalized singular values in
    decreasing order.}
  \item{filter}{the filter factors of those values, one row per value in
    the order of \code{gamma}, one column per parameter.}
  \item{spectrum}{the decomposition the fit works on, used by
    \code{\link{gcv}}, \code{\link{lcurve}} and
    \code{\link{discrepancy}}.}
  \code{summary} gives a table of the parameters, residual norms,
  seminorms, degrees of freedom and the GCV function; \code{coef} the
  matrix \code{x}; \code{plot} returns the \code{"lambda_choice"} it drew
  (or the fit, for the filter factors and the Picard plot) invisibly.
}
\references{
  Hansen, P. C. (1990). The discrete Picard condition for discrete
  ill-posed problems. \emph{BIT} \bold{30}, 658--672.

  Hansen, P. C. (1989). Regularization, GSVD and truncated GSVD.
  \emph{BIT} \bold{29}, 491--504.

  Hansen, P. C. (1998). \emph{Rank-Deficient and Discrete Ill-Posed
  Problems}. SIAM.
}
\seealso{
  \code{\link{gcv}}, \code{\link{lcurve}} and \code{\link{discrepancy}}
  choose the parameter; \code{\link{shaw}}, \code{\link{deriv2}} and
  \code{\link{tomo}} are test problems.
}
\examples{
p <- deriv2(64, example = 2)
set.seed(1)
b <- p$b + 1e-4 * rnorm(64)
L <- diff(diag(64))                  # first differences
fit <- tikhonov(p$A, L, b)
fit

# One solution against the normal equations.
lambda <- fit$lambda[60]
x <- solve(crossprod(p$A) + lambda^2 * crossprod(L), crossprod(p$A, b))
max(abs(fit$x[, 60] - x))

# The truncated GSVD at a few levels.
summary(tgsvd(p$A, L, b, k = 0:6))

plot(fit, "filter")
}
\keyword{algebra}
\keyword{regression}
