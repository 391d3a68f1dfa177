# Literal R transcriptions of the least-squares kernels, the row-packed
# products and the LSQR solver, used as oracles: each operation is one R
# operation on doubles, in the same order as the native code, so results
# must agree bit for bit. Comparisons that may meet a NaN go through isTRUE()
# (a NaN comparison is false).

ref_positions <- function(n, inc) {
  first <- if (inc < 0) (1 - n) * inc + 1 else 1
  first + (seq_len(n) - 1) * inc
}

ref_dcopy <- function(n, dx, incx, dy, incy) {
  if (n <= 0) return(dy)
  ix <- ref_positions(n, incx)
  iy <- ref_positions(n, incy)
  for (i in seq_len(n)) dy[iy[i]] <- dx[ix[i]]
  dy
}

ref_dnrm2 <- function(n, x, incx) {
  if (n < 1 || incx < 1) return(0)
  if (n == 1) return(abs(x[1]))
  scale <- 0
  ssq <- 1
  for (ix in ref_positions(n, incx)) {
    xi <- x[ix]
    if (isTRUE(xi == 0)) next
    absxi <- abs(xi)
    if (isTRUE(absxi > scale)) {
      t <- scale / absxi
      t <- t * t
      ssq <- ssq * t
      ssq <- ssq + 1
      scale <- absxi
    } else {
      t <- absxi / scale
      t <- t * t
      ssq <- ssq + t
    }
  }
  sqrt(ssq) * scale
}

ref_dscal <- function(n, da, dx, incx) {
  if (n <= 0 || incx <= 0) return(dx)
  for (p in ref_positions(n, incx)) dx[p] <- dx[p] * da
  dx
}

ref_d2norm <- function(a, b) {
  s <- abs(a) + abs(b)
  if (isTRUE(s == 0)) return(0)
  p <- a / s
  q <- b / s
  sqrt(p * p + q * q) * s
}

# Returns list(x, y) after the product.
ref_aprod1 <- function(mode, m, x, y, rowcnt, colind, vals) {
  if (m <= 0) return(list(x = x, y = y))
  k <- 0
  for (i in seq_len(m)) {
    entries <- k + seq_len(rowcnt[i])
    if (mode == 1) {
      if (length(entries)) {
        s <- 0
        for (l in entries) {
          p <- vals[l] * x[colind[l]]
          s <- s + p
        }
        y[i] <- s + y[i]
      } else {
        y[i] <- 0 + y[i]
      }
    } else if (length(entries)) {
      yi <- y[i]
      for (l in entries) {
        j <- colind[l]
        x[j] <- vals[l] * yi + x[j]
      }
    }
    k <- k + rowcnt[i]
  }
  list(x = x, y = y)
}

ref_aprod <- function(mode, m, x, y, iw, rw) {
  colind <- if (m > 0) iw[-seq_len(m)] else integer(0)
  ref_aprod1(mode, m, x, y, iw[seq_len(max(m, 0))], colind, rw)
}

