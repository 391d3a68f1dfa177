# The shared scalar checks say what is wrong with a value (NA, NaN,
# negative, out of range, of the wrong kind), not only what it is.

test_that("scalar checks name the fault", {
  f <- function(x) x
  z <- diag(2)
  cases <- list(
    list(quote(NURO:::check_number(NA_real_, "memory")), "`memory` must not be NA: give a number."),
    list(quote(NURO:::check_number(NaN, "damp")), "`damp` must not be NaN: give a number."),
    list(quote(NURO:::check_number(NA, "atol")), "`atol` must be a single number, not NA."),
    list(quote(NURO:::check_number(-1, "damp", 0)), "`damp` must not be negative (it is -1)."),
    list(quote(NURO:::check_number(9, "maxit", 1, 8)), "`maxit` must lie in [1, 8], not 9."),
    list(quote(NURO:::check_number(c(1, 2), "tol")), "`tol` must be a single number, not a double vector of length 2."),
    list(quote(NURO:::check_whole(NA_integer_, "n", 1)), "`n` must not be NA: give a number."),
    list(quote(NURO:::check_flag(NA, "sort")), "`sort` must be TRUE or FALSE, not NA."),
    list(quote(NURO:::match_choice(NA_character_, c("a", "b"), "edge")), "`edge` must be one of \"a\" or \"b\", not NA."),
    list(quote(linear_operator(f, f, c(NA, 2))), "`dim` must not be NA: give a number."),
    list(quote(interp2grid(z, 1:2, 1:2, 1.5, 1.5, threads = NA_real_)), "`threads` must not be NA: give a number."),
    list(quote(interp2grid(z, 1:2, 1:2, 1.5, 1.5, periodic = NA)), "`periodic` must be TRUE or FALSE, not NA."))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))
  }
})
