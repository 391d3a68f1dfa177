"""SciPy side of bench/lsqr_precondition.R: reads the CSR matrix and
right-hand side that the R script wrote and solves with
scipy.sparse.linalg.lsqr to the tolerance TOL (atol = btol), at most ITNLIM
iterations, damping DAMP, as a user calls it (SciPy takes no
preconditioner). Writes the solution to a file and prints one line of
key=value pairs."""
import sys
import time

import numpy as np
from scipy.sparse.linalg import lsqr

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from lsqr_scipy import load  # noqa: E402


def main():
    prefix = sys.argv[1]
    tol, itnlim, damp = float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
    A, b = load(prefix)
    start = time.perf_counter()
    out = lsqr(A, b, damp=damp, atol=tol, btol=tol, iter_lim=itnlim)
    seconds = time.perf_counter() - start
    out[0].astype("<f8").tofile(prefix + "x.bin")
    print(f"seconds={seconds} istop={out[1]} itn={out[2]}")


if __name__ == "__main__":
    main()
