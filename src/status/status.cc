/*
 * Builds status views: a display form of the cloud host, the sync status with the shared health
 * probe's result, the JSON of the latest sync run, and a process-wide registry of named values
 * rendered together as one JSON object. PublishPerfData registers the performance counters under a
 * single name. PublishedValuesJSON calls each registered function at render time, so the values it
 * writes are current ones.
 */
#include "status/status.h"

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "codec/json.h"
#include "data/sync_config.h"
#include "status/health.h"

namespace vl {

std::string VornHostForDisplay(const std::string& subDomain, const std::string& host, const std::string& port) {
  const std::string sub = subDomain.empty() ? "" : subDomain + ".";
  const std::string domain = kVornPublicDomain;
  // The port is dropped only for hosts ending in the public domain; otherwise sub-domain "a", host
  // "h" and port "8443" give "a.h:8443".
  const bool publicHost = host.size() >= 8 && host.ends_with(domain);
  const std::string portPart = publicHost ? "" : ":" + port;
  return Sprintf("%s%s%s", sub.c_str(), host.c_str(), portPart.c_str());
}

SyncStatus LoadSyncStatus(HealthProbe& health, const ConfigFile& config) {
  const SyncConfig cfg = LoadSyncConfig(config);
  SyncStatus s;
  s.ADHost = cfg.ADConnParams.Host;
  s.ADPort = cfg.ADConnParams.Port;
  const auto& vorn = cfg.VornConnParams;
  s.VornHost = VornHostForDisplay(vorn.SubDomain, vorn.Host, vorn.Port);
  // May wait for a probe that another caller started, since Load shares one run.
  s.HealthStats = health.Load();
  return s;
}

std::string LatestRunJSON(const SyncRun& current, const StoreSlot& store) {
  // A run in progress comes first; otherwise the first stored run is used, and an empty string
  // when none is stored.
  if (!current.Id.empty()) return current.JSON();
  const std::vector<SyncRun> runs = GetSyncRunList(store);
  return runs.empty() ? std::string() : runs.front().JSON();
}

namespace {

// Process-wide like the metrics registry: the values published for the test
// page, name -> JSON of the value now.
Mutex g_publishedMu;  // guards g_published
std::map<std::string, std::function<std::string()>> g_published GUARDED_BY(g_publishedMu);

}  // namespace

PerfData CollectPerfData() {
  PerfData p;
  p.ADPerformance = adPerf().Get();
  p.SyncServicePerformance = syncPerf().Get();
  p.VornServicePerformance = vornPerf().Get();
  return p;
}

void PublishPerfData() {
  MutexLock lock(g_publishedMu);
  // Publishing again overwrites the same entry, so the name appears once however often this is
  // called.
  g_published["ozkPerf"] = [] { return json::Encode(CollectPerfData()); };
}

std::string PublishedValuesJSON() {
  std::map<std::string, std::function<std::string()>> vars;
  {
    MutexLock lock(g_publishedMu);
    // The map is copied, so the value functions run outside the lock.
    vars = g_published;
  }
  std::string out = "{";
  for (const auto& [name, value] : vars) {
    // A comma goes before every pair but the first; a single entry gives {"ozkPerf":...}, and each
    // function must return valid JSON.
    if (out.size() > 1) out += ",";
    out += json::Quote(name) + ":" + value();
  }
  return out + "}";
}

}  // namespace vl
