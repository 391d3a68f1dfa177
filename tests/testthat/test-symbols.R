# The shared library exports the routines of its contract and nothing else,
# and each registered routine is reached only through its own interface.

contract <- c("R_init_NURO", "R_unload_NURO", "interp2grid", "lsqr_", "aprod_", "aprod1_",
              "dcopy_", "dnrm2_", "dscal_", "d2norm_", "zdggsvd_")
# zdggsvd_ is built only where LAPACK still has dggsvd.
if (!NURO:::gsvd_available()[["dggsvd"]]) contract <- setdiff(contract, "zdggsvd_")

test_that("the dynamic symbol table holds the contract's routines only", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  so <- getLoadedDLLs()[["NURO"]][["path"]]
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  symbols <- sub("^.* ", "", out)
  expect_setequal(intersect(symbols, contract), contract)
  # Anything else may only be the toolchain's own (reserved names such as
  # _init, or a sanitizer's), never the library's internals.
  extra <- setdiff(symbols, contract)
  expect_identical(extra[!grepl("^_", extra) | grepl("nuro", extra)],
                   character(0))
})

test_that("registered routines resolve by name in their own interface", {
  expect_identical(.C("dscal_", 1L, 2, 3, 1L, PACKAGE = "NURO")[[3]], 6)
  expect_identical(.Call("nuro_dnrm2", 2L, c(3, 4), 1L, PACKAGE = "NURO"), 5)
  expect_identical(.Call("nuro_d2norm", 0, 0, PACKAGE = "NURO"), 0)
  expect_identical(.Call("interp2grid", diag(2), 1:2, 1:2, 1.5, 1.5, 1L,
                         PACKAGE = "NURO"), 0.5)
  expect_identical(.Call("nuro_interp", diag(2), 1:2, 1:2, 1.5, 1.5,
                         native_options(4, 2, points = TRUE), 2L,
                         PACKAGE = "NURO"), 0.5)
  expect_identical(.Call("nuro_interp_rows", 1:4, 2.5,
                         list(method = 5L, edge = 0L), PACKAGE = "NURO"),
                   c(1L, 4L))
  expect_identical(names(.Call("nuro_interp_contract", PACKAGE = "NURO")),
                   c("methods", "entry_methods", "edges", "na_rules",
                     "layouts", "options"))
})

test_that("a routine called through the wrong interface is not found", {
  wrong <- list(
    quote(.Call("lsqr_", 1L, 1L, PACKAGE = "NURO")),
    quote(.Call("dnrm2_", 3L, c(1, 2, 3), 1L, PACKAGE = "NURO")),
    quote(.Call("_ZN4nuro5dnrm2EiPKdi", 3L, c(1, 2, 3), 1L, PACKAGE = "NURO")),
    quote(.C("interp2grid", 1, 2, 3, 4, 5, 6L, PACKAGE = "NURO")),
    quote(.C("nuro_dnrm2", 1L, 1, 1L, PACKAGE = "NURO")),
    quote(.C("nuro_interp", 1, 1, 1, 1, 1, 1L, 1L, PACKAGE = "NURO")),
    quote(.External("lsqr_", PACKAGE = "NURO")),
    quote(.Fortran("dscal_", 1L, 2, 3, 1L, PACKAGE = "NURO"))
  )
  for (call in wrong) {
    expect_error(eval(call), "not available", label = deparse(call))
  }
})

# Objects of the wrong kind for every position of every registered routine.
# A .C routine declares its argument types, so R refuses each of these before
# the routine runs (array lengths are the .C caller's to get right); a .Call
# routine must check what it is given, or coerce it, and end with a value or
# an R error, never a crash.
wrong_kinds <- list(NULL, new.env(), function() 1, list(1, 2), "a", 1i, NA,
                    quote(x), as.raw(1))
wrong_objects <- c(wrong_kinds, list(numeric(0), integer(0), c(1, 2, 3)))

test_that("every .C routine refuses wrong counts and wrong types", {
  for (r in getDLLRegisteredRoutines("NURO")$.C) {
    n <- r$numParameters
    call_with <- function(args) do.call(.C, c(list(r$name, PACKAGE = "NURO"), args))
    for (count in setdiff(c(0, n - 1, n + 1), n)) {
      expect_error(call_with(rep(list(1L), count)), "argument",
                   label = sprintf("%s with %d arguments", r$name, count))
    }
    # (The unload hook takes no argument, so it has no wrong kind.)
    for (bad in if (n > 0) wrong_kinds) {
      expect_error(call_with(rep(list(bad), n)),
                   label = sprintf("%s with %s", r$name, deparse(bad)[1]))
    }
  }
})

