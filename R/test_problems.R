# Discrete ill-posed test problems, written from their published
# definitions (Shaw 1972; Hansen 1994, 2007): each gives the matrix A, an
# exact solution x and the right-hand side b of the first-kind equation
# that A discretises.

# Shaw's one-dimensional image restoration: the light intensity through a
# slit, K(s, t) = (cos s + cos t)^2 (sin u / u)^2 with
# u = pi (sin s + sin t), on [-pi/2, pi/2]^2, discretised by the midpoint
# rule on n points (A[i, j] = h K(s_i, t_j), h = pi / n), so that A is
# symmetric and b = A x exactly.
shaw <- function(n) {
  check_whole(n, "n", lower = 1, upper = 46340)
  h <- pi / n
  s <- -pi / 2 + (seq_len(n) - 0.5) * h
  cs <- cos(s)
  ss <- sin(s)
  u <- pi * outer(ss, ss, "+")
  sinc <- ifelse(u == 0, 1, sin(u) / u)
  A <- h * outer(cs, cs, "+")^2 * sinc^2
  A <- (A + t(A)) / 2
  x <- 2 * exp(-6 * (s - 0.8)^2) + exp(-2 * (s + 0.5)^2)
  list(A = A, b = as.vector(A %*% x), x = x)
}

# The second derivative: K(s, t) is the Green's function of u'' = f with
# u(0) = u(1) = 0, s (t - 1) for s < t and t (s - 1) otherwise, on
# [0, 1]^2. Galerkin discretisation with the orthonormal box functions of
# the n cells of width h = 1 / n, integrated exactly: A is symmetric and
# negative definite; b and x are the projections of g and f on the boxes.
deriv2 <- function(n, example = 1) {
  check_whole(n, "n", lower = 1, upper = 46340)
  check_whole(example, "example", lower = 1, upper = 3)
  h <- 1 / n
  i <- seq_len(n)
  mid <- h * (i - 0.5)
  # Off the diagonal the boxes lie wholly on one side of s = t:
  # (1 / h) int int s (t - 1) = h^2 (i - 1/2) (h (j - 1/2) - 1) for i < j.
  A <- h * outer(mid, mid - 1)
  A[lower.tri(A)] <- t(A)[lower.tri(A)]
  # On the diagonal, with a = (i - 1) h: twice the integral over s < t,
  # expanded in h so that no large terms cancel.
  a <- h * (i - 1)
  diag(A) <- a * (a - 1) * h + (3 * a - 1) * h^2 / 3 + h^3 / 4
  # Each cell by its edges, its midpoint and the midpoint's distance to 1,
  # the last computed from integers so that it keeps its digits near s = 1.
  cells <- list(lo = h * (i - 1), hi = h * i, mid = mid,
                rest = h * (n - i + 0.5), width = rep(h, n))
  problem <- deriv2_examples[[example]]
  list(A = A, b = sqrt(h) * problem$g(cells), x = sqrt(h) * problem$f(cells))
}

# The cell means of the right-hand sides g(s) = int K(s, t) f(t) dt and of
# the solutions f(t) of the three published examples: f(t) = t,
# f(t) = exp(t), and the hat f(t) = t for t < 1/2, 1 - t otherwise. As
# differences of antiderivatives at the cell edges, O(h) terms would cancel
# to the O(h^2) mean near s = 1; instead each mean is g at the midpoint m
# plus the moments of its Taylor series, g(m) + w^2 / 24 g2(m) + ... (g2
# the second derivative, w the width), in closed form, with g written so
# that no large terms cancel: for f(t) = t, g(s) = (s^3 - s) / 6 =
# -s (1 - s) (1 + s) / 6, and g2(s) = s.
deriv2_examples <- list(
  list(g = function(cell) {
    -cell$mid * cell$rest * (1 + cell$mid) / 6 + cell$mid * cell$width^2 / 24
  }, f = function(cell) cell$mid),
  list(g = function(cell) {
    # g(s) = exp(s) - 1 - (e - 1) s: exp(s) - 1 by expm1() on the left
    # half and, with u = 1 - s, -u + e (expm1(-u) + u) on the right. Only
    # exp has higher derivatives, and its mean over a cell is
    # exp(m) sinh(w / 2) / (w / 2).
    m <- cell$mid
    u <- cell$rest
    at_mid <- ifelse(m <= 0.5, expm1(m) - (exp(1) - 1) * m,
                     -u + exp(1) * (expm1(-u) + u))
    at_mid + exp(m) * sinh_ratio_minus_one(cell$width / 2)
  }, f = function(cell) {
    exp(cell$mid) * (sinh_ratio_minus_one(cell$width / 2) + 1)
  }),
  list(g = function(cell) piecewise_at_half(cell, hat_cubic_mean),
       f = function(cell) piecewise_at_half(cell, function(w, width) w)))

