/*
 * Probes the directory and the cloud with bounded waits, and shares one probe's result among
 * concurrent callers. run reads the stored sync configuration and checks the cloud on a second
 * thread while the calling thread checks the directory. Load lets only one run proceed; callers
 * arriving meanwhile wait for finished_ to advance and then take last_.
 */
#include "status/health.h"

#include <thread>
#include <utility>

#include "base/thread_annotations.h"
#include "cloud/http_client.h"
#include "cloud/objects.h"
#include "cloud/request_context.h"
#include "data/sync_config.h"
#include "directory/connection.h"
#include "directory/tcp_probe.h"

namespace vl {

namespace {

// Where the cloud requests go (the authority of vornUrl): the sub-domain in
// front of the host, and the scheme's port where the URL names none.
std::pair<std::string, std::string> cloudAddress(const VornConnParams& p) {
  // Sub-domain "x", host "h", empty port and https give host "x.h" and port "443"; an explicit 80
  // with https also becomes 443.
  std::string host = p.SubDomain.empty() ? p.Host : p.SubDomain + "." + p.Host;
  const bool defaultPort = p.Port.empty() || p.Port == "443" || p.Port == "80";
  std::string port = !defaultPort ? p.Port : p.Protocol == "https://" ? "443" : "80";
  return {std::move(host), std::move(port)};
}

}  // namespace

HealthStats HealthProbe::run() const {
  const SyncConfig cfg = LoadSyncConfig(config_);
  HealthStats h;
  {
    // The thread writes only h.Vorn while this thread writes h.ActiveDirectory; the jthread is
    // joined at the scope's end, before h is returned.
    std::jthread cloud([&h, &cfg, this] {
      HttpTimeLimit bound(limits_.cloud);
      const RequestContext ctx{.RunId = "", .Renewals = renewals_, .Config = &config_};
      h.Vorn.AuthStatus = GetCurrentUser(cfg.VornConnParams, ctx).StatusCode;
      const auto [host, port] = cloudAddress(cfg.VornConnParams);
      h.Vorn.Ping = ReachableTCPHost(host, port);
    });
    h.ActiveDirectory.Ping = ReachableTCPHost(cfg.ADConnParams.Host, cfg.ADConnParams.Port);
    ADConnParams directory = cfg.ADConnParams;
    // A copy with the probe's short limits, so the directory check never waits for the configured
    // time-outs.
    directory.Timeouts = ADTimeouts{limits_.ldapConnect, limits_.ldapAnswer};
    h.ActiveDirectory.Auth = ADAuthSuccess(directory);
  }  // joins the cloud probe
  return h;
}

HealthStats HealthProbe::Load() {
  {
    MutexLock lock(mu_);
    if (running_) {
      // Waits for the run now in progress, not for one that finished earlier: finished_ must pass
      // its current value.
      const uint64_t awaited = finished_ + 1;
      while (finished_ < awaited) done_.wait(mu_);
      return last_;
    }
    running_ = true;
  }
  // Runs without the lock, so later callers can take it and wait on done_.
  HealthStats h = run();
  MutexLock lock(mu_);
  last_ = h;
  running_ = false;
  ++finished_;
  done_.notify_all();
  return h;
}

}  // namespace vl
