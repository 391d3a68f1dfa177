# A literal R transcription of the grid interpolation, used as the oracle
# for the native entries: every cell in scan order (i, then j), the method's
# per-cell preparation, every target row and column tested against the
# cell's closed bounds, the value stored at k + l * nynew, later cells
# overwriting earlier ones. Each arithmetic step is one R operation on
# doubles (no sum(), no %*%), in the order the methods prescribe, so the
# results must agree bit for bit. Indices below count from 0 as in the
# native layout; R subscripts add 1.

# The R-level method names, the default first.
interp_names <- c("bilinear", "bicubic", "cubic", "hermite", "lagrange")

ref_interp2grid <- function(z, x, y, xnew, ynew, code) {
  z <- as.double(z); x <- as.double(x); y <- as.double(y)
  xnew <- as.double(xnew); ynew <- as.double(ynew)
  nx <- length(x); ny <- length(y); nxnew <- length(xnew); nynew <- length(ynew)
  out <- rep(NA_real_, nxnew * nynew)
  if (is.na(code) || !(code %in% 1:5) || ny < 2) return(out)
  holds <- function(lo, v, hi) isTRUE(lo <= v) && isTRUE(v <= hi)
  for (i in seq_len(ny - 1) - 1) {
    for (j in seq_len(nx - 1) - 1) {
      cell <- ref_prepare(code, z, x, y, nx, ny, i, j)
      for (k in seq_len(nynew) - 1) {
        if (!holds(y[i + 1], ynew[k + 1], y[i + 2])) next
        for (l in seq_len(nxnew) - 1) {
          if (!holds(x[j + 1], xnew[l + 1], x[j + 2])) next
          t <- (xnew[l + 1] - x[j + 1]) / (x[j + 2] - x[j + 1])
          u <- (ynew[k + 1] - y[i + 1]) / (y[i + 2] - y[i + 1])
          out[k + l * nynew + 1] <- ref_value(code, cell, t, u)
        }
      }
    }
  }
  out
}

ref_prepare <- function(code, z, x, y, nx, ny, i, j) {
  zat <- function(r, c) z[r + c * ny + 1]
  if (code == 1) {
    return(c(zat(i, j), zat(i, j + 1), zat(i + 1, j), zat(i + 1, j + 1)))
  }
  if (code == 4) return(ref_bicubic_coefficients(zat, x, y, nx, ny, i, j))
  if (code == 5) return(ref_cubic_cell(zat, x, y, nx, ny, i, j))
  S <- ref_stencil(zat, nx, ny, i, j)
  if (code == 2) {
    ref_hermite_coefficients(S, x[j + 2] - x[j + 1], y[i + 2] - y[i + 1])
  } else {
    ref_lagrange_coefficients(S)
  }
}

ref_value <- function(code, cell, t, u) {
  switch(code,
         ref_bilinear(cell, t, u),
         ref_hermite_value(cell, t, u),
         ref_lagrange_value(cell, t, u),
         ref_hermite_value(cell, t, u),
         ref_cubic_value(cell, t, u))
}

ref_bilinear <- function(corner, t, u) {
  wLL <- (1 - t) * (1 - u)
  wLR <- (1 - u) * t
  wUL <- (1 - t) * u
  wUR <- t * u
  ((wLL * corner[1] + wLR * corner[2]) + wUL * corner[3]) + wUR * corner[4]
}

# S[r + 1, c + 1] stands for grid node (row i - 1 + r, column j - 1 + c); a
# node outside the grid takes the cell's nearest own corner.
ref_stencil <- function(zat, nx, ny, i, j) {
  S <- matrix(NA_real_, 4, 4)
  for (r in 0:3) for (c in 0:3) {
    row <- i - 1 + r; col <- j - 1 + c
    if (row < 0 || row > ny - 1 || col < 0 || col > nx - 1) {
      row <- i - 1 + min(max(r, 1), 2); col <- j - 1 + min(max(c, 1), 2)
    }
    S[r + 1, c + 1] <- zat(row, col)
  }
  S
}

