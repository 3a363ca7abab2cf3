#include "data/current_run.h"

#include <condition_variable>

#include "base/strings.h"
#include "data/json.h"
#include "data/print.h"
#include "log/log.h"

namespace vl {

namespace {

// Renders a run and hands it to the receiver; false when not taken.
void publish(const SyncRun& run, StatusNotifierChannel* channel, std::stop_token stop) {
  std::string body = run.JSON();
  Log(kDebug, Sprintf("Send the status: %s", FormatV(run.PercentComplete).c_str()), false);
  if (channel != nullptr) channel->Send(std::move(body), stop);
}

}  // namespace

// One started notifier: a 300 ms ticker thread and the short update tasks
// it starts. Owned by CurrentRun; destroying it stops the ticker, abandons
// the pushes still waiting and joins every thread.
class CurrentRun::Notifier {
 public:
  Notifier(CurrentRun& run, std::shared_ptr<StatusNotifierChannel> channel)
      : run_(run), channel_(std::move(channel)), ticker_([this, stop = tickerStop_.get_token()] { tick(stop); }) {}

  ~Notifier() {
    tickerStop_.request_stop();
    ticker_.join();
    // The ticker is gone, so no task is added any more.
    std::list<UpdateTask> tasks;
    {
      std::lock_guard lock(tasksMu_);
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.request_stop();
    tasks.clear();  // joins
  }

  bool Ticking() const { return ticking_.load(); }

 private:
  struct UpdateTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void tick(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    auto next = std::chrono::steady_clock::now() + kTickInterval;
    for (;;) {
      cv.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) break;
      next += kTickInterval;
      Log(kDebug, "Sending status...", false);
      startUpdate();
    }
    Log(kDebug, "Ticker done", true);
    ticking_.store(false);
  }

  // Each update runs on its own task so that a push waiting for the
  // receiver never delays the ticker. Finished tasks are joined here.
  void startUpdate() {
    std::lock_guard lock(tasksMu_);
    tasks_.remove_if([](const UpdateTask& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread thread([this, done](std::stop_token stop) {
      sendLiveStatus(stop);
      done->store(true);
    });
    tasks_.push_back(UpdateTask{std::move(thread), std::move(done)});
  }

  void sendLiveStatus(std::stop_token stop) {
    // One copy serves the push and the check, so both see the same values.
    SyncRun snapshot = run_.Update([](SyncRun& r) {
      r.updateStatus();
      return r;
    });
    publish(snapshot, channel_.get(), stop);
    if (snapshot.PercentComplete != 100) return;
    if (stopRaised_.exchange(true)) return;  // raised once; later updates only push
    const std::string pct = FormatV(snapshot.PercentComplete);
    Log(kDebug, Sprintf("Sync is done.... stop the ticker: %s %s", pct.c_str(), snapshot.Status.c_str()), true);
    tickerStop_.request_stop();
    Log(kDebug, Sprintf("Sync is done.... ticker stopped: %s %s", pct.c_str(), snapshot.Status.c_str()), true);
  }

  CurrentRun& run_;
  const std::shared_ptr<StatusNotifierChannel> channel_;
  std::atomic<bool> ticking_{true};  // until the ticker loop ends
  std::atomic<bool> stopRaised_{false};
  std::stop_source tickerStop_;  // the ticker's stop signal
  std::mutex tasksMu_;           // guards tasks_
  std::list<UpdateTask> tasks_;
  std::thread ticker_;  // last: started after everything above exists
};

std::shared_ptr<StatusNotifierChannel> StatusChannel() {
  static auto* channel = new std::shared_ptr<StatusNotifierChannel>(std::make_shared<StatusNotifierChannel>());
  return *channel;
}

CurrentRun& Run() {
  static auto* run = new CurrentRun(StatusChannel());
  return *run;
}

CurrentRun::CurrentRun(std::shared_ptr<StatusNotifierChannel> notifier) : channel_(std::move(notifier)) {}

CurrentRun::~CurrentRun() { StopStatusNotifier(); }

SyncRun CurrentRun::Snapshot() const {
  std::lock_guard lock(mu_);
  return run_;
}

std::string CurrentRun::JSON() const { return Snapshot().JSON(); }

void CurrentRun::UpdateStatus() {
  std::lock_guard lock(mu_);
  run_.updateStatus();
}

vl::Status CurrentRun::Save() {
  SyncRun snapshot = Update([](SyncRun& r) {
    r.updateStatus();
    return r;
  });
  // Already updated; Save's own update only refreshes the running time.
  return snapshot.Save();
}

std::shared_ptr<StatusNotifierChannel> CurrentRun::channel() const {
  std::lock_guard lock(channelMu_);
  return channel_;
}

void CurrentRun::SendStatus(std::stop_token stop) {
  auto ch = channel();
  publish(Snapshot(), ch.get(), stop);
}

void CurrentRun::StartStatusNotifier() {
  std::lock_guard lock(lifecycleMu_);
  notifier_.reset();  // one notifier per run
  if (auto ch = channel()) notifier_ = std::make_unique<Notifier>(*this, std::move(ch));
}

void CurrentRun::StopStatusNotifier() {
  std::lock_guard lock(lifecycleMu_);
  notifier_.reset();
}

bool CurrentRun::NotifierTicking() const {
  std::lock_guard lock(lifecycleMu_);
  return notifier_ && notifier_->Ticking();
}

void CurrentRun::SetNotifier(std::shared_ptr<StatusNotifierChannel> notifier) {
  StopStatusNotifier();
  std::lock_guard lock(channelMu_);
  channel_ = std::move(notifier);
}

}  // namespace vl
