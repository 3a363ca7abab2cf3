/*
 * Delivers sync alerts to a webhook as JSON POSTs on one background thread. Notify puts an alert
 * in a bounded queue under mu_ and wakes the thread. run then takes one alert at a time, and
 * deliver posts it, retrying after each delay in options_.backoff until a 2xx answer, the last
 * attempt, an empty webhook URL or a stop request. deliver reads the URL again before every
 * attempt, so a changed or cleared webhook takes effect between retries; logs show it only in
 * RedactUrl form. Stop joins the thread and drops whatever is still queued, with a log line.
 */
#include "sync/alerts.h"

#include <algorithm>
#include <mutex>

#include "base/strings.h"
#include "cloud/http_client.h"
#include "codec/json.h"
#include "log/log.h"

namespace vl {
namespace {

constexpr std::chrono::seconds kPostTimeLimit{10};

Result<int> postJson(const std::string& url, const std::string& body) {
  // Each post is bounded to ten seconds for as long as limit is in scope.
  HttpTimeLimit limit(kPostTimeLimit);
  auto answer = DoHttpRequest("POST", url, body, {{"Content-Type", "application/json"}, {"User-Agent", "vornlink"}},
                              HttpClientSettings{});
  if (!answer) return Fail(answer.error());
  // Every HTTP status is returned as a value; only a failed request is an error, and deliver
  // decides what counts as success.
  return answer->StatusCode;
}

// The error text with every spelling of the URL in it hidden.
std::string hideUrl(std::string text, const std::string& url) {
  // With an empty URL, find would match at every position, so the text is returned as is.
  if (url.empty()) return text;
  const std::string shown = RedactUrl(url);
  // The search resumes after the inserted redacted form, so a redacted form that still contains
  // the URL is not matched again.
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at + shown.size())) {
    text.replace(at, url.size(), shown);
  }
  return text;
}

std::string seconds(std::chrono::milliseconds d) {
  // "%.3g" gives 1500 ms as "1.5s" and 30000 ms as "30s".
  return Sprintf("%.3gs", std::chrono::duration<double>(d).count());
}

}  // namespace

// Keeps the scheme, host and path. Everything up to the last "@" in the authority becomes "***@",
// so a password containing "@" is hidden too, and any query or fragment becomes "?***". Text
// without "://" is hidden entirely.
std::string RedactUrl(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "***";
  const size_t start = scheme + 3;
  // The authority runs from after "://" to the first "/", "?" or "#", or to the end of the string.
  const size_t authorityEnd = std::min(url.find_first_of("/?#", start), url.size());
  std::string out(url.substr(0, start));
  const std::string_view authority = url.substr(start, authorityEnd - start);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) out += "***@";
  out += authority.substr(at == std::string_view::npos ? 0 : at + 1);
  const std::string_view rest = url.substr(authorityEnd);
  const size_t query = rest.find_first_of("?#");
  out += rest.substr(0, query);
  if (query != std::string_view::npos) out += "?***";
  return out;
}

AlertSender::AlertSender(Options options)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : SteadyClock()),
      thread_([this](std::stop_token st) { run(st); }) {
  // Without an injected poster, alerts go out through postJson.
  if (!options_.post) options_.post = postJson;
}

AlertSender::~AlertSender() { Stop(); }

void AlertSender::Stop() {
  // A stop request ends both the condition wait in run and the backoff wait in deliver, so join
  // waits at most for a post already under way.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  MutexLock lock(mu_);
  if (!queue_.empty()) {
    Log(kError, Sprintf("Alerts not delivered, the service is stopping: %zu dropped", queue_.size()), Echo::kConsole);
    queue_.clear();
  }
}

size_t AlertSender::Queued() const {
  MutexLock lock(mu_);
  return queue_.size();
}

void AlertSender::Notify(Alert alert) {
  // With no webhook configured, alerts are discarded before they are queued.
  if (!options_.url || options_.url().empty()) return;
  {
    MutexLock lock(mu_);
    if (options_.capacity == 0) return;
    // When the queue is full, the oldest alert gives way: with capacity 3 and 3 queued, a fourth
    // alert drops the first one.
    if (queue_.size() >= options_.capacity) {
      const Alert& oldest = queue_.front();
      Log(kError, Sprintf("Alert queue full (%zu): dropped the oldest alert, %s of %s", options_.capacity,
                          oldest.Event.c_str(), oldest.At.Format().c_str()),
          Echo::kConsole);
      queue_.pop_front();
    }
    queue_.push_back(std::move(alert));
  }
  cv_.notify_one();
}

