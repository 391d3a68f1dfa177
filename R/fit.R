# The fit of lsqr() and lsmr(), an object of class "lsqr" (c("lsmr",
# "lsqr") from LSMR): built from the native results, and its methods
# (print, summary, coef, fitted, residuals, plot of its history).

# The "lsqr" object (c("lsmr", "lsqr") from LSMR) from the native results:
# vectors for one right-hand side, an n x k x and length-k estimates for
# several; histories as data frames and iterates as matrices (lists of
# them for several).
lsqr_fit <- function(out, form, rhs, method, damp, every) {
  names_x <- form$colnames
  if (rhs$several) {
    x <- out$x
    dimnames(x) <- list(names_x, rhs$names)
    se <- out$se
    if (!is.null(se)) dimnames(se) <- dimnames(x)
  } else {
    x <- as.vector(out$x)
    names(x) <- names_x
    se <- out$se
    if (!is.null(se)) {
      se <- as.vector(se)
      names(se) <- names_x
    }
  }
  fit <- list(x = x, istop = out$istop, message = lsqr_messages[out$istop + 1L],
              itn = out$itn, anorm = out$anorm, acond = out$acond,
              rnorm = out$rnorm, arnorm = out$arnorm, xnorm = out$xnorm,
              r1norm = out$r1norm, r2norm = out$rnorm)
  if (!is.null(se)) fit$se <- se
  one <- function(parts) if (rhs$several) parts else parts[[1L]]
  if (!is.null(out$history)) {
    fit$history <- one(lapply(out$history, history_frame, damp = damp))
  }
  if (!is.null(out$iterates)) {
    fit$iterates <- one(lapply(out$iterates, function(X) {
      dimnames(X) <- list(names_x, every * seq_len(ncol(X)))
      X
    }))
  }
  structure(fit, class = if (method == "lsmr") c("lsmr", "lsqr") else "lsqr")
}

# A solve's history: the native 5 x itn matrix of rnorm, arnorm, anorm,
# acond and xnorm per iteration, as a data frame with r1norm beside rnorm.
history_frame <- function(h, damp) {
  data.frame(itn = seq_len(ncol(h)), rnorm = h[1L, ],
             r1norm = undamped_residual(h[1L, ], damp, h[5L, ]),
             arnorm = h[2L, ], anorm = h[3L, ], acond = h[4L, ],
             xnorm = h[5L, ])
}


print.lsqr <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  k <- length(x$istop)
  unknowns <- if (k > 1L) nrow(x$x) else length(x$x)
  if (k == 1L) {
    cat(sprintf("%s solution with %d unknowns after %s\n",
                toupper(class(x)[1L]), unknowns, iterations(x$itn)))
    say_wrapped(sprintf("Stop reason (istop = %d): %s", x$istop, x$message))
  } else {
    cat(sprintf("%s solutions with %d unknowns for %d right-hand sides\n",
                toupper(class(x)[1L]), unknowns, k))
  }
  cat("Estimates:\n")
  print_estimates(x, digits, per_column = k > 1L)
  invisible(x)
}

# A line of text wrapped at the console's width, later lines indented.
wrapped <- function(text) {
  paste(strwrap(text, width = getOption("width"), exdent = 2),
        collapse = "\n")
}

say_wrapped <- function(text) cat(wrapped(text), "\n", sep = "")

# "1 iteration", "12 iterations".
iterations <- function(itn) {
  sprintf("%d iteration%s", itn, if (itn == 1L) "" else "s")
}

# The norm and condition estimates of a fit, one row per right-hand side,
# in one number format (%g with `digits` significant digits); with
# `per_column`, each row led by its iterations and stop code.
print_estimates <- function(fit, digits, per_column) {
  values <- cbind("norm(A)" = fit$anorm, "cond(A)" = fit$acond,
                  "norm(r)" = fit$rnorm, "norm(A'r)" = fit$arnorm,
                  "norm(x)" = fit$xnorm)
  rownames(values) <- if (per_column) seq_len(nrow(values)) else ""
  shown <- format_g(values, digits)
  if (per_column) {
    shown <- cbind(itn = fit$itn, istop = fit$istop, shown)
  }
  print(noquote(shown), right = TRUE)
}

# Numbers as %#g: `digits` significant digits each, trailing zeros kept so
# that a column reads evenly; dim and dimnames are kept.
format_g <- function(values, digits) {
  formatC(values, digits = digits, format = "g", flag = "#")
}

