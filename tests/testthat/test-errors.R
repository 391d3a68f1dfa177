# A sweep of wrong inputs over every exported function: each argument in
# turn is replaced by objects of the wrong kind, and each call must stop
# with an R error that names that argument. Legal corner inputs must give
# a correct result. The raw entries are then handed objects that R's own
# coercion or its registered argument types refuse.

wrong_kinds <- list(
  "NULL" = NULL, character = "1", logical = TRUE, complex = 1i,
  factor = factor(1:3), list = list(1, 2), `data frame` = data.frame(a = 1:3),
  environment = new.env(), closure = function() 1
)

# Calls `f` with `args`, argument `name` replaced by `value`, and expects an
# error whose message names `named` (by default the argument) in backticks.
expect_names_argument <- function(f, args, name, value, label, named = name) {
  args[name] <- list(value)
  err <- tryCatch({
    do.call(f, args)
    NULL
  }, error = function(e) conditionMessage(e))
  expect(!is.null(err), sprintf("%s: no error", label))
  expect(is.null(err) || grepl(sprintf("`%s`", named), err, fixed = TRUE),
         sprintf("%s: the message does not name `%s`: %s", label, named, err))
}

sweep <- function(f, args, name, values, named = name) {
  for (kind in names(values)) {
    expect_names_argument(f, args, name, values[[kind]],
                          sprintf("%s = <%s>", name, kind), named)
  }
}

interp_args <- list(z = matrix(as.double(1:12), 3, 4), x = 1:4, y = 1:3,
                    xnew = c(1.5, 3), ynew = 2, method = "hermite")
bad_threads <- c(wrong_kinds[-1], list(zero = 0, negative = -1, fraction = 1.5,
                 `NA` = NA_real_, two = c(1, 2)))
bad_edge <- c(wrong_kinds, list(unknown = "clamp", `NA` = NA_character_,
              reversed = c("nearest", "na")))
bad_na <- c(wrong_kinds, list(unknown = "drop", blank = "", two = c("omit", "omit")))
bad_periodic <- c(wrong_kinds[-3], list(`NA` = NA, two = c(TRUE, TRUE),
                  `not 360 degrees` = TRUE))
lsqr_args <- list(A = diag(3), b = c(1, 2, 3))
gsvd_args <- list(A = matrix(c(2, 1, 0, 1, 3, 1), 3, 2),
                  B = matrix(c(1, 0, 0, 1), 2, 2))

bad_grid <- c(wrong_kinds[-1], list(empty = numeric(0), single = 1,
              `NA` = c(1, NA, 3, 4), `NaN` = c(1, NaN, 3, 4),
              `Inf` = c(1, 2, 3, Inf), unsorted = c(1, 3, 2, 4),
              `turning back` = c(4, 3, 2, 3), repeated = c(1, 2, 2, 3),
              `integer overflow` = c(2147483647L, -2147483647L, 0L, 1L),
              `span overflow` = c(-1e308, 0, 1, 1e308)))

test_that("interp2grid() names the argument for every wrong input", {
  sweep(interp2grid, interp_args, "x", c(list("NULL" = NULL), bad_grid))
  sweep(interp2grid, interp_args, "y", c(list("NULL" = NULL), bad_grid))
  # A grid axis that does not match dim(z) is a fault of z's shape.
  sweep(interp2grid, interp_args, "z", list(`short x` = matrix(1, 3, 3),
        `long x` = matrix(1, 3, 5), `short y` = matrix(1, 2, 4)))
  sweep(interp2grid, interp_args, "z", c(wrong_kinds, list(
    vector = as.double(1:12), transposed = matrix(1, 4, 3),
    `character matrix` = matrix("1", 3, 4), `complex matrix` = matrix(1i, 3, 4),
    `logical matrix` = matrix(TRUE, 3, 4), `wrong rows` = matrix(1, 2, 4))))
  sweep(interp2grid, interp_args, "xnew", wrong_kinds[-1])
  sweep(interp2grid, interp_args, "ynew", wrong_kinds[-1])
  sweep(interp2grid, interp_args, "method", c(wrong_kinds, list(
    empty = character(0), unknown = "spline", `NA` = NA_character_,
    `NA code` = NA_real_, zero = 0, four = 4, fraction = 1.5, two = 1:2,
    blank = "", ambiguous = "bi")))
  sweep(interp2grid, interp_args, "threads", bad_threads)
  sweep(interp2grid, interp_args, "edge", bad_edge)
  sweep(interp2grid, interp_args, "na", bad_na)
  sweep(interp2grid, interp_args, "periodic", bad_periodic)
})

