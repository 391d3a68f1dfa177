// The package's only contact with OpenMP. Native code receives its thread
// count as an argument (resolved in R by the package's thread convention)
// and runs parallel loops through parallel_blocks() below; without OpenMP
// the same loop runs on the calling thread and gives the same results.
//
// Results must not depend on the thread count. parallel_blocks() splits a
// range into blocks whose bounds depend on the range and the block size
// only, never on the number of threads, and each block is handed whole to
// one thread. Code that writes each output element from one block, in the
// order one thread would use, therefore gives identical bits on any number
// of threads. Reductions must not be formed as per-thread partial sums.
//
// Workers never call R: the body of a parallel loop must not allocate R
// memory, raise an R error, check for interrupts or throw. R's thread
// checks for interrupts between calls of parallel_blocks().
#ifndef NURO_PARALLEL_H
#define NURO_PARALLEL_H

#include <algorithm>
#include <cstddef>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace nuro {

// Calls body(begin, end) for the blocks [b * block, min(n, (b + 1) * block))
// of [0, n), b = 0, 1, ..., spread over at most `threads` threads. Blocks
// run in no particular order and concurrently, so the body must only write
// what its block owns. block >= 1.
template <class Body>
void parallel_blocks(std::ptrdiff_t n, std::ptrdiff_t block, int threads,
                     const Body& body) {
  const std::ptrdiff_t blocks = n > 0 ? (n + block - 1) / block : 0;
#ifdef _OPENMP
  if (threads > 1 && blocks > 1) {
    const int team =
        static_cast<int>(std::min<std::ptrdiff_t>(threads, blocks));
#pragma omp parallel for schedule(dynamic, 1) num_threads(team)
    for (std::ptrdiff_t b = 0; b < blocks; ++b)
      body(b * block, std::min(n, (b + 1) * block));
    return;
  }
#else
  (void)threads;
#endif
  for (std::ptrdiff_t b = 0; b < blocks; ++b)
    body(b * block, std::min(n, (b + 1) * block));
}

}  // namespace nuro

#endif  // NURO_PARALLEL_H
