// A long native call that R's thread can walk away from.
//
// Some work runs inside one library call that cannot be polled from the
// inside (a LAPACK routine that takes tens of seconds). run_detached() runs
// such a task on a thread of its own, on storage that the task owns, while
// R's thread waits in short slices and checks for an interrupt between
// them. When the user interrupts, R's thread lets go of the task and jumps
// back to R as usual; the worker runs to the end on its own storage and
// then frees the task itself. Nothing that the worker uses is ever freed
// under it, and R's memory is never touched by it: the task copies its
// inputs before it starts and R's thread copies its results out after it
// has finished.
//
// Orphans are bounded: a worker that R's thread let go of keeps a core and
// its copies until LAPACK returns, so a new task that wants a thread waits
// (interruptibly, and saying so) while kMaxOrphans of them still run.
// Interrupting that wait starts nothing. However often a user presses
// Ctrl-C, at most kMaxOrphans workers run on unwatched, and at most one
// more is watched by R's thread.
//
// This is not a way to spread work over cores (that is parallel.h): it
// adds one thread, which does what R's thread would otherwise do, and the
// results are the same bits as on R's thread.
//
// Rules for a task: run() calls no R API, throws nothing, and touches only
// the task's own members. The prepare and collect steps of run_detached()
// run on R's thread and may call R (allocate, raise an error); any jump out
// of them, or out of the wait, releases the task through R_UnwindProtect,
// and crosses only frames without destructors.
#ifndef NURO_WORKER_H
#define NURO_WORKER_H

#include <R.h>
#include <Rinternals.h>
#include <pthread.h>
#include <unistd.h>

#include <ctime>

namespace nuro {

// The workers that run on after R's thread let go of them. A plain counter
// under a mutex: R's thread adds one when it lets go of a running task, the
// worker takes it away after it has freed the task, and a task that wants
// a thread waits on the condition until the count is below the limit.
//
// The count belongs to the process that loaded the library. A child forked
// from it (parallel::mclapply) inherits the count but none of the workers,
// which would never take themselves away there, and maybe a mutex that a
// worker held at the fork: a forked child neither counts nor waits.
constexpr int kMaxOrphans = 1;

// The orphans' threads are kept, to be joined: the finished ones when the
// next orphan is recorded, and all of them, each waited for, when the
// library is unloaded (join_orphans), so that no worker still runs the
// library's code when it is unmapped. The bound on orphans keeps the list
// short: at most kMaxOrphans + 1 run, and the finished ones leave it at the
// next record.
constexpr int kOrphanSlots = 8;

struct OrphanCount {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  int count;
  int held;
  pthread_t thread[kOrphanSlots];
  bool finished[kOrphanSlots];
};
inline OrphanCount orphans = {PTHREAD_MUTEX_INITIALIZER,
                              PTHREAD_COND_INITIALIZER, 0, 0, {}, {}};
inline const pid_t orphans_process = getpid();

inline bool counts_orphans() noexcept { return getpid() == orphans_process; }

// Under orphans.mutex: joins the orphans' threads that have finished (each
// has at most its last instructions to run) and keeps the others.
inline void join_finished_orphans() noexcept {
  int kept = 0;
  for (int q = 0; q < orphans.held; ++q) {
    if (orphans.finished[q]) {
      pthread_join(orphans.thread[q], nullptr);
    } else {
      orphans.thread[kept] = orphans.thread[q];
      orphans.finished[kept++] = false;
    }
  }
  orphans.held = kept;
}

// Waits for every orphan to end and joins its thread: the unload hook's
// part, after which no thread of this library runs.
inline void join_orphans() noexcept {
  if (!counts_orphans()) return;
  pthread_mutex_lock(&orphans.mutex);
  const int held = orphans.held;
  pthread_t thread[kOrphanSlots];
  for (int q = 0; q < held; ++q) thread[q] = orphans.thread[q];
  orphans.held = 0;
  pthread_mutex_unlock(&orphans.mutex);
  for (int q = 0; q < held; ++q) pthread_join(thread[q], nullptr);
}

// POSIX threads, with no C++ templates that would put symbols into the
// shared library's table, and with a stack size of our choosing: LAPACK
// needs more than the 512 KiB that some platforms give a new thread.
class DetachedTask {
 public:
  DetachedTask() {
    pthread_mutex_init(&mutex_, nullptr);
    pthread_cond_init(&finished_cv_, nullptr);
  }
  virtual ~DetachedTask() {
    pthread_cond_destroy(&finished_cv_);
    pthread_mutex_destroy(&mutex_);
  }
  DetachedTask(const DetachedTask&) = delete;
  DetachedTask& operator=(const DetachedTask&) = delete;

