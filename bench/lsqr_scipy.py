"""SciPy side of bench/lsqr.R: reads the CSR matrix and right-hand side
that the R script wrote, times scipy.sparse.linalg.lsqr at two fixed
iteration counts (or runs it to convergence) and prints one line of
key=value pairs; the solution goes to a file for the R script."""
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


def best_time(A, b, iters, reps):
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        for _ in range(reps):
            out = lsqr(A, b, atol=0, btol=0, conlim=0, iter_lim=iters)
        best = min(best, time.perf_counter() - start)
    return best / reps, out[2]


def main():
    prefix, task = sys.argv[1], sys.argv[2]
    A, b = load(prefix)
    if task == "fixed":
        k1, k2, reps = (int(a) for a in sys.argv[3:6])
        t1, itn1 = best_time(A, b, k1, reps)
        t2, itn2 = best_time(A, b, k2, reps)
        print(f"per_iter={(t2 - t1) / (k2 - k1)} itn1={itn1} itn2={itn2}")
    else:
        tol = float(sys.argv[3])
        out = lsqr(A, b, atol=tol, btol=tol, iter_lim=100000)
        out[0].astype("<f8").tofile(prefix + "x.bin")
        print(f"istop={out[1]} itn={out[2]}")


if __name__ == "__main__":
    main()