test_that("every .Call routine survives wrong counts and wrong objects", {
  for (r in getDLLRegisteredRoutines("NURO")$.Call) {
    n <- r$numParameters
    call_with <- function(args) {
      tryCatch(do.call(.Call, c(list(r$name, PACKAGE = "NURO"), args)),
               error = function(e) "refused", warning = function(w) "warned")
    }
    for (count in setdiff(c(0, n - 1, n + 1), n)) {
      expect_identical(call_with(rep(list(1), count)), "refused",
                       label = sprintf("%s with %d arguments", r$name, count))
    }
    for (bad in wrong_objects) {
      for (position in seq_len(n)) {
        args <- rep(list(1), n)
        args[position] <- list(bad)
        call_with(args)  # any value or R error will do; a crash ends the run
      }
      call_with(rep(list(bad), n))
    }
  }
  succeed("no routine crashed")
})

# Lists as the R wrappers build them, then taken apart: every .Call routine
# is called with sound arguments, and each list it reads (a matrix form, a
# control list) is cut short, lengthened, and has each element replaced by
# an object of the wrong type, length or value; each other argument is
# handed as a list. Each call must end with a value or an R error.
sound_calls <- function() {
  form <- function(A) NURO:::matrix_form(A)$a
  C <- Matrix::sparseMatrix(i = c(1, 2, 2), j = c(1, 2, 3), x = c(1, 2, 3))
  forms <- list(form(matrix(c(1, 0, 0, 1, 2, 3), 2)), form(matrix(1:6, 2)),
                form(C), form(as(C, "RsparseMatrix")),
                form(list(m = 2, n = 3, iw = c(1L, 2L, 1L, 2L, 3L), rw = c(1, 2, 3))))
  operator <- form(linear_operator(function(x) C %*% x,
                                   function(y) Matrix::crossprod(C, y),
                                   dim(C)))
  track <- list(history = 2L, every = 1L, callback = function(state) FALSE)
  no_track <- list(history = 0L, every = 1L, callback = NULL)
  control <- list(damp = 0, atol = 1e-6, btol = 1e-6, conlim = 1e8,
                  itnlim = 10L, se = TRUE, scale = FALSE, verbose = FALSE,
                  passes = 2L)
  grid <- list(diag(2), 1:2, 1:2, 1.5, 1.5)
  # The link of a single MPI rank, which never sends or receives.
  one_rank <- list2env(list(
    rank = 0L, ranks = 1L, exchange = function(action, id, peer) NULL,
    agree = function(max_abs, b_max) list(rows = 2, max_abs = max_abs,
                                          b_max = b_max)))
  c(list(
    interp2grid = c(grid, list(1L)),
    nuro_interp = c(grid, list(native_options(4, 2, points = TRUE,
                                              edge = 1L, na = 1L), 2L)),
    nuro_interp_rows = list(1:2, 1.5, list(method = 5L, edge = 1L)),
    nuro_interp_contract = list(),
    nuro_warp = list(c(1, 2, 3, 4), list(xmin = 0, xres = 1, ncol = 2,
      ymax = 2, yres = 1, nrow = 2, first = 0, rows = 2, width_x = 2,
      width_y = 2), 1, 1, list(method = 2L, layers = 1, support = 1,
      widen = 0, points = 0), 2L),
    nuro_warp_rows = list(list(ymax = 2, yres = 1, nrow = 2, width_y = 2), 1,
                          list(method = 2L, widen = 0)),
    nuro_warp_contract = list(),
    nuro_warp_mesh = list(list(cols = c(0, 4), rows = c(0, 2), sx = c(1, 2, 3, 4),
                               sy = c(5, 6, 7, 8), wrap = 1, wrap_origin = 0),
                          c(0, 1), c(1, 3), 2L),
    nuro_warp_quads = list(c(1, 2, 3, 4), list(xmin = 0, xres = 1, ncol = 2,
      ymax = 2, yres = 1, nrow = 2, first = 0, rows = 2),
      list(x = c(0.2, 1.7, 0.3, 1.8), y = c(1.9, 1.8, 0.2, 0.1)),
      list(method = 2L, layers = 1, support = 1, ncol = 1, wrap = 0,
           periodic = 0), 2L),
    nuro_dnrm2 = list(2L, c(3, 4), 1L),
    nuro_d2norm = list(0, 0),
    nuro_gsvd = list(diag(2), diag(2), c(TRUE, TRUE, TRUE), FALSE, 0L),
    nuro_gsvd_contract = list(),
    nuro_threads_info = list(),
    nuro_lsq_contract = list()),
    lapply(forms, function(a) list(routine = "nuro_lsqr", a, c(1, 2), NULL,
                                   control, c(2L, 2L), no_track)),
    lapply(forms, function(a) list(routine = "nuro_lsqr_ranks", a, c(1, 2),
                                   NULL, control, c(2L, 2L), one_rank)),
    lapply(c(forms[3], list(operator)), function(a) {
      list(routine = "nuro_lsmr", a, c(1, 2), NULL, control, c(2L, 2L), track)
    }),
    lapply(forms, function(a) list(routine = "nuro_aprod", a, c(1, 2, 3), 1L, 2L)),
    lapply(forms, function(a) list(routine = "nuro_aprod", a, c(1, 2), 2L, 2L)),
    lapply(forms, function(a) {
      list(routine = "nuro_sketch", a, list(rows = 4L, per_row = 2L, seed = 1),
           2L)
    }),
    list(list(routine = "nuro_householder_qr", matrix(c(3, 4, 1, 2, 0, 5), 3),
              0.5, 2L)),
    lapply(triangular_factors(), function(f) {
      list(routine = "nuro_triangular_solve", f, c(1, 2), TRUE, 2L)
    }),
    list(nuro_precondition_contract = list()))
}

