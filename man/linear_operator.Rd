\name{linear_operator}
\alias{linear_operator}
\alias{dim.linear_operator}
\alias{print.linear_operator}
\title{A Matrix Given by Its Products}
\description{
  Describes an \eqn{m \times n}{m x n} matrix \eqn{A}{A} by two R
  functions, one for \eqn{Ax}{A x} and one for \eqn{A^T y}{A'y}, for
  \code{\link{lsqr}}, \code{\link{lsmr}} and \code{\link{aprod}}: a blur, a
  projection, a transform or a product of factors that is cheaper to apply
  than to store, as MATLAB's \code{lsqr(afun, ...)} and SciPy's
  \code{LinearOperator} take them.
}
\usage{
linear_operator(Ax, Aty, dim)

\method{dim}{linear_operator}(x)
\method{print}{linear_operator}(x, \dots)
}
\arguments{
  \item{Ax}{a function of one argument, a double vector of length
    \eqn{n}{n}, returning \eqn{Ax}{A x}: \eqn{m}{m} finite numbers (a
    numeric vector, a one-column matrix, or a \pkg{Matrix} object such as
    \code{S \%*\% x} returns).}
  \item{Aty}{a function of one argument, a double vector of length
    \eqn{m}{m}, returning \eqn{A^T y}{A'y}: \eqn{n}{n} finite numbers.}
  \item{dim}{\code{c(m, n)}: two whole numbers \eqn{\ge 0}{>= 0}.}
  \item{x}{a \code{"linear_operator"}.}
  \item{\dots}{ignored.}
}
\details{
  The iterations of \code{lsqr()} and \code{lsmr()} stay native; each
  product calls the function back on R's thread, so a solve on an
  operator makes one call of \code{Ax} and one of \code{Aty} per
  iteration (and one more \code{Ax} at the end, for \code{r1norm}), and
  solves several right-hand sides one after the other. The vector passes
  of the iteration still run on the threads asked for. Each argument is a
  fresh vector that the function may keep or modify. Each result is
  checked on every call: a result of the wrong type or length, or with a
  value that is not finite, ends the solve with an error naming \code{A},
  the function, the call and what it returned. An error (or an interrupt)
  inside a function ends the solve cleanly and is raised again as it
  was, with its class, so that \code{tryCatch()} sees the function's own
  condition.

  The functions are trusted to be linear and adjoint to each other:
  nothing checks that \code{Aty} is the transpose of \code{Ax}, and a
  pair that is not gives a solve that need not converge.
  \code{scale = TRUE} (which needs the column norms) and
  \code{se = "exact"} (which needs the matrix) are not available; with
  damping and a start \code{x0}, the damping rows are applied natively.
  Unlike a matrix, an operator is not rescaled when its values are near
  the limits of double precision.
}
\value{
  \code{linear_operator} returns an object of class
  \code{"linear_operator"}: a list of \code{Ax}, \code{Aty} and \code{dim}.
  \code{dim()} returns \code{c(m, n)}, so \code{nrow()} and \code{ncol()}
  work (and \code{lsqr()}'s default \code{itnlim = 2 * ncol(A)}).
}
\seealso{
  \code{\link{lsqr}}, \code{\link{lsmr}}, \code{\link{aprod}}.
}
\examples{
## a 1-D moving average of width 5, never stored as a matrix
n <- 200
blur <- function(x) stats::filter(x, rep(1 / 5, 5), sides = 2, circular = TRUE)
op <- linear_operator(function(x) as.vector(blur(x)),
                      function(y) as.vector(blur(y)),  # symmetric
                      dim = c(n, n))
op
truth <- sin(seq(0, 3 * pi, length.out = n))
set.seed(1)
b <- as.vector(blur(truth)) + rnorm(n, sd = 0.01)
fit <- lsmr(op, b, damp = 0.05, atol = 1e-10, btol = 1e-10)
c(itn = fit$itn, error = sqrt(mean((fit$x - truth)^2)))

## the same solve on the matrix itself
B <- sapply(seq_len(n), function(j) blur(replace(numeric(n), j, 1)))
all.equal(fit$x, lsmr(B, b, damp = 0.05, atol = 1e-10, btol = 1e-10)$x)
}
\keyword{algebra}
