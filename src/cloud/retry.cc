/*
 * Decides whether a cloud answer is repeated and how long to wait first, and runs the repetition
 * loop. SendWithRetries calls the sender, counts each attempt in the metrics and asks RetryWait
 * for a wait. RetryWait reads Retry-After through headerWait and ParseRetryAfter, or computes a
 * jittered back-off for a 429 that names no wait. The retry limit is a process-wide atomic set by
 * SetCloudRetryLimit and read once per request. The sleep, clock and jitter come from the
 * context's seams, with seams() filling in defaults.
 */
#include "cloud/retry.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <random>
#include <thread>

#include "base/process_metrics.h"
#include "base/strings.h"
#include "log/log.h"

namespace vl {
namespace {

// Process-wide: an operator setting the App Configuration page changes while
// the service runs, read by every cloud request whatever its caller.
std::atomic<int> g_limit{0};

// The seams of ctx's client options, the defaults in place of empty ones.
RetrySeams seams(const RequestContext& ctx) {
  // The options' seams are copied, so filling in defaults never touches the shared
  // CloudClientOptions.
  RetrySeams s = ctx.Client != nullptr ? ctx.Client->Retry : RetrySeams{};
  if (!s.sleep) s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!s.now) s.now = [] { return Time::Now(); };
  if (!s.jitter) {
    s.jitter = [] {
      // Each thread has its own generator, seeded once, so concurrent requests never share
      // generator state.
      thread_local std::mt19937_64 rng{std::random_device{}()};
      return std::uniform_real_distribution<double>(0, 1)(rng);
    };
  }
  return s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<std::chrono::milliseconds> headerWait(const HttpResponse& answer, const Time& now) {
  auto it = answer.Headers.find("retry-after");
  if (it == answer.Headers.end()) return std::nullopt;
  return ParseRetryAfter(it->second, now);
}

}  // namespace

// Out-of-range values are clamped: -3 becomes 0 (retries off) and 50 becomes kMaxCloudRetryLimit,
// 10.
void SetCloudRetryLimit(int limit) { g_limit = std::clamp(limit, 0, kMaxCloudRetryLimit); }

int CloudRetryLimit() { return g_limit.load(); }

std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value, const Time& now) {
  value = trim(value);
  if (value.empty()) return std::nullopt;
  // A value of digits only is delay-seconds and anything else is tried as a date, so a sign or a
  // decimal point fails both forms.
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More digits than any sane wait: treated as unreadable rather than
    // overflowing.
    if (value.size() > 9) return std::nullopt;
    auto n = ParseInt(value);
    if (!n) return std::nullopt;
    return std::chrono::seconds(*n);
  }
  // IMF-fixdate, the form HTTP senders must use.
  const std::string text(value);
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole text must match the format; any trailing characters make the value unreadable.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // timegm reads the broken-down time as UTC, which matches the literal GMT in the format.
  const int64_t at = static_cast<int64_t>(::timegm(&tm));
  const int64_t nowMs = now.UnixMilli();
  // A date already past yields 0ms, a retry without waiting; a date 5s after now yields 5000ms.
  return std::chrono::milliseconds(std::max<int64_t>(0, at * 1000 - nowMs));
}

std::optional<std::chrono::milliseconds> RetryWait(const HttpResponse& answer, int retry, const Time& now,
                                                   double jitter) {
  // A 503 is repeated only when its Retry-After is present and readable; it never gets the
  // back-off.
  if (answer.StatusCode == 503) return headerWait(answer, now);
  if (answer.StatusCode != 429) return std::nullopt;
  if (auto named = headerWait(answer, now)) return named;
  // The shift is capped at 20 so it cannot overflow. Retry 3 gives 500ms*4 = 2000ms, and jitter
  // 0.2 scales that by 0.6 to 1200ms. From retry 7 on, 32000ms is capped at 30000ms.
  const int shift = std::clamp(retry - 1, 0, 20);
  const auto full = std::min<std::chrono::milliseconds>(kRetryBackoffBase * (int64_t{1} << shift), kRetryBackoffCap);
  const double scale = 0.5 + 0.5 * std::clamp(jitter, 0.0, 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(static_cast<double>(full.count()) * scale));
}

Result<HttpResponse> SendWithRetries(std::string_view method, std::string_view path,
                                     const std::function<Result<HttpResponse>()>& send,
                                     const RequestContext& ctx) {
  // The limit is read once, so a limit changed mid-request does not alter this request's loop.
  const int limit = CloudRetryLimit();
  // The seams are built lazily, so a request answered at its first try never copies the options.
  std::optional<RetrySeams> s;  // taken on the first retry only
  std::chrono::milliseconds waited{0};
  for (int retry = 1;; ++retry) {
    const auto start = std::chrono::steady_clock::now();
    Result<HttpResponse> res = send();
    metrics::CountCloudRequest(method, res ? res->StatusCode : 0, std::chrono::steady_clock::now() - start);
    // With limit 0 the first answer returns here; a limit of N allows at most N+1 sends. Transport
    // errors return at once and are never repeated.
    if (retry > limit || !res) return res;
    if (!s) s = seams(ctx);
    const auto wait = RetryWait(*res, retry, s->now(), s->jitter());
    if (!wait) return res;
    const std::string m(method), p(path);
    // The budget counts only sleeps, not time spent sending. After 100s waited, a further 30s wait
    // would exceed 120s, so the last answer stands.
    if (waited + *wait > kMaxCloudRetryTime) {
      LogId(kInfo, ctx.RunId,
            Sprintf("Vorn HTTP Retry abandoned: Method: %s | Params: %s | Status: %s | Wait: %lldms exceeds the "
                    "%lldms left",
                    m.c_str(), p.c_str(), res->Status.c_str(), static_cast<long long>(wait->count()),
                    static_cast<long long>((kMaxCloudRetryTime - waited).count())),
            Echo::kFileOnly);
      return res;
    }
    LogId(kInfo, ctx.RunId,
          Sprintf("Vorn HTTP Retry: Method: %s | Params: %s | Status: %s | Wait: %lldms | Retry: %d of %d", m.c_str(),
                  p.c_str(), res->Status.c_str(), static_cast<long long>(wait->count()), retry, limit),
          Echo::kFileOnly);
    s->sleep(*wait);
    // waited grows only by waits actually taken.
    waited += *wait;
  }
}

}  // namespace vl