  // The work, on the worker thread: no R API, no exception.
  virtual void run() noexcept = 0;

  // Called on R's thread when it lets go of the running task: a task that
  // can stop early (between library calls) is told that nobody waits for
  // its result. It must only set a flag that run() reads.
  virtual void cancel() noexcept {}

  // Whether the task runs long enough to be worth a thread of its own; a
  // short one runs on R's thread (it ends long before a user would press
  // Ctrl-C twice, and starting a thread would cost more than it saves).
  virtual bool worth_a_thread() const noexcept { return true; }

  // Starts run() on a new thread, or runs it here when it is short or no
  // thread can be started (it then cannot be interrupted, but completes).
  void start() noexcept {
    started_ = true;
    pthread_attr_t attr;
    bool threaded = worth_a_thread() && pthread_attr_init(&attr) == 0;
    if (threaded) {
      pthread_attr_setstacksize(&attr, kStackBytes);
      threaded = pthread_create(&thread_, &attr, thread_main, this) == 0;
      pthread_attr_destroy(&attr);
    }
    threaded_ = threaded;
    if (!threaded) {
      run();
      finished_ = true;
    }
  }

  // Waits at most `ms` milliseconds; true once run() has returned.
  bool wait_finished(int ms) noexcept {
    const timespec until = deadline_after(ms);
    pthread_mutex_lock(&mutex_);
    int waited = 0;
    while (!finished_ && waited == 0)
      waited = pthread_cond_timedwait(&finished_cv_, &mutex_, &until);
    const bool finished = finished_;
    pthread_mutex_unlock(&mutex_);
    return finished;
  }

  // R's thread lets go: the task is deleted now when it never started or
  // has finished (its thread joined), and by the worker when it finishes
  // otherwise (it is then an orphan until it has, and its thread is kept
  // to be joined).
  static void release(DetachedTask* task) noexcept {
    pthread_mutex_lock(&task->mutex_);
    const bool now = !task->started_ || task->finished_;
    task->abandoned_ = !now;
    if (task->abandoned_) {
      task->cancel();
      record_orphan(task->thread_);
    }
    pthread_mutex_unlock(&task->mutex_);
    if (now) {
      if (task->threaded_) pthread_join(task->thread_, nullptr);
      delete task;
    }
  }

  // The absolute time `ms` milliseconds from now, for a timed wait.
  static timespec deadline_after(int ms) noexcept {
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += static_cast<long>(ms) * 1000000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    return until;
  }

 private:
  static constexpr std::size_t kStackBytes = 8u << 20;

  // The signal is sent under the lock: once the lock is released, R's
  // thread may delete the task, so the worker touches it no more unless
  // R's thread has let go.
  // An orphan leaves the count only after its task (and the copies it
  // owns) is freed, so that a task that waited for it finds the memory.
  static void* thread_main(void* data) {
    DetachedTask* task = static_cast<DetachedTask*>(data);
    task->run();
    pthread_mutex_lock(&task->mutex_);
    task->finished_ = true;
    const bool orphan = task->abandoned_;
    pthread_cond_broadcast(&task->finished_cv_);
    pthread_mutex_unlock(&task->mutex_);
    if (orphan) {
      delete task;
      orphan_finished(pthread_self());
    }
    return nullptr;
  }

