// What a cloud request carries beside its connection parameters: what the
// caller is doing, for the tags of the request's log lines, where its token
// renewals are shared, and the options of the client that sends it. The
// cloud layer only passes it on; it knows nothing of sync runs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "cloud/http_client.h"

namespace vl {

class ConfigFile;
class TokenRenewals;

// Answers a resource request in place of the cloud (a response, or a
// transport error) or lets it through (nullopt).
using CloudRequestHook =
    std::function<std::optional<Result<HttpResponse>>(std::string_view method, std::string_view path)>;

// How the retries of cloud/retry.h wait and draw; an empty member is the
// default.
struct RetrySeams {
  std::function<void(std::chrono::milliseconds)> sleep;  // default: this_thread::sleep_for
  std::function<Time()> now;                             // default: Time::Now
  std::function<double()> jitter;                        // in [0, 1); default: a random draw
};

// How the cloud client behaves. The defaults are the service's own; tests
// choose others (a private CA, short time-outs, a clock, a hook). Not to be
// changed while a request made with them may be in flight.
struct CloudClientOptions {
  HttpClientSettings Http;
  // The wall clock tokens are stamped and judged by; empty: Time::Now.
  std::function<Time()> Clock;
  // When set, every resource request of DoVornHttpReq (not the token
  // request) is first offered to the hook; an answer it gives takes the same
  // path as the cloud's: logging, status and error.
  CloudRequestHook Hook;
  RetrySeams Retry;
};

struct RequestContext {
  // The id that tags the request's log lines: the sync run the request
  // serves, "" for a request made outside a run (setup page, health probe).
  // Initialised, so that designated initialisers may leave it out.
  std::string RunId{};
  // The service's renewals (cloud/tokens.h), which concurrent requests
  // share; none: a request whose token is missing or expired renews alone.
  TokenRenewals* Renewals = nullptr;
  // The client's options; none: the defaults. Must outlive the request.
  const CloudClientOptions* Client = nullptr;
  // Where a token obtained for the request is saved (UpdateSyncConfig,
  // data/sync_config.h); none: it is not saved. Must outlive the request.
  ConfigFile* Config = nullptr;

  const HttpClientSettings& Http() const {
    static const HttpClientSettings kDefaults;  // a constant
    return Client != nullptr ? Client->Http : kDefaults;
  }
  // The token clock's reading.
  Time Now() const { return Client != nullptr && Client->Clock ? Client->Clock() : Time::Now(); }
  // The hook, or null.
  const CloudRequestHook* Hook() const { return Client != nullptr && Client->Hook ? &Client->Hook : nullptr; }
};

}  // namespace vl
