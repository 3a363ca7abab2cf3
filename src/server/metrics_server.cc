/*
 * Serves the health probe as JSON and, when a process-wide flag is on at registration time, the
 * metrics scrape in the text exposition format. SetMetricsEnabled must run before metricsRoutes,
 * because the flag is read only once there; turning it on later adds no route. Each scrape first
 * refreshes the process metrics, the data file size and the session count in the default registry,
 * then writes that registry out.
 */
#include "server/metrics_server.h"

#include <atomic>

#include "base/process_metrics.h"
#include "codec/json.h"
#include "store/store.h"
#include "server/sessions.h"
#include "status/health.h"

namespace vl {
namespace {

// Process-wide like the registry it serves: an operator setting applied at
// start-up, read when the routes are registered.
std::atomic<bool> g_metricsEnabled{false};

}  // namespace

void SetMetricsEnabled(bool on) { g_metricsEnabled = on; }
bool MetricsEnabled() { return g_metricsEnabled.load(); }

void metricsRoutes(Router& router, HealthProbe& health, SessionStore& sessions, const StoreSlot& store) {
  router.Get("/metrics/health", [&health](http::Response& w, http::Request&) { handleGetHealth(w, health); });
  if (MetricsEnabled()) {
    router.Get("/metrics", [&sessions, &store](http::Response& w, http::Request&) {
      handleGetMetrics(w, sessions, store);
    });
  }
}

void handleGetHealth(http::Response& w, HealthProbe& health) {
  const HealthStats stats = health.Load();
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(json::Encode(stats));
}

void handleGetMetrics(http::Response& w, SessionStore& sessions, const StoreSlot& store) {
  metrics::RegisterProcessMetrics();
  // When the store slot holds no database, the data file size is not updated on this scrape.
  if (auto db = store.Get()) metrics::SetDataFileBytes(db->Engine().FileSize());
  metrics::SetAdminSessions(sessions.ItemCount());
  w.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  w.WriteHeader(200);
  w.Write(metrics::Default().WriteExposition());
}

}  // namespace vl
