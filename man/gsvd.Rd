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
  and nonsingular.
}
\usage{
gsvd(A, B, U = TRUE, V = TRUE, Q = TRUE, sort = FALSE)

\method{print}{gsvd}(x, digits = getOption("digits"), ...)
}
\arguments{
  \item{A}{a numeric (double or integer) matrix with \eqn{m} rows and
    \eqn{n} columns and no \code{NA}, \code{NaN} or infinite entry, or a
    dense double matrix of the \pkg{Matrix} package (\code{dgeMatrix},
    \code{dtrMatrix}, \code{dtpMatrix}, \code{dsyMatrix}, \code{dpoMatrix}
    and the like), or a sparse double one (\code{dgCMatrix},
    \code{dgRMatrix}, \code{dgTMatrix}, \code{dsCMatrix}, \code{ddiMatrix},
    a permutation \code{pMatrix} and the like), which must pass
    \code{\link[methods]{validObject}}. Vectors and logical or pattern
    matrices are not accepted: give a one-row or one-column matrix, or
    \code{as(x, "dMatrix")} of the logical one.}
  \item{B}{a matrix of the same kinds with \eqn{p} rows and the same
    number of columns as \code{A}, with finite entries; typically a
    regularisation matrix such as a sparse difference operator.}
  \item{U, V, Q}{\code{TRUE} or \code{FALSE}: whether to compute the
    orthogonal factor of that name. Leaving one out saves its work; the
    other components do not change.}
  \item{sort}{\code{TRUE} or \code{FALSE}: whether to put the finite values
    in decreasing order, with the columns of \code{U}, \code{V} and
    \code{Q} and the rows and columns of \code{R} permuted to match (see
    Details).}
  \item{x}{an object of class \code{"gsvd"}.}
  \item{digits}{significant digits for the generalized singular values.}
  \item{\dots}{passed on to \code{\link{print}} for the values.}
}
\details{
  Let \eqn{r = k + l} be the numerical rank of \code{rbind(A, B)}. The
  \eqn{r} pairs \eqn{(\alpha_i, \beta_i)}{(alpha[i], beta[i])} satisfy
  \eqn{\alpha_i^2 + \beta_i^2 = 1}{alpha[i]^2 + beta[i]^2 = 1}. The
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
  with \eqn{n - r} leading zero columns. This is the layout of LAPACK's
  \code{dggsvd3}, whatever the route taken.

  \strong{Routes.} Where \code{rbind(A, B)} has full column rank \eqn{n} and
  \code{B} has rank \eqn{\min(p, n)}{min(p, n)} (so that \eqn{k = \max(n - p,
  0)}{k = max(n - p, 0)}), \code{gsvd} takes the \emph{CS route}: a QR
  factorisation of \eqn{[A; tB]}, with \eqn{t} a power of two that
  brings \code{B} to the size of \code{A}, a CS decomposition of its
  orthonormal factor by two SVDs (Stewart 1982; Van Loan 1985), and an RQ
  factorisation that gives \eqn{R} and \eqn{Q}. It leaves the pair to
  LAPACK's \code{dggsvd3} (or \code{dggsvd} where LAPACK is older than 3.6)
  when the rank conditions fail or are borderline as LAPACK's own
  tolerances see them, when either matrix is zero or empty, and when its
  SVDs do not converge. Both routes are backward stable for \code{A} and
  \code{B} separately; component \code{method} says which one ran. Their
  values agree to rounding for well-conditioned pairs, their factors may
  differ in sign and, for equal values, in the choice of basis.

  \strong{Order.} With \code{sort = FALSE} the pairs come in the order the
  route gives: decreasing values on the CS route, LAPACK's own order on
  the others. With \code{sort = TRUE} the finite values
  \eqn{k + 1, \dots, \min(m, r)}{k + 1, ..., min(m, r)} are put in
  decreasing order (ties keep their order), and the columns of \code{U},
  \code{V} and \code{Q} that belong to them are permuted alike. \eqn{R} is
  then \eqn{P^T R P}{P' R P} for that permutation \eqn{P}: still the
  matrix of the decomposition, but triangular only up to the permutation.

  \strong{Scaling.} The values do not change when \code{A} and \code{B} are
  scaled alike. When the largest entry of the pair lies outside
  \eqn{[2^{-400}, 2^{400}]}{[2^-400, 2^400]}, both are scaled by one power
  of two (exactly), and \code{R} is scaled back on the way out; when one
  matrix then still lies below that range (say \code{B} is \code{1e-200}
  times \code{A}), it is scaled on its own and the pairs are renormalised.
  Well-scaled pairs are not touched. A result that is not finite even so
  (values beyond the range of double precision) is an error.

  \strong{Interrupts.} A large decomposition runs on a worker thread, on
  copies of \code{A} and \code{B}, while R's thread waits and checks for an
  interrupt every 20 ms: Ctrl-C returns to the prompt at once. The worker,
  which cannot be stopped inside a LAPACK call, runs on to the end of the
  call it is in on its own copies (on the CS route, which makes several
  calls, it then stops; on LAPACK's route it finishes the decomposition),
  and then frees them; it never touches R's memory. Until then it keeps
  one core and its memory busy. At most one such worker runs on
  after an interrupt: a large \code{gsvd()} started while one does first
  waits for it to finish, with a message saying so, and Ctrl-C during that
  wait returns at once without starting anything. However often a user
  interrupts, no more than one worker runs unwatched and one more is
  watched by R's thread, so threads and memory stay bounded. A process
  forked meanwhile (\code{parallel::mclapply}) has none of its parent's
  workers and does not wait for them. A small
  decomposition (about
  \eqn{n^2 (m + p + n) \le 2^{25}}{n^2 (m + p + n) <= 2^25} operations, a
  fraction of a second) runs on R's thread, where starting a thread would
  cost more than it saves.

  \strong{Sparse input.} A sparse \code{A} or \code{B} is densified
  before the decomposition. Both routes work on dense arrays: the QR
  factorisation and the SVDs of the CS route, and LAPACK's GSVD, fill in
  a sparse pair from their first steps, and the factors \code{U},
  \code{V} and \code{Q} they return are dense whatever the input, so the
  dense copy costs no more memory than they do. The results are the bits
  that the dense matrix gives. For problems too large for a dense
  decomposition, see \code{\link{tikhonov_hybrid}}.

  Empty matrices (no rows in \code{A} or in \code{B}, or no columns) are
  accepted, as LAPACK handles them: the missing factors are empty and
  \eqn{r} counts only what is there.

  The package's native entry \code{zdggsvd_} (LAPACK's \code{dggsvd} with
  integer job codes, for \code{.C} callers) is unchanged. It is built only
  where LAPACK still provides \code{dggsvd}, which LAPACK 3.6 deprecated;
  where it does not, attaching the package says so.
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
  \item{R}{the \eqn{r \times r}{r x r} upper triangular factor (permuted as
    described when \code{sort = TRUE}).}
  \item{D1, D2, R0}{the matrices of the decomposition, so that
    \code{U \%*\% D1 \%*\% R0 \%*\% t(Q)} rebuilds \code{A} and
    \code{V \%*\% D2 \%*\% R0 \%*\% t(Q)} rebuilds \code{B}.}
  \item{method}{the route taken: \code{"csd"}, \code{"dggsvd3"} or
    \code{"dggsvd"}.}
  \code{print} shows the sizes, \eqn{k}, \eqn{l} and the route, the values
  and the factors computed, and returns \code{x} invisibly.
}
\section{Errors}{
  Arguments are checked in R before any native call: non-numeric
  (including logical and complex) or non-matrix input, logical, pattern or
  invalid \pkg{Matrix} objects, entries that are not finite, differing column
  counts, flags that are not \code{TRUE} or \code{FALSE}, and sizes whose
  arrays would exceed \eqn{2^{31} - 1}{2^31 - 1} entries (\eqn{mn},
  \eqn{pn}, the workspace \eqn{\max(3n, m, p) + n}{max(3n, m, p) + n}, and
  \eqn{m^2}, \eqn{p^2}, \eqn{n^2} for requested factors) are errors. If
  LAPACK's Jacobi-type iteration does not converge, \code{gsvd} stops with
  LAPACK's \code{info} code; a decomposition that is not finite in double
  precision is an error too.
}
\section{The geigen package}{
  \pkg{geigen} also exports a function \code{gsvd()}. Attached after NURO
  (\code{library(geigen)} following \code{library(NURO)}), it masks this
  one: \code{gsvd(A, B)} then returns geigen's decomposition (class
  \code{"xdgsvd"}, with other fields and conventions), which
  \code{\link{tikhonov}} and \code{\link{tgsvd}} refuse with an error
  that says so. Call \code{NURO::gsvd(A, B)} to reach this function
  whatever the search path, or attach NURO last. \code{tikhonov(A, L, b)}
  decomposes with NURO's own \code{gsvd} in either case.
}
\references{
  Anderson, E. et al. (1999). \emph{LAPACK Users' Guide}, 3rd ed. SIAM.
  (Routines \code{DGGSVD}, \code{DGGSVD3}.)

  Paige, C. C. and Saunders, M. A. (1981). Towards a generalized singular
  value decomposition. \emph{SIAM Journal on Numerical Analysis}
  \bold{18}, 398--405.

  Stewart, G. W. (1982). Computing the CS decomposition of a partitioned
  orthonormal matrix. \emph{Numerische Mathematik} \bold{40}, 297--306.

  Van Loan, C. F. (1985). Computing the CS and the generalized singular
  value decompositions. \emph{Numerische Mathematik} \bold{46}, 479--491.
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

# A pair whose stack [A; B] is rank-deficient (column 5 is the sum of
# columns 1 and 2) goes to LAPACK, which gives its values in no particular
# order; sort = TRUE puts them in decreasing order, the factors permuted
# alike, and the factors still rebuild both matrices.
A2 <- matrix(rnorm(25), 5, 5)
B2 <- matrix(rnorm(20), 4, 5)
A2[, 5] <- A2[, 1] + A2[, 2]
B2[, 5] <- B2[, 1] + B2[, 2]
u <- gsvd(A2, B2)
s <- gsvd(A2, B2, sort = TRUE)
u$method
rbind(unsorted = u$values, sorted = s$values)
max(abs(A2 - s$U \%*\% s$D1 \%*\% s$R0 \%*\% t(s$Q)))
max(abs(B2 - s$V \%*\% s$D2 \%*\% s$R0 \%*\% t(s$Q)))
}
\keyword{algebra}
\keyword{array}
