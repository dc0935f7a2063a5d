#ifndef KORVANE_COMMON_INTERRUPT_H
#define KORVANE_COMMON_INTERRUPT_H

#include <chrono>

#include "common/rcpp_armadillo.h"

// Ctrl-C during a run. The host's own check jumps straight back to the host when an
// interrupt is pending, over the destructors of the stores and of the random-number scope.
// Rcpp::checkUserInterrupt runs it inside R_ToplevelExec, where the jump ends, and then
// throws Rcpp::internal::InterruptedException, which unwinds the C++ frames normally; the
// entry layer turns it back into the host's interrupt.
inline void check_user_interrupt() { Rcpp::checkUserInterrupt(); }

// The iteration loop polls the host at most once every 100 ms of wall time: a clock read
// per iteration costs nothing next to an iteration, and an interrupt still takes effect
// within about the time of one iteration at any trial size.
class InterruptPoll {
 public:
  void poll() {
    const clock::time_point now = clock::now();
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    check_user_interrupt();
  }

 private:
  using clock = std::chrono::steady_clock;
  clock::time_point last_ = clock::now();
};

// Inner loops whose length the user controls (the replicates drawn into a cell, the trials
// of a rejection sampler) poll the host every 65536 passes, about once a millisecond.
class WorkCounter {
 public:
  void tick() {
    if (++count_ < 65536u) return;
    count_ = 0;
    check_user_interrupt();
  }

 private:
  unsigned count_ = 0;
};

#endif
