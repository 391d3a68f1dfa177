# The layout of the native code: R-free cores in one folder per service, the
# R glue flat at src/'s top, the build's object list equal to the tree, and
# includes that only run down the floors of the services. These read the
# source tree, so they run from a checkout (tests/testthat two levels below
# the package root) and are skipped where the sources are not beside the
# tests, as under R CMD check.

source_root <- function() {
  root <- normalizePath(file.path(test_path(), "..", ".."), mustWork = FALSE)
  if (!file.exists(file.path(root, "src", "Makevars.in"))) return(NULL)
  description <- file.path(root, "DESCRIPTION")
  if (!file.exists(description) ||
      !identical(unname(read.dcf(description, "Package")[1, 1]), "NURO")) {
    return(NULL)
  }
  root
}

# Every C++ source and header below src/, as paths relative to src/.
native_files <- function(src) {
  files <- list.files(src, pattern = "\\.(cpp|h)$", recursive = TRUE)
  sort(files)
}

# The folder of a file relative to src/: a service's folder, or "glue" for
# the files flat at the top.
service_of <- function(file) {
  folder <- dirname(file)
  ifelse(folder == ".", "glue", folder)
}

# The floor of each service: a file may include files of its own service
# and of services on lower floors only.
service_floors <- c(base = 0, interp = 1, sparse = 1, gsvd = 1, krylov = 2,
                    glue = 3)

# The quoted includes of each file, resolved to paths relative to src/
# (folder-qualified from src/, as the build's -I. finds them, or beside the
# including file), as a two-column matrix of arrows from -> to.
include_arrows <- function(src, files) {
  arrows <- lapply(files, function(file) {
    lines <- readLines(file.path(src, file), warn = FALSE)
    quoted <- regmatches(lines, regexpr('^\\s*#\\s*include\\s*"[^"]+"', lines))
    targets <- sub('^[^"]*"([^"]+)"$', "\\1", quoted)
    resolved <- vapply(targets, function(t) {
      beside <- file.path(dirname(file), t)
      beside <- sub("^\\./", "", beside)
      if (t %in% files) t else if (beside %in% files) beside else NA_character_
    }, character(1))
    if (!length(resolved)) return(NULL)
    cbind(from = file, to = unname(resolved))
  })
  do.call(rbind, c(list(matrix(character(0), 0, 2,
                               dimnames = list(NULL, c("from", "to")))),
                   arrows))
}

# The arrows whose target lies on the same or a higher floor in another
# service: an include that runs back up (or sideways).
upward_arrows <- function(arrows) {
  from <- service_of(arrows[, "from"])
  to <- service_of(arrows[, "to"])
  up <- from != to & service_floors[to] >= service_floors[from]
  arrows[up, , drop = FALSE]
}

# The files that lie on a circle of includes (depth-first search).
files_on_circles <- function(arrows) {
  nodes <- unique(c(arrows[, "from"], arrows[, "to"]))
  state <- setNames(rep(0L, length(nodes)), nodes)  # 0 new, 1 open, 2 done
  on_circle <- character(0)
  stack <- character(0)
  visit <- function(node) {
    state[[node]] <<- 1L
    stack <<- c(stack, node)
    for (next_node in arrows[arrows[, "from"] == node, "to"]) {
      if (state[[next_node]] == 1L) {
        on_circle <<- union(on_circle, stack[match(next_node, stack):length(stack)])
      } else if (state[[next_node]] == 0L) {
        visit(next_node)
      }
    }
    stack <<- stack[-length(stack)]
    state[[node]] <<- 2L
  }
  for (node in nodes) if (state[[node]] == 0L) visit(node)
  sort(on_circle)
}

# The objects that a Makevars file lists in its OBJECTS variables.
listed_objects <- function(makevars) {
  text <- paste(readLines(makevars, warn = FALSE), collapse = "\n")
  text <- gsub("\\\\\n", " ", text)
  lines <- strsplit(text, "\n")[[1]]
  lines <- grep("^OBJECTS[A-Z_]*\\s*=", lines, value = TRUE)
  words <- unlist(strsplit(sub("^[^=]*=", "", lines), "\\s+"))
  sort(words[grepl("\\.o$", words)])
}

test_that("no file of a service's folder includes an R header", {
  root <- source_root()
  skip_if(is.null(root), "the source tree is not beside the tests")
  src <- file.path(root, "src")
  cores <- native_files(src)
  cores <- cores[service_of(cores) != "glue"]
  expect_true(length(cores) > 0)
  r_header <- "^\\s*#\\s*include\\s*<(R|Rinternals|Rdefines|Rmath|Rconfig|Rversion|Rembedded|Rinterface)\\.h>|^\\s*#\\s*include\\s*<R_ext/"
  offenders <- Filter(function(file) {
    any(grepl(r_header, readLines(file.path(src, file), warn = FALSE)))
  }, cores)
  expect_identical(offenders, character(0))
})

test_that("the build lists exactly the C++ sources of the tree", {
  root <- source_root()
  skip_if(is.null(root), "the source tree is not beside the tests")
  src <- file.path(root, "src")
  sources <- list.files(src, pattern = "\\.cpp$", recursive = TRUE)
  expected <- sort(sub("\\.cpp$", ".o", sources))
  for (makevars in c("Makevars.in", "Makevars.win")) {
    expect_identical(listed_objects(file.path(src, makevars)), expected,
                     label = makevars)
  }
})

test_that("every include resolves, runs down the floors and closes no circle", {
  root <- source_root()
  skip_if(is.null(root), "the source tree is not beside the tests")
  src <- file.path(root, "src")
  files <- native_files(src)
  expect_true(all(service_of(files) %in% names(service_floors)),
              label = "every folder of src/ has a floor")
  arrows <- include_arrows(src, files)
  expect_identical(arrows[is.na(arrows[, "to"]), "from"], character(0),
                   label = "files with an include that names no file of src/")
  arrows <- arrows[!is.na(arrows[, "to"]), , drop = FALSE]
  up <- upward_arrows(arrows)
  expect_identical(sprintf("%s -> %s", up[, "from"], up[, "to"]), character(0))
  expect_identical(files_on_circles(arrows), character(0))
})

test_that("the floor rules catch what they are meant to catch", {
  # A small graph with one arrow up, one sideways and one circle, so that
  # the checks above cannot pass by finding nothing.
  arrows <- rbind(c("base/a.h", "interp/b.h"), c("interp/b.h", "sparse/c.h"),
                  c("krylov/d.h", "base/a.h"), c("gsvd/e.h", "gsvd/f.h"),
                  c("gsvd/f.h", "gsvd/e.h"), c("x_r.cpp", "krylov/d.h"))
  colnames(arrows) <- c("from", "to")
  expect_identical(paste(upward_arrows(arrows)[, "from"]),
                   c("base/a.h", "interp/b.h"))
  expect_identical(files_on_circles(arrows), c("gsvd/e.h", "gsvd/f.h"))
})
