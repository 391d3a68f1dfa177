interp2grid <- function(...) stop("not yet available", call. = FALSE)
