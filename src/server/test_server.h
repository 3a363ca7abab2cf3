// The test-mode information routes: JSON views of the configuration, the
// sessions, the directory, the cache and the cloud, and the test page.
// Registered (behind the gate) only in test mode, after the progress stream.
#pragma once

#include "server/router.h"

namespace vl {

// Registers the 14 test routes on `routes` (a gated group).
void testRoutes(const RouteGroup& routes);

// GET "/test": the test information page ("test-info.tpl.html").
void handleDevTemplate(http::Response& w, http::Request& r);

}  // namespace vl
