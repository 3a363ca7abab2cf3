#include "sync/schedule.h"

#include <optional>
#include <utility>

#include "base/strings.h"
#include "data/app_config.h"
#include "util/interval.h"
#include "data/sync_config.h"
#include "log/log.h"
#include "sync/alerts.h"
#include "sync/engine.h"
#include "data/service_data.h"

namespace vl {

using std::chrono::nanoseconds;

bool ValidSyncInterval(int64_t ms) { return ms >= kMinSyncIntervalMs && ms <= kMaxSyncIntervalMs; }

// One ticker and its tick loop, on one thread. Ticks fall on a grid of
// periods from the start. When an action overruns, the first tick that fell
// during it is kept (run at once when the action returns) and the rest are
// dropped: the one-slot ticker channel, without a second thread.
class SyncSchedule::TickLoop {
 public:
  TickLoop(SyncSchedule& owner, nanoseconds period, Clock::time_point steadyStart, Time start)
      : owner_(owner),
        clock_(owner.clock_),
        period_(period),
        steadyStart_(steadyStart),
        start_(start),
        thread_([this](std::stop_token st) { run(st); }) {}

  // Joins: waits for an action in progress.
  ~TickLoop() = default;

  // No further tick is taken; returns at once.
  void Stop() { thread_.request_stop(); }
  bool Finished() const { return finished_.load(); }

 private:
  Time wallTime(Clock::time_point tp) const {
    return start_.Add(std::chrono::duration_cast<nanoseconds>(tp - steadyStart_));
  }

  void run(std::stop_token st) {
    Clock::time_point nextGrid = steadyStart_ + period_;
    std::optional<Clock::time_point> pending;
    while (!st.stop_requested()) {
      if (!pending) {
        if (!clock_.WaitUntil(st, nextGrid)) break;
        pending = nextGrid;
        nextGrid += period_;
      }
      const Clock::time_point fired = *pending;
      pending.reset();
      owner_.tick(st, wallTime(fired), period_);
      const Clock::time_point now = clock_.Now();
      if (nextGrid <= now) {
        pending = nextGrid;
        nextGrid += period_ * ((now - nextGrid) / period_ + 1);
      }
    }
    finished_.store(true);
  }

  SyncSchedule& owner_;
  Clock& clock_;
  const nanoseconds period_;
  const Clock::time_point steadyStart_;
  const Time start_;  // wall time of steadyStart_, UTC
  std::atomic<bool> finished_{false};
  std::jthread thread_;  // last: starts after the members above exist
};

// The missed-run watch of one switch-on (see schedule.h), on its own thread.
class SyncSchedule::Watch {
 public:
  Watch(SyncSchedule& owner, nanoseconds period, Clock::time_point start)
      : owner_(owner), window_(period * 2), start_(start), thread_([this](std::stop_token st) { run(st); }) {}

 private:
  void run(std::stop_token st) {
    Clock& clock = owner_.clock_;
    Clock::time_point from = start_;  // the window being watched starts here
    Clock::time_point deadline = from + window_;
    bool alerted = false;
    while (clock.WaitUntil(st, deadline)) {
      Clock::time_point ended;
      {
        MutexLock lock(owner_.mu_);
        ended = owner_.lastEnd_;
      }
      if (ended > from) {
        from = ended;
        alerted = false;
        deadline = from + window_;
        continue;
      }
      deadline += window_;
      if (alerted) continue;
      alerted = true;
      const auto window = std::chrono::duration_cast<std::chrono::milliseconds>(window_);
      Log(kError, Sprintf("No sync run has completed within twice the sync interval (%s)",
                          DaysHoursMinutes(window.count()).c_str()),
          Echo::kConsole);
      owner_.options_.missed(window);
    }
  }