# sinh(x) / x - 1 without cancelling for small x (the series to x^8).
sinh_ratio_minus_one <- function(x) {
  ifelse(x < 0.1, x^2 / 6 * (1 + x^2 / 20 * (1 + x^2 / 42 * (1 + x^2 / 72))),
         sinh(x) / x - 1)
}

# The hat example's g is symmetric about 1/2: with w = min(s, 1 - s),
# g = w (4 w^2 - 3) / 24 and g2 = w, a cubic on each half, so the mean over
# an interval of width `width` centred at distance w is exact in two terms.
hat_cubic_mean <- function(w, width) w * (4 * w^2 - 3) / 24 + w * width^2 / 24

# The mean over each cell of a function given on each half of [0, 1] by
# mean(w, width), w the centre's distance to the nearer end. A cell
# holding 1/2 (n odd) is split there, each part averaged on its own side.
piecewise_at_half <- function(cell, mean) {
  w <- pmin(cell$mid, cell$rest)
  out <- mean(w, cell$width)
  split <- cell$lo < 0.5 & cell$hi > 0.5
  if (any(split)) {
    left <- 0.5 - cell$lo[split]
    right <- cell$hi[split] - 0.5
    out[split] <- (left * mean(0.5 - left / 2, left) +
                   right * mean(0.5 - right / 2, right)) / cell$width[split]
  }
  out
}

# Two-dimensional tomography: the square [0, N]^2 cut into N^2 unit cells,
# and round(f N^2) straight rays, each through a uniformly random point of
# the square at a uniformly random angle. Entry (r, cell) of the sparse A
# is the length of ray r in that cell, so that b is the line integrals of
# the image x along the rays. Cell (i, j) covers [j - 1, j] x [i - 1, i]
# and is unknown i + (j - 1) N: matrix(x, N) is the image with its first
# row at the bottom.
tomo <- function(N, f = 1) {
  check_whole(N, "N", lower = 1, upper = 46340)
  check_number(f, "f", lower = 0)
  check_int32_size(round(f * N^2), "The number of rays round(f N^2)")
  rays <- round(f * N^2)
  if (rays < 1) {
    arg_error("f", "must give at least one ray: round(f * N^2) is 0 for f = %s and N = %d.",
              format(f), as.integer(N))
  }
  A <- ray_matrix(N, stats::runif(rays, 0, N), stats::runif(rays, 0, N),
                  stats::runif(rays, 0, pi))
  centre <- (seq_len(N) - 0.5) / N
  image <- outer(centre, centre, function(v, u) {
    exp(-((u - 0.35)^2 + (v - 0.6)^2) / (2 * 0.12^2)) +
      0.6 * exp(-((u - 0.7)^2 + (v - 0.3)^2) / (2 * 0.08^2))
  })
  x <- as.vector(image)
  list(A = A, b = as.vector(A %*% x), x = x)
}

# The lengths of the rays through (x0[r], y0[r]) at angle theta[r] in the
# unit cells of [0, N]^2, as a sparse matrix with one row per ray. Each ray
# is cut where it crosses a grid line, and each piece goes to the cell that
# holds its midpoint.
ray_matrix <- function(N, x0, y0, theta) {
  pieces <- lapply(seq_along(x0), function(r) {
    ray_pieces(N, x0[r], y0[r], cos(theta[r]), sin(theta[r]))
  })
  rows <- rep(seq_along(pieces), vapply(pieces, function(p) length(p$cell),
                                        integer(1)))
  Matrix::sparseMatrix(i = rows,
                       j = unlist(lapply(pieces, `[[`, "cell")),
                       x = unlist(lapply(pieces, `[[`, "length")),
                       dims = c(length(x0), N^2))
}

# One ray p(t) = (x0, y0) + t (dx, dy), |(dx, dy)| = 1: the parameters where
# it enters and leaves the square, those where it crosses grid lines in
# between, and the cells and lengths of the pieces.
ray_pieces <- function(N, x0, y0, dx, dy) {
  crossings <- function(p0, d) if (d == 0) numeric(0) else (0:N - p0) / d
  tx <- crossings(x0, dx)
  ty <- crossings(y0, dy)
  enter <- max(if (length(tx)) min(tx) else -Inf, if (length(ty)) min(ty) else -Inf)
  leave <- min(if (length(tx)) max(tx) else Inf, if (length(ty)) max(ty) else Inf)
  t <- sort(unique(c(enter, leave, tx[tx > enter & tx < leave],
                     ty[ty > enter & ty < leave])))
  mid <- (t[-1] + t[-length(t)]) / 2
  column <- pmin(pmax(floor(x0 + mid * dx), 0), N - 1)
  row <- pmin(pmax(floor(y0 + mid * dy), 0), N - 1)
  len <- diff(t)
  keep <- len > 0
  list(cell = (row + column * N + 1)[keep], length = len[keep])
}
