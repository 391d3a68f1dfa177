"""SciPy side of bench/lsmr.R: reads the CSR matrix and right-hand side
that the R script wrote (as for bench/lsqr_scipy.py, whose reader it
uses), and prints one line of key=value pairs:
  fixed K1 K2 REPS [op]  times scipy.sparse.linalg.lsmr at two iteration
                         counts with every stopping test off (per iteration
                         and one-off); with "op", on a LinearOperator whose
                         matvec and rmatvec are Python functions
  solve TOL DAMP         times a solve to atol = btol = TOL with damping
                         DAMP, best of three; the solution goes to a file
                         for the R script."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scipy.sparse.linalg import LinearOperator, lsmr  # noqa: E402

from lsqr_scipy import best_time, fixed_line, load  # noqa: E402


def main():
    prefix, task = sys.argv[1], sys.argv[2]
    A, b = load(prefix)
    if task == "fixed":
        k1, k2, reps = (int(a) for a in sys.argv[3:6])
        AT = A.T.tocsr()
        op = A
        if len(sys.argv) > 6 and sys.argv[6] == "op":
            op = LinearOperator(A.shape, matvec=lambda x: A @ x,
                                rmatvec=lambda y: AT @ y, dtype=A.dtype)

        def run(k):
            return lambda: lsmr(op, b, atol=0, btol=0, conlim=0, maxiter=k)

        print(fixed_line(run, k1, k2, reps))
    else:
        tol, damp = float(sys.argv[3]), float(sys.argv[4])
        seconds, out = best_time(
            lambda: lsmr(A, b, damp=damp, atol=tol, btol=tol,
                         maxiter=100000), 1)
        out[0].astype("<f8").tofile(prefix + "x.bin")
        print(f"seconds={seconds} istop={out[1]} itn={out[2]} "
              f"normr={out[3]} normar={out[4]}")


if __name__ == "__main__":
    main()
