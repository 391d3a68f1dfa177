// The package's pool of worker threads, behind parallel_blocks().
//
// Why a pool of our own rather than OpenMP: R itself loads the OpenMP
// runtime when it starts, so that runtime's wait policy is settled before
// this library is loaded, and by default its idle threads spin for a long
// time. On a machine where other programs hold cores, those spinning
// threads take the cores that the working threads need, and every round of
// an LSQR iteration waits for the slowest. A forked child (parallel's
// mclapply) also deadlocks in a runtime whose threads did not survive the
// fork. Here the policy is ours:
//  - blocks are claimed one at a time from a shared counter;
//  - an idle worker spins for a few tens of microseconds (long enough to
//    catch the next round of the same iteration), then yields its core
//    while it spins on, and then sleeps on its own condition variable;
//  - the caller wakes only the workers that the round needs;
//  - a forked child, or a call made from inside a worker, runs every block
//    on the calling thread.
//
// A round is published in one of two slots (by its generation's parity)
// and then announced by the generation in the high half of `claims_`,
// whose low half counts the blocks claimed. A worker claims a block with a
// compare-and-swap on that word, so a worker that wakes late can never
// claim a block of a later round: the generation it expects is gone. The
// slot it reads is not rewritten until two rounds later, and it can only
// claim while its own round is still the current one.
#include "base/parallel.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace nuro {

namespace {

constexpr int kMaxWorkers = 255;

// How long an idle thread spins before it yields, and before it sleeps.
constexpr long kSpinNanos = 30000;
constexpr long kYieldNanos = 200000;

struct Slot {
  std::atomic<BlockFunction> fn{nullptr};
  std::atomic<void*> context{nullptr};
  std::atomic<std::ptrdiff_t> n{0}, block{1};
  std::atomic<std::uint32_t> blocks{0};
  std::atomic<int> workers{0};  // workers 0 .. workers - 1 take part
  std::atomic<std::uint32_t> finished{0};
};

long now_nanos() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long>(t.tv_sec) * 1000000000L + t.tv_nsec;
}

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Spins, then yields, until ready() or the spell is over; true when ready.
template <class Ready>
bool spin_until(const Ready& ready) {
  const long start = now_nanos();
  for (unsigned k = 1;; ++k) {
    if (ready()) return true;
    if ((k & 63u) != 0) {
      relax();
      continue;
    }
    const long spent = now_nanos() - start;
    if (spent > kYieldNanos) return false;
    if (spent > kSpinNanos) sched_yield();
  }
}

// The process that loaded the library; a forked child has another pid.
const pid_t loading_process = getpid();
thread_local bool inside_worker = false;