# A right factor of each storage (the lists precondition.R builds).
triangular_factors <- function() {
  U <- Matrix::Matrix(c(2, 0, 1, 3), 2, 2, sparse = TRUE)
  lapply(list(as(U, "triangularMatrix"), Matrix::Matrix(c(2, 0, 1, 3), 2, 2),
              Matrix::Diagonal(x = c(2, 3)),
              structure(list(R = matrix(c(2, 0, 1, 3), 2), pivot = 2:1),
                        class = "sketch_preconditioner")),
         NURO:::right_factor, n = 2)
}

bad_elements <- list(NULL, "a", 1i, list(), numeric(0), integer(0), NA_integer_,
                     NA_real_, -5L, 0L, 5L, c(1L, 2L, 3L), c(-1L, 2L), 2^31,
                     TRUE, list(1L), 1e300)

list_mutants <- function(l) {
  out <- lapply(seq_along(l) - 1L, function(len) l[seq_len(len)])
  out <- c(out, list(c(l, list(1)), as.pairlist(l), unlist(l)))
  for (k in seq_along(l)) {
    for (b in bad_elements) {
      m <- l
      m[k] <- list(b)
      out <- c(out, list(m))
    }
  }
  out
}

test_that("every .Call routine survives malformed lists", {
  calls <- sound_calls()
  routine_of <- function(name, args) if (is.null(args$routine)) name else args$routine
  routines <- unique(mapply(routine_of, names(calls), calls))
  registered <- names(getDLLRegisteredRoutines("NURO")$.Call)
  expect_setequal(routines, registered)
  for (i in seq_along(calls)) {
    args <- calls[[i]]
    routine <- routine_of(names(calls)[i], args)
    args$routine <- NULL
    run <- function(a) {
      tryCatch(do.call(.Call, c(list(routine, PACKAGE = "NURO"), a)),
               error = function(e) "refused")
    }
    expect_false(identical(run(args), "refused"), label = routine)
    for (k in seq_along(args)) {
      variants <- if (is.list(args[[k]])) list_mutants(args[[k]]) else
        if (typeof(args[[k]]) == "externalptr") list(list(args[[k]])) else
        list(as.list(args[[k]]), list(args[[k]]))
      for (v in variants) {
        a <- args
        a[k] <- list(v)
        run(a)  # any value or R error will do; a crash ends the run
      }
    }
  }
  # A sound form whose m + n rows, stacked on damp I, exceed 32 bits.
  tall <- list(1L, c(.Machine$integer.max, 2L), c(0L, 1L, 1L), 0L, 1)
  expect_error(.Call("nuro_lsqr", tall, numeric(0), NULL,
                     list(damp = 1, atol = 1e-6, btol = 1e-6, conlim = 1e8,
                          itnlim = 10L, se = FALSE, scale = TRUE,
                          verbose = FALSE, passes = 2L), 1L,
                     list(history = 0L, every = 1L, callback = NULL),
                     PACKAGE = "NURO"), "exceed 2\\^31 - 1")
  # The reproduction of the hardening issue: a control list of one element.
  expect_error(.Call("nuro_lsqr", list(4L, c(2L, 2L), NULL, NULL, c(1, 0, 0, 1)),
                     c(1, 2), NULL, list(0), 1L,
                     list(history = 0L, every = 1L, callback = NULL),
                     PACKAGE = "NURO"), "control")
})
