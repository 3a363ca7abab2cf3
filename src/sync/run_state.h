// The current sync run's record and its status notifier, owned by the sync
// engine (sync/engine.h; Run() there reaches the serving engine's).
//
// The engine's tasks write the run record while the notifier's update tasks
// recompute its derived fields and render it, so the record sits behind one
// mutex: Update() changes it under the lock, Snapshot() copies it out. The
// batch counters are shared handles (BatchMap) that batch tasks may count
// into without that lock. Never call SendStatus, Save or the notifier
// operations from inside an Update() function (they take the lock).
//
// Publishing: SendStatus() renders the run and hands the JSON over the
// notifier channel, waiting until a receiver takes it (the progress broker).
// The service's engine publishes on the channel the service made for it and
// its web application.
//
// The notifier: StartStatusNotifier() starts one thread owned by this
// object that ticks every 300 ms on the run's clock; at every tick it
// updates the record (updateStatus) and pushes it (SendStatus). A push waits
// for the receiver; ticks that fall meanwhile are dropped. At the first
// update that finds 100 % it pushes that record and stops. Starting a
// notifier stops the previous one first (a push it was waiting to hand over
// is abandoned). StopStatusNotifier() and the destructor stop the thread,
// abandon its waiting push and join it.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/channel.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "data/sync_run.h"

namespace vl {

using StatusNotifierChannel = Channel<std::string>;

// The run's status channel: the engine's run publishes on it and the web
// application's progress broker receives from it; the service makes one and
// hands it to both. When the receiver stops for good it closes the channel
// (Channel::Close), so a push waiting on it gives up and later pushes are
// dropped at once instead of waiting for ever.

class CurrentRun {
 public:
  static constexpr std::chrono::milliseconds kTickInterval{300};

  // `notifier` may be null: then nothing is pushed and no notifier starts.
  // The notifier ticks on `clock`, which must outlive this object.
  explicit CurrentRun(std::shared_ptr<StatusNotifierChannel> notifier, Clock& clock = SteadyClock());
  ~CurrentRun();
  CurrentRun(const CurrentRun&) = delete;
  CurrentRun& operator=(const CurrentRun&) = delete;

  // A copy of the record (batch maps shared, see BatchMap).
  SyncRun Snapshot() const;
  // Calls change(SyncRun&) under the lock and answers its result. Use it for
  // every write, and for check-and-set steps that must be one indivisible step.
  template <class F>
  std::invoke_result_t<F, SyncRun&> Update(F&& change) {
    MutexLock lock(mu_);
    return std::forward<F>(change)(run_);
  }
  // The current record's JSON.
  std::string JSON() const;

  // updateStatus() on the record, then stores it in `store` (SyncRun::Save
  // semantics).
  vl::Status Save(const StoreSlot& store);
  // updateStatus() on the record.
  void UpdateStatus();
  // Renders the record and waits until the receiver takes it. Nothing when
  // there is no channel; `stop` abandons the wait, and a closed channel
  // ends it at once.
  void SendStatus(std::stop_token stop = {});

  void StartStatusNotifier();
  void StopStatusNotifier();
  // True while a ticker runs (tests).
  bool NotifierTicking() const;

 private:
  class Notifier;

  Clock& clock_;
  const std::shared_ptr<StatusNotifierChannel> channel_;

  mutable Mutex mu_;
  SyncRun run_ GUARDED_BY(mu_);

  // Guards notifier_; held while a notifier starts or stops (joins), never
  // taken by the notifier's own tasks.
  mutable Mutex lifecycleMu_;
  std::unique_ptr<Notifier> notifier_ GUARDED_BY(lifecycleMu_);
};

}  // namespace vl
