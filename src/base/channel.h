// Channel<T>: an unbuffered hand-off between threads (a rendezvous). A send
// completes only when a receiver has taken the value; until then the sender
// waits. Used where one task hands a value to another without a queue in
// between (the run's status pushes to the progress broker).
//
// Every wait can be abandoned: through a std::stop_token (the owning
// jthread's), a time-out, or Close(). An abandoned send takes its value back,
// so a value is either received exactly once or not at all.
//
// Close() is final: later and waiting sends and receives fail at once.
//
// Thread-safe: any number of senders and receivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/thread_annotations.h"

namespace vl {

template <class T>
class Channel {
 public:
  using Clock = std::chrono::steady_clock;

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Waits until a receiver takes `value`. False when the channel is closed
  // or `stop` is requested before that; the value is then dropped.
  bool Send(T value, std::stop_token stop = {}) {
    return send(std::move(value), stop, std::nullopt);
  }
  // Send that gives up after `timeout`.
  template <class Rep, class Period>
  bool SendFor(T value, std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    return send(std::move(value), stop, Clock::now() + timeout);
  }

  // Waits for a value. nullopt when the channel is closed or `stop` is
  // requested first.
  std::optional<T> Receive(std::stop_token stop = {}) { return receive(stop, std::nullopt); }
  // Receive that gives up after `timeout`.
  template <class Rep, class Period>
  std::optional<T> ReceiveFor(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    return receive(stop, Clock::now() + timeout);
  }

  // Closes the channel and wakes every waiting sender and receiver.
  void Close() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return closed_;
  }

 private:
  using Deadline = std::optional<Clock::time_point>;

  // Waits for pred with mu_ held (the wait releases it while asleep); false
  // when stopped or timed out first.
  template <class Pred>
  bool waitFor(std::stop_token& stop, const Deadline& deadline, Pred pred) REQUIRES(mu_) {
    if (deadline) return cv_.wait_until(mu_, stop, *deadline, pred);
    return cv_.wait(mu_, stop, pred);
  }

  bool send(T value, std::stop_token stop, Deadline deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    // One value at a time: wait until the previous sender's value was taken.
    if (!waitFor(stop, deadline, [&]() REQUIRES(mu_) { return closed_ || !slot_.has_value(); })) return false;
    if (closed_) return false;
    slot_.emplace(std::move(value));
    const uint64_t mine = ++putCount_;
    cv_.notify_all();
    waitFor(stop, deadline, [&]() REQUIRES(mu_) { return closed_ || takenCount_ >= mine; });
    if (takenCount_ >= mine) return true;
    // Not taken: the slot still holds our value (nobody else fills a full
    // slot and receivers take nothing once closed), so take it back and
    // undo its count, keeping putCount_ == takenCount_ while the slot is empty.
    slot_.reset();
    --putCount_;
    cv_.notify_all();
    return false;
  }

  std::optional<T> receive(std::stop_token stop, Deadline deadline) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!waitFor(stop, deadline, [&]() REQUIRES(mu_) { return closed_ || slot_.has_value(); })) {
      return std::nullopt;
    }
    if (closed_) return std::nullopt;
    std::optional<T> out(std::move(*slot_));
    slot_.reset();
    ++takenCount_;
    cv_.notify_all();
    return out;
  }

  mutable Mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_ GUARDED_BY(mu_);    // the value on offer, at most one
  uint64_t putCount_ GUARDED_BY(mu_) = 0;    // values offered and not taken back
  uint64_t takenCount_ GUARDED_BY(mu_) = 0;  // values received
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace vl
