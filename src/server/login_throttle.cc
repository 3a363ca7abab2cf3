/*
 * Counts failed logins per client address and turns the count into a wait. Failed and Admit stamp
 * the entry, Succeeded drops it, and Delay reports the wait without reserving anything. All of
 * them share entries_ under mu_, and Admit waits only after releasing the lock.
 */
#include "server/login_throttle.h"

#include <algorithm>

namespace vl {

// With the default options, failures 0 to 4 cost nothing, 5 gives 1 s, 6 gives 2 s and 9 gives 16
// s. At 10 the result would be 32 s, which is capped to 30 s. Capping the doublings at 30 keeps
// the shift well inside int64.
Clock::duration LoginThrottle::spacing(size_t failures) const {
  if (failures < opts_.freeFailures) return Clock::duration::zero();
  const size_t doublings = std::min<size_t>(failures - opts_.freeFailures, 30);
  const auto d = std::chrono::duration_cast<Clock::duration>(opts_.firstDelay) * (int64_t{1} << doublings);
  return std::min<Clock::duration>(d, opts_.maxDelay);
}

bool LoginThrottle::Admit(const std::string& address, std::stop_token stop) {
  Clock::time_point slot;
  {
    MutexLock lock(mu_);
    const auto now = clock_.Now();
    auto it = entries_.find(address);
    if (it == entries_.end()) return true;
    const auto gap = spacing(it->second.failures);
    // The reserved slot is written back to the entry, so a parallel attempt from the same address
    // starts one gap later than this one.
    slot = gap == Clock::duration::zero() ? now : std::max(now, it->second.lastSlot + gap);
    it->second.lastSlot = slot;
  }
  return clock_.WaitUntil(stop, slot);
}

Clock::duration LoginThrottle::Delay(const std::string& address) const {
  MutexLock lock(mu_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return Clock::duration::zero();
  const auto gap = spacing(it->second.failures);
  if (gap == Clock::duration::zero()) return gap;
  return std::max(Clock::duration::zero(), it->second.lastSlot + gap - clock_.Now());
}

void LoginThrottle::Failed(const std::string& address) {
  MutexLock lock(mu_);
  const auto now = clock_.Now();
  // Only entries idle longer than forgetAfter are pruned, so the table keeps growing when every
  // address is recent.
  if (entries_.size() >= opts_.keptAddresses) forgetLocked(now);
  Entry& e = entries_[address];
  ++e.failures;
  // The max keeps a slot that Admit has already reserved in the future.
  e.lastSlot = std::max(e.lastSlot, now);
}

void LoginThrottle::Succeeded(const std::string& address) {
  MutexLock lock(mu_);
  entries_.erase(address);
}

void LoginThrottle::forgetLocked(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.lastSlot > opts_.forgetAfter; });
}

// A bracketed form yields what lies inside the brackets. Otherwise the result is everything before
// the last colon, and an input without a colon comes back whole.
std::string ClientAddress(std::string_view remoteAddr) {
  if (!remoteAddr.empty() && remoteAddr.front() == '[') {
    const size_t close = remoteAddr.find(']');
    if (close != std::string_view::npos) return std::string(remoteAddr.substr(1, close - 1));
  }
  const size_t colon = remoteAddr.rfind(':');
  return std::string(colon == std::string_view::npos ? remoteAddr : remoteAddr.substr(0, colon));
}

}  // namespace vl