test_that("interp2points() names the argument for every wrong input", {
  args <- c(interp_args[c("z", "x", "y")], list(xp = c(1.5, 3), yp = c(2, 2.5),
            method = "cubic"))
  sweep(interp2points, args, "x", c(list("NULL" = NULL), bad_grid))
  sweep(interp2points, args, "y", c(list("NULL" = NULL), bad_grid))
  sweep(interp2points, args, "z", c(wrong_kinds, list(
    transposed = matrix(1, 4, 3), `character matrix` = matrix("1", 3, 4))))
  sweep(interp2points, args, "xp", wrong_kinds[-1])
  sweep(interp2points, args, "xp", list(long = 1:3), named = "yp")
  sweep(interp2points, args, "yp", c(wrong_kinds[-1], list(short = 1)))
  sweep(interp2points, args, "method", list(unknown = "spline", four = 4))
  sweep(interp2points, args, "threads", bad_threads)
  sweep(interp2points, args, "edge", bad_edge)
  sweep(interp2points, args, "na", bad_na)
  sweep(interp2points, args, "periodic", bad_periodic)
  sweep(interp2points, args, "xp", list(`three columns` = cbind(1, 2, 3)), named = "yp")
})

test_that("a surface list names the element at fault", {
  ok <- list(x = 1:4, y = 1:3, z = t(interp_args$z))
  args <- list(z = ok, xnew = c(1.5, 3), ynew = 2, method = "bicubic")
  surface <- function(name, value) {
    ok[name] <- list(value)
    ok
  }
  for (name in c("x", "y")) {
    sweep(interp2grid, args, "z", lapply(bad_grid[-1], function(v) surface(name, v)),
          named = paste0("z$", name))
  }
  sweep(interp2grid, args, "z", list(
    transposed = surface("z", interp_args$z), vector = surface("z", 1:12),
    `character matrix` = surface("z", matrix("1", 4, 3)), `NULL` = surface("z", NULL)),
    named = "z$z")
  # The grid comes from the list alone.
  sweep(interp2grid, args, "x", list(grid = 1:4))
  sweep(interp2grid, args, "y", list(grid = 1:3))
  # Without all of x, y and z it is no surface list.
  sweep(interp2grid, args, "z", list(`no z` = ok[c("x", "y")],
                                     unnamed = unname(ok)))
})

test_that("interp2grid() gives results for legal corner inputs", {
  at <- function(...) {
    args <- interp_args
    args[names(list(...))] <- list(...)
    do.call(interp2grid, args)
  }
  expect_identical(dim(at(xnew = NULL)), c(1L, 0L))
  expect_identical(dim(at(xnew = numeric(0), ynew = numeric(0))), c(0L, 0L))
  expect_identical(at(xnew = c(NA, NaN, Inf, -Inf, 0, 5), method = 1)[1, ],
                   rep(NA_real_, 6))
  z <- interp_args$z
  z[2, 2] <- NA
  expect_true(is.na(at(z = z, xnew = 2, ynew = 2, method = "bilinear")))
  # Integer z, x and targets are numbers like any other.
  expect_identical(at(z = matrix(1:12, 3, 4), xnew = 2L, ynew = 2L, method = 3),
                   matrix(5, 1, 1))
  # Decreasing axes, a 2 x 2 grid, and points outside give results.
  expect_identical(at(x = 4:1, y = 3:1, xnew = 3, ynew = 2, method = "bilinear"),
                   matrix(5, 1, 1))
  expect_identical(at(z = diag(2), x = 1:2, y = 1:2, xnew = 1.5, ynew = 1.5,
                      method = "cubic"), matrix(0.5, 1, 1))
  expect_identical(interp2points(diag(2), 1:2, 1:2, c(0, 1.5, NA), c(1, 1.5, 1)),
                   c(NA, 0.5, NA))
})

