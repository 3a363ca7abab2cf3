// The sync schedule: starts a sync run at a fixed interval (one minute to 30
// days, the configuration's SyncInterval in milliseconds).
//
// A listener thread owns the ticker. Callers never touch it: Start() and
// Stop() hand an on/off signal to the listener through a rendezvous channel
// and return once the listener has applied it, so a caller that reads Next()
// right after Start() sees the schedule on. Concurrent callers are served
// one after the other.
//
// While on, a tick loop thread runs the action once per period, the first
// one period after switching on. It keeps at most one pending tick: while an
// action runs, one further tick waits and the others are dropped. Switching
// on while on replaces the ticker, so there is never more than one live
// ticker. A stopped tick loop starts no further action; one that is inside
// its action finishes it without delaying Stop() and is joined later.
//
// While on, a watch thread also checks that runs get to their end: when no
// run has ended (RunEnded) within twice the period since the schedule was
// switched on or since the last run's end, it logs it and calls `missed`
// once, and again only after a further run has ended and another such
// window has passed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <stop_token>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace vl {

// When the next scheduled run is due. Not stored.
struct NextSync {
  Time Date;  // zero time while the schedule is off
  bool ScheduleEnabled = false;
  int64_t Interval = 0;  // milliseconds, as configured

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Date", "date", self.Date);
    v("ScheduleEnabled", "scheduleEnabled", self.ScheduleEnabled);
    v("Interval", "interval", self.Interval);
  }
};

// True for 60000..2592000000 milliseconds.
bool ValidSyncInterval(int64_t ms);

class SyncSchedule {
 public:
  struct Options {
    // One scheduled run, called on the tick loop's thread. Default: load the
    // sync configuration and StartSync with it.
    std::function<void()> action;
    // The configured interval in milliseconds. Default: the serving engine's
    // configuration's SyncInterval.
    std::function<int64_t()> interval;
    // The id the signal log line is tagged with. Default: the current run's.
    std::function<std::string()> runId;
    // The clock the ticks fall on (SteadyClock() when null); tests pass a
    // ManualClock. Must outlive the schedule.
    Clock* clock = nullptr;
    // Called on the watch thread when no run has ended within `window`
    // (twice the period); no watch thread while null.
    std::function<void(std::chrono::milliseconds window)> missed;
  };

  // Starts the listener. The schedule is off.
  explicit SyncSchedule(Options options);
  // Stops the ticker and the listener and joins every thread, waiting for an
  // action in progress to return.
  ~SyncSchedule();
  SyncSchedule(const SyncSchedule&) = delete;
  SyncSchedule& operator=(const SyncSchedule&) = delete;

  // Switch the schedule on / off; return when the listener has applied the
  // signal. The interval is read when the signal is applied; an invalid one
  // logs "Sync Schedule not initialized. Invalid Sync Interval: %d" and
  // leaves the schedule off. Thread-safe.
  void Start();
  void Stop();

  // A copy of the next-sync record, with ScheduleEnabled and the configured
  // Interval filled in. Thread-safe.
  NextSync Next() const;

  // A run got to its end (the missed-run watch starts a new window).
  // Thread-safe.
  void RunEnded();

 private:
  struct Signal {
    bool on = false;
    std::latch* applied = nullptr;  // counted down by the listener
  };
  class TickLoop;
  class Watch;

  void send(bool on);
  void listen(std::stop_token stop);
  void handleSyncScheduleSignal(bool on);  // listener thread only
  void retireTicker();                     // listener thread only
  void tick(std::stop_token stop, Time tickTime, std::chrono::nanoseconds period);

  const Options options_;
  Clock& clock_;  // options_.clock or the steady clock

  Channel<Signal> signals_;  // syncScheduleSignal: callers -> listener, unbuffered

  // Touched by the listener thread only (and the destructor after joining it).
  std::unique_ptr<TickLoop> ticker_;           // the live ticker, if any
  std::list<std::unique_ptr<TickLoop>> retired_;  // stopped, maybe still inside an action
  std::unique_ptr<Watch> watch_;               // the missed-run watch while on

  mutable Mutex mu_;
  Time nextDate_ GUARDED_BY(mu_);         // written by the listener and the tick loop
  bool active_ GUARDED_BY(mu_) = false;  // syncScheduleActive; written by the listener
  Clock::time_point lastEnd_ GUARDED_BY(mu_) = Clock::time_point::min();  // RunEnded

  std::jthread listener_;  // last member: started after everything above exists
};

// Where the sync engine keeps the service's schedule (sync/engine.h), made
// by the first Start/Stop below with a valid interval.
struct ScheduleSlot {
  Mutex lock;  // held only to make, copy or take the schedule
  std::shared_ptr<SyncSchedule> schedule GUARDED_BY(lock);
  // One switch at a time (ToggleSyncSchedule); taken before `lock`.
  Mutex toggle;
};

// The serving engine's schedule (created by the first Start/Stop with a
// valid interval; an invalid one logs the error line and creates nothing,
// and a later call tries again). Nothing without a serving engine.
void StartSyncSchedule();
void StopSyncSchedule();
// Stops the serving engine's schedule when it runs, starts it otherwise;
// one switch at a time, so two concurrent switches each flip it once.
void ToggleSyncSchedule();
// The schedule's record; off with the configured interval when no schedule
// exists.
NextSync GetNextSync();
// Stops and joins the serving engine's schedule and forgets it (the
// service's stop, app/service.h, and the engine's; tests). A later Start
// makes a new one.
void ShutdownSyncSchedule();
// The same for the schedule of `slot` (the engine's stop).
void ShutdownSchedule(ScheduleSlot& slot);
// Tells the serving engine's schedule, if any, that a run got to its end.
void NoteSyncRunEnded();

}  // namespace vl
