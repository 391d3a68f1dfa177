# The program of every rank that test-mpi.R starts under mpirun: loads what
# the scripts here need (NURO, Matrix, Rmpi and the problems), then runs
# the script named first, its arguments in `rank_args`.
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                         value = TRUE)))
suppressMessages({
  library(NURO)
  library(Matrix)
  library(Rmpi)
})
source(file.path(here, "problems.R"))
rank_args <- commandArgs(TRUE)[-1L]
source(file.path(here, commandArgs(TRUE)[1L]))