test_that("lsqr() names the argument for every wrong input", {
  sweep(lsqr, lsqr_args, "A", c(wrong_kinds[-2], list(
    `character matrix` = matrix("1", 3, 3), `complex matrix` = diag(3) + 0i,
    `logical matrix` = diag(3) == 1, `NA entry` = diag(c(1, NA, 1)),
    `NaN entry` = diag(c(1, NaN, 1)), `Inf entry` = diag(c(1, Inf, 1)),
    `pattern sparse` = Matrix::sparseMatrix(i = 1:3, j = 1:3),
    `logical sparse` = Matrix::Diagonal(3) == 1,
    `NA sparse` = Matrix::sparseMatrix(i = 1:3, j = 1:3, x = c(1, NA, 1)))))
  sweep(lsqr, lsqr_args, "b", c(wrong_kinds, list(
    empty = numeric(0), short = 1:2, long = 1:4, `NA` = c(1, NA, 3),
    `NaN` = c(1, NaN, 3), `Inf` = c(1, -Inf, 3))))
  bad_number <- c(wrong_kinds, list(empty = numeric(0), two = c(1, 2),
                  `NA` = NA_real_, negative = -1))
  for (name in c("damp", "atol", "btol", "conlim")) {
    sweep(lsqr, lsqr_args, name, bad_number)
  }
  sweep(lsqr, lsqr_args, "damp", list(`Inf` = Inf, `NaN` = NaN))
  sweep(lsqr, lsqr_args, "itnlim", c(bad_number, list(fraction = 2.5,
        `beyond 32 bits` = 2^31)))
  sweep(lsqr, lsqr_args, "se", c(wrong_kinds[-3], list(
    `NA` = NA, number = 1, two = c(TRUE, FALSE), word = "approximate")))
  sweep(lsqr, lsqr_args, "x0", c(wrong_kinds[-1], list(
    short = 1:2, long = 1:4, `NA` = c(1, NA, 3), `Inf` = c(1, Inf, 3),
    `matrix for one b` = matrix(1, 3, 2))))
  for (name in c("scale", "verbose")) {
    sweep(lsqr, lsqr_args, name, c(wrong_kinds[-3], list(
      `NA` = NA, number = 1, two = c(TRUE, FALSE))))
  }
  sweep(lsqr, lsqr_args, "threads", c(wrong_kinds[-1], list(
    zero = 0, fraction = 1.5, `NA` = NA_real_, two = c(1, 2))))
  sweep(lsqr, list(A = diag(3), b = cbind(1:3, 4:6)), "b", list(
    `short matrix` = matrix(1, 2, 2), `NA in a column` = cbind(1:3, c(1, NA, 3))))
  sweep(lsqr, list(A = diag(3), b = cbind(1:3, 4:6)), "x0", list(
    `wrong columns` = matrix(1, 3, 3), `wrong rows` = matrix(1, 2, 2)))
  # se = "exact" factorises a dense matrix: refused above its size limit
  sweep(lsqr, list(A = Matrix::Diagonal(3000), b = rep(1, 3000)), "se",
        list(`exact, too large` = "exact"))
  # sizes near 2^31 are added in double precision, never as integers
  wide <- list(m = 1, n = .Machine$integer.max, iw = 0L, rw = numeric(0))
  expect_error(lsqr(wide, 1, damp = 1, scale = TRUE),
               "rows of `A` stacked on `damp` I \\(m \\+ n\\) is 2147483648")
  expect_error(lsqr(wide, 1, se = "exact"), "`se` = \"exact\" factorises")
})

