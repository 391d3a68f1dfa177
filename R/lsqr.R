lsqr <- function(...) stop("not yet available", call. = FALSE)
aprod <- function(...) stop("not yet available", call. = FALSE)
print.lsqr <- function(x, ...) invisible(x)
