#include "server/metrics_server.h"

#include "data/json.h"
#include "status/health.h"

namespace vl {

void metricsRoutes(Router& router) { router.Get("/metrics/health", handleGetHealth); }

void handleGetHealth(http::Response& w, http::Request&) {
  const HealthStats stats = LoadHealthStats();
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(json::Encode(stats));
}

}  // namespace vl
