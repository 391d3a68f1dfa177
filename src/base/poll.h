// Interrupt checks from long native loops.
//
// The numeric cores run without R, so they receive the check as a plain
// function pointer: the .Call and .C glue passes R_CheckUserInterrupt, which
// returns when no interrupt is pending and otherwise jumps straight back to
// R's prompt; native programs without R pass nullptr. The cores call it only
// from frames that hold plain numbers and pointers (no object with a
// destructor), into memory that R owns or frees on the jump, so an
// interrupt leaves nothing behind.
//
// Checks are rationed by work: one per kPollWork elementary steps (a few
// milliseconds), so that their cost does not show even when each step is
// a single addition.
#ifndef NURO_POLL_H
#define NURO_POLL_H

namespace nuro {

typedef void (*InterruptCheck)();

constexpr double kPollWork = 16777216.0;  // 2^24 steps between checks

class WorkPoll {
 public:
  explicit WorkPoll(InterruptCheck check) : check_(check), left_(kPollWork) {}

  // Counts `steps` of work done and checks for an interrupt when the
  // allowance since the last check is used up.
  void add(double steps) {
    left_ -= steps;
    if (left_ <= 0.0 && check_ != nullptr) {
      left_ = kPollWork;
      check_();
    }
  }

 private:
  InterruptCheck check_;
  double left_;
};

}  // namespace nuro

#endif  // NURO_POLL_H
