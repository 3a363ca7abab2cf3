#include "base/clock.h"

#include <iterator>

namespace vl {
namespace {

class Steady final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::stop_token stop, time_point deadline) override {
    // The lock only serves the wait: nothing notifies it but the stop.
    Mutex m;
    std::condition_variable_any cv;
    MutexLock lock(m);
    return !cv.wait_until(m, stop, deadline, [] { return false; }) && !stop.stop_requested();
  }
};

}  // namespace

Clock& SteadyClock() {
  static auto* clock = new Steady;
  return *clock;
}

Clock::time_point ManualClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

bool ManualClock::WaitUntil(std::stop_token stop, time_point deadline) {
  MutexLock lock(mu_);
  if (now_ >= deadline) return true;
  auto mine = deadlines_.insert(deadline);
  cv_.notify_all();
  // The wait unlocks and relocks mu_ around its sleep; the predicate runs
  // with it held.
  const bool reached = cv_.wait(mu_, stop, [&]() REQUIRES(mu_) { return now_ >= deadline; });
  deadlines_.erase(mine);
  return reached;
}

void ManualClock::Advance(duration d) {
  MutexLock lock(mu_);
  now_ += d;
  cv_.notify_all();
}

void ManualClock::AwaitSleepers(size_t n) {
  MutexLock lock(mu_);
  // A waiter whose deadline has been reached no longer counts, even before
  // it wakes.
  while (static_cast<size_t>(std::distance(deadlines_.upper_bound(now_), deadlines_.end())) < n) cv_.wait(mu_);
}

}  // namespace vl
