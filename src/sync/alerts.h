// Alerts: a small JSON POST to the administrator's webhook when a run ends
// "Failed" or "Failures", when the deletion limit holds a run's deletions,
// and when no scheduled run has completed within twice the interval.
//
// DESIGN: one AlertSender, owned by the service (which stops and joins it
// after the sync engine), with one thread and a bounded queue. Notify only queues (a
// full queue drops its oldest alert, with a log line), so a run never waits
// for a delivery and a delivery can never fail a run. The thread posts each
// alert in turn; a refused or unanswered post is tried again after the
// back-off waits (on an injectable clock), then given up. Each delivery and
// each failed attempt is logged, with the URL's userinfo and query hidden.
// The payload holds the event, a message, the run's id, status and counts
// and the time: no setting, name or secret.
//
// The sync engine is handed the sender (SyncEngine::Options) and raises the
// three alerts through it (RunEnded, DeletionsHeld, ScheduleMissed); they
// do nothing while the webhook URL is empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "data/sync_run.h"

namespace vl {

// Event names of the payload.
inline constexpr const char* kAlertRunEnded = "run_ended";
inline constexpr const char* kAlertDeletionsHeld = "deletions_held";
inline constexpr const char* kAlertScheduleMissed = "schedule_missed";

struct Alert {
  std::string Service = "vornlink";
  std::string Event;
  std::string Message;
  std::string RunId;   // "" for schedule_missed
  std::string Status;  // the run's status for run_ended, else ""
  Time At;
  SyncCounts Counts;   // run_ended only (left out when all zero)

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Service", "service", self.Service);
    v("Event", "event", self.Event);
    v("Message", "message", self.Message);
    v("RunId", "runId", self.RunId);
    v("Status", "status", self.Status);
    v("At", "time", self.At);
    v("Counts", "counts", self.Counts);
  }
};

// `url` with any userinfo and query hidden ("https://***@host/p?***"), for
// log lines and pages: either may carry a token.
std::string RedactUrl(std::string_view url);

class AlertSender {
 public:
  // One POST of `body` (JSON) to `url`: the answer's status, or an error
  // when none came.
  using PostFn = std::function<Result<int>(const std::string& url, const std::string& body)>;

  struct Options {
    // The webhook URL in force, read at each Notify and attempt; "" is off.
    std::function<std::string()> url;
    // The waits before the second, third, ... attempt; attempts are one more.
    std::vector<std::chrono::milliseconds> backoff = {std::chrono::seconds(5), std::chrono::seconds(30),
                                                      std::chrono::seconds(120)};
    size_t capacity = 64;  // queued alerts at most
    Clock* clock = nullptr;  // SteadyClock() when null; must outlive the sender
    PostFn post;             // default: the cloud client's libcurl exchange, 10 s per attempt
  };

  // Starts the thread.
  explicit AlertSender(Options options);
  // Stop().
  ~AlertSender();
  AlertSender(const AlertSender&) = delete;
  AlertSender& operator=(const AlertSender&) = delete;

  // Queues `alert` unless the webhook is off; never waits for a delivery.
  // Thread-safe.
  void Notify(Alert alert);

  // The three alerts, built and queued (Notify). RunEnded raises run_ended
  // for a run that ended "Failed" or "Failures" and nothing for another.
  void RunEnded(const SyncRun& run);
  // The deletion limit held the run's deletions of `users` users and
  // `groups` groups.
  void DeletionsHeld(const std::string& runId, int64_t users, int64_t groups, const std::string& limit);
  // The schedule has been on for `window` without a run getting to its end.
  void ScheduleMissed(std::chrono::milliseconds window);

  // Ends the thread and joins it: a back-off wait ends at once, a post in
  // flight is waited for (10 s at most with the default post), and alerts
  // still queued are dropped with a log line. Safe more than once.
  void Stop();

  // Alerts queued and not yet taken by the thread (tests).
  size_t Queued() const;

 private:
  void run(std::stop_token stop);
  void deliver(std::stop_token stop, const Alert& alert);

  Options options_;
  Clock& clock_;

  mutable Mutex mu_;  // guards queue_
  std::condition_variable_any cv_;
  std::deque<Alert> queue_ GUARDED_BY(mu_);

  std::jthread thread_;  // last: starts after the members above exist
};

}  // namespace vl
