// The health endpoint: GET "/metrics/health", not gated; and, when the
// command line turns it on (-metrics true), the Prometheus scrape route GET
// "/metrics", not gated either.
#pragma once

#include "server/http_server.h"
#include "server/router.h"
#include "server/sessions.h"
#include "status/health.h"
#include "store/store.h"

namespace vl {

// Whether metricsRoutes registers "/metrics" (off by default). Read when the
// routes are registered, so it is set before the router is built.
void SetMetricsEnabled(bool on);
bool MetricsEnabled();

// Registers GET "/metrics/health" (answered by `health`, which must outlive
// the router), and GET "/metrics" when enabled.
// The scrape counts the sessions of `sessions` and measures the data file of
// `store`. All must outlive the router.
void metricsRoutes(Router& router, HealthProbe& health, SessionStore& sessions, const StoreSlot& store);

// Runs the health probes and answers them as JSON
// {"vorn":{"ping":..,"authHttpStatus":..},"activeDirectory":{"ping":..,"auth":..}}
// with status 200, whatever the probes found.
void handleGetHealth(http::Response& w, HealthProbe& health);

// Answers the process's metrics in the text exposition format 0.0.4
// ("text/plain; version=0.0.4; charset=utf-8"), status 200. The data file
// size and the session count are read at the scrape.
void handleGetMetrics(http::Response& w, SessionStore& sessions, const StoreSlot& store);

}  // namespace vl
