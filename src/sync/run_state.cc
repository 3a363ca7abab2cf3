#include "sync/run_state.h"

#include "base/strings.h"
#include "codec/json.h"
#include "codec/print.h"
#include "log/log.h"
#include "sync/engine.h"
#include "data/service_data.h"

namespace vl {

namespace {

// Renders a run and hands it to the receiver; false when not taken.
void publish(const SyncRun& run, StatusNotifierChannel* channel, std::stop_token stop) {
  std::string body = run.JSON();
  Log(kDebug, Sprintf("Send the status: %s", FormatV(run.PercentComplete).c_str()), Echo::kFileOnly);
  if (channel != nullptr) channel->Send(std::move(body), stop);
}

}  // namespace

// One started notifier: one thread that ticks every 300 ms and, at each
// tick, updates the run and pushes it. A push waits for the receiver; ticks
// that fall while it waits are dropped, not made up. Owned by CurrentRun;
// destroying it abandons a waiting push and joins the thread.
class CurrentRun::Notifier {
 public:
  Notifier(CurrentRun& run, std::shared_ptr<StatusNotifierChannel> channel, Clock& clock)
      : run_(run), channel_(std::move(channel)), clock_(clock), thread_([this](std::stop_token st) { loop(st); }) {}

  ~Notifier() {
    thread_.request_stop();
    thread_.join();
  }

  bool Ticking() const { return ticking_.load(); }

 private:
  void loop(std::stop_token stop) {
    Clock::time_point next = clock_.Now() + kTickInterval;
    while (clock_.WaitUntil(stop, next)) {
      Log(kDebug, "Sending status...", Echo::kFileOnly);
      if (sendLiveStatus(stop)) break;
      next += kTickInterval;
      if (const Clock::time_point now = clock_.Now(); next <= now) next += kTickInterval * ((now - next) / kTickInterval + 1);
    }
    Log(kDebug, "Ticker done", Echo::kConsole);
    ticking_.store(false);
  }

  // Answers true when the run is at 100 %: the ticker then stops.
  bool sendLiveStatus(std::stop_token stop) {
    // One copy serves the push and the check, so both see the same values.
    SyncRun snapshot = run_.Update([](SyncRun& r) {
      r.updateStatus();
      return r;
    });
    publish(snapshot, channel_.get(), stop);
    if (snapshot.PercentComplete != 100) return false;
    const std::string pct = FormatV(snapshot.PercentComplete);
    Log(kDebug, Sprintf("Sync is done.... stop the ticker: %s %s", pct.c_str(), snapshot.Status.c_str()), Echo::kConsole);
    Log(kDebug, Sprintf("Sync is done.... ticker stopped: %s %s", pct.c_str(), snapshot.Status.c_str()), Echo::kConsole);
    return true;
  }

  CurrentRun& run_;
  const std::shared_ptr<StatusNotifierChannel> channel_;
  Clock& clock_;
  std::atomic<bool> ticking_{true};  // until the loop ends
  std::jthread thread_;              // last: started after everything above exists
};

CurrentRun::CurrentRun(std::shared_ptr<StatusNotifierChannel> notifier, Clock& clock)
    : clock_(clock), channel_(std::move(notifier)) {}

CurrentRun::~CurrentRun() { StopStatusNotifier(); }

SyncRun CurrentRun::Snapshot() const {
  MutexLock lock(mu_);
  return run_;
}

std::string CurrentRun::JSON() const { return Snapshot().JSON(); }

void CurrentRun::UpdateStatus() {
  MutexLock lock(mu_);
  run_.updateStatus();
}

vl::Status CurrentRun::Save(const StoreSlot& store) {
  SyncRun snapshot = Update([](SyncRun& r) {
    r.updateStatus();
    return r;
  });
  // Already updated; Save's own update only refreshes the running time.
  return snapshot.Save(store);
}

void CurrentRun::SendStatus(std::stop_token stop) {
  publish(Snapshot(), channel_.get(), stop);
}

void CurrentRun::StartStatusNotifier() {
  MutexLock lock(lifecycleMu_);
  notifier_.reset();  // one notifier per run
  if (channel_) notifier_ = std::make_unique<Notifier>(*this, channel_, clock_);
}

void CurrentRun::StopStatusNotifier() {
  MutexLock lock(lifecycleMu_);
  notifier_.reset();
}

bool CurrentRun::NotifierTicking() const {
  MutexLock lock(lifecycleMu_);
  return notifier_ && notifier_->Ticking();
}

}  // namespace vl
