// R-free core of the generalized singular value decomposition behind
// gsvd(): U' A Q = D1 [0 R], V' B Q = D2 [0 R] for an m x n matrix A and a
// p x n matrix B, by one of three routes:
//
//  - kGsvdCsd: a QR factorisation of the stacked pair [A; B] and a CS
//    decomposition of its orthonormal factor by two SVDs, for pairs of full
//    column rank (Stewart 1982, Van Loan 1985);
//  - kGsvdDggsvd3: LAPACK's blocked dggsvd3 (LAPACK 3.6 and later);
//  - kGsvdDggsvd: LAPACK's dggsvd.
//
// The core works on plain arrays that it owns, calls nothing of R and throws
// nothing, so that it can run on a thread of its own while R's thread waits.
// LAPACK is told its workspace sizes by its own queries, which
// gsvd_plan() runs on the caller's thread before any work starts: a
// query checks the same arguments as the real call, so that an argument
// LAPACK would refuse is refused there, never from a worker thread.
#ifndef NURO_GSVD_H
#define NURO_GSVD_H

#include <atomic>
#include <vector>

namespace nuro {

// Routes. kGsvdAuto picks the CS route where it applies and LAPACK's
// generalized SVD (dggsvd3 where available, else dggsvd) otherwise.
enum GsvdMethod : int {
  kGsvdAuto = 0,
  kGsvdDggsvd = 1,
  kGsvdDggsvd3 = 2,
  kGsvdCsd = 3
};

// Outcomes of gsvd_run().
enum GsvdStatus : int {
  kGsvdOk = 0,
  kGsvdNoConvergence = 1,  // LAPACK's iteration did not converge (info > 0)
  kGsvdNoMemory = 2,       // a copy or a workspace could not be allocated
  kGsvdTooLarge = 3,       // a workspace beyond 32-bit LAPACK's reach
  kGsvdNotFinite = 4,      // an output entry is NaN or infinite
  kGsvdUnavailable = 5,    // the requested route is not in this LAPACK
  kGsvdCancelled = 6       // stopped early: nobody waits for the result
};

// True when this build's LAPACK provides the route (kGsvdAuto: any).
bool gsvd_method_available(int method);

// One decomposition: sizes, what to compute, the owned copies of A and B,
// and the results. The caller fills the first block and a and b, calls
// gsvd_plan() and then gsvd_run(), and reads the rest.
struct GsvdProblem {
  int m = 0, n = 0, p = 0;
  bool want_u = true, want_v = true, want_q = true;
  bool sorted = false;  // values in decreasing order, factors permuted
  int method = kGsvdAuto;
  // Set from another thread when the result is no longer wanted (the call
  // was interrupted): the work stops at the next boundary between LAPACK
  // calls, so that an orphaned worker frees its core and memory early.
  std::atomic<bool> cancelled{false};
  std::vector<double> a;  // m x n, column-major; destroyed
  std::vector<double> b;  // p x n, column-major; destroyed

  // Workspace lengths found by gsvd_plan() (0: the route is not planned).
  int lwork_lapack = 0;  // dggsvd3 (dggsvd's length is fixed)
  int lwork_csd = 0;     // the largest of the CS route's routines

  // Results: r = k + l pairs (alpha, beta); U (m x m), V (p x p) and
  // Q (n x n) when wanted; R (r x r, upper triangular unless sorted, when
  // its rows and columns follow the sorted pairs).
  int status = kGsvdOk;
  int info = 0;           // LAPACK's info when status is kGsvdNoConvergence
  int method_used = kGsvdAuto;
  int k = 0, l = 0;
  std::vector<double> alpha, beta, u, v, q, r;
};

// Runs the workspace queries of the routes that `problem` may take; returns
// kGsvdOk, kGsvdUnavailable or kGsvdTooLarge. Needs only the sizes, flags
// and method. Calls LAPACK and nothing else.
int gsvd_plan(GsvdProblem& problem);

// Computes the decomposition of the pair held in `problem` and sets its
// status. Never throws, never calls R.
void gsvd_run(GsvdProblem& problem) noexcept;

}  // namespace nuro

#endif  // NURO_GSVD_H
