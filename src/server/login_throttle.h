// Throttling of failed logins by client address: the first five failures
// in a row cost nothing; after them each further attempt from that address
// is answered no sooner than 1 s after the previous one, the spacing
// doubling with every further failure up to 30 s. A success clears the
// address; other addresses are never affected. An address not heard from
// for a quarter of an hour is forgotten once many are kept, so the table
// stays bounded.
//
// Concurrent attempts from one address queue behind each other: each one
// takes the next free slot, so sending attempts in parallel gains nothing.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/clock.h"
#include "base/thread_annotations.h"

namespace vl {

class LoginThrottle {
 public:
  struct Options {
    size_t freeFailures = 5;
    std::chrono::milliseconds firstDelay{1000};
    std::chrono::milliseconds maxDelay{30000};
    size_t keptAddresses = 4096;             // forgetting starts above this
    std::chrono::minutes forgetAfter{15};
  };

  // `clock` must outlive the throttle.
  explicit LoginThrottle(Clock& clock) : LoginThrottle(clock, Options{}) {}
  LoginThrottle(Clock& clock, Options opts) : clock_(clock), opts_(opts) {}

  // Waits until an attempt from `address` may be judged (at once unless the
  // address is throttled). False only when `stop` was requested first.
  bool Admit(const std::string& address, std::stop_token stop = {});
  // The time an attempt from `address` would wait now (for tests and logs).
  Clock::duration Delay(const std::string& address) const;
  // Records the outcome of the attempt just admitted.
  void Failed(const std::string& address);
  void Succeeded(const std::string& address);

 private:
  struct Entry {
    size_t failures = 0;
    Clock::time_point lastSlot{};  // when the latest attempt was let through
  };
  Clock::duration spacing(size_t failures) const;
  void forgetLocked(Clock::time_point now) REQUIRES(mu_);

  Clock& clock_;
  const Options opts_;
  mutable Mutex mu_;  // guards entries_
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
};

// The host part of a request's remote address ("1.2.3.4:5678" -> "1.2.3.4",
// "[::1]:80" and "::1:80" -> "::1").
std::string ClientAddress(std::string_view remoteAddr);

}  // namespace vl
