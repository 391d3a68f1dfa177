\name{nuro_threads}
\alias{nuro_threads}
\title{The Default Number of Threads}
\description{
  The number of threads that a function with a \code{threads} argument uses
  when it is not given one, as data.table's \code{getDTthreads()} reports
  its own.
}
\usage{
nuro_threads()
}
\details{
  The count is \code{getOption("NURO.threads")} when that is set, else half
  the cores that this process may use (at least one): the least of the
  machine's cores, the process's affinity mask (as \command{taskset} or a
  Slurm allocation set it) and its cgroup's CPU quota (as a container
  limited to a few CPUs has it). It is capped by the number of cores, by
  \env{OMP_THREAD_LIMIT} and by 2 when \env{_R_CHECK_LIMIT_CORES_} is set.
  In a process forked from one that used the package (as
  \code{parallel::mclapply()} makes), the native code runs on one thread,
  and the count is 1; the first call there that would have used more says
  so, once per session. See the section on threads in
  \code{\link{NURO-package}}.
}
\value{
  A whole number of at least 1 (an integer).
}
\examples{
nuro_threads()
# Under `taskset -c 0,1 Rscript ...` this gives 1: half of the 2 cores the
# process may use, whatever the machine has.
}