ref_hermite_weights <- matrix(c(
   1,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
   0,  0,  0,  0,  0,  0,  0,  0,  1,  0,  0,  0,  0,  0,  0,  0,
  -3,  0,  0,  3,  0,  0,  0,  0, -2,  0,  0, -1,  0,  0,  0,  0,
   2,  0,  0, -2,  0,  0,  0,  0,  1,  0,  0,  1,  0,  0,  0,  0,
   0,  0,  0,  0,  1,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
   0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  1,  0,  0,  0,
   0,  0,  0,  0, -3,  0,  0,  3,  0,  0,  0,  0, -2,  0,  0, -1,
   0,  0,  0,  0,  2,  0,  0, -2,  0,  0,  0,  0,  1,  0,  0,  1,
  -3,  3,  0,  0, -2, -1,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
   0,  0,  0,  0,  0,  0,  0,  0, -3,  3,  0,  0, -2, -1,  0,  0,
   9, -9,  9, -9,  6,  3, -3, -6,  6, -6, -3,  3,  4,  2,  1,  2,
  -6,  6, -6,  6, -4, -2,  2,  4, -3,  3,  3, -3, -2, -1, -1, -2,
   2, -2,  0,  0,  1,  1,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
   0,  0,  0,  0,  0,  0,  0,  0,  2, -2,  0,  0,  1,  1,  0,  0,
  -6,  6, -6,  6, -3, -3,  3,  3, -4,  4,  2, -2, -2, -2, -1, -1,
   4, -4,  4, -4,  2,  2, -2, -2,  2, -2, -2,  2,  1,  1,  1,  1),
  16, 16, byrow = TRUE)

# Returns C as a 4 x 4 matrix, C[b + 1, a + 1] the coefficient of u^b t^a.
ref_hermite_coefficients <- function(S, dx, dy) {
  corner_r <- c(1, 1, 2, 2); corner_c <- c(1, 2, 2, 1)
  s <- function(r, c) S[r + 1, c + 1]
  X <- numeric(16)
  for (k in 0:3) {
    r <- corner_r[k + 1]; c <- corner_c[k + 1]
    X[k + 1] <- s(r, c)
    X[k + 5] <- (0.5 * (s(r, c + 1) - s(r, c - 1))) * dx
    X[k + 9] <- (0.5 * (s(r + 1, c) - s(r - 1, c))) * dy
    X[k + 13] <- (0.25 * (((s(r + 1, c + 1) - s(r + 1, c - 1)) -
                             s(r - 1, c + 1)) + s(r - 1, c - 1))) * (dx * dy)
  }
  ref_hermite_from_inputs(X)
}

# The same surface from slopes over the real node spacing: at node (r, c)
# the neighbours are r - 1, r + 1 and c - 1, c + 1, or the node itself at an
# end of its axis, and each difference is scaled by the cell width over the
# neighbours' distance.
ref_bicubic_coefficients <- function(zat, x, y, nx, ny, i, j) {
  corner_row <- c(i, i, i + 1, i + 1); corner_col <- c(j, j + 1, j + 1, j)
  dx <- x[j + 2] - x[j + 1]; dy <- y[i + 2] - y[i + 1]
  X <- numeric(16)
  for (k in 1:4) {
    r <- corner_row[k]; c <- corner_col[k]
    cl <- max(c - 1, 0); ch <- min(c + 1, nx - 1)
    rl <- max(r - 1, 0); rh <- min(r + 1, ny - 1)
    sx <- dx / (x[ch + 1] - x[cl + 1])
    sy <- dy / (y[rh + 1] - y[rl + 1])
    X[k] <- zat(r, c)
    X[k + 4] <- (zat(r, ch) - zat(r, cl)) * sx
    X[k + 8] <- (zat(rh, c) - zat(rl, c)) * sy
    X[k + 12] <- (((zat(rh, ch) - zat(rh, cl)) - zat(rl, ch)) + zat(rl, cl)) *
      (sx * sy)
  }
  ref_hermite_from_inputs(X)
}

# C from the Hermite input vector X: cl = W X, each sum from 0 over all
# sixteen terms in increasing m.
ref_hermite_from_inputs <- function(X) {
  cl <- numeric(16)
  for (l in 1:16) {
    acc <- 0
    for (m in 1:16) acc <- acc + ref_hermite_weights[l, m] * X[m]
    cl[l] <- acc
  }
  C <- matrix(0, 4, 4)
  for (a in 0:3) for (b in 0:3) C[b + 1, a + 1] <- cl[4 * a + b + 1]
  C
}

ref_hermite_value <- function(C, t, u) {
  acc <- 0
  for (b in 3:0) {
    acc <- (acc * u + ((C[b + 1, 4] * t + C[b + 1, 3]) * t + C[b + 1, 2]) * t) +
      C[b + 1, 1]
  }
  acc
}

# Lagrange weights as sign / denominator: L[p, n] = sign / den.
ref_lagrange_sign <- rbind(c(0, 1, 0, 0), c(-1, -1, 1, -1),
                           c(1, -1, 1, 0), c(-1, 1, -1, 1))
ref_lagrange_den <- rbind(c(1, 1, 1, 1), c(3, 2, 1, 6),
                          c(2, 1, 2, 1), c(6, 2, 2, 6))

