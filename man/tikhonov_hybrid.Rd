\name{tikhonov_hybrid}
\alias{tikhonov_hybrid}
\alias{print.tikhonov_hybrid}
\alias{coef.tikhonov_hybrid}
\alias{plot.tikhonov_hybrid}
\alias{print.tikhonov_hybrid_columns}
\alias{coef.tikhonov_hybrid_columns}
\title{Hybrid Tikhonov Regularisation for Large Problems}
\description{
  General-form Tikhonov regularisation of a problem too large for a dense
  GSVD, with \eqn{\lambda}{lambda} chosen on a projected problem: the
  problem is brought to standard form, projected onto a Krylov space by
  Golub-Kahan bidiagonalisation, and \eqn{\lambda}{lambda} is chosen at
  every step until it settles, by weighted generalised cross-validation
  when the noise level is not known and by the discrepancy principle when
  it is. The
  solution is the Krylov iterate, or the \code{\link{lsqr}} solution at
  that \eqn{\lambda}{lambda}.
}
\usage{
tikhonov_hybrid(A, b, noise, L = NULL, nullspace = NULL, factor = 1,
                maxit = min(dim(A), 200), tol,
                solver = c("krylov", "lsqr"), rule = NULL, nonneg = FALSE,
                shared = FALSE)

\method{print}{tikhonov_hybrid}(x, digits = getOption("digits"), ...)
\method{coef}{tikhonov_hybrid}(object, ...)
\method{plot}{tikhonov_hybrid}(x, ...)
\method{print}{tikhonov_hybrid_columns}(x, digits = getOption("digits"), ...)
\method{coef}{tikhonov_hybrid_columns}(object, ...)
}
\arguments{
  \item{A}{the \eqn{m \times n}{m x n} matrix: a numeric matrix or a double
    \pkg{Matrix}, sparse ones kept sparse, with finite entries.}
  \item{b}{the right-hand side, a numeric vector of length \eqn{m}, or a
    matrix of \eqn{m} rows, one right-hand side per column: the standard
    form's factorisations are made once and each column gets its own Krylov
    space and its own \eqn{\lambda}{lambda}, or one for all (\code{shared}).}
  \item{noise, factor}{the norm \eqn{\|e\|}{||e||} of the noise in \code{b}
    and the safety factor \eqn{\tau \ge 1}{tau >= 1}: \eqn{\lambda}{lambda}
    puts \eqn{\|Ax - b\|}{||Ax - b||} at \eqn{\tau \|e\|}{tau ||e||}, as
    \code{\link{discrepancy}} does. Leave \code{noise} out when it is not
    known: \eqn{\lambda}{lambda} is then chosen by weighted GCV. For a
    matrix \code{b}, one noise norm per column or one for all.}
  \item{L}{\code{NULL} (the identity), a square invertible matrix, or a
    \eqn{p \times n}{p x n} matrix with \eqn{p < n} of full row rank; dense
    or sparse. It is used as a sparse matrix.}
  \item{nullspace}{for \eqn{p < n}: an \eqn{n \times (n - p)}{n x (n - p)}
    matrix whose columns span the null space of \code{L} (for first
    differences \code{matrix(1, n)}, for second differences
    \code{cbind(1, seq_len(n))}). \code{NULL} otherwise.}
  \item{maxit}{the largest number of Golub-Kahan steps, at most
    \eqn{\min(m, n)}{min(m, n)}.}
  \item{tol}{the stopping tolerance. For the GCV rules (default
    \eqn{10^{-6}}{1e-6}): the minimum of the GCV function has changed by
    less than \code{tol} times its value at the first step (Chung, Nagy and
    O'Leary 2008). For the discrepancy principle and the L-curve (default
    \eqn{10^{-3}}{1e-3}): \eqn{\lambda}{lambda} has changed by at most
    \code{tol} (relative) over three steps.}
  \item{solver}{\code{"krylov"}: the solution of the projected problem,
    mapped back; \code{"lsqr"}: the solution of the full problem at the
    chosen \eqn{\lambda}{lambda} by \code{\link{lsqr}} (with \code{damp =
    lambda} when \code{L} is \code{NULL}, else on the stacked sparse matrix
    \eqn{[A; \lambda L]}{[A; lambda L]}), with tolerances of
    \eqn{10^{-12}}{1e-12}.}
  \item{rule}{how \eqn{\lambda}{lambda} is chosen on the projected problem:
    \code{"wgcv"} (weighted GCV with the adaptive weight, the default
    without \code{noise}), \code{"gcv"} (plain GCV, weight 1),
    \code{"discrepancy"} (the default with \code{noise}, which it needs)
    or \code{"lcurve"} (the corner of the projected L-curve).}
  \item{nonneg}{\code{TRUE}: the solution is constrained to
    \eqn{x \ge 0}{x >= 0} (see Details).}
  \item{shared}{for a matrix \code{b}: \code{TRUE} takes one
    \eqn{\lambda}{lambda} for all columns, once each column's iteration has
    stopped, from the columns' last projected problems: the minimum of the
    sum of their (weighted) GCV functions, each with its own weight, or the
    \eqn{\lambda}{lambda} at which the summed squared residuals reach the
    summed squared noise norms times \code{factor}^2. Not offered for the
    L-curve.}
  \item{x, object}{an object of class \code{"tikhonov_hybrid"}.}
  \item{digits}{significant digits to print.}
  \item{\dots}{passed on to \code{\link{plot}}, or ignored.}
}
\details{
  \strong{Standard form} (\enc{Eldén}{Elden} 1982; Hansen 1998, section 2.3). With
  \eqn{L} square and invertible, \eqn{x = L^{-1} y}{x = L^-1 y} by one
  sparse LU factorisation of \eqn{L}. With \eqn{L}
  \eqn{p \times n}{p x n} of full row rank and \eqn{W} a basis of its null
  space, \eqn{x = L_A^\dagger y + x_0}{x = L_A^+ y + x0} with the
  \eqn{A}-weighted pseudo-inverse
  \eqn{L_A^\dagger = (I - W (AW)^\dagger A) L^\dagger}{L_A^+ = (I - W (AW)^+ A) L^+},
  \eqn{L^\dagger = L^T (L L^T)^{-1}}{L^+ = L' (L L')^-1} by one sparse
  Cholesky factorisation of \eqn{L L^T}{L L'}, and
  \eqn{x_0 = W (AW)^\dagger b}{x0 = W (AW)^+ b}. The standard-form problem
  \eqn{\min \|\bar A y - \bar b\|^2 + \lambda^2 \|y\|^2}{min ||Abar y - bbar||^2 + lambda^2 ||y||^2}
  has the same residual norms and \eqn{\|y\| = \|Lx\|}{||y|| = ||Lx||}, so
  the same \eqn{\lambda}{lambda}. \eqn{\bar A}{Abar} is never formed: only
  its products with vectors are used.

  \strong{Hybrid iteration} (O'Leary and Simmons 1981; Chung, Nagy and
  O'Leary 2008). After \eqn{k} steps of Golub-Kahan bidiagonalisation
  (with full reorthogonalisation) \eqn{\bar A V_k = U_{k+1} B_k}{Abar V = U B},
  and the Tikhonov problem restricted to the Krylov space is the small
  problem \eqn{\min \|B_k z - \beta_1 e_1\|^2 + \lambda^2 \|z\|^2}{min ||B z - beta1 e1||^2 + lambda^2 ||z||^2}.
  Its residual is the residual of the full problem, so the discrepancy
  principle on the projected problem (solved as \code{\link{discrepancy}}
  solves it) gives, once the Krylov space holds the solution, the
  \eqn{\lambda}{lambda} of the dense fit. While the target residual is out
  of the Krylov space's reach, \eqn{\lambda = 0}{lambda = 0} and the
  iteration goes on.

  Memory: the two Krylov bases, \eqn{(m + n) \times}{(m + n) x}
  \code{maxit} doubles. Work per step: one product with \eqn{A} and one
  with \eqn{A^T}{A'}, two sparse triangular solves when \code{L} is given,
  the reorthogonalisation (\eqn{O((m + n) k)}) and an SVD of the
  \eqn{(k + 1) \times k}{(k + 1) x k} projected matrix.

  \strong{Weighted GCV} (Chung, Nagy and O'Leary 2008). With \eqn{s_i} the
  singular values of \eqn{B_k}, \eqn{f_i = s_i^2 / (s_i^2 + \lambda^2)}{f_i = s_i^2 / (s_i^2 + lambda^2)}
  its filter factors and \eqn{R(\lambda)}{R(lambda)} the squared residual
  of the projected problem, \eqn{\lambda}{lambda} minimises
  \deqn{G(\omega, \lambda) = \frac{(k + 1) R(\lambda)}{(k + 1 - \omega \sum_i f_i)^2}.}{G(omega, lambda) = (k + 1) R(lambda) / (k + 1 - omega sum(f))^2.}
  Plain GCV (\eqn{\omega = 1}{omega = 1}, \code{rule = "gcv"}) on the
  projected problem chooses ever smaller \eqn{\lambda}{lambda} as the
  iteration goes on. The weight is chosen adaptively: at step \eqn{k},
  \eqn{\omega_k}{omega_k} is the weight for which
  \eqn{\lambda = s_k}{lambda = s_k}, the smallest singular value of
  \eqn{B_k}, is a stationary point of \eqn{G(\omega, \cdot)}{G(omega, .)}
  (the solution of \eqn{\partial G / \partial \lambda = 0}{dG/dlambda = 0},
  linear in \eqn{\omega}{omega}), and the weight used is the mean of
  \eqn{\omega_1, \ldots, \omega_k}{omega_1, ..., omega_k}. \eqn{G} is
  scanned on 100 values from \eqn{s_k / 1000} to \eqn{s_1} and its best
  point refined. The iteration stops when the minimum of \eqn{G} has
  changed by less than \code{tol} times its first value.

  On shaw, deriv2, phillips and heat at \eqn{n = 200} with 1\% noise
  (three seeds each) the error of the solution is, at the median, 1.10
  times the error at the best \eqn{\lambda}{lambda} of a dense scan, and
  at worst 1.37; a relative change of \eqn{10^{-14}}{1e-14} in \code{b}
  does not move it.

  \strong{Safeguards.} A minimum of the GCV function at the end of the
  range scanned, or on a plateau (\eqn{G} within \eqn{10^{-3}}{1e-3} of
  its minimum over a factor of 4 in \eqn{\lambda}{lambda} either side),
  is flagged in \code{history$flag} and does not count as settled. When
  the last step is flagged, the \eqn{\lambda}{lambda} of the last step
  with a sound minimum is used at the final Krylov space instead, with a
  warning and a note in \code{safeguard}; when no step had one, the
  warning says so.

  A weighted GCV minimum that is sound but shallow (\eqn{G} rises by less
  than a quarter from \eqn{\lambda}{lambda} to \eqn{4\lambda}{4 lambda} at
  the last step) cannot tell the noise fitted from the solution, and
  \eqn{\lambda}{lambda} drifts down as the adaptive weight falls over the
  steps (foxgood and gravity at 5 per cent noise end at 5 to 23 times the
  best error). \eqn{\lambda}{lambda} is then raised to the discrepancy
  principle's on the last projected problem, with the noise norm estimated
  from the weighted GCV fit, \eqn{\|e\|^2 = m \|r\|^2 / (m -
  \mathrm{trace})}{||e||^2 = m ||r||^2 / (m - trace)} (Wahba 1983), with a
  warning and a note in \code{safeguard}. Over the test set at n = 64 to
  400 and 0.1 to 5 per cent noise this brings the worst ratio from 11 to
  34 down to 2.8 to 4.6, and leaves the figures above as they are.

  The GCV function can have a second minimum at a tiny \eqn{\lambda}{lambda}
  once the Krylov space holds noise-dominated directions; when the global
  minimum lies more than a factor of 10 below the previous step's
  \eqn{\lambda}{lambda} while a local minimum stays within that factor of
  it, the local one is followed (without it, deriv2 in general form with
  first differences ends at 300 times the best error).

  \strong{The L-curve} of the projected problem is sound once the Krylov
  space holds noise-dominated directions (they make its vertical leg); a
  corner at the end of the range is flagged as for GCV.

  \strong{Non-negativity.} With \code{nonneg = TRUE}, \eqn{\lambda}{lambda}
  is chosen as without the constraint, and \code{x} is the solution of
  \eqn{\min \|Ax - b\|^2 + \lambda^2 \|Lx\|^2}{min ||Ax - b||^2 + lambda^2 ||Lx||^2}
  subject to \eqn{x \ge 0}{x >= 0}, by the active-set method of Lawson and
  Hanson (1974, chapter 23) on the stacked problem
  \eqn{[A; \lambda L]}{[A; lambda L]}, whose least-squares solves on the
  free variables are made by \code{\link{lsqr}} (so \eqn{A} is only
  multiplied). It starts from the variables the unconstrained solution
  has positive and frees all those whose gradient points into the
  feasible set at once (one at a time, as Lawson and Hanson do, when that
  makes no progress), and stops at the Karush-Kuhn-Tucker point. Its
  objective is at most that of the unconstrained solution clipped at zero,
  a feasible point; where no constraint binds it is the Tikhonov solution
  at \eqn{\lambda}{lambda} (as with \code{solver = "lsqr"}).

  \code{plot()} draws \eqn{\lambda}{lambda} against the step, the final
  one marked and flagged steps crossed.
}
\value{
  For a matrix \code{b}, an object of class \code{"tikhonov_hybrid_columns"}:
  a list with \code{x} (the solutions as columns), \code{lambda} (one per
  column), \code{rule}, \code{shared} and \code{fits}, the
  \code{"tikhonov_hybrid"} fit of each column, identical to that column's
  own fit when \code{shared = FALSE}.

  Otherwise an object of class \code{"tikhonov_hybrid"}, a list with components
  \item{x}{the solution.}
  \item{lambda}{the chosen \eqn{\lambda}{lambda}.}
  \item{iterations, converged}{the number of Golub-Kahan steps, and
    whether \eqn{\lambda}{lambda} settled (or the Krylov space was
    exhausted) before \code{maxit}.}
  \item{residual, seminorm}{\eqn{\|Ax - b\|}{||Ax - b||} and
    \eqn{\|Lx\|}{||Lx||} of \code{x}, computed from it.}
  \item{rule}{the rule that chose \eqn{\lambda}{lambda}.}
  \item{history}{a data frame with one row per step: \code{iteration},
    \code{lambda}, the \code{residual} and \code{seminorm} of the
    projected solution, the rule's \code{criterion} there (the GCV
    function, the residual, or the curvature), the GCV weight
    \code{omega} (\code{NA} for the other rules) and \code{flag}
    (\code{"boundary"}, \code{"flat"} or \code{""}).}
  \item{safeguard}{\code{NULL}, or the note of the safeguard that replaced
    the last step's \eqn{\lambda}{lambda}.}
  \item{nonneg}{\code{NULL}, or for \code{nonneg = TRUE} a list with the
    number of \code{solves}, whether the optimum was reached
    (\code{optimal}), its \code{objective} and that of the clipped
    unconstrained solution (\code{clipped_objective}).}
  \item{solver, lsqr}{the solver, and the \code{\link{lsqr}} result when
    it was used.}
}
\references{
  Lawson, C. L. and Hanson, R. J. (1974). \emph{Solving Least Squares
  Problems}. Prentice-Hall.

  Chung, J., Nagy, J. G. and O'Leary, D. P. (2008). A weighted-GCV method
  for Lanczos-hybrid regularization. \emph{Electronic Transactions on
  Numerical Analysis} \bold{28}, 149--167.

  \enc{Eldén}{Elden}, L. (1982). A weighted pseudoinverse, generalized singular values,
  and constrained least squares problems. \emph{BIT} \bold{22}, 487--502.

  Hansen, P. C. (1998). \emph{Rank-Deficient and Discrete Ill-Posed
  Problems}. SIAM.

  O'Leary, D. P. and Simmons, J. A. (1981). A bidiagonalization-regularization
  procedure for large scale discretizations of ill-posed problems.
  \emph{SIAM Journal on Scientific and Statistical Computing} \bold{2},
  474--489.

  Wahba, G. (1983). Bayesian "confidence intervals" for the
  cross-validated smoothing spline. \emph{Journal of the Royal Statistical
  Society B} \bold{45}, 133--150.
}
\seealso{\code{\link{tikhonov}}, \code{\link{discrepancy}}, \code{\link{lsqr}}}
\examples{
set.seed(3)
p <- tomo(16)                          # 256 rays through 16 x 16 cells
e <- rnorm(length(p$b))
e <- 0.01 * e / sqrt(sum(e^2)) * sqrt(sum(p$b^2))
D <- Matrix::bandSparse(255, 256, k = 0:1,
                        diagonals = list(rep(-1, 255), rep(1, 255)))
fit <- tikhonov_hybrid(p$A, p$b + e, noise = sqrt(sum(e^2)), L = D,
                       nullspace = matrix(1, 256))
fit
sqrt(sum((fit$x - p$x)^2) / sum(p$x^2))

# Without the noise level: weighted GCV on the projected problem.
q <- heat(100)
b <- q$b + 0.01 * sqrt(sum(q$b^2)) * e[1:100] / sqrt(sum(e[1:100]^2))
w <- tikhonov_hybrid(q$A, b)
w
plot(w)
}
\keyword{algebra}
\keyword{regression}
