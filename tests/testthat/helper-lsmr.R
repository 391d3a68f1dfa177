# A literal R transcription of LSMR (Fong and Saunders 2011) on a
# row-packed matrix, used as an oracle: each operation is one R operation
# on doubles, in the order of src/lsmr.cpp, with the products and norms of
# helper-lsqr.R, so that lsmr() must agree bit for bit. Returns the
# outputs that lsmr() reports, named as it names them.
ref_lsmr <- function(A, b, damp = 0, atol = 1e-8, btol = 1e-8, conlim = 1e8,
                     itnlim = 40L) {
  m <- A$m; n <- A$n
  u <- as.double(b); v <- double(n); x <- double(n); h <- double(n)
  hbar <- double(n)
  prod <- function(mode) {
    r <- ref_aprod(mode, m, v, u, A$iw, A$rw)
    v <<- r$x
    u <<- r$y
  }
  ctol <- if (conlim > 0) 1 / conlim else 0
  alpha <- 0
  beta <- ref_dnrm2(m, u, 1)
  if (beta > 0) {
    u <- ref_dscal(m, 1 / beta, u, 1)
    prod(2)
    alpha <- ref_dnrm2(n, v, 1)
  }
  if (alpha > 0) {
    v <- ref_dscal(n, 1 / alpha, v, 1)
    h <- v
  }
  fit <- function(istop, itn, anorm, acond, rnorm, arnorm, xnorm) {
    list(x = x, istop = istop, itn = itn, anorm = anorm, acond = acond,
         rnorm = rnorm, arnorm = arnorm, xnorm = xnorm)
  }
  if (alpha * beta == 0) return(fit(0L, 0L, 0, 0, beta, alpha * beta, 0))
  bnorm <- beta
  alphabar <- alpha; zetabar <- alpha * beta; rho <- 1; rhobar <- 1
  cbar <- 1; sbar <- 0; zeta <- 0
  betadd <- beta; betad <- 0; rhodold <- 1; tautildeold <- 0
  thetatilde <- 0; dsum <- 0
  norma2 <- alpha * alpha; maxrbar <- 0; minrbar <- Inf
  itn <- 0L
  repeat {
    itn <- itn + 1L
    u <- ref_dscal(m, -alpha, u, 1)
    prod(1)
    beta <- ref_dnrm2(m, u, 1)
    scale_v <- FALSE
    if (beta > 0) {
      u <- ref_dscal(m, 1 / beta, u, 1)
      v <- ref_dscal(n, -beta, v, 1)
      prod(2)
      alpha <- ref_dnrm2(n, v, 1)
      scale_v <- alpha > 0
    }
    alphahat <- ref_d2norm(alphabar, damp)
    chat <- alphabar / alphahat
    shat <- damp / alphahat
    rhoold <- rho
    rho <- ref_d2norm(alphahat, beta)
    c <- alphahat / rho
    s <- beta / rho
    thetanew <- s * alpha
    alphabar <- c * alpha
    rhobarold <- rhobar
    zetaold <- zeta
    thetabar <- sbar * rho
    rhotemp <- cbar * rho
    rhobar <- ref_d2norm(rhotemp, thetanew)
    cbar <- rhotemp / rhobar
    sbar <- thetanew / rhobar
    zeta <- cbar * zetabar
    zetabar <- -(sbar * zetabar)
    thbar <- (thetabar * rho) / (rhoold * rhobarold)
    tx <- zeta / (rho * rhobar)
    th <- thetanew / rho
    if (scale_v) v <- v * (1 / alpha)
    hbar <- h - thbar * hbar
    x <- x + tx * hbar
    h <- v - th * h
    betaacute <- chat * betadd
    betacheck <- -(shat * betadd)
    betahat <- c * betaacute
    betadd <- -(s * betaacute)
    thetatildeold <- thetatilde
    rhotildeold <- ref_d2norm(rhodold, thetabar)
    ctildeold <- rhodold / rhotildeold
    stildeold <- thetabar / rhotildeold
    thetatilde <- stildeold * rhobar
    rhodold <- ctildeold * rhobar
    betad <- -(stildeold * betad) + ctildeold * betahat
    tautildeold <- (zetaold - thetatildeold * tautildeold) / rhotildeold
    taud <- (zeta - thetatilde * tautildeold) / rhodold
    dsum <- dsum + betacheck * betacheck
    gap <- betad - taud
    rnorm <- sqrt((dsum + gap * gap) + betadd * betadd)
    norma2 <- norma2 + beta * beta
    if (damp > 0) norma2 <- norma2 + damp * damp
    anorm <- sqrt(norma2)
    norma2 <- norma2 + alpha * alpha
    maxrbar <- max(maxrbar, rhobarold)
    if (itn > 1L) minrbar <- min(minrbar, rhobarold)
    acond <- max(maxrbar, rhotemp) / min(minrbar, rhotemp)
    arnorm <- abs(zetabar)
    xnorm <- ref_dnrm2(n, x, 1)
    test1 <- rnorm / bnorm
    test2 <- if (isTRUE(rnorm > 0)) arnorm / (anorm * rnorm) else 0
    test3 <- 1 / acond
    r <- test1 / (1 + (anorm * xnorm) / bnorm)
    rtol <- btol + ((atol * anorm) * xnorm) / bnorm
    istop <- ref_stop_code(itn, itnlim, test1, test2, test3, r, rtol, atol,
                           ctol)
    if (istop != 0L) break
  }
  if (damp > 0 && istop == 2L) istop <- 3L
  fit(istop, itn, anorm, acond, rnorm, arnorm, xnorm)
}