test_that("Matrix objects with corrupted slots never reach a product", {
  R <- as(Matrix::sparseMatrix(i = c(1, 1, 2), j = c(1, 3, 2), x = c(5, 7, 6)),
          "RsparseMatrix")
  C <- as(R, "CsparseMatrix")
  with_slot <- function(A, slot, value) {
    methods::slot(A, slot, check = FALSE) <- value
    A
  }
  # object, mode of aprod(), the argument named, the message; all but the
  # NA value (which lsqr() refuses as well) are refused by validObject()
  cases <- list(
    # the four reproductions of the hardening issue
    list(with_slot(R, "j", c(2000000000L, 2L, 1L)), 2, "A@j", "element 1 is 2000000000"),
    list(with_slot(R, "j", c(200000L, 2L, 1L)), 2, "A@j", "in \\[0, 2\\]"),
    list(with_slot(R, "x", 5), 1, "A@x", "one value per stored entry \\(3\\)"),
    list(with_slot(R, "p", c(0L, 3L, 2L)), 1, "A@p", "nondecreasing"),
    # and the other ways a slot can be wrong
    list(with_slot(R, "p", c(1L, 2L, 3L)), 1, "A@p", "start at 0"),
    list(with_slot(R, "p", c(0L, 3L)), 1, "A@p", "must have 3 elements"),
    list(with_slot(R, "p", c(0L, 2L, 4L)), 1, "A@p", "end at the number"),
    list(with_slot(R, "j", c(2L, 0L, 1L)), 1, "A@j", "increase strictly"),
    list(with_slot(R, "j", c(0L, 0L, 1L)), 1, "A@j", "increase strictly"),
    list(with_slot(C, "i", c(0L, -1L, 0L)), 1, "A@i", "element 2 is -1"),
    list(with_slot(C, "i", c(0L, 1L, 5L)), 1, "A@i", "row indices in \\[0, 1\\]"),
    list(with_slot(C, "x", c(5, NA, 7)), 1, "A", "element 2 of `A@x` is NA"),
    list(with_slot(C, "Dim", c(2L, -3L)), 1, "A@Dim", "two whole numbers"),
    list(structure(C, p = c(0, 1, 2, 3)), 1, "A@p", "integer vector"),
    list(with_slot(C, "Dimnames", list(NULL, c("a", "b"))), 1, "A@Dimnames",
         "3 column names as its element 2"),
    list(with_slot(R, "Dimnames", list(c("a", "b", "c"), NULL)), 2, "A@Dimnames",
         "2 row names as its element 1"),
    list(with_slot(C, "Dimnames", list(NULL)), 1, "A@Dimnames", "list of two"),
    list(with_slot(Matrix::Matrix(matrix(1:4 + 0, 2), sparse = FALSE), "x", c(1, 0, 0)),
         1, "A@x", "the 4 values"),
    # classes converted by the Matrix package are checked by it first
    list(with_slot(Matrix::forceSymmetric(Matrix::Matrix(diag(3) + 1, sparse = TRUE)),
                   "i", c(7L, 0L, 1L, 0L, 1L, 2L)), 1, "A", "not a valid")
  )
  for (case in cases) {
    A <- case[[1]]
    label <- paste(case[[3]], case[[4]])
    dims <- pmax(A@Dim, 0L)
    x <- rep(1, if (case[[2]] == 1) dims[2] else dims[1])
    expect_error(aprod(A, x, case[[2]]),
                 sprintf("^`%s` .*%s", case[[3]], case[[4]]),
                 label = paste("aprod", label))
    expect_error(lsqr(A, rep(1, dims[1])), sprintf("^`%s`", case[[3]]),
                 label = paste("lsqr", label))
    if (!grepl("NA", case[[4]])) {
      expect_error(validObject(A), label = paste("validObject", label))
    }
  }
})