# C[q + 1, p + 1] = sum over r, c (r major) of L[q][r] L[p][c] S[r][c], each
# term the stencil value unscaled, times 1/2 or 1/4, or divided by the
# weight's denominator, and added or subtracted by the weight's sign.
ref_lagrange_coefficients <- function(S) {
  C <- matrix(0, 4, 4)
  for (q in 0:3) for (p in 0:3) {
    acc <- NULL
    for (r in 0:3) for (c in 0:3) {
      sg <- ref_lagrange_sign[q + 1, r + 1] * ref_lagrange_sign[p + 1, c + 1]
      if (sg == 0) next
      den <- ref_lagrange_den[q + 1, r + 1] * ref_lagrange_den[p + 1, c + 1]
      v <- S[r + 1, c + 1]
      term <- if (den == 1) v else if (den == 2) v * 0.5 else if (den == 4)
        v * 0.25 else v / den
      acc <- if (is.null(acc)) sg * term else if (sg > 0) acc + term else acc - term
    }
    C[q + 1, p + 1] <- acc
  }
  C
}

ref_lagrange_value <- function(C, t, u) {
  tp <- c(1, t, t * t); tp[4] <- tp[3] * t
  up <- c(1, u, u * u); up[4] <- up[3] * u
  acc <- NULL
  for (q in 0:3) for (p in 0:3) {
    term <- C[q + 1, p + 1]
    if (q > 0) term <- term * up[q + 1]
    if (p > 0) term <- term * tp[p + 1]
    acc <- if (is.null(acc)) term else acc + term
  }
  acc
}

# Lagrange through the real nodes: along an axis of n nodes, interval c uses
# the m = min(n, 4) nodes from s = c - 1, moved inward at the ends.
ref_window <- function(n, c) {
  m <- min(n, 4)
  c(s = min(max(c - 1, 0), n - m), m = m)
}

# The window of cell (i, j): V[b + 1, a + 1] is the value at window row b,
# column a (0 past a short window), kept with what the weights need.
ref_cubic_cell <- function(zat, x, y, nx, ny, i, j) {
  wx <- ref_window(nx, j); wy <- ref_window(ny, i)
  V <- matrix(0, 4, 4)
  for (b in seq_len(wy[["m"]])) for (a in seq_len(wx[["m"]])) {
    V[b, a] <- zat(wy[["s"]] + b - 1, wx[["s"]] + a - 1)
  }
  list(V = V, x = x, y = y, nx = nx, ny = ny, i = i, j = j)
}

# The weight of window node a at fraction t of interval c: the product over
# the other window nodes b of (t - tau[b]) / (tau[a] - tau[b]), from 1, with
# tau the nodes' places in units of the interval.
ref_cubic_weights <- function(g, n, c, t) {
  win <- ref_window(n, c)
  m <- win[["m"]]
  tau <- numeric(m)
  for (a in seq_len(m)) {
    tau[a] <- (g[win[["s"]] + a] - g[c + 1]) / (g[c + 2] - g[c + 1])
  }
  w <- numeric(4)
  for (a in seq_len(m)) {
    p <- 1
    for (b in seq_len(m)) if (b != a) p <- p * ((t - tau[b]) / (tau[a] - tau[b]))
    w[a] <- p
  }
  w
}

ref_cubic_value <- function(cell, t, u) {
  wx <- ref_cubic_weights(cell$x, cell$nx, cell$j, t)
  wy <- ref_cubic_weights(cell$y, cell$ny, cell$i, u)
  V <- cell$V
  row <- numeric(4)
  for (b in 1:4) {
    row[b] <- ((wx[1] * V[b, 1] + wx[2] * V[b, 2]) + wx[3] * V[b, 3]) +
      wx[4] * V[b, 4]
  }
  ((wy[1] * row[1] + wy[2] * row[2]) + wy[3] * row[3]) + wy[4] * row[4]
}

# The once-per-session warning of "hermite" and "lagrange" on grids where
# they do not reproduce planes has a test of its own; the other tests use
# those methods on such grids on purpose, as if it had been given already.
local({
  warned <- NURO:::uneven_warned
  warned$hermite <- TRUE
  warned$lagrange <- TRUE
})

# The options list of the package's own interpolation entry (nuro_interp),
# read by name there: the default rules, `rows` source rows held from the
# first, one layer, no axis mirrored; `...` sets any element by name.
native_options <- function(method, rows, points = FALSE, ...) {
  utils::modifyList(list(method = as.integer(method), edge = 0L, na = 0L,
                         periodic = 0L, points = as.integer(points),
                         layout = 0L, first_row = 0L, rows = as.integer(rows),
                         layers = 1L, reverse_x = 0L, reverse_y = 0L),
                    list(...))
}