void AlertSender::run(std::stop_token stop) {
  for (;;) {
    std::optional<Alert> next;
    {
      MutexLock lock(mu_);
      // Wakes when the queue is non-empty or a stop is requested. Stop is checked first, so queued
      // alerts are left for Stop to drop rather than delivered.
      cv_.wait(mu_, stop, [&]() REQUIRES(mu_) { return !queue_.empty(); });
      if (stop.stop_requested()) return;
      // The alert leaves the queue before it is delivered, so Notify never waits behind a slow
      // post.
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    deliver(stop, *next);
  }
}

void AlertSender::deliver(std::stop_token stop, const Alert& alert) {
  const std::string body = json::Encode(alert);
  // One attempt more than there are delays: with backoff {1s, 5s} there are 3 attempts, separated
  // by waits of 1 s and then 5 s.
  const size_t attempts = options_.backoff.size() + 1;
  for (size_t attempt = 1;; ++attempt) {
    const std::string url = options_.url ? options_.url() : std::string();
    if (url.empty()) {
      Log(kInfo, Sprintf("Alert %s not delivered: the webhook was turned off", alert.Event.c_str()), Echo::kConsole);
      return;
    }
    const std::string shown = RedactUrl(url);
    Result<int> answer = Fail("no answer");
    // An exception from the poster becomes an ordinary failed attempt, so the thread keeps
    // running.
    try {
      answer = options_.post(url, body);
    } catch (const std::exception& e) {
      answer = Fail(Sprintf("post aborted: %s", e.what()));
    }
    if (answer && *answer >= 200 && *answer < 300) {
      Log(kInfo, Sprintf("Alert %s delivered to %s (HTTP %d)", alert.Event.c_str(), shown.c_str(), *answer), Echo::kConsole);
      return;
    }
    const std::string why = answer ? Sprintf("HTTP %d", *answer) : hideUrl(answer.error().Text(), url);
    if (attempt >= attempts) {
      Log(kError, Sprintf("Alert %s not delivered to %s after %zu attempts, given up: %s", alert.Event.c_str(),
                          shown.c_str(), attempts, why.c_str()),
          Echo::kConsole);
      return;
    }
    // attempt is below attempts here, so the index stays inside backoff.
    const std::chrono::milliseconds wait = options_.backoff[attempt - 1];
    Log(kError, Sprintf("Alert %s delivery to %s failed (attempt %zu of %zu): %s; next attempt in %s",
                        alert.Event.c_str(), shown.c_str(), attempt, attempts, why.c_str(), seconds(wait).c_str()),
        Echo::kConsole);
    // WaitUntil answers false when a stop is requested during the wait, and the alert is
    // abandoned.
    if (!clock_.WaitUntil(stop, clock_.Now() + wait)) {
      Log(kError, Sprintf("Alert %s not delivered, the service is stopping", alert.Event.c_str()), Echo::kConsole);
      return;
    }
  }
}

void AlertSender::RunEnded(const SyncRun& run) {
  // Only runs that ended with kRunFailed or "Failures" raise an alert.
  if (run.Status != kRunFailed && run.Status != "Failures") return;
  Alert a;
  a.Event = kAlertRunEnded;
  a.RunId = run.Id;
  a.Status = run.Status;
  a.At = Time::NowUTC();
  a.Counts = run.Counts;
  const SyncCounts& c = run.Counts;
  a.Message = Sprintf("Sync run ended %s: %lld created, %lld updated, %lld unchanged, %lld deleted, %lld suspended, "
                      "%lld held, %lld failed",
                      run.Status.c_str(), static_cast<long long>(c.Created), static_cast<long long>(c.Updated),
                      static_cast<long long>(c.Unchanged), static_cast<long long>(c.Deleted),
                      static_cast<long long>(c.Suspended), static_cast<long long>(c.Held),
                      static_cast<long long>(c.Failed));
  Notify(std::move(a));
}

void AlertSender::DeletionsHeld(const std::string& runId, int64_t users, int64_t groups, const std::string& limit) {
  Alert a;
  a.Event = kAlertDeletionsHeld;
  a.RunId = runId;
  a.At = Time::NowUTC();
  a.Message = Sprintf("Deletion limit %s held this run's deletions: %lld users and %lld groups were not deleted",
                      limit.c_str(), static_cast<long long>(users), static_cast<long long>(groups));
  Notify(std::move(a));
}

void AlertSender::ScheduleMissed(std::chrono::milliseconds window) {
  Alert a;
  a.Event = kAlertScheduleMissed;
  a.At = Time::NowUTC();
  // The window is shown in whole minutes, truncated: 90 s shows as 1.
  a.Message = Sprintf("No scheduled sync run has completed in %lld minutes (twice the sync interval)",
                      static_cast<long long>(std::chrono::duration_cast<std::chrono::minutes>(window).count()));
  Notify(std::move(a));
}

}  // namespace vl
