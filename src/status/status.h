// The status page's data: where the directory and the cloud are and whether
// each can be reached and logged into.
#pragma once

#include <string>

#include "data/sync_run.h"
#include "base/perf_timer.h"

namespace vl {

// The cloud service's health.
struct HttpHealth {
  bool Ping = false;   // a TCP connection to the cloud host and port succeeded
  int AuthStatus = 0;  // HTTP status of the current-user request; 0 without answer

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Ping", "ping", self.Ping);
    v("AuthStatus", "authHttpStatus", self.AuthStatus);
  }
};

// The directory's health.
struct TcpHealth {
  bool Ping = false;  // a TCP connection to the directory host and port succeeded
  bool Auth = false;  // a connection and bind with the configured account succeeded

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Ping", "ping", self.Ping);
    v("Auth", "auth", self.Auth);
  }
};

struct HealthStats {
  HttpHealth Vorn;
  TcpHealth ActiveDirectory;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Vorn", "vorn", self.Vorn);
    v("ActiveDirectory", "activeDirectory", self.ActiveDirectory);
  }
};

struct SyncStatus {
  std::string ADHost;
  std::string ADPort;
  vl::HealthStats HealthStats;
  std::string VornHost;  // as shown to the administrator, see VornHostForDisplay
  SyncRun PreviousSync;  // left empty

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ADHost", "adHost", self.ADHost);
    v("ADPort", "adPort", self.ADPort);
    v("HealthStats", "health", self.HealthStats);
    v("VornHost", "vornHost", self.VornHost);
    v("PreviousSync", "previousSync", self.PreviousSync);
  }
};

// The latest timing entries, assembled (filled in test mode only).
struct PerfData {
  ADServicePerformance ADPerformance;
  vl::SyncServicePerformance SyncServicePerformance;
  vl::VornServicePerformance VornServicePerformance;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("ADPerformance", "adPerformance", self.ADPerformance);
    v("SyncServicePerformance", "syncServicePerformance", self.SyncServicePerformance);
    v("VornServicePerformance", "vornServicePerformance", self.VornServicePerformance);
  }
};

// The timing records adPerf, syncPerf and vornPerf (base/perf_timer.h) as
// one record. Thread-safe.
PerfData CollectPerfData();
// Publishes CollectPerfData under "ozkPerf"
// (the test-mode information server calls it when it starts).
void PublishPerfData();
// Every published value as one JSON object ({"ozkPerf":{...}}), each value
// computed now; "{}" when nothing is published.
std::string PublishedValuesJSON();

// The cloud's public domain, the domain of the default cloud host
// ("app.vorn.example"): a host of at least eight characters ending in it is
// shown without its port.
inline constexpr const char* kVornPublicDomain = "vorn.example";

// "<subDomain>.<host>:<port>": the sub-domain part is left out when empty,
// the port part when the host is in the public domain.
std::string VornHostForDisplay(const std::string& subDomain, const std::string& host, const std::string& port);

// The stored sync configuration's addresses and the live health checks
// (`health`'s, status/health.h).
class HealthProbe;
class ConfigFile;
SyncStatus LoadSyncStatus(HealthProbe& health, const ConfigFile& config);

// The JSON of the run the status page shows when it opens: `current`, the
// engine's current run, going or ended (an ended run's record is the one
// stored for the logs page); before the engine's first run (no id), the
// newest stored run; "" when there is none. May read the store.
class StoreSlot;
std::string LatestRunJSON(const SyncRun& current, const StoreSlot& store);

}  // namespace vl