  // R's thread counts a new orphan and keeps its thread (or, were the list
  // ever full, detaches it as it would be without the list).
  static void record_orphan(pthread_t thread) noexcept {
    if (!counts_orphans()) {
      pthread_detach(thread);
      return;
    }
    pthread_mutex_lock(&orphans.mutex);
    join_finished_orphans();
    if (orphans.held < kOrphanSlots) {
      orphans.thread[orphans.held] = thread;
      orphans.finished[orphans.held++] = false;
    } else {
      pthread_detach(thread);
    }
    ++orphans.count;
    pthread_cond_broadcast(&orphans.changed);
    pthread_mutex_unlock(&orphans.mutex);
  }

  // The orphan's own thread, after its task is freed: it leaves the count
  // and marks its thread as ready to be joined.
  static void orphan_finished(pthread_t self) noexcept {
    if (!counts_orphans()) return;
    pthread_mutex_lock(&orphans.mutex);
    for (int q = 0; q < orphans.held; ++q) {
      if (pthread_equal(orphans.thread[q], self)) orphans.finished[q] = true;
    }
    --orphans.count;
    pthread_cond_broadcast(&orphans.changed);
    pthread_mutex_unlock(&orphans.mutex);
  }

  pthread_mutex_t mutex_;
  pthread_cond_t finished_cv_;
  pthread_t thread_;
  bool started_ = false;
  bool threaded_ = false;
  bool finished_ = false;
  bool abandoned_ = false;
};

// Waits at most `ms` milliseconds for the orphans to fall below the limit;
// true once they have.
inline bool orphans_below_limit(int ms) noexcept {
  if (!counts_orphans()) return true;
  const timespec until = DetachedTask::deadline_after(ms);
  pthread_mutex_lock(&orphans.mutex);
  int waited = 0;
  while (orphans.count >= kMaxOrphans && waited == 0)
    waited = pthread_cond_timedwait(&orphans.changed, &orphans.mutex, &until);
  const bool below = orphans.count < kMaxOrphans;
  pthread_mutex_unlock(&orphans.mutex);
  return below;
}

// How long R's thread waits between two interrupt checks.
constexpr int kWaitSliceMs = 20;

struct DetachedCall {
  DetachedTask* task;
  void (*prepare)(DetachedTask*);  // R's thread, before the start
  SEXP (*collect)(DetachedTask*);  // R's thread, after the finish
  const char* waiting;             // the message while orphans are waited for
};

// Says `text` through R's message(), so that it can be muffled or caught as
// any other message.
inline void r_message(const char* text) {
  SEXP call = PROTECT(Rf_lang2(Rf_install("message"), Rf_mkString(text)));
  Rf_eval(call, R_BaseEnv);
  UNPROTECT(1);
}

// A task that wants a thread first waits for the orphans to fall below the
// limit, before prepare() copies anything.
inline SEXP detached_body(void* data) {
  DetachedCall* call = static_cast<DetachedCall*>(data);
  if (call->task->worth_a_thread() && !orphans_below_limit(0)) {
    r_message(call->waiting);
    while (!orphans_below_limit(kWaitSliceMs)) R_CheckUserInterrupt();
  }
  call->prepare(call->task);
  call->task->start();
  while (!call->task->wait_finished(kWaitSliceMs)) R_CheckUserInterrupt();
  return call->collect(call->task);
}

inline void detached_cleanup(void* data, Rboolean) {
  DetachedTask::release(static_cast<DetachedCall*>(data)->task);
}

// Prepares, runs and collects `task`, whose ownership passes to this call;
// `cont` comes from R_MakeUnwindCont() and is protected by the caller,
// which must have made it before allocating the task. `waiting` is the
// message given when the task must first wait for orphans. Returns
// collect()'s value; an interrupt or an R error on the way releases the
// task and goes on to R.
inline SEXP run_detached(DetachedTask* task, SEXP cont,
                         void (*prepare)(DetachedTask*),
                         SEXP (*collect)(DetachedTask*),
                         const char* waiting) {
  DetachedCall call = {task, prepare, collect, waiting};
  return R_UnwindProtect(detached_body, &call, detached_cleanup, &call, cont);
}

}  // namespace nuro

#endif  // NURO_WORKER_H