test_that("a row-packed list is checked element by element", {
  ok <- list(m = 2, n = 3, iw = c(2, 1, 1, 3, 2), rw = c(1, 2, 3))
  sweep(lsqr, list(A = ok, b = c(1, 1)), "A", list(
    `no rw` = ok[c("m", "n", "iw")], unnamed = unname(ok)))
  packed <- function(...) utils::modifyList(ok, list(...))
  # Counts that are valid one by one but too many together name `A` itself.
  sweep(lsqr, list(A = ok, b = c(1, 1)), "A", list(
    `beyond 32 bits` = packed(iw = c(2^31 - 1, 1, 1))))
  cases <- list(
    "A$m" = list(negative = packed(m = -1), `NA` = packed(m = NA),
                 `beyond 32 bits` = packed(m = 2^31), fraction = packed(m = 1.5),
                 character = packed(m = "2")),
    "A$n" = list(negative = packed(n = -1), `NA` = packed(n = NA),
                 `beyond 32 bits` = packed(n = 2^31)),
    "A$iw" = list(short = packed(iw = c(2, 1, 1, 3)),
                  long = packed(iw = c(2, 1, 1, 3, 2, 1)),
                  `negative count` = packed(iw = c(-1, 4, 1, 3, 2)),
                  `column 0` = packed(iw = c(2, 1, 0, 3, 2)),
                  `column n + 1` = packed(iw = c(2, 1, 1, 4, 2)),
                  `NA column` = packed(iw = c(2, 1, NA, 3, 2)),
                  `fractional column` = packed(iw = c(2, 1, 1.5, 3, 2)),
                  complex = packed(iw = c(2, 1, 1, 3, 2) + 0i),
                  `fewer than m` = packed(iw = 2^31)),
    "A$rw" = list(short = packed(rw = c(1, 2)), `NA` = packed(rw = c(1, NA, 3)),
                  `Inf` = packed(rw = c(1, Inf, 3)),
                  character = packed(rw = c("1", "2", "3")))
  )
  for (named in names(cases)) {
    sweep(lsqr, list(A = ok, b = c(1, 1)), "A", cases[[named]], named)
  }
})

test_that("lsqr() solves legal corner problems", {
  # No rows: nothing to fit, x = 0 exactly, no iteration.
  fit <- lsqr(matrix(0, 0, 2), numeric(0))
  expect_identical(fit$x, c(0, 0))
  expect_identical(fit$istop, 0L)
  # No columns: the residual is b.
  fit <- lsqr(matrix(0, 2, 0), c(3, 4))
  expect_identical(fit$x, numeric(0))
  expect_identical(fit$rnorm, 5)
  # itnlim = 0: one step is taken, and the limit is the stop reason.
  set.seed(1)
  expect_warning(fit <- lsqr(matrix(rnorm(12), 4, 3), rnorm(4), itnlim = 0),
                 "iteration limit")
  expect_identical(c(fit$istop, fit$itn), c(5L, 1L))
})

test_that("lsmr(), operators and the tracking arguments name the argument", {
  sweep(lsmr, lsqr_args, "A", wrong_kinds[-2])
  sweep(lsmr, lsqr_args, "b", c(wrong_kinds, list(short = 1:2,
        `NA` = c(1, NA, 3))))
  sweep(lsmr, lsqr_args, "se", list(`TRUE` = TRUE, word = "approximate"))
  for (f in list(lsqr, lsmr)) {
    sweep(f, lsqr_args, "history", c(wrong_kinds[-3], list(
      `NA` = NA, number = 1, word = "iterate", two = c(TRUE, FALSE))))
    sweep(f, lsqr_args, "callback", wrong_kinds[-c(1, 9)])
    sweep(f, lsqr_args, "every", c(wrong_kinds, list(
      zero = 0, fraction = 1.5, `NA` = NA_real_, two = c(1, 2))))
  }
  op_args <- list(Ax = function(x) x, Aty = function(y) y, dim = c(3, 3))
  sweep(linear_operator, op_args, "Ax", wrong_kinds[-9])
  sweep(linear_operator, op_args, "Aty", wrong_kinds[-9])
  sweep(linear_operator, op_args, "dim", c(wrong_kinds, list(
    one = 3, three = c(1, 2, 3), negative = c(-1, 3), fraction = c(2.5, 3),
    `NA` = c(NA, 3), huge = c(2^31, 1))))
  op_solve <- list(A = do.call(linear_operator, op_args), b = c(1, 2, 3))
  sweep(lsqr, op_solve, "scale", list(`TRUE` = TRUE))
  sweep(lsmr, op_solve, "se", list(exact = "exact"))
  sweep(lsqr, op_solve, "b", list(short = 1:2, `NaN` = c(1, NaN, 3)))
  sweep(lsmr, op_solve, "x0", list(long = 1:4, `Inf` = c(1, Inf, 3)))
})