# Takes and returns the 25 arguments of lsqr_ as the named list that .C
# returns.
ref_lsqr <- function(a) {
  m <- a$m; n <- a$n; damp <- a$damp
  u <- a$u; v <- a$v; w <- a$w; x <- a$x; se <- a$se
  a$nout <- 0L; a$itn <- 0L; a$istop <- 0L
  damped <- isTRUE(damp > 0)
  ctol <- if (isTRUE(a$conlim > 0)) 1 / a$conlim else 0
  anorm <- 0; acond <- 0; xnorm <- 0
  dnorm <- 0; res2 <- 0; psi <- 0; xnorm1 <- 0; zeta <- 0
  v[seq_len(n)] <- 0
  x[seq_len(n)] <- 0
  if (a$wantse != 0) se[seq_len(n)] <- 0
  prod <- function(mode) {
    r <- ref_aprod(mode, m, v, u, a$iw, a$rw)
    v <<- r$x
    u <<- r$y
  }

  alfa <- 0
  beta <- ref_dnrm2(m, u, 1)
  if (beta > 0) {
    u <- ref_dscal(m, 1 / beta, u, 1)
    prod(2)
    alfa <- ref_dnrm2(n, v, 1)
  }
  if (alfa > 0) {
    v <- ref_dscal(n, 1 / alfa, v, 1)
    w <- ref_dcopy(n, v, 1, w, 1)
  }
  arnorm <- alfa * beta
  if (arnorm == 0) {
    a[c("u", "v", "w", "x", "se")] <- list(u, v, w, x, se)
    a[c("anorm", "acond", "arnorm", "xnorm")] <- list(anorm, acond, arnorm,
                                                      xnorm)
    return(a)
  }
  rhobar <- alfa; phibar <- beta; bnorm <- beta; rnorm <- beta
  cs2 <- -1; sn2 <- 0
  itn <- 0L
  repeat {
    itn <- itn + 1L
    u <- ref_dscal(m, -alfa, u, 1)
    prod(1)
    beta <- ref_dnrm2(m, u, 1)
    h <- ref_d2norm(alfa, beta)
    h <- ref_d2norm(h, damp)
    anorm <- ref_d2norm(anorm, h)
    if (beta > 0) {
      u <- ref_dscal(m, 1 / beta, u, 1)
      v <- ref_dscal(n, -beta, v, 1)
      prod(2)
      alfa <- ref_dnrm2(n, v, 1)
      if (alfa > 0) v <- ref_dscal(n, 1 / alfa, v, 1)
    }
    rhobar1 <- rhobar
    if (damped) {
      rhobar1 <- ref_d2norm(rhobar, damp)
      cs1 <- rhobar / rhobar1
      sn1 <- damp / rhobar1
      psi <- sn1 * phibar
      phibar <- cs1 * phibar
    }
    rho <- ref_d2norm(rhobar1, beta)
    cs <- rhobar1 / rho
    sn <- beta / rho
    theta <- sn * alfa
    rhobar <- -(cs * alfa)
    phi <- cs * phibar
    phibar <- sn * phibar
    tau <- sn * phi
    t1 <- phi / rho
    t2 <- -(theta / rho)
    t3 <- 1 / rho
    s <- 0
    for (i in seq_len(n)) {
      t <- w[i]
      x[i] <- t1 * t + x[i]
      w[i] <- t2 * t + v[i]
      q <- t3 * t
      q <- q * q
      if (a$wantse != 0) se[i] <- se[i] + q
      s <- s + q
    }
    dknorm <- sqrt(s)
    dnorm <- ref_d2norm(dnorm, dknorm)
    delta <- sn2 * rho
    gammabar <- -(cs2 * rho)
    rhs <- phi - delta * zeta
    zetabar <- rhs / gammabar
    xnorm <- ref_d2norm(xnorm1, zetabar)
    gamma <- ref_d2norm(gammabar, theta)
    zeta <- rhs / gamma
    xnorm1 <- ref_d2norm(xnorm1, zeta)
    acond <- anorm * dnorm
    res2 <- ref_d2norm(res2, psi)
    rnorm <- ref_d2norm(res2, phibar)
    arnorm <- alfa * abs(tau)
    test1 <- rnorm / bnorm
    test2 <- if (isTRUE(rnorm > 0)) arnorm / (anorm * rnorm) else 0
    test3 <- 1 / acond
    r <- test1 / (1 + (anorm * xnorm) / bnorm)
    rtol <- a$btol + ((a$atol * anorm) * xnorm) / bnorm
    istop <- ref_stop_code(itn, a$itnlim, test1, test2, test3, r, rtol,
                           a$atol, ctol)
    if (istop != 0L) break
    cs2 <- gammabar / gamma
    sn2 <- theta / gamma
  }
  if (a$wantse != 0) {
    d <- 1
    if (m > n) d <- as.double(m - n)
    if (damped) d <- as.double(m)
    f <- rnorm / sqrt(d)
    for (i in seq_len(n)) se[i] <- sqrt(se[i]) * f
  }
  if (damped && istop == 2L) istop <- 3L
  a[c("u", "v", "w", "x", "se")] <- list(u, v, w, x, se)
  a[c("istop", "itn")] <- list(istop, itn)
  a[c("anorm", "acond", "rnorm", "arnorm", "xnorm")] <- list(
    anorm, acond, rnorm, arnorm, xnorm)
  a
}

# The stop code of an iteration of LSQR or LSMR: each test in turn, a
# later one overriding an earlier one.
ref_stop_code <- function(itn, itnlim, test1, test2, test3, r, rtol, atol,
                          ctol) {
  istop <- if (itn >= itnlim) 5L else 0L
  if (isTRUE(1 + test3 <= 1)) istop <- 4L
  if (isTRUE(1 + test2 <= 1)) istop <- 2L
  if (isTRUE(1 + r <= 1)) istop <- 1L
  if (isTRUE(test3 <= ctol)) istop <- 4L
  if (isTRUE(test2 <= atol)) istop <- 2L
  if (isTRUE(test1 <= rtol)) istop <- 1L
  istop
}

