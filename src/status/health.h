// Health probes of the directory and the cloud, for the status page and the
// unauthenticated health endpoint.
#pragma once

#include <chrono>

#include "status/status.h"

namespace vl {

// How long each probe may take: a hung directory or cloud makes its probe
// fail after this, never the caller wait for minutes.
struct HealthLimits {
  std::chrono::milliseconds ldapConnect{3000};  // connect and TLS set-up
  std::chrono::milliseconds ldapAnswer{3000};   // the bind's answer
  std::chrono::milliseconds cloud{3000};        // each cloud exchange, token request included
};

// Loads the stored sync configuration and runs the probes: the cloud's
// current-user request (its HTTP status) and a TCP probe of the address
// that request goes to (sub-domain included) on one thread; a TCP probe of the directory host and port and a
// connect-and-bind with the configured account on the calling thread. A
// failing check does not skip the others. TCP probes take at most a second,
// the others are bounded by `limits`.
//
// Single flight: a call made while another call's probes run waits for them
// and answers their result, so any number of concurrent health requests
// cost one set of probes. Thread-safe.
HealthStats LoadHealthStats();
HealthStats LoadHealthStats(const HealthLimits& limits);

}  // namespace vl