test_that("an operator's results are checked on every call", {
  D <- matrix(c(2, 1, 0, 1, 3, 1), 3, 2)
  ax <- function(x) drop(D %*% x)
  aty <- function(y) drop(crossprod(D, y))
  with_nan <- function(f, value) function(x) replace(f(x), 2, value)
  bad <- list(
    `short Ax` = list(function(x) ax(x)[-1], aty,
                      "Ax\\(\\) must return 3 finite numbers.*returned 2 values"),
    `long Aty` = list(ax, function(y) c(aty(y), 0), "Aty.*2 finite.*3 values"),
    `NaN` = list(with_nan(ax, NaN), aty, "returned NaN in element 2"),
    `Inf` = list(ax, with_nan(aty, -Inf), "returned -Inf in element 2"),
    `NA` = list(with_nan(ax, NA), aty, "returned NA in element 2"),
    character = list(function(x) as.character(ax(x)), aty,
                     "returned an object of type character"),
    list = list(ax, function(y) as.list(aty(y)), "object of type list"),
    `R error` = list(ax, function(y) stop("the projector is off"),
                     "the projector is off"))
  for (name in names(bad)) {
    op <- linear_operator(bad[[name]][[1]], bad[[name]][[2]], dim(D))
    for (f in list(lsqr, lsmr)) {
      expect_error(f(op, c(1, 2, 3)), bad[[name]][[3]], label = name)
    }
  }
  # integer results are numbers (this rounding operator is not linear, so
  # the solve need not converge)
  op <- linear_operator(function(x) as.integer(round(ax(x))),
                        function(y) as.integer(round(aty(y))), dim(D))
  expect_error(suppressWarnings(lsqr(op, c(1, 2, 3))), NA)
})

test_that("aprod() names the argument for every wrong input", {
  args <- list(A = diag(2), x = c(1, 2), mode = 1)
  sweep(aprod, args, "A", wrong_kinds[-2])
  sweep(aprod, args, "x", c(wrong_kinds, list(short = 1, `NA` = c(1, NA),
        `Inf` = c(Inf, 1), `short matrix` = matrix(1, 1, 2))))
  sweep(aprod, args, "threads", c(wrong_kinds[-1], list(zero = 0)))
  sweep(aprod, args, "mode", c(wrong_kinds, list(zero = 0, three = 3,
        `NA` = NA_real_, fraction = 1.5)))
})

test_that("gsvd() names the argument for every wrong input", {
  bad_matrix <- c(wrong_kinds, list(
    vector = c(1, 2), `character matrix` = matrix("1", 2, 2),
    `complex matrix` = matrix(1i, 2, 2), `logical matrix` = matrix(TRUE, 2, 2),
    `NA entry` = matrix(c(1, NA), 1, 2), `NaN entry` = matrix(c(1, NaN), 1, 2),
    `Inf entry` = matrix(c(1, Inf), 1, 2),
    `logical sparse Matrix` = Matrix::Diagonal(2) > 0,
    `pattern Matrix` = Matrix::sparseMatrix(1:2, 1:2),
    `NA in a sparse Matrix` = Matrix::sparseMatrix(1:2, 1:2, x = c(1, NA)),
    `logical Matrix` = Matrix::Matrix(diag(2) > 0, sparse = FALSE)))
  sweep(gsvd, gsvd_args, "A", bad_matrix)
  sweep(gsvd, gsvd_args, "B", c(bad_matrix, list(`three columns` = diag(3))))
  for (name in c("U", "V", "Q", "sort")) {
    sweep(gsvd, gsvd_args, name, c(wrong_kinds[-3], list(
      `NA` = NA, number = 1, two = c(TRUE, TRUE))))
  }
})