# A summary of a fit: the stop reason, iterations, norm estimates and the
# solution with its standard errors (when the fit has them).
summary.lsqr <- function(object, ...) {
  k <- length(object$istop)
  x <- object$x
  coefficients <- if (k == 1L) {
    cbind(Estimate = x, "Std. Error" = object$se)
  } else {
    x
  }
  if (is.null(rownames(coefficients))) {
    rownames(coefficients) <- sprintf("x[%d]", seq_len(NROW(coefficients)))
  }
  structure(list(fit = object[setdiff(names(object), c("x", "se"))],
                 coefficients = coefficients, se = if (k > 1L) object$se,
                 method = toupper(class(object)[1L])),
            class = "summary.lsqr")
}

print.summary.lsqr <- function(x, digits = max(3L, getOption("digits") - 3L),
                               max = 10L, ...) {
  fit <- x$fit
  k <- length(fit$istop)
  co <- x$coefficients
  unknowns <- nrow(co)
  cat(sprintf("%s fit: %d unknowns, %d right-hand side%s\n", x$method,
              unknowns, k, if (k == 1L) "" else "s"))
  if (k == 1L) {
    say_wrapped(sprintf("Stopped after %s (istop = %d): %s",
                        iterations(fit$itn), fit$istop, fit$message))
  } else {
    codes <- table(factor(fit$istop, levels = seq_along(lsqr_messages) - 1L))
    for (code in names(codes)[codes > 0]) {
      say_wrapped(sprintf("istop = %s for %d: %s", code, codes[[code]],
                          lsqr_messages[as.integer(code) + 1L]))
    }
  }
  cat("\nEstimates:\n")
  print_estimates(fit, digits, per_column = k > 1L)
  shown <- seq_len(min(unknowns, max))
  cat("\n")
  say_wrapped(sprintf("%s%s:", if (k == 1L) "Solution" else "Solutions, one column per right-hand side",
                      if (length(shown) < unknowns) {
                        sprintf(" (the first %d of %d unknowns; print(summary(fit), max = Inf) shows all)",
                                length(shown), unknowns)
                      } else ""))
  print(noquote(format_g(co[shown, , drop = FALSE], digits)), right = TRUE)
  invisible(x)
}

coef.lsqr <- function(object, ...) object$x

# A x through the products; the fit does not keep A, so it is asked for.
fitted.lsqr <- function(object, A, threads = NULL, ...) {
  if (missing(A)) {
    arg_error("A", "is needed: an \"lsqr\" fit does not keep its matrix, so call fitted(fit, A).")
  }
  aprod(A, object$x, 1, threads = threads)
}

residuals.lsqr <- function(object, A, b, threads = NULL, ...) {
  if (missing(A) || missing(b)) {
    arg_error(if (missing(A)) "A" else "b",
              "is needed: an \"lsqr\" fit keeps neither A nor b, so call residuals(fit, A, b).")
  }
  fit <- fitted.lsqr(object, A, threads)
  rhs <- right_hand_sides(b, NROW(fit))
  rhs$values - fit
}

# The history of a solve in two panels against the iteration: the residual
# norms ||r|| and ||A'r|| (the quantities the stopping tests weigh), and
# the estimates of ||A||, cond(A) and ||x||; log scales, as they fall or
# grow over decades. `column` picks the right-hand side of a solve of
# several.
plot.lsqr <- function(x, column = 1L, ...) {
  h <- x$history
  if (is.null(h)) {
    arg_error("x", "has no history to plot: solve with history = TRUE.")
  }
  if (is.data.frame(h)) {
    check_whole(column, "column", lower = 1, upper = 1)
  } else {
    check_whole(column, "column", lower = 1, upper = length(h))
    h <- h[[column]]
  }
  if (!nrow(h)) {
    arg_error("x", "has an empty history: the solve made no iteration.")
  }
  old <- graphics::par(mfrow = c(1L, 2L))
  on.exit(graphics::par(old))
  panel <- function(columns, labels, title) {
    values <- as.matrix(h[columns])
    values[!(values > 0)] <- NA  # log scale: zeros and NaN are not drawn
    graphics::matplot(h$itn, values, type = "l", lty = 1, col = seq_along(columns),
                      log = if (any(!is.na(values))) "y" else "",
                      xlab = "iteration", ylab = "", main = title, ...)
    graphics::legend("topright", legend = labels, lty = 1,
                     col = seq_along(columns), bty = "n")
  }
  panel(c("rnorm", "arnorm"), c("||r||", "||A'r||"), "Residuals")
  panel(c("anorm", "acond", "xnorm"), c("||A||", "cond(A)", "||x||"),
        "Estimates")
  invisible(h)
}
