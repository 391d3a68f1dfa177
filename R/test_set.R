# The standard one-dimensional test set of discrete ill-posed problems
# (Hansen 1994, Regularization Tools), each written from the paper it
# comes from: the kernel K(s, t), the exact solution f and, where it is
# known in closed form, the exact data g of g(s) = int K(s, t) f(t) dt,
# discretised as the literature states. Galerkin problems use orthonormal
# box functions (1 / sqrt(h) on a cell of width h), as deriv2() does: then
# A[i, j] = int int K over cells i and j / sqrt(h_s h_t), x[j] = sqrt(h_t)
# times the mean of f over cell j and b[i] = sqrt(h_s) times the mean of g
# over cell i, so that A x - b is the discretisation error, O(h^2) for a
# smooth f. The integrals are by Gauss-Legendre rules on each cell (pieces
# on which the integrand is analytic, so they are exact to rounding).

# Gauss-Legendre nodes and weights on [0, 1] by Golub and Welsch (1969):
# the nodes are the eigenvalues of the Jacobi matrix of the Legendre
# polynomials, the weights the squared first components of its
# eigenvectors.
gauss_legendre <- function(points) {
  k <- seq_len(points - 1L)
  jacobi <- matrix(0, points, points)
  off <- k / sqrt(4 * k^2 - 1)
  jacobi[cbind(k, k + 1L)] <- off
  jacobi[cbind(k + 1L, k)] <- off
  e <- eigen(jacobi, symmetric = TRUE)
  order <- order(e$values)
  list(nodes = (e$values[order] + 1) / 2, weights = e$vectors[1, order]^2)
}

# The cells of [lo, hi] cut into n: edges, width and the Gauss-Legendre
# points of every cell (points by cells) with their weights times width.
cell_rule <- function(lo, hi, n, points = 8L) {
  edges <- lo + (hi - lo) * (0:n) / n
  rule <- gauss_legendre(points)
  width <- diff(edges)
  list(edges = edges, width = width,
       at = outer(rule$nodes, width) + rep(edges[-(n + 1L)], each = points),
       weight = outer(rule$weights, width))
}

# The mean of fun over each cell.
cell_means <- function(fun, cells) {
  colSums(cells$weight * fun(cells$at)) / cells$width
}

# A[i, j] = int int K(s, t) over cell i of s and cell j of t, divided by
# sqrt(h_s h_t), by the product of the two cells' rules.
galerkin_matrix <- function(kernel, s_cells, t_cells) {
  values <- outer(as.vector(s_cells$at), as.vector(t_cells$at), kernel)
  spread <- function(cells) {
    n <- length(cells$width)
    P <- matrix(0, length(cells$at), n)
    P[cbind(seq_along(cells$at), rep(seq_len(n), each = nrow(cells$at)))] <-
      as.vector(cells$weight) / sqrt(rep(cells$width, each = nrow(cells$at)))
    P
  }
  crossprod(spread(s_cells), values %*% spread(t_cells))
}

# A Galerkin problem: the matrix and, from the mean of f and g over the
# cells, x and b (NULL where the problem has no f or g).
galerkin_problem <- function(kernel, s_cells, t_cells, f = NULL, g = NULL) {
  A <- galerkin_matrix(kernel, s_cells, t_cells)
  x <- if (!is.null(f)) sqrt(t_cells$width) * cell_means(f, t_cells)
  b <- if (!is.null(g)) sqrt(s_cells$width) * cell_means(g, s_cells)
  list(A = A, b = b, x = x)
}

# Phillips (1962): K(s, t) = phi(s - t) with phi(u) = 1 + cos(pi u / 3) for
# |u| < 3 and 0 otherwise, on [-6, 6]^2; f = phi and
# g(s) = (6 - |s|) (1 + cos(pi s / 3) / 2) + 9 / (2 pi) sin(pi |s| / 3).
# Galerkin on n cells. A is Toeplitz: with d = (i - j) h,
# A[i, j] = int_{-h}^{h} (h - |u|) phi(d + u) du / h, integrated on each
# side of u = 0, where phi is analytic when n is a multiple of 4 (phi's
# ends at +-3 fall on cell edges).
phillips <- function(n) {
  check_whole(n, "n", lower = 4, upper = 46340)
  if (n %% 4 != 0) {
    arg_error("n", "must be a multiple of 4 (the support of the kernel, [-3, 3], then ends on cell edges), not %d.",
              as.integer(n))
  }
  phi <- function(u) ifelse(abs(u) < 3, 1 + cos(pi * u / 3), 0)
  h <- 12 / n
  rule <- gauss_legendre(10L)
  u <- h * rule$nodes
  band <- vapply(0:(n - 1), function(d) {
    # (h - |u|) phi(d h + u) on [0, h] and on [-h, 0].
    sum(rule$weights * h * (h - u) * (phi(d * h + u) + phi(d * h - u))) / h
  }, numeric(1))
  A <- matrix(band[abs(outer(seq_len(n), seq_len(n), "-")) + 1L], n, n)
  cells <- cell_rule(-6, 6, n)
  g <- function(s) {
    (6 - abs(s)) * (1 + cos(pi * s / 3) / 2) + 9 / (2 * pi) * sin(pi * abs(s) / 3)
  }
  list(A = A, b = sqrt(h) * cell_means(g, cells),
       x = sqrt(h) * cell_means(phi, cells))
}

