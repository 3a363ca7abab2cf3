// The clock that timed threads read and wait on: the steady clock in the
// service, a manual clock in tests, so a test moves time on by a step and
// waits for what that step causes instead of sleeping and counting.
//
// Thread-safety: every member of both clocks may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <set>
#include <stop_token>

#include "base/thread_annotations.h"

namespace vl {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual time_point Now() const = 0;
  // Blocks until Now() >= deadline or a stop is requested. Answers true when
  // the deadline was reached, false when stopped first.
  virtual bool WaitUntil(std::stop_token stop, time_point deadline) = 0;
};

// The process-wide steady clock. Never destroyed.
Clock& SteadyClock();

// A clock that moves only when told. Starts at an arbitrary fixed point.
class ManualClock final : public Clock {
 public:
  time_point Now() const override;
  bool WaitUntil(std::stop_token stop, time_point deadline) override;

  // Moves the time on and wakes the waiters whose deadline it reaches.
  void Advance(duration d);
  // Blocks until at least `n` threads wait in WaitUntil for a deadline not
  // yet reached; tests call it to know a timed thread has gone back to sleep.
  void AwaitSleepers(size_t n);

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  time_point now_ GUARDED_BY(mu_){std::chrono::hours(1)};
  std::multiset<time_point> deadlines_ GUARDED_BY(mu_);  // one per thread in WaitUntil
};

}  // namespace vl
