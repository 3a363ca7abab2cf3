// Rate-limit aware repetition of cloud exchanges, off unless the command
// line turns it on (-cloud-retry-limit N).
//
// An answer 429, or 503 that carries Retry-After, is repeated after the wait
// Retry-After names (delay-seconds or an HTTP-date), or after an exponential
// back-off with jitter when a 429 names none. Every other answer, and every
// transport error, is final: a request the cloud may have carried out is
// never sent twice. Bounded by the configured number of retries and by
// kMaxCloudRetryTime of waiting per request; a wait that would pass that
// bound is not taken and the answer stands. Each retry is logged at INFO
// under the request's run id (RequestContext):
//   "Vorn HTTP Retry: Method: <m> | Params: <path> | Status: <status> | Wait: <ms>ms | Retry: <k> of <limit>"
//
// Every exchange, first or repeated, is counted in the cloud request
// metrics.
//
// Thread-safe. The sleeper, the wall clock and the jitter source are seams
// that tests replace (RetrySeams in the request's client options) so
// nothing waits.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "cloud/http_client.h"
#include "cloud/request_context.h"

namespace vl {

inline constexpr int kMaxCloudRetryLimit = 10;
inline constexpr std::chrono::milliseconds kMaxCloudRetryTime{std::chrono::minutes(2)};
inline constexpr std::chrono::milliseconds kRetryBackoffBase{500};
inline constexpr std::chrono::milliseconds kRetryBackoffCap{std::chrono::seconds(30)};

// Retries per request; 0 (the default) turns repetition off. Values are
// clamped to 0..kMaxCloudRetryLimit.
void SetCloudRetryLimit(int limit);
int CloudRetryLimit();

// The wait a Retry-After value names: whole seconds ("120"), or an
// IMF-fixdate ("Wed, 21 Oct 2015 07:28:00 GMT") less `now`, at least 0.
// nullopt for anything else.
std::optional<std::chrono::milliseconds> ParseRetryAfter(std::string_view value, const Time& now);

// The wait before retry number `retry` (1 for the first) of `answer`, or
// nullopt when the answer is not one to repeat. `jitter` in [0, 1) scales
// the back-off between half and all of kRetryBackoffBase * 2^(retry-1),
// capped at kRetryBackoffCap.
std::optional<std::chrono::milliseconds> RetryWait(const HttpResponse& answer, int retry, const Time& now,
                                                   double jitter);

// Runs `send`, and runs it again while the answer asks for it and the
// bounds allow; answers the last outcome. `method` and `path` name the
// request in the log and the metrics; `ctx` tags the log lines, and its
// client options' retry seams wait and draw.
Result<HttpResponse> SendWithRetries(std::string_view method, std::string_view path,
                                     const std::function<Result<HttpResponse>()>& send,
                                     const RequestContext& ctx = {});

}  // namespace vl
