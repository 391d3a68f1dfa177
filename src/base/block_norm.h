// The norm of a vector as dnrm2 forms it (the scaled recurrence of
// kernels.h, in ascending order, to the bit), formed while the parallel
// pass that writes the vector is still running.
//
// A parallel pass writes its blocks in any order; the recurrence must see
// them in ascending order. Whichever thread finishes a block tries to take
// the recurrence: the thread that holds it adds every block that is ready,
// in order, and lets go at the first block still being written, whose own
// thread then takes over when it finishes. The norm, one thread's chain of
// dependent roundings, thus runs behind the pass instead of after it: on
// many threads it costs about nothing, where it used to be the longest
// serial stretch of an iteration.
//
// Workers only: no R, no allocation, no exception.
#ifndef NURO_BLOCK_NORM_H
#define NURO_BLOCK_NORM_H

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "base/kernels.h"

namespace nuro {

class BlockNorm {
 public:
  // Passes with more blocks than this form the norm after the pass.
  static constexpr std::ptrdiff_t kMaxBlocks = 4096;

  // The norm of x[0, n) for a pass in blocks [b * block, (b + 1) * block).
  BlockNorm(const double* x, std::ptrdiff_t n, std::ptrdiff_t block)
      : x_(x), n_(n), block_(block), blocks_((n + block - 1) / block) {
    const std::ptrdiff_t flags = blocks_ <= kMaxBlocks ? blocks_ : 0;
    for (std::ptrdiff_t b = 0; b < flags; ++b) {
      ready_[b].store(0, std::memory_order_relaxed);
    }
  }

  // Called by the thread that has written the block starting at `begin`.
  void finished(std::ptrdiff_t begin) {
    if (blocks_ > kMaxBlocks) return;
    // Sequentially consistent flags: a thread that finds the recurrence
    // taken, and the holder that lets it go and looks again, cannot both
    // miss the block (and norm() adds what is left after the pass anyway).
    ready_[begin / block_].store(1, std::memory_order_seq_cst);
    for (;;) {
      if (busy_.exchange(true, std::memory_order_seq_cst)) return;
      std::ptrdiff_t b = next_.load(std::memory_order_relaxed);
      while (b < blocks_ && ready_[b].load(std::memory_order_acquire) != 0) {
        add_block(b);
        ++b;
      }
      next_.store(b, std::memory_order_relaxed);
      busy_.store(false, std::memory_order_seq_cst);
      // A block finished after the scan above but before the release saw
      // the recurrence taken and left it: take it again for that block.
      if (b >= blocks_ || ready_[b].load(std::memory_order_seq_cst) == 0) {
        return;
      }
    }
  }

  // After the pass (every block finished): the blocks not yet added.
  void drain() {
    for (std::ptrdiff_t b = next_.load(std::memory_order_acquire);
         b < blocks_; ++b) {
      add_block(b);
    }
    next_.store(blocks_, std::memory_order_relaxed);
  }

  // After the pass: the recurrence over all of x[0, n) taken from `sum`,
  // formed elsewhere in ascending order (several vectors' recurrences side
  // by side), for norm() to finish.
  void adopt(const ScaledSumOfSquares& sum) {
    sum_ = sum;
    next_.store(blocks_, std::memory_order_relaxed);
  }

  // After the pass (every block finished): dnrm2(n, x, 1), continued over
  // `more` further elements at x + n when asked (rows stacked below A).
  double norm(std::ptrdiff_t more = 0) {
    drain();
    const std::ptrdiff_t total = n_ + more;
    add_range(n_, total);
    if (total < 1) return 0.0;
    if (total == 1) return std::fabs(x_[0]);
    return sum_.norm();
  }

 protected:
  // Adds x[begin, end) to the recurrence in ascending order; a class that
  // forms other recurrences in the same order of blocks says how.
  // add2 is add twice, to the bit (kernels.h), so the pairs need not
  // start at even positions.
  virtual void add_range(std::ptrdiff_t begin, std::ptrdiff_t end) {
    std::ptrdiff_t i = begin;
    for (; i + 2 <= end; i += 2) sum_.add2(x_[i], x_[i + 1]);
    if (i < end) sum_.add(x_[i]);
  }

 private:
  void add_block(std::ptrdiff_t b) {
    const std::ptrdiff_t begin = b * block_;
    add_range(begin, n_ - begin < block_ ? n_ : begin + block_);
  }

  const double* x_;
  std::ptrdiff_t n_, block_, blocks_;
  ScaledSumOfSquares sum_;
  std::atomic<bool> busy_{false};
  std::atomic<std::ptrdiff_t> next_{0};
  std::atomic<std::uint8_t> ready_[kMaxBlocks];
};

}  // namespace nuro

#endif  // NURO_BLOCK_NORM_H
