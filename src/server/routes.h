// Route registration: every route of the application on one router, group
// by group, in the order the route table gives. Handlers live in their
// group's file (setup_handlers, sync_handlers, pages, static_files,
// metrics_server, event_server, test_server); the gate is applied once per
// group through router middleware.
#pragma once

#include "server/auth.h"
#include "server/router.h"
#include "status/health.h"

namespace vl {

// The application routes: "/logout" and the form and JSON operations,
// signed in through `access` (server/auth.h).
void routes(Router& router, AdminAccess access);
// The page routes, the static files and the theme setting, signed in
// through `access`; the status page shows `health`'s checks (it must
// outlive the router).
void templateRoutes(Router& router, HealthProbe& health, AdminAccess access);

}  // namespace vl