test_that("the raw entries refuse objects that R cannot coerce", {
  ok <- list(z = as.double(1:4), x = c(1, 2), y = c(1, 2), xnew = 1.5,
             ynew = 1.5, method = 1L)
  options <- native_options(1, 2)
  entries <- list(interp2grid = ok,
                  nuro_interp = c(ok[1:5], list(options = options, threads = 2L)),
                  nuro_interp_rows = list(y = ok$y, yt = 1.5,
                                          options = options[c("method", "edge")]))
  for (entry in names(entries)) {
    for (name in setdiff(names(entries[[entry]]), "threads")) {
      for (bad in list(new.env(), function() 1, list(1:2, 3))) {
        args <- entries[[entry]]
        args[name] <- list(bad)
        expect_error(do.call(.Call, c(list(entry, PACKAGE = "NURO"), args)),
                     label = paste(entry, name))
      }
    }
  }
  # The entry behind interp2grid(), interp2points() and the raster methods
  # also refuses a malformed options list, a short z, points of unequal
  # lengths and a window of rows that misses rows the targets read.
  call <- function(..., options = entries$nuro_interp$options) {
    args <- utils::modifyList(entries$nuro_interp, list(...))
    args$options <- options
    do.call(.Call, c(list("nuro_interp", PACKAGE = "NURO"), args))
  }
  with_option <- function(name, value) replace(options, name, list(value))
  rows <- list(
    list(options = with_option("method", 6L), "`options$method` must be the code of one of its 5 values"),
    list(options = with_option("method", NA_integer_), "`options$method`"),
    list(options = with_option("edge", 2L), "`options$edge` must be the code of one of its 2 values"),
    list(options = with_option("edge", 0), "`options$edge` must be the code"),
    list(options = with_option("layers", 0L), "`options$layers` must be one integer in 1.."),
    list(options = with_option("reverse_y", -1L), "`options$reverse_y` must be one integer in 0..1"),
    list(options = with_option("periodic", c(0L, 1L)), "`options$periodic` must be one integer"),
    list(options = options[-1], "`options$method` is missing"),
    list(options = c(options, edges = 1L), "`options` has an element \"edges\" that is no option"),
    list(options = unlist(options), "`options` must be a named list"),
    list(options = with_option("rows", 3L), "the rows held (3 from 1) run past the 2 rows of `y`"),
    list(options = with_option("layers", 2L), "`z` has 4 values, fewer than 2 layers of 2 x 2 nodes"),
    list(options = with_option("points", 1L), xnew = 1:2, "`xt` and `yt` have different lengths (2 and 1)"),
    list(options = replace(options, c("first_row", "rows"), list(1L, 1L)), z = c(1, 2),
         "the targets read source rows 1 to 2, outside the 1 rows held (2 to 2)"))
  for (row in rows) {
    want <- row[[length(row)]]
    expect_error(do.call(call, row[-length(row)]), want, fixed = TRUE, label = want)
  }
  expect_error(call(z = 1:3), "`z` has 3 values, fewer than 1 layers of 2 x 2")
  expect_error(.Call("nuro_interp_rows", 1:2, 1, 1L, PACKAGE = "NURO"),
               "`options` must be a named list")
  # Registered argument types: a double where an integer is declared, a
  # character where a double is declared, an environment anywhere.
  expect_error(.C("aprod_", mode = 1, m = 1L, n = 1L, x = 1, y = 0,
                  leniw = 2L, lenrw = 1L, iw = c(1L, 1L), rw = 1,
                  PACKAGE = "NURO"), "type")
  expect_error(.C("dscal_", n = 1L, da = "2", dx = 1, incx = 1L,
                  PACKAGE = "NURO"), "type")
  expect_error(.C("dcopy_", n = 1L, dx = new.env(), incx = 1L, dy = 0,
                  incy = 1L, PACKAGE = "NURO"))
  if (NURO:::gsvd_available()[["dggsvd"]]) {
    expect_error(.C("zdggsvd_", 1L, 1L, 1L, PACKAGE = "NURO"), "argument")
  }
})

