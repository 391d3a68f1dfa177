"""SciPy side of bench/lsqr.R: reads the CSR matrix and right-hand side
that the R script wrote, and prints one line of key=value pairs:
  fixed K1 K2 REPS  times scipy.sparse.linalg.lsqr at two iteration counts
                    with every stopping test off (per iteration and one-off)
  solve TOL         times a solve to the tolerance atol = btol = TOL, best
                    of three, on the CSR matrix as a user holds it; the
                    solution goes to a file for the R script."""
import sys
import time

import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.linalg import lsqr


def load(prefix):
    m, n, nnz = np.loadtxt(prefix + "meta.txt", dtype=np.int64)
    indptr = np.fromfile(prefix + "indptr.bin", dtype="<i4")
    indices = np.fromfile(prefix + "indices.bin", dtype="<i4")
    data = np.fromfile(prefix + "data.bin", dtype="<f8")
    b = np.fromfile(prefix + "b.bin", dtype="<f8")
    assert indptr.size == m + 1 and indices.size == nnz and b.size == m
    return csr_matrix((data, indices, indptr), shape=(m, n)), b


def best_time(run, reps):
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(reps):
            out = run()
        best = min(best, time.perf_counter() - start)
    return best / reps, out


def fixed_line(run, k1, k2, reps):
    """The key=value line of the "fixed" task: run(k) makes a solver call
    of k iterations, timed at k1 and k2."""
    t1, out1 = best_time(run(k1), reps)
    t2, out2 = best_time(run(k2), reps)
    per_iter = (t2 - t1) / (k2 - k1)
    return (f"per_iter={per_iter} fixed={t1 - k1 * per_iter} "
            f"itn1={out1[2]} itn2={out2[2]}")


def main():
    prefix, task = sys.argv[1], sys.argv[2]
    A, b = load(prefix)
    if task == "fixed":
        k1, k2, reps = (int(a) for a in sys.argv[3:6])

        def run(k):
            return lambda: lsqr(A, b, atol=0, btol=0, conlim=0, iter_lim=k)

        print(fixed_line(run, k1, k2, reps))
    else:
        tol = float(sys.argv[3])
        seconds, out = best_time(
            lambda: lsqr(A, b, atol=tol, btol=tol, iter_lim=100000), 1)
        out[0].astype("<f8").tofile(prefix + "x.bin")
        print(f"seconds={seconds} istop={out[1]} itn={out[2]}")


if __name__ == "__main__":
    main()
