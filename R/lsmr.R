# Sparse damped least squares by LSMR (Fong and Saunders 2011): the
# Golub-Kahan bidiagonalization of LSQR with the subproblem solved so that
# ||A' r|| falls monotonically, which makes an early stop safer. lsmr()
# shares lsqr()'s interface and driver (lsqr.R): the forms of A, the
# checks, the native products and their threads, the stopping tests and
# the result class.

lsmr <- least_squares_solver("lsmr")
