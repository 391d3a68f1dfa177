\name{gsvd}
\alias{gsvd}
\alias{print.gsvd}
\title{Generalized Singular Value Decomposition of a Matrix Pair}
\description{
  Computes the generalized singular value decomposition (GSVD) of an
  \eqn{m \times n}{m x n} matrix \code{A} and a \eqn{p \times n}{p x n}
  matrix \code{B},
  \deqn{A = U D_1 [0 \; R] Q^T, \qquad B = V D_2 [0 \; R] Q^T,}{A = U D1 [0 R] Q', B = V D2 [0 R] Q',}
  with \eqn{U}, \eqn{V} and \eqn{Q} orthogonal and \eqn{R} upper triangular
  and nonsingular. The work is done by LAPACK's \code{dggsvd}, reached
  through the package's native entry \code{zdggsvd_}.
}
\usage{
gsvd(A, B, U = TRUE, V = TRUE, Q = TRUE)

\method{print}{gsvd}(x, digits = getOption("digits"), ...)
}
\arguments{
  \item{A}{a numeric (double or integer) matrix with \eqn{m} rows and
    \eqn{n} columns and no \code{NA}, \code{NaN} or infinite entry.
    Vectors are not accepted: give a one-row or one-column matrix.}
  \item{B}{a numeric matrix with \eqn{p} rows and the same number of
    columns as \code{A}, with finite entries.}
  \item{U, V, Q}{\code{TRUE} or \code{FALSE}: whether to compute the
    orthogonal factor of that name. Leaving one out saves its work; the
    other components do not change.}
  \item{x}{an object of class \code{"gsvd"}.}
  \item{digits}{significant digits for the generalized singular values.}
  \item{\dots}{passed on to \code{\link{print}} for the values.}
}
\details{
  Let \eqn{r = k + l} be the numerical rank of \code{rbind(A, B)} as LAPACK
  decides it. The \eqn{r} pairs \eqn{(\alpha_i, \beta_i)}{(alpha[i], beta[i])}
  satisfy \eqn{\alpha_i^2 + \beta_i^2 = 1}{alpha[i]^2 + beta[i]^2 = 1}. The
  first \eqn{k} pairs are \eqn{(1, 0)}: their generalized singular values
  \eqn{\alpha_i / \beta_i}{alpha[i] / beta[i]} are infinite (the directions
  seen by \code{A} but not by \code{B}). The remaining \eqn{l} pairs give the
  finite values returned in \code{values}; when \eqn{m < r} the last
  \eqn{r - m} of them are \eqn{(0, 1)}, so those values are 0. For a pair
  with \code{B} of full column rank, the squares of \code{values} are the
  eigenvalues of the pencil \eqn{(A^T A, B^T B)}{(A'A, B'B)}.

  \code{D1} (\eqn{m \times r}{m x r}) has \eqn{\alpha_i}{alpha[i]} at
  position \eqn{(i, i)}, \eqn{i \le \min(m, r)}{i <= min(m, r)};
  \code{D2} (\eqn{p \times r}{p x r}) has \eqn{\beta_{k+i}}{beta[k + i]} at
  position \eqn{(i, k + i)}, \eqn{i \le l}{i <= l}; all other entries are
  zero. \code{R0} is the \eqn{r \times n}{r x n} matrix \eqn{[0 \; R]}{[0 R]}
  with \eqn{n - r} leading zero columns.

  The pairs are kept in the order LAPACK computes them, which matches the
  columns of \code{D1} and \code{D2}; they are not sorted.

  Empty matrices (no rows in \code{A} or in \code{B}, or no columns) are
  accepted, as LAPACK handles them: the missing factors are empty and
  \eqn{r} counts only what is there.
}
\value{
  An object of class \code{"gsvd"}, a list with components
  \item{alpha, beta}{the \eqn{r = k + l} pairs, as described above.}
  \item{k, l}{the block sizes; \eqn{k + l} is the rank of
    \code{rbind(A, B)}.}
  \item{values}{the \eqn{l} finite generalized singular values,
    \code{alpha[k + 1:l] / beta[k + 1:l]}.}
  \item{U, V, Q}{the orthogonal factors (\eqn{m \times m}{m x m},
    \eqn{p \times p}{p x p}, \eqn{n \times n}{n x n}), each present only
    when requested.}
  \item{R}{the \eqn{r \times r}{r x r} upper triangular factor, read from
    where LAPACK leaves it: in \code{A} and, when \eqn{m < r}, partly in
    \code{B}.}
  \item{D1, D2, R0}{the matrices of the decomposition, so that
    \code{U \%*\% D1 \%*\% R0 \%*\% t(Q)} rebuilds \code{A} and
    \code{V \%*\% D2 \%*\% R0 \%*\% t(Q)} rebuilds \code{B}.}
  \code{print} shows the sizes, \eqn{k} and \eqn{l}, the values and the
  factors computed, and returns \code{x} invisibly.
}
\section{Errors}{
  Arguments are checked in R before any native call: non-numeric
  (including logical and complex) or non-matrix input, entries that are not
  finite, differing column counts, flags that are not \code{TRUE} or
  \code{FALSE}, and sizes whose arrays would exceed
  \eqn{2^{31} - 1}{2^31 - 1} entries (\eqn{mn}, \eqn{pn}, the workspace
  \eqn{\max(3n, m, p) + n}{max(3n, m, p) + n}, and \eqn{m^2}, \eqn{p^2},
  \eqn{n^2} for requested factors) are errors. If the Jacobi-type iteration
  in LAPACK does not converge, \code{gsvd} stops with LAPACK's \code{info}
  code.
}
\references{
  Anderson, E. et al. (1999). \emph{LAPACK Users' Guide}, 3rd ed. SIAM.
  (Routine \code{DGGSVD}.)

  Paige, C. C. and Saunders, M. A. (1981). Towards a generalized singular
  value decomposition. \emph{SIAM Journal on Numerical Analysis}
  \bold{18}, 398--405.
}
\examples{
set.seed(1)
A <- matrix(rnorm(20), 5, 4)
B <- matrix(rnorm(12), 3, 4)
g <- gsvd(A, B)
g

# Both matrices are rebuilt from the factors.
max(abs(A - g$U \%*\% g$D1 \%*\% g$R0 \%*\% t(g$Q)))
max(abs(B - g$V \%*\% g$D2 \%*\% g$R0 \%*\% t(g$Q)))

# B has rank 3 < 4 columns: one value is infinite (k = 1).
c(k = g$k, l = g$l)
}
\keyword{algebra}
\keyword{array}
