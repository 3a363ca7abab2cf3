// The health endpoint: GET "/metrics/health", not gated.
#pragma once

#include "server/http_server.h"
#include "server/router.h"

namespace vl {

// Registers GET "/metrics/health".
void metricsRoutes(Router& router);

// Runs the health probes and answers them as JSON
// {"vorn":{"ping":..,"authHttpStatus":..},"activeDirectory":{"ping":..,"auth":..}}
// with status 200, whatever the probes found.
void handleGetHealth(http::Response& w, http::Request& r);

}  // namespace vl
