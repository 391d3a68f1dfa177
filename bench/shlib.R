# Shared by the benchmarks: compiles their native helpers with R CMD SHLIB
# in a fresh temporary directory and loads them.
#   files     paths of the sources and headers to copy there
#   compile   the names of the files to compile; the first names the library
#   makevars  the lines of the Makevars (flags and libraries)
#   folders   folders of src/ copied there whole (a core's service folders),
#             found by the "folder/file.h" includes through -I.
# Returns the loaded library's DLLInfo.
load_shlib <- function(files, compile, makevars, folders = character()) {
  dir <- tempfile("nuro-bench-")
  dir.create(dir)
  stopifnot(all(file.copy(files, dir)))
  stopifnot(all(file.copy(folders, dir, recursive = TRUE)))
  makevars <- c("PKG_CPPFLAGS = -I.", makevars)
  writeLines(makevars, file.path(dir, "Makevars"))
  old <- setwd(dir)
  on.exit(setwd(old))
  so <- paste0(tools::file_path_sans_ext(compile[1]), .Platform$dynlib.ext)
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "SHLIB", "-o", so, compile), stdout = FALSE,
                    stderr = FALSE)
  if (status != 0) stop("could not compile ", paste(compile, collapse = ", "))
  dyn.load(file.path(dir, so))
}
