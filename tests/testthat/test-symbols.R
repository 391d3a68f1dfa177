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
                         c(4L, 0L, 0L, 0L, 1L, 0L, 0L, 2L, 1L, 0L, 0L), 2L,
                         PACKAGE = "NURO"), 0.5)
  expect_identical(.Call("nuro_interp_rows", 1:4, 2.5, c(5L, 0L),
                         PACKAGE = "NURO"), c(1L, 4L))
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
    for (bad in wrong_kinds) {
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
