# Many right-hand sides sharing one A (pixels, epochs, spectra): one
# decomposition of (A, L), then each column of B regularised on its own,
# with its own parameter, or all with one parameter chosen by the
# criterion summed over the columns. Every criterion depends on b only
# through the squares c_i^2 of its coefficients and the squared tail (the
# residual, the seminorm, the GCV function, the curvature, UPRE and
# quasi-optimality alike), so the summed criterion is the criterion of one
# pooled spectrum with c_i^2 summed over the columns.

# One fit per column: a single column stays a plain fit.
column_fits <- function(fits) {
  if (length(fits) == 1L) return(fits[[1]])
  structure(list(method = fits[[1]]$method, fits = fits),
            class = "regularized_columns")
}

# The pooled spectrum of all columns, as a fit the rules take.
pooled_fit <- function(fit) {
  spectra <- lapply(fit$fits, `[[`, "spectrum")
  pooled <- spectra[[1]]
  pooled$c <- sqrt(Reduce(`+`, lapply(spectra, function(s) s$c^2)))
  pooled$tail <- Reduce(`+`, lapply(spectra, `[[`, "tail"))
  structure(list(method = fit$method, spectrum = pooled), class = "regularized")
}

# A rule over the columns of a fit: rule(fit, noise) on each column with
# its own noise level, or, with shared = TRUE, on the pooled spectrum with
# the columns' noise norms pooled as sqrt(sum(noise^2)), the parameter
# then applied to every column.
column_choices <- function(fit, rule, shared, noise = NULL) {
  check_flag(shared, "shared")
  count <- length(fit$fits)
  if (!is.null(noise)) noise <- column_noise(noise, count)
  if (shared) {
    pooled <- rule(pooled_fit(fit), if (!is.null(noise)) sqrt(sum(noise^2)))
    choices <- lapply(fit$fits, function(f) {
      choice(f, pooled$method, pooled$parameter, pooled$curve, pooled$target,
             value = pooled$value)
    })
  } else {
    choices <- lapply(seq_len(count), function(j) rule(fit$fits[[j]], noise[j]))
  }
  name <- names(choices[[1]]$curve)[1]
  result <- list(method = choices[[1]]$method, shared = shared,
                 parameter = vapply(choices, `[[`, numeric(1), "parameter"),
                 choices = choices,
                 x = do.call(cbind, lapply(choices, function(ch) ch$fit$x)))
  result[[name]] <- result$parameter
  class(result) <- "lambda_choices"
  result
}

# The noise norm of each column: one value for all, or one per column.
column_noise <- function(noise, count) {
  check_numeric(noise, "noise", "a numeric vector of noise norms")
  if (!(length(noise) %in% c(1L, count))) {
    arg_error("noise", "must hold one noise norm for every column of `b` (%d) or one for all, not %d.",
              count, length(noise))
  }
  check_finite(noise, "noise")
  if (any(noise < 0)) {
    arg_error("noise", "must be nonnegative (element %d is %s).", which(noise < 0)[1],
              format(noise[noise < 0][1]))
  }
  rep_len(as.double(noise), count)
}

print.regularized_columns <- function(x, digits = getOption("digits"), ...) {
  cat(sprintf("%d right-hand sides, one decomposition; the first:\n", length(x$fits)))
  print(x$fits[[1]], digits = digits)
  invisible(x)
}

# The solutions: an array n x parameters x columns.
coef.regularized_columns <- function(object, ...) {
  first <- object$fits[[1]]$x
  array(unlist(lapply(object$fits, `[[`, "x")),
        c(dim(first), length(object$fits)))
}

print.lambda_choices <- function(x, digits = getOption("digits"), ...) {
  name <- names(x$choices[[1]]$curve)[1]
  label <- choice_labels[[x$method]]
  if (x$shared) {
    cat(sprintf("%s = %s for all %d columns, chosen by %s summed over them\n",
                name, format(x$parameter[1], digits = digits), length(x$parameter),
                label))
  } else {
    cat(sprintf("%s per column (%d columns), chosen by %s:\n", name,
                length(x$parameter), label))
    print(x$parameter, digits = digits)
  }
  invisible(x)
}

coef.lambda_choices <- function(object, ...) object$x
