gsvd <- function(...) stop("not yet available", call. = FALSE)
print.gsvd <- function(x, ...) invisible(x)