# The inverse heat equation (Carasso 1982; Elden 1984): the Volterra
# equation g(s) = int_0^s k(s - t) f(t) dt on [0, 1] with the heat kernel
# k(u) = u^(-3/2) / (2 kappa sqrt(pi)) exp(-1 / (4 kappa^2 u)), whose
# antiderivative is erfc(1 / (2 kappa sqrt(u))). Collocation at s_i = i h
# with f constant on each cell: A[i, j] = int over cell j of k(s_i - t) dt,
# exactly, a lower triangular Toeplitz matrix. The solution is Carasso's
# pulse: 75 t^2 up to 1/10, 3/4 + (20 t - 2) (3 - 20 t) up to 3/20, then
# 3/4 exp(3 - 20 t) (continuous at 3/20) up to 1/2, and 0 beyond; it is
# sampled at the cell midpoints and b = A x.
heat <- function(n, kappa = 1) {
  check_whole(n, "n", lower = 1, upper = 46340)
  check_number(kappa, "kappa", lower = .Machine$double.xmin)
  h <- 1 / n
  erfc <- function(z) 2 * stats::pnorm(z * sqrt(2), lower.tail = FALSE)
  primitive <- function(u) ifelse(u > 0, erfc(1 / (2 * kappa * sqrt(u))), 0)
  band <- primitive(h * seq_len(n)) - primitive(h * (0:(n - 1)))
  lag <- outer(seq_len(n), seq_len(n), "-")
  A <- matrix(0, n, n)
  A[lag >= 0] <- band[lag[lag >= 0] + 1L]
  t <- h * (seq_len(n) - 0.5)
  x <- ifelse(t <= 0.1, 75 * t^2,
         ifelse(t <= 0.15, 0.75 + (20 * t - 2) * (3 - 20 * t),
           ifelse(t <= 0.5, 0.75 * exp(3 - 20 * t), 0)))
  list(A = A, b = as.vector(A %*% x), x = x)
}

# Baart (1982): K(s, t) = exp(s cos t) on [0, pi/2] x [0, pi], f = sin t,
# g(s) = 2 sinh(s) / s. Galerkin on n cells of each interval.
baart <- function(n) {
  check_whole(n, "n", lower = 1, upper = 46340)
  galerkin_problem(function(s, t) exp(s * cos(t)), cell_rule(0, pi / 2, n),
                   cell_rule(0, pi, n), f = sin,
                   g = function(s) 2 * sinh(s) / s)
}

# Fox and Goodwin (1953): K(s, t) = sqrt(s^2 + t^2) on [0, 1]^2, f = t,
# g(s) = ((1 + s^2)^(3/2) - s^3) / 3, by the midpoint rule on n points
# (A[i, j] = h K(s_i, t_j)): a severely ill-posed problem whose data are
# exact to O(h^2).
foxgood <- function(n) {
  check_whole(n, "n", lower = 1, upper = 46340)
  h <- 1 / n
  t <- h * (seq_len(n) - 0.5)
  list(A = h * sqrt(outer(t^2, t^2, "+")),
       b = ((1 + t^2)^1.5 - t^3) / 3, x = t)
}

# One-dimensional gravity surveying (Hansen 2010, Discrete Inverse
# Problems, sec. 2.1): the vertical field at s on the surface of a mass of
# density f(t) along a line at depth d, K(s, t) = d (d^2 + (s - t)^2)^(-3/2),
# on [0, 1]^2, by the midpoint rule on n points; f(t) = sin(pi t) +
# sin(2 pi t) / 2 and b = A x.
gravity <- function(n, depth = 0.25) {
  check_whole(n, "n", lower = 1, upper = 46340)
  check_number(depth, "depth", lower = .Machine$double.xmin)
  h <- 1 / n
  t <- h * (seq_len(n) - 0.5)
  A <- h * depth * (depth^2 + outer(t, t, "-")^2)^(-1.5)
  x <- sin(pi * t) + 0.5 * sin(2 * pi * t)
  list(A = A, b = as.vector(A %*% x), x = x)
}

