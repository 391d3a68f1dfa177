// The Golub-Kahan bidiagonalization that LSQR and LSMR share (Paige and
// Saunders 1982, section 3): its start and its two steps, and the residual
// of a start. Every product of an iteration goes through here, so that the
// walks of one pass per iteration and the scalings left pending on u are
// handled in one place for every method.
#ifndef NURO_KRYLOV_BIDIAG_H
#define NURO_KRYLOV_BIDIAG_H

#include "krylov/state.h"
#include "sparse/linear_operator.h"

namespace nuro {

// The walk of one pass per iteration, or kNone for two.
OnePass walk_of(const LinearOperator& op, int passes);

// The start of a solve: the state reset (its damping and condition limit
// from s), x, v (and se) zeroed, beta u = b (u holds b), alfa v = A' u,
// w = v, and st->work set. Returns true, with st->finished, when the start
// product alfa beta is zero: x = 0 is then exact and no iteration runs.
bool bidiag_start(const LinearOperator& op, const SolveSettings& s,
                  SolveState* st, const SolveVectors& vec);

// beta u = A v - alfa u (st->beta set and returned).
double next_beta(const LinearOperator& op, OnePass walk, SolveState* st,
                 const SolveVectors& vec);

// alfa v = A' u - beta v for beta > 0 (u holding beta u), unnormalised:
// the caller forms alfa, then along columns calls next_column_residual().
void next_v(const LinearOperator& op, OnePass walk, double beta,
            SolveState* st, const SolveVectors& vec);

// One step of the two above (two passes) for each of `count` solves, at
// most LinearOperator::kMostTasks, in lockstep: st->itn counted, the
// forward products of all in one walk of A, then the adjoint products of
// those whose beta is positive in another, each with the bits of its own
// next_beta() and next_v() (st->beta and st->du set as they set them).
void bidiag_lockstep(const LinearOperator& op, int count,
                     SolveState* const* st, const SolveVectors* const* vec);

// Along columns, u := A v / alfa - alfa u from the sums of the pass that
// formed alfa v, its norm the next iteration's beta.
void next_column_residual(const LinearOperator& op, double alfa,
                          SolveState* st, const SolveVectors& vec);

// u := (b - A x) on the operator's rows, with x and b given: the residual
// of a start, formed as forward(1, -x) on u = b (the negation exact).
// neg is n scratch doubles.
void start_residual(const LinearOperator& op, const double* x, double* neg,
                    double* u, const ProductScratch& s);

}  // namespace nuro

#endif  // NURO_KRYLOV_BIDIAG_H
