// The QR factorisation of a dense tall matrix by Householder reflections,
// blocked in the compact WY form of
//
//   R. Schreiber and C. Van Loan (1989), A storage-efficient WY
//   representation for products of Householder transformations, SIAM J.
//   Sci. Stat. Comput. 10(1), 53-57,
//
// with the reflectors of G. H. Golub and C. F. Van Loan, Matrix
// Computations (4th ed., 2013), sections 5.1.2 and 5.2.2: A = Q R with
// Q = H_0 H_1 ... H_{n-1}, H_j = I - tau_j v_j v_j', v_j zero above row j
// and one at row j. A panel of kPanel columns is factored one reflector at
// a time; its reflectors are then gathered into I - V T V' (T upper
// triangular) and applied to the columns right of the panel as two
// matrix products, which is where nearly all the flops go.
//
// No column pivoting: Householder QR is backward stable column by column,
// so columns scaled over many decades lose nothing without it, and a
// dependence among the columns still leaves R singular to working
// precision, which a condition estimate on R finds.
//
// Threads split the columns right of a panel into fixed blocks; each
// column's update is computed by one thread, every sum in an order fixed
// by the matrix's size alone, so the bits do not depend on the thread
// count.
#ifndef NURO_HOUSEHOLDER_H
#define NURO_HOUSEHOLDER_H

#include <cstddef>

#include "base/poll.h"

namespace nuro {

// The scratch householder_qr() needs, in doubles.
std::size_t householder_work_doubles(int m, int n);

// Overwrites a (m x n, column-major with leading dimension lda >= m,
// m >= n >= 0) with R on and above its diagonal and v_j below the diagonal
// of column j; tau (n) receives the tau_j. work holds
// householder_work_doubles(m, n) doubles. Runs on `threads` threads and
// calls `check` (if not null) between panels, on the calling thread.
void householder_qr(int m, int n, double* a, std::ptrdiff_t lda, double* tau,
                    double* work, int threads, InterruptCheck check);

}  // namespace nuro

#endif  // NURO_HOUSEHOLDER_H
