// A random sparse embedding of a tall matrix: S A for an r x m matrix S
// with `per_row` nonzeros +-1 / sqrt(per_row) in every column, that is,
// each row of A added with a random sign into `per_row` rows of the
// sketch, one in each of `per_row` fixed bands of its rows. This is the
// sparse subspace embedding of
//
//   K. L. Clarkson and D. P. Woodruff (2013), Low rank approximation and
//   regression in input sparsity time, STOC 2013, 81-90 (one nonzero);
//   X. Meng and M. W. Mahoney (2013), Low-distortion subspace embeddings
//   in input-sparsity time and applications to robust linear regression,
//   STOC 2013, 91-100;
//   J. Nelson and H. L. Nguyen (2013), OSNAP: faster numerical linear
//   algebra algorithms via sparser subspace embeddings, FOCS 2013,
//   117-126 (several nonzeros, one per band),
//
// formed in one pass over A's entries. The QR factor R of the sketch
// makes A R^-1 well conditioned, the preconditioner of Blendenpik (Avron,
// Maymounkov and Toledo 2010) and LSRN (Meng, Saunders and Mahoney 2014)
// with this embedding in place of theirs.
//
// The targets and signs of row i are a pure function of (seed, i): a
// counter-based generator (SplitMix64's finaliser) of the package's own,
// so that the sketch depends on neither R's random number state nor the
// order in which rows are visited. Every element of S A sums its terms in
// ascending row order of A, and one thread forms each column of the
// sketch, so the bits do not depend on the thread count or on how A is
// held.
#ifndef NURO_SKETCH_H
#define NURO_SKETCH_H

#include <cstddef>
#include <cstdint>

#include "sparse/matrix.h"

namespace nuro {

struct SketchShape {
  int rows = 0;     // r, >= per_row
  int per_row = 1;  // nonzeros of S per row of A
  std::uint64_t seed = 0;
};

// The targets of A's m rows: per_row entries per row, target + 1 with the
// sign of its term (m * per_row ints, filled on `threads` threads).
void sketch_targets(const SketchShape& shape, int m, int* targets,
                    int threads);

// out := S A, column-major rows x a.n (zeroed here), for A held by column,
// by row (one thread) or dense, from the targets above.
void sketch_matrix(const SketchShape& shape, const MatrixView& a,
                   const int* targets, double* out, int threads);

}  // namespace nuro

#endif  // NURO_SKETCH_H
