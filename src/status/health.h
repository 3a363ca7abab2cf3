// Health probes of the directory and the cloud, for the status page and the
// unauthenticated health endpoint.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>

#include "base/thread_annotations.h"
#include "status/status.h"

namespace vl {

class ConfigFile;  // data/app_config.h

class TokenRenewals;

// How long each probe may take: a hung directory or cloud makes its probe
// fail after this, never the caller wait for minutes.
struct HealthLimits {
  std::chrono::milliseconds ldapConnect{3000};  // connect and TLS set-up
  std::chrono::milliseconds ldapAnswer{3000};   // the bind's answer
  std::chrono::milliseconds cloud{3000};        // each cloud exchange, token request included
};

// Runs the probes of the stored sync configuration: the cloud's
// current-user request (its HTTP status) and a TCP probe of the address
// that request goes to (sub-domain included) on one thread; a TCP probe of
// the directory host and port and a connect-and-bind with the configured
// account on the calling thread. A failing check does not skip the others.
// TCP probes take at most a second, the others are bounded by the limits.
//
// Single flight: a call made while another call's probes run waits for them
// and answers their result, so any number of concurrent health requests
// cost one set of probes. The web application owns one. Thread-safe.
class HealthProbe {
 public:
  // `renewals`: where the cloud probe's token renewal is shared with the
  // service's other requests (null: it renews alone); must outlive the probe.
  // Probes the connections of the sync configuration stored through
  // `config`, which must outlive the probe (as must `renewals`).
  explicit HealthProbe(ConfigFile& config, HealthLimits limits = {}, TokenRenewals* renewals = nullptr)
      : config_(config), limits_(limits), renewals_(renewals) {}
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;

  HealthStats Load() EXCLUDES(mu_);

 private:
  HealthStats run() const;

  ConfigFile& config_;
  const HealthLimits limits_;
  TokenRenewals* const renewals_;
  Mutex mu_;
  std::condition_variable_any done_;
  bool running_ GUARDED_BY(mu_) = false;
  uint64_t finished_ GUARDED_BY(mu_) = 0;  // probes completed so far
  HealthStats last_ GUARDED_BY(mu_);       // the latest probe's result
};

}  // namespace vl