# The argument list of lsqr_ for a row-packed matrix, with sentinels in the
# outputs that some paths leave alone (w, se without wantse, rnorm, nout).
lsqr_args <- function(A, b, damp = 0, wantse = 1L, atol = 1e-8, btol = 1e-8,
                      conlim = 1e8, itnlim = 50L) {
  n <- A$n
  list(m = A$m, n = n, damp = damp, wantse = as.integer(wantse),
       leniw = length(A$iw), lenrw = length(A$rw), iw = A$iw, rw = A$rw,
       u = as.double(b), v = rep(-7, n), w = seq_len(n) + 0.5,
       x = rep(9, n), se = rep(-3, n), atol = atol, btol = btol,
       conlim = conlim, itnlim = as.integer(itnlim), nout = 6L,
       istop = 99L, itn = -1L, anorm = 11, acond = 12, rnorm = 13,
       arnorm = 14, xnorm = 15)
}

call_lsqr <- function(a) do.call(.C, c(list(C_lsqr_), a, NAOK = TRUE))

# Every form of A that lsqr() and lsmr() read, of a dense matrix D.
forms_of <- function(D) {
  C <- Matrix::Matrix(D, sparse = TRUE)
  C <- as(as(C, "CsparseMatrix"), "generalMatrix")
  list(dgC = C, dgR = as(C, "RsparseMatrix"), dgT = as(C, "TsparseMatrix"),
       dge = Matrix::Matrix(D, sparse = FALSE), dense = D,
       packed = dense_row_packed(D))
}

# lsqr() through its native entry with an explicit thread count (lsqr()
# itself caps the count by the cores and runs small problems on one
# thread). Returns the entry's list.
native_lsqr <- function(A, b, threads, damp = 0, atol = 1e-8, btol = 1e-8,
                        conlim = 1e8, itnlim = 50L, se = TRUE, x0 = NULL,
                        scale = FALSE, passes = 2L, entry = C_nuro_lsqr,
                        track = list(history = 0L, every = 1L,
                                     callback = NULL)) {
  form <- NURO:::matrix_form(A)
  .Call(entry, form$a, as.double(b), x0,
        list(damp = damp, atol = atol, btol = btol, conlim = conlim,
             itnlim = as.integer(itnlim), se = se, scale = scale,
             verbose = FALSE, passes = as.integer(passes)),
        as.integer(threads), track)
}

native_aprod <- function(A, x, mode, threads) {
  form <- NURO:::matrix_form(A)
  .Call(C_nuro_aprod, form$a, as.double(x), as.integer(mode),
        as.integer(threads))
}

# The outputs of ref_lsqr() that lsqr() returns, named as lsqr() names
# them.
oracle_fit <- function(ref, se = TRUE) {
  out <- ref[c("x", "istop", "itn", "anorm", "acond", "rnorm", "arnorm",
               "xnorm")]
  if (se) out$se <- ref$se
  out
}

fit_parts <- function(fit, se = TRUE) {
  out <- list(x = unname(as.vector(fit$x)), istop = fit$istop,
              itn = fit$itn, anorm = fit$anorm, acond = fit$acond,
              rnorm = fit$rnorm, arnorm = fit$arnorm, xnorm = fit$xnorm)
  if (se) out$se <- unname(as.vector(fit$se))
  out
}

# The solution of min ||A x - b||^2 + damp^2 ||x||^2 by the normal
# equations, for small well-conditioned A (a dense or Matrix matrix).
damped_solution <- function(A, b, damp) {
  A <- as.matrix(A)
  drop(solve(crossprod(A) + damp^2 * diag(ncol(A)), crossprod(A, b)))
}

# Column j of a fit of k columns, in the shape of a one-column fit.
column_of <- function(fit, j, k) {
  lapply(unclass(fit), function(v) {
    if (is.matrix(v)) unname(v[, j])
    else if (is.list(v) && !is.data.frame(v)) v[[j]]
    else if (length(v) == k) v[j]
    else v
  })
}

# The matrices of the lockstep tests, drawn from `seed`: a sparse A with
# sizes past the products' blocks (32768 entries, 256 dense rows), a dense
# D, and the forms they are read in.
lockstep_matrices <- function(seed, packed = FALSE) {
  set.seed(seed)
  m <- 4001L
  n <- 1201L
  A <- Matrix::rsparsematrix(m, n, density = 12 / n)
  D <- as.matrix(Matrix::rsparsematrix(301, 263, density = 0.5))
  forms <- list(dgC = A, dgR = as(A, "RsparseMatrix"), dense = D)
  if (packed) forms$packed <- sparse_row_packed(A)
  list(A = A, D = D, m = m, n = n, forms = forms)
}

# Four right-hand sides for F (`cols` columns) that stop at different
# iterations: a random one, a zero column (stops at once), a consistent one
# and a nearly consistent one; and four starting points.
lockstep_columns <- function(F, cols) {
  Ax <- NURO::aprod(F, rnorm(cols), 1)
  rows <- length(Ax)
  list(B = cbind(rnorm(rows), 0, Ax, Ax + 0.01 * rnorm(rows)),
       X0 = matrix(rnorm(cols * 4), cols))
}