class Pool {
 public:
  Pool() {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&caller_cv_, nullptr);
    for (int q = 0; q < kMaxWorkers; ++q) pthread_cond_init(&cv_[q], nullptr);
  }

  // Runs the round on the caller and up to `helpers` workers; false when
  // the pool cannot take it (the caller then runs it alone).
  bool run(std::ptrdiff_t n, std::ptrdiff_t block, std::uint32_t blocks,
           int helpers, BlockFunction fn, void* context) {
    if (busy_.exchange(true, std::memory_order_acquire)) return false;
    helpers = grow(helpers);
    if (helpers == 0) {
      busy_.store(false, std::memory_order_release);
      return false;
    }
    const std::uint64_t gen = generation_ + 1;
    generation_ = gen;
    Slot& s = slots_[gen & 1];
    s.fn.store(fn, std::memory_order_relaxed);
    s.context.store(context, std::memory_order_relaxed);
    s.n.store(n, std::memory_order_relaxed);
    s.block.store(block, std::memory_order_relaxed);
    s.blocks.store(blocks, std::memory_order_relaxed);
    s.workers.store(helpers, std::memory_order_relaxed);
    s.finished.store(0, std::memory_order_relaxed);
    claims_.store(gen << 32, std::memory_order_seq_cst);
    wake(helpers);
    work_on(gen, s);
    wait_finished(s, blocks);
    busy_.store(false, std::memory_order_release);
    return true;
  }

  void stop() {
    pthread_mutex_lock(&mutex_);
    stopping_ = true;
    for (int q = 0; q < started_; ++q) pthread_cond_signal(&cv_[q]);
    pthread_mutex_unlock(&mutex_);
    for (int q = 0; q < started_; ++q) pthread_join(thread_[q], nullptr);
    started_ = 0;
    // The pool starts afresh if it is used again (the library stays).
    pthread_mutex_lock(&mutex_);
    stopping_ = false;
    pthread_mutex_unlock(&mutex_);
  }

 private:
  struct Start {
    Pool* pool;
    int id;
  };

  // Starts workers until `wanted` exist (as far as the system allows);
  // returns how many may help. Workers block every signal, so that R's
  // thread alone receives the user's interrupt.
  int grow(int wanted) {
    if (wanted > kMaxWorkers) wanted = kMaxWorkers;
    if (started_ >= wanted) return wanted;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    while (started_ < wanted) {
      start_[started_] = Start{this, started_};
      if (pthread_create(&thread_[started_], nullptr, worker_main,
                         &start_[started_]) != 0) {
        break;
      }
      ++started_;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return started_ < wanted ? started_ : wanted;
  }

  void wake(int helpers) {
    pthread_mutex_lock(&mutex_);
    for (int q = 0; q < helpers; ++q) {
      if (sleeping_[q]) pthread_cond_signal(&cv_[q]);
    }
    pthread_mutex_unlock(&mutex_);
  }

  std::uint64_t current_generation() const {
    return claims_.load(std::memory_order_acquire) >> 32;
  }

  // Claims the next block of round `gen` and gives the round's block count;
  // false once none is left or the round is no longer the current one.
  bool claim(std::uint64_t gen, const Slot& s, std::uint32_t* b,
             std::uint32_t* total) {
    std::uint64_t word = claims_.load(std::memory_order_acquire);
    for (;;) {
      if ((word >> 32) != gen) return false;
      const std::uint32_t next = static_cast<std::uint32_t>(word);
      *total = s.blocks.load(std::memory_order_relaxed);
      if (next >= *total) return false;
      if (claims_.compare_exchange_weak(word, word + 1,
                                        std::memory_order_acq_rel,
                                        std::memory_order_acquire)) {
        *b = next;
        return true;
      }
    }
  }

  void work_on(std::uint64_t gen, Slot& s) {
    std::uint32_t b, total;
    while (claim(gen, s, &b, &total)) {
      const std::ptrdiff_t block = s.block.load(std::memory_order_relaxed);
      const std::ptrdiff_t n = s.n.load(std::memory_order_relaxed);
      const std::ptrdiff_t begin = static_cast<std::ptrdiff_t>(b) * block;
      const std::ptrdiff_t end = n - begin < block ? n : begin + block;
      s.fn.load(std::memory_order_relaxed)(
          s.context.load(std::memory_order_relaxed), begin, end);
      const std::uint32_t done =
          s.finished.fetch_add(1, std::memory_order_acq_rel) + 1;
      if (done == total) {
        pthread_mutex_lock(&mutex_);
        if (caller_sleeping_) pthread_cond_signal(&caller_cv_);
        pthread_mutex_unlock(&mutex_);
      }
    }
  }

  void wait_finished(const Slot& s, std::uint32_t blocks) {
    auto done = [&] {
      return s.finished.load(std::memory_order_acquire) == blocks;
    };
    if (spin_until(done)) return;
    pthread_mutex_lock(&mutex_);
    caller_sleeping_ = true;
    while (!done()) pthread_cond_wait(&caller_cv_, &mutex_);
    caller_sleeping_ = false;
    pthread_mutex_unlock(&mutex_);
  }

  // A worker's life: wait for a round it takes part in, claim its blocks,
  // and wait again.
  void serve(int id) {
    inside_worker = true;
    std::uint64_t seen = 0;
    for (;;) {
      auto fresh = [&] { return current_generation() != seen; };
      if (!spin_until(fresh)) {
        pthread_mutex_lock(&mutex_);
        sleeping_[id] = true;
        while (!fresh() && !stopping_) pthread_cond_wait(&cv_[id], &mutex_);
        sleeping_[id] = false;
        const bool stop = stopping_;
        pthread_mutex_unlock(&mutex_);
        if (stop) return;
      }
      seen = current_generation();
      Slot& s = slots_[seen & 1];
      if (id < s.workers.load(std::memory_order_relaxed)) work_on(seen, s);
    }
  }

  static void* worker_main(void* data) {
    const Start* start = static_cast<const Start*>(data);
    start->pool->serve(start->id);
    return nullptr;
  }

  pthread_mutex_t mutex_;
  pthread_cond_t caller_cv_;
  pthread_cond_t cv_[kMaxWorkers];
  bool sleeping_[kMaxWorkers] = {};
  bool caller_sleeping_ = false;
  bool stopping_ = false;
  pthread_t thread_[kMaxWorkers];
  Start start_[kMaxWorkers];
  int started_ = 0;
  std::uint64_t generation_ = 0;  // written by the caller only
  std::atomic<std::uint64_t> claims_{0};
  std::atomic<bool> busy_{false};
  Slot slots_[2];
};

Pool pool;

void run_here(std::ptrdiff_t n, std::ptrdiff_t block, BlockFunction fn,
              void* context) {
  for (std::ptrdiff_t begin = 0; begin < n; begin += block) {
    fn(context, begin, n - begin < block ? n : begin + block);
  }
}

}  // namespace

void run_blocks(std::ptrdiff_t n, std::ptrdiff_t block, int threads,
                BlockFunction fn, void* context) {
  if (n <= 0) return;
  const std::ptrdiff_t blocks = (n + block - 1) / block;
  if (threads > 1 && blocks > 1 && blocks < 0xffffffffLL && !inside_worker &&
      getpid() == loading_process) {
    const int team = blocks < threads ? static_cast<int>(blocks) : threads;
    if (pool.run(n, block, static_cast<std::uint32_t>(blocks), team - 1, fn,
                 context)) {
      return;
    }
  }
  run_here(n, block, fn, context);
}

int usable_cores() {
#ifdef __linux__
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) return CPU_COUNT(&mask);
#endif
  return 0;
}

bool in_forked_child() { return getpid() != loading_process; }

// A forked child has none of its parent's workers to stop.
void stop_workers() {
  if (getpid() == loading_process) pool.stop();
}

}  // namespace nuro