# Wing (1991): K(s, t) = t exp(-s t^2) on [0, 1]^2; f is 1 on (t1, t2) and 0
# elsewhere, g(s) = (exp(-s t1^2) - exp(-s t2^2)) / (2 s). Galerkin on n
# cells; f's mean over a cell is the share of it inside (t1, t2).
wing <- function(n, t1 = 1 / 3, t2 = 2 / 3) {
  check_whole(n, "n", lower = 1, upper = 46340)
  check_number(t1, "t1", lower = 0, upper = 1)
  check_number(t2, "t2", lower = 0, upper = 1)
  if (t1 >= t2) {
    arg_error("t2", "must be larger than `t1` (%s), not %s.", format(t1), format(t2))
  }
  cells <- cell_rule(0, 1, n)
  p <- galerkin_problem(function(s, t) t * exp(-s * t^2), cells, cells,
                        g = function(s) {
                          # exp(-s t1^2) (1 - exp(-s (t2^2 - t1^2))), without
                          # cancelling at small s.
                          -exp(-s * t1^2) * expm1(-s * (t2^2 - t1^2)) / (2 * s)
                        })
  lo <- cells$edges[-(n + 1L)]
  hi <- cells$edges[-1L]
  inside <- pmax(0, pmin(hi, t2) - pmax(lo, t1))
  p$x <- inside / sqrt(cells$width)
  p
}

# The inverse Laplace transform (Varah 1983): g(s) = int_0^Inf exp(-s t)
# f(t) dt, by the n-point Gauss-Laguerre rule with nodes t_j and weights
# w_j (for the weight exp(-t)), collocated at s_i = t_i:
# A[i, j] = w_j exp(t_j) exp(-s_i t_j). Examples: 1, f = exp(-t / 2),
# g = 1 / (s + 1/2); 2, f = 1 - exp(-t / 2), g = 1 / s - 1 / (s + 1/2);
# 3, f = t^2 exp(-t / 2), g = 2 / (s + 1/2)^3.
i_laplace <- function(n, example = 1) {
  check_whole(n, "n", lower = 1, upper = 2000)
  check_whole(example, "example", lower = 1, upper = 3)
  rule <- gauss_laguerre(n)
  t <- rule$nodes
  A <- exp(outer(t, t, function(s, t) -s * t) + rep(rule$log_weights + t, each = n))
  problem <- switch(example,
    list(f = exp(-t / 2), g = 1 / (t + 0.5)),
    list(f = -expm1(-t / 2), g = 0.5 / (t * (t + 0.5))),
    list(f = t^2 * exp(-t / 2), g = 2 / (t + 0.5)^3))
  list(A = A, b = problem$g, x = problem$f)
}

# Gauss-Laguerre nodes by Golub and Welsch (the Jacobi matrix has 2k - 1 on
# the diagonal and k beside it) and the logarithms of the weights,
# log w_j = log t_j - 2 log((n + 1) |L_{n+1}(t_j)|), the polynomial by its
# three-term recurrence with the scale kept apart, since the weights of
# the large nodes lie below the smallest double.
gauss_laguerre <- function(n) {
  k <- seq_len(n - 1L)
  jacobi <- diag(2 * seq_len(n) - 1, n)
  jacobi[cbind(k, k + 1L)] <- k
  jacobi[cbind(k + 1L, k)] <- k
  t <- sort(eigen(jacobi, symmetric = TRUE, only.values = TRUE)$values)
  previous <- rep(1, n)
  current <- 1 - t
  scale <- numeric(n)
  for (j in seq_len(n)) {
    following <- ((2 * j + 1 - t) * current - j * previous) / (j + 1)
    previous <- current
    current <- following
    big <- pmax(abs(current), abs(previous))
    previous <- previous / big
    current <- current / big
    scale <- scale + log(big)
  }
  list(nodes = t, log_weights = log(t) - 2 * (log(n + 1) + log(abs(current)) + scale))
}

# A problem with a "spiky" solution (Hansen 1994): a train of narrow pulses
# of decreasing height, smoothed by the heat kernel of heat() (kappa = 1)
# on [0, 1]. The pulses stand at t = 0.1, 0.2, ... up to `t_max`, the one at
# t_p of height exp(-2 t_p) and width one cell; b = A x.
spikes <- function(n, t_max = 0.8) {
  check_whole(n, "n", lower = 10, upper = 46340)
  check_number(t_max, "t_max", lower = 0.1, upper = 1)
  A <- heat(n)$A
  t <- (seq_len(n) - 0.5) / n
  x <- numeric(n)
  centres <- seq(0.1, t_max + 1e-12, by = 0.1)
  cells <- pmin(n, floor(centres * n) + 1L)
  x[cells] <- exp(-2 * centres)
  list(A = A, b = as.vector(A %*% x), x = x)
}

# Ursell (1974): K(s, t) = 1 / (s + t + 1) on [0, 1]^2 with g = 1, an
# equation with no square-integrable solution (x is NULL): a test of how a
# method behaves when the Picard condition fails. Galerkin on n cells.
ursell <- function(n) {
  check_whole(n, "n", lower = 1, upper = 46340)
  cells <- cell_rule(0, 1, n)
  galerkin_problem(function(s, t) 1 / (s + t + 1), cells, cells,
                   g = function(s) rep(1, length(s)))
}
