#include "status/health.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "base/thread_annotations.h"
#include "cloud/http_client.h"
#include "cloud/objects.h"
#include "data/sync_config.h"
#include "directory/connection.h"
#include "directory/tcp_probe.h"

namespace vl {

namespace {

// Where the cloud requests go (the authority of vornUrl): the sub-domain in
// front of the host, and the scheme's port where the URL names none.
std::pair<std::string, std::string> cloudAddress(const VornConnParams& p) {
  std::string host = p.SubDomain.empty() ? p.Host : p.SubDomain + "." + p.Host;
  const bool defaultPort = p.Port.empty() || p.Port == "443" || p.Port == "80";
  std::string port = !defaultPort ? p.Port : p.Protocol == "https://" ? "443" : "80";
  return {std::move(host), std::move(port)};
}

HealthStats runProbes(const HealthLimits& limits) {
  const SyncConfig cfg = LoadSyncConfig();
  HealthStats h;
  {
    std::jthread cloud([&h, &cfg, &limits] {
      HttpTimeLimit bound(limits.cloud);
      h.Vorn.AuthStatus = GetCurrentUser(cfg.VornConnParams).StatusCode;
      const auto [host, port] = cloudAddress(cfg.VornConnParams);
      h.Vorn.Ping = ReachableTCPHost(host, port);
    });
    h.ActiveDirectory.Ping = ReachableTCPHost(cfg.ADConnParams.Host, cfg.ADConnParams.Port);
    h.ActiveDirectory.Auth = ADAuthSuccess(cfg.ADConnParams, ADTimeouts{limits.ldapConnect, limits.ldapAnswer});
  }  // joins the cloud probe
  return h;
}

// The probe in flight, shared by the callers that arrive while it runs.
struct Flight {
  Mutex mu;  // guards the fields below
  std::condition_variable_any done;
  bool running GUARDED_BY(mu) = false;
  uint64_t finished GUARDED_BY(mu) = 0;  // probes completed so far
  HealthStats last GUARDED_BY(mu);       // the latest probe's result
};

Flight& flight() {
  static Flight f;  // process-wide; f.mu guards its fields
  return f;
}

}  // namespace

HealthStats LoadHealthStats() { return LoadHealthStats(HealthLimits{}); }

HealthStats LoadHealthStats(const HealthLimits& limits) {
  Flight& f = flight();
  {
    MutexLock lock(f.mu);
    if (f.running) {
      const uint64_t awaited = f.finished + 1;
      while (f.finished < awaited) f.done.wait(f.mu);
      return f.last;
    }
    f.running = true;
  }
  HealthStats h = runProbes(limits);
  MutexLock lock(f.mu);
  f.last = h;
  f.running = false;
  ++f.finished;
  f.done.notify_all();
  return h;
}

}  // namespace vl
