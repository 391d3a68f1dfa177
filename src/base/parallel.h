// The package's only contact with threads. Native code receives its thread
// count as an argument (resolved in R by the package's thread convention)
// and runs parallel loops through parallel_blocks() below, on the
// package's own pool of workers (parallel.cpp).
//
// Results must not depend on the thread count. parallel_blocks() splits a
// range into blocks whose bounds depend on the range and the block size
// only, never on the number of threads, and each block is handed whole to
// one thread. Code that writes each output element from one block, in the
// order one thread would use, therefore gives identical bits on any number
// of threads. Reductions must not be formed as per-thread partial sums.
//
// Blocks are handed out one at a time to whichever thread asks next, so a
// thread that has lost its core to another program delays only the block it
// holds, not a share of the round fixed in advance.
//
// Workers never call R: the body of a parallel loop must not allocate R
// memory, raise an R error, check for interrupts or throw. R's thread
// checks for interrupts between calls of parallel_blocks().
#ifndef NURO_PARALLEL_H
#define NURO_PARALLEL_H

#include <cstddef>

namespace nuro {

typedef void (*BlockFunction)(void* context, std::ptrdiff_t begin,
                              std::ptrdiff_t end);

// Runs fn(context, begin, end) for the blocks [b * block, min(n, (b + 1) *
// block)) of [0, n), on the calling thread and up to threads - 1 workers.
// On one thread, from inside a worker, or in a process forked after the
// pool started, every block runs on the calling thread in ascending order.
void run_blocks(std::ptrdiff_t n, std::ptrdiff_t block, int threads,
                BlockFunction fn, void* context);

// Ends the workers (when the shared library is unloaded).
void stop_workers();

// The cores this process may run on (its affinity mask), or 0 where the
// system does not say.
int usable_cores();

// True in a process forked after the library was loaded, where every
// block runs on the calling thread.
bool in_forked_child();

// Calls body(begin, end) for the blocks of [0, n) described at run_blocks.
// Blocks run in no particular order and concurrently, so the body must only
// write what its block owns. block >= 1.
template <class Body>
void parallel_blocks(std::ptrdiff_t n, std::ptrdiff_t block, int threads,
                     const Body& body) {
  run_blocks(
      n, block, threads,
      [](void* context, std::ptrdiff_t begin, std::ptrdiff_t end) {
        (*static_cast<const Body*>(context))(begin, end);
      },
      const_cast<Body*>(&body));
}

// Element-wise passes over vectors run in blocks of this many elements.
constexpr std::ptrdiff_t kVectorBlock = 8192;

template <class Body>
void parallel_elements(std::ptrdiff_t n, int threads, const Body& body) {
  parallel_blocks(n, kVectorBlock, threads, body);
}

}  // namespace nuro

#endif  // NURO_PARALLEL_H
