# What a user reads of the package besides the help pages: its citation and,
# in a package installed from a built tarball, the vignette.

test_that("citation() gives the package and the LSQR paper without a warning", {
  expect_no_warning(cit <- citation("NURO"))
  expect_length(cit, 2L)
  meta <- packageDescription("NURO")

  pkg <- cit[[1L]]
  expect_identical(attr(unclass(pkg)[[1L]], "bibtype"), "Manual")
  expect_identical(format(pkg$author, include = c("given", "family")),
                   "NURO developers")
  expect_identical(pkg$year, substr(meta$Date, 1L, 4L))
  expect_match(pkg$note, meta$Version, fixed = TRUE)
  expect_false(grepl("????", format(pkg, style = "text"), fixed = TRUE))

  lsqr_paper <- cit[[2L]]
  expect_identical(lsqr_paper$doi, "10.1145/355984.355989")
  expect_identical(lsqr_paper$author$family, list("Paige", "Saunders"))
  expect_identical(lsqr_paper$year, "1982")
  expect_no_warning(bib <- toBibtex(cit))
  expect_length(grep("^@", bib), 2L)
})

test_that("DESCRIPTION's Date is a real ISO 8601 date", {
  date <- packageDescription("NURO")$Date
  expect_match(date, "^[0-9]{4}-[0-9]{2}-[0-9]{2}$")
  expect_identical(format(as.Date(date)), date)
})

test_that("a package installed from a built tarball carries its vignette", {
  doc <- system.file("doc", package = "NURO")
  skip_if(!nzchar(doc), "installed from the sources (R CMD INSTALL .), whose vignette is not built")
  expect_true(file.exists(file.path(doc, "NURO.html")))
  v <- vignette(package = "NURO")$results
  expect_identical(v[, "Item"], "NURO")
})

test_that("the volcano demo leaves its picture in the working directory", {
  skip_if(nzchar(Sys.getenv("NURO_VALGRIND")))
  skip_if_not(capabilities("png"))
  # As README's command runs it: Rscript, whose tempdir() is gone when it
  # exits, so the picture must be written where the user is.
  dir <- tempfile("demo")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE)
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c("-e", shQuote('demo("volcano", package = "NURO", ask = FALSE)')),
                 stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  picture <- file.path(normalizePath(dir), "nuro-volcano.png")
  expect_true(file.exists(picture), info = paste(out, collapse = "\n"))
  expect_gt(file.size(picture), 10000)
  expect_true(any(grepl(paste("Wrote", picture), out, fixed = TRUE)),
              info = paste(out, collapse = "\n"))
})
