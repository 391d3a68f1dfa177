# The shared library exports the routines of its contract and nothing else,
# and each registered routine is reached only through its own interface.

contract <- c("R_init_NURO", "interp2grid", "lsqr_", "aprod_", "aprod1_",
              "dcopy_", "dnrm2_", "dscal_", "d2norm_", "zdggsvd_")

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
  expect_identical(.Call("nuro_interp_grid", diag(2), 1:2, 1:2, 1.5, 1.5, 4L,
                         2L, PACKAGE = "NURO"), 0.5)
  expect_identical(.Call("nuro_interp_points", diag(2), 1:2, 1:2, 1.5, 1.5, 5L,
                         2L, PACKAGE = "NURO"), 0.5)
})

test_that("a routine called through the wrong interface is not found", {
  wrong <- list(
    quote(.Call("lsqr_", 1L, 1L, PACKAGE = "NURO")),
    quote(.Call("dnrm2_", 3L, c(1, 2, 3), 1L, PACKAGE = "NURO")),
    quote(.Call("_ZN4nuro5dnrm2EiPKdi", 3L, c(1, 2, 3), 1L, PACKAGE = "NURO")),
    quote(.C("interp2grid", 1, 2, 3, 4, 5, 6L, PACKAGE = "NURO")),
    quote(.C("nuro_dnrm2", 1L, 1, 1L, PACKAGE = "NURO")),
    quote(.C("nuro_interp_points", 1, 1, 1, 1, 1, 1L, 1L, PACKAGE = "NURO")),
    quote(.External("lsqr_", PACKAGE = "NURO")),
    quote(.Fortran("dscal_", 1L, 2, 3, 1L, PACKAGE = "NURO"))
  )
  for (call in wrong) {
    expect_error(eval(call), "not available", label = deparse(call))
  }
})
