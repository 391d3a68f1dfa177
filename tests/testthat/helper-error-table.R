# A table of calls that must fail: each case is list(call, argument,
# phrase), the call quoted and evaluated in the caller's frame; its error
# must name `argument` in backticks and contain `phrase`.
expect_error_table <- function(cases, envir = parent.frame()) {
  for (case in cases) {
    err <- tryCatch({
      eval(case[[1]], envir)
      NULL
    }, error = conditionMessage)
    label <- deparse(case[[1]])
    expect(!is.null(err), sprintf("%s: no error", label))
    expect_match(err, sprintf("`%s`", case[[2]]), fixed = TRUE, label = label)
    expect_match(err, case[[3]], fixed = TRUE, label = label)
  }
}