test_that("the regularisation functions name the argument for every wrong input", {
  p <- shaw(6)
  args <- list(A = p$A, L = diff(diag(6)), b = p$b, lambda = c(0.1, 1))
  bad_matrix <- c(wrong_kinds[-1], list(vector = 1:6,
    `logical matrix` = p$A > 0, `NA entry` = replace(p$A, 3, NA),
    `five columns` = diag(5)))
  sweep(tikhonov, args, "A", c(wrong_kinds[1], bad_matrix[-length(bad_matrix)]))
  sweep(tikhonov, args, "L", bad_matrix)
  sweep(tikhonov, args, "b", c(wrong_kinds, list(short = 1:5, `NA` = c(p$b[-1], NA))))
  sweep(tikhonov, args, "lambda", c(wrong_kinds[-1], list(negative = -1,
        empty = numeric(0), `NA` = NA_real_, `Inf` = Inf)))
  sweep(tgsvd, args[1:3], "k", c(wrong_kinds[-1], list(fraction = 0.5,
        negative = -1, `too many` = 6)))
  fit <- tikhonov(p$A, NULL, p$b)
  for (f in list(gcv, lcurve)) {
    sweep(f, list(fit = fit), "fit", c(wrong_kinds, list(gsvd = gsvd(p$A, diag(6)))))
    sweep(f, list(fit = fit), "lambda", c(wrong_kinds[-1], list(two = 1:2,
          zero = c(0, 1, 2), negative = c(-1, 1, 2))))
  }
  sweep(discrepancy, list(fit = fit, noise = 0.1), "noise",
        c(wrong_kinds, list(negative = -1, two = c(1, 2))))
  sweep(discrepancy, list(fit = fit, noise = 0.1), "factor",
        c(wrong_kinds, list(below = 0.5)))
  hybrid_args <- list(A = p$A, b = p$b, noise = 1e-3)
  sweep(tikhonov_hybrid, hybrid_args, "A", bad_matrix[-length(bad_matrix)])
  sweep(tikhonov_hybrid, hybrid_args, "noise", c(wrong_kinds, list(negative = -1)))
  sweep(tikhonov_hybrid, hybrid_args, "L", c(bad_matrix, list(tall = diag(12)[, 1:6])))
  sweep(tikhonov_hybrid, hybrid_args, "nullspace", wrong_kinds[-1])
  sweep(tikhonov_hybrid, hybrid_args, "maxit", c(wrong_kinds, list(zero = 0, seven = 7)))
  sweep(tikhonov_hybrid, hybrid_args, "tol", c(wrong_kinds, list(negative = -1)))
  sweep(tikhonov_hybrid, hybrid_args, "solver", c(wrong_kinds, list(unknown = "qr")))
  sweep(tikhonov_hybrid, hybrid_args, "factor", c(wrong_kinds, list(below = 0.5)))
  for (f in c("shaw", "deriv2")) {
    sweep(get(f), list(n = 4), "n", c(wrong_kinds, list(zero = 0, fraction = 2.5)))
  }
  sweep(deriv2, list(n = 4), "example", c(wrong_kinds, list(four = 4)))
  sweep(tomo, list(N = 4), "N", c(wrong_kinds, list(zero = 0)))
  sweep(tomo, list(N = 4), "f", c(wrong_kinds, list(negative = -1)))
  expect_error(plot(fit, "pictures"), "`which` must be one of \"lcurve\", \"gcv\", \"filter\" or \"picard\"")
})
