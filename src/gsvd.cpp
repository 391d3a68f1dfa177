// Generalized singular value decomposition of a matrix pair (A, B), through
// LAPACK's dggsvd. The entry's only work of its own is to turn three integer
// job codes into LAPACK's one-character job options; everything else goes to
// LAPACK untouched.
//
// R's LAPACK header passes the hidden lengths of character arguments only
// when USE_FC_LEN_T is defined before the first R header is read (nuro.h
// includes R.h), so it comes first.
#define USE_FC_LEN_T
#include "nuro.h"

#include <R_ext/Lapack.h>

namespace nuro {

// The job characters, one pair per option: position 2 * option + code - 1
// holds the character for code 1 ("N", do not compute the matrix) or code 2
// (compute U, V or Q).
constexpr char job_table[] = "NUNVNQ";

// True when a job code selects an entry of its pair in job_table.
inline bool valid_job_code(int code) { return code == 1 || code == 2; }

// The job character of option 0 (U), 1 (V) or 2 (Q) for a valid code.
inline char job_character(int option, int code) {
  return job_table[2 * option + code - 1];
}

}  // namespace nuro

// zdggsvd_: U' A Q = D1 [0 R] and V' B Q = D2 [0 R] by LAPACK's dggsvd.
// Every argument is by reference; arguments 4 to 23 carry LAPACK's names and
// meanings and are handed to dggsvd as the same addresses, in the same order.
//
//   ijobu  int, in: 1 leaves U alone ("N"), 2 computes it ("U").
//   ijobv  int, in: 1 leaves V alone ("N"), 2 computes it ("V").
//   ijobq  int, in: 1 leaves Q alone ("N"), 2 computes it ("Q").
//   m      int, in: rows of A.
//   n      int, in: columns of A and of B.
//   p      int, in: rows of B.
//   k, l   int, out: with k + l the rank of [A; B], the sizes of the blocks
//          of D1, D2 and R.
//   a      double[lda * n], in/out: A on entry, (part of) R on exit.
//   lda    int, in: leading dimension of a, at least max(1, m).
//   b      double[ldb * n], in/out: B on entry, destroyed (and, when
//          m < k + l, the last block of R) on exit.
//   ldb    int, in: leading dimension of b, at least max(1, p).
//   alpha  double[n], out: the cosines of the pairs (1 for the first k).
//   beta   double[n], out: the sines of the pairs (0 for the first k).
//   u      double[ldu * m], out: U when ijobu is 2, untouched otherwise.
//   ldu    int, in: leading dimension of u, at least max(1, m) for code 2.
//   v      double[ldv * p], out: V when ijobv is 2, untouched otherwise.
//   ldv    int, in: leading dimension of v, at least max(1, p) for code 2.
//   q      double[ldq * n], out: Q when ijobq is 2, untouched otherwise.
//   ldq    int, in: leading dimension of q, at least max(1, n) for code 2.
//   work   double[max(3n, m, p) + n], scratch.
//   iwork  int[n], out: how LAPACK would sort alpha (see its documentation).
//   info   int, out: 0 on success, -i when argument i is invalid, 1 when the
//          Jacobi-type iteration did not converge; exactly as dggsvd set it.
//
// A job code other than 1 or 2 has no character in the table. Such a call is
// refused before LAPACK sees it: info is set to minus the position (1, 2 or
// 3) of the first bad code, in LAPACK's way of naming a bad argument, and no
// other argument is read or written.
extern "C" void zdggsvd_(const int* ijobu, const int* ijobv, const int* ijobq,
                         int* m, int* n, int* p, int* k, int* l, double* a,
                         int* lda, double* b, int* ldb, double* alpha,
                         double* beta, double* u, int* ldu, double* v,
                         int* ldv, double* q, int* ldq, double* work,
                         int* iwork, int* info) {
  const int codes[] = {*ijobu, *ijobv, *ijobq};
  char jobs[3];
  for (int option = 0; option < 3; ++option) {
    if (!nuro::valid_job_code(codes[option])) {
      *info = -(option + 1);
      return;
    }
    jobs[option] = nuro::job_character(option, codes[option]);
  }
  F77_CALL(dggsvd)(&jobs[0], &jobs[1], &jobs[2], m, n, p, k, l, a, lda, b,
                   ldb, alpha, beta, u, ldu, v, ldv, q, ldq, work, iwork, info
                   FCONE FCONE FCONE);
}