  SyncSchedule& owner_;
  const nanoseconds window_;
  const Clock::time_point start_;
  std::jthread thread_;  // last: starts after the members above exist
};

SyncSchedule::SyncSchedule(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SteadyClock()),
      listener_([this](std::stop_token st) { listen(st); }) {}

SyncSchedule::~SyncSchedule() {
  signals_.Close();
  listener_.request_stop();
  if (listener_.joinable()) listener_.join();
  watch_.reset();
  if (ticker_) ticker_->Stop();
  for (auto& loop : retired_) loop->Stop();
  ticker_.reset();
  retired_.clear();
}

void SyncSchedule::Start() { send(true); }
void SyncSchedule::Stop() { send(false); }

void SyncSchedule::send(bool on) {
  std::latch applied(1);
  // A send fails only when the schedule is being destroyed.
  if (signals_.Send(Signal{on, &applied})) applied.wait();
}

NextSync SyncSchedule::Next() const {
  NextSync out;
  {
    MutexLock lock(mu_);
    out.Date = nextDate_;
    out.ScheduleEnabled = active_;
  }
  out.Interval = options_.interval ? options_.interval() : 0;
  return out;
}

void SyncSchedule::RunEnded() {
  const Clock::time_point now = clock_.Now();
  MutexLock lock(mu_);
  lastEnd_ = now;
}

void SyncSchedule::listen(std::stop_token stop) {
  while (std::optional<Signal> signal = signals_.Receive(stop)) {
    handleSyncScheduleSignal(signal->on);
    signal->applied->count_down();
  }
}

void SyncSchedule::retireTicker() {
  // Loops that finished are joined here; a loop still inside its action is
  // kept until it returns (or until the destructor).
  std::erase_if(retired_, [](const std::unique_ptr<TickLoop>& loop) { return loop->Finished(); });
  if (ticker_) {
    ticker_->Stop();
    retired_.push_back(std::move(ticker_));
  }
}

void SyncSchedule::handleSyncScheduleSignal(bool on) {
  LogId(kDebug, options_.runId ? options_.runId() : std::string(),
        Sprintf("Sync Schedule Signal called: %s", on ? "true" : "false"), Echo::kConsole);
  if (on) {
    const int64_t ms = options_.interval ? options_.interval() : 0;
    if (!ValidSyncInterval(ms)) {
      Log(kError, Sprintf("Sync Schedule not initialized. Invalid Sync Interval: %lld", static_cast<long long>(ms)),
          Echo::kConsole);
      return;
    }
    retireTicker();
    const nanoseconds period = std::chrono::milliseconds(ms);
    const Clock::time_point steadyStart = clock_.Now();
    const Time start = Time::NowUTC();
    {
      MutexLock lock(mu_);
      active_ = true;
      nextDate_ = start.Add(period);
    }
    ticker_ = std::make_unique<TickLoop>(*this, period, steadyStart, start);
    watch_.reset();
    if (options_.missed) watch_ = std::make_unique<Watch>(*this, period, steadyStart);
    Log(kDebug, "Sync Schedule Active: true", Echo::kConsole);
    return;
  }
  retireTicker();
  watch_.reset();
  Log(kDebug, "Scheduled sync ticker stopped", Echo::kConsole);
  {
    MutexLock lock(mu_);
    active_ = false;
    nextDate_ = Time();
  }
  Log(kDebug, "Sync Schedule Active: false", Echo::kConsole);
}

void SyncSchedule::tick(std::stop_token stop, Time tickTime, nanoseconds period) {
  {
    // Checked under the lock the listener takes to switch off, so a stopped
    // loop never writes a due date after the switch.
    MutexLock lock(mu_);
    if (stop.stop_requested()) return;
    nextDate_ = tickTime.Add(period);
  }
  Log(kInfo, "Starting sync...", Echo::kConsole);
  if (options_.action) options_.action();
}

// ---- the process-wide schedule ----

namespace {

SyncSchedule::Options processOptions() {
  SyncSchedule::Options o;
  o.action = [] { StartSync(LoadSyncConfig(runData().config)); };
  o.interval = [] { return runData().config.Get().SyncInterval; };
  o.runId = [] { return CurrentRunId(); };
  o.missed = [](std::chrono::milliseconds window) {
    if (AlertSender* alerts = runAlerts()) alerts->ScheduleMissed(window);
  };
  return o;
}

// The serving engine's schedule, if it has one.
std::shared_ptr<SyncSchedule> servingSchedule() {
  ScheduleSlot* g = servingScheduleSlot();
  if (g == nullptr) return nullptr;
  MutexLock lock(g->lock);
  return g->schedule;
}

// initSyncSchedule: the schedule, created once the interval is valid.
std::shared_ptr<SyncSchedule> initSyncSchedule() {
  ScheduleSlot* slot = servingScheduleSlot();
  if (slot == nullptr) return nullptr;
  {
    MutexLock lock(slot->lock);
    if (slot->schedule) return slot->schedule;
  }
  const int64_t ms = runData().config.Get().SyncInterval;
  if (!ValidSyncInterval(ms)) {
    Log(kError, Sprintf("Sync Schedule not initialized. Invalid Sync Interval: %lld", static_cast<long long>(ms)),
        Echo::kConsole);
    return nullptr;
  }
  MutexLock lock(slot->lock);
  if (!slot->schedule) slot->schedule = std::make_shared<SyncSchedule>(processOptions());
  return slot->schedule;
}

}  // namespace

void StartSyncSchedule() {
  if (auto s = initSyncSchedule()) s->Start();
}

void StopSyncSchedule() {
  if (auto s = initSyncSchedule()) s->Stop();
}

void ToggleSyncSchedule() {
  ScheduleSlot* slot = servingScheduleSlot();
  if (slot == nullptr) return;
  MutexLock lock(slot->toggle);
  if (GetNextSync().ScheduleEnabled) {
    StopSyncSchedule();
  } else {
    StartSyncSchedule();
  }
}

NextSync GetNextSync() {
  if (auto s = servingSchedule()) return s->Next();
  NextSync off;
  // No serving engine (tests of the pages): no interval to show.
  if (ServiceData* data = servingData()) off.Interval = data->config.Get().SyncInterval;
  return off;
}

void ShutdownSchedule(ScheduleSlot& slot) {
  std::shared_ptr<SyncSchedule> s;
  {
    MutexLock lock(slot.lock);
    s = std::move(slot.schedule);
  }
  s.reset();  // joined here unless a caller still holds it
}

void ShutdownSyncSchedule() {
  if (ScheduleSlot* g = servingScheduleSlot()) ShutdownSchedule(*g);
}

void NoteSyncRunEnded() {
  if (auto s = servingSchedule()) s->RunEnded();
}

}  // namespace vl
