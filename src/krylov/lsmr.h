// The LSMR iteration of
//
//   D. C.-L. Fong and M. A. Saunders (2011), LSMR: An iterative algorithm
//   for sparse least-squares problems, SIAM Journal on Scientific
//   Computing 33(5), 2950-2971,
//
// over the same operators (linear_operator.h), settings, vectors and
// resumable solves as LSQR (lsqr.h): the Golub-Kahan bidiagonalization of
// LSQR, with the subproblem min ||B_k' (beta_1 e_1 - B_k y)|| solved by
// two QR factorisations, so that ||A' r_k|| decreases monotonically. Each
// iteration costs one product with A, one with A', and passes over three
// vectors of n. Every routine works on plain pointers and sizes.
#ifndef NURO_LSMR_H
#define NURO_LSMR_H

namespace nuro {

class LinearOperator;
struct SolveSettings;
struct SolveState;
struct SolveVectors;

// The scalars that LSMR carries from one iteration to the next, named as
// in section 2 of the paper (a trailing "bar", "hat", "dot", "ddot",
// "tilde" or "check" for its accents; "old" for the previous iteration's
// value). The alpha and beta of the bidiagonalization live in SolveState.
struct LsmrScalars {
  // The rotations of the two QR factorisations (2.4 and 2.5).
  double alphabar = 0.0, zetabar = 0.0, rho = 1.0, rhobar = 1.0;
  double cbar = 1.0, sbar = 0.0, zeta = 0.0;
  // The residual norm estimate of section 3.1.
  double betadd = 0.0, betad = 0.0, rhodold = 1.0, tautildeold = 0.0;
  double thetatilde = 0.0, dsum = 0.0;
  // ||B_k||_F^2 (section 3.3) and the extreme diagonals of R-bar for the
  // condition estimate (section 3.4).
  double norma2 = 0.0, maxrbar = 0.0, minrbar = 0.0;
};

// Starts an LSMR solve: beta u = b, alpha v = A' u, h = v, hbar = 0, x = 0.
// Returns true when the solve is over already (alpha beta = 0: istop 0).
bool lsmr_start(const LinearOperator& op, const SolveSettings& s,
                SolveState* st, const SolveVectors& vec);
// One LSMR iteration; returns true when a stopping test holds.
bool lsmr_step(const LinearOperator& op, const SolveSettings& s,
               SolveState* st, const SolveVectors& vec);

}  // namespace nuro

#endif  // NURO_LSMR_H
