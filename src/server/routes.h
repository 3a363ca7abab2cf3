// Route registration: every route of the application on one router, group
// by group, in the order the route table gives. Handlers live in their
// group's file (setup_handlers, sync_handlers, pages, static_files,
// metrics_server, event_server, test_server); the gate is applied once per
// group through router middleware.
#pragma once

#include "data/service_data.h"
#include "server/auth.h"
#include "server/router.h"
#include "status/health.h"

namespace vl {

// A handler of the service's data, bound to `data` (which must outlive the
// router).
using DataHandler = void (*)(http::Response&, http::Request&, ServiceData&);
http::Handler WithData(ServiceData& data, DataHandler handler);

// The application routes: "/logout" and the form and JSON operations on
// `data`, signed in through `access` (server/auth.h).
void routes(Router& router, AdminAccess access, ServiceData& data);
// The page routes, the static files and the theme setting, signed in
// through `access`; the status page shows `health`'s checks. `health` and
// `data` must outlive the router.
void templateRoutes(Router& router, HealthProbe& health, AdminAccess access, ServiceData& data);

}  // namespace vl
