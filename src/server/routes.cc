/*
 * Registers the application's routes in two functions, each making an open group with no
 * middleware and a gated group whose one middleware is Gate(access). WithData turns a
 * function-pointer handler that takes ServiceData into an http::Handler by capturing the data by
 * reference, so the data must outlive the router. Because the router takes the first route that
 * matches, the order here decides which route wins when patterns overlap.
 */
#include "server/routes.h"

#include "server/auth.h"
#include "server/pages.h"
#include "server/setup_handlers.h"
#include "server/static_files.h"
#include "server/sync_handlers.h"

namespace vl {

http::Handler WithData(ServiceData& data, DataHandler handler) {
  // The lambda holds a reference to `data` and copies the function pointer.
  return [&data, handler](http::Response& w, http::Request& r) { handler(w, r, data); };
}

void routes(Router& router, AdminAccess access, ServiceData& data) {
  const RouteGroup open = router.Group();
  const RouteGroup gated = router.Group({Gate(access)});
  // Logout stays open, so it works without a valid session.
  open.Get("/logout", LogoutHandler(access.sessions));
  gated.Post("/setup/sync/vorn", WithData(data, handlePostSetupVornInfo));
  gated.Post("/setup/sync/directory", WithData(data, handlePostSetupADHost));
  gated.Post("/setup/sync/mappings", WithData(data, handlePostSetupDirectoryMappings));
  gated.Post("/setup/sync/basedn", WithData(data, handlePostSetupBaseDN));
  gated.Post("/setup/sync/filters", WithData(data, handlePostSetupDirectoryFilters));
  gated.Get("/setup/refresh/adgroups", WithData(data, handleGetRefreshADGroups));
  // The password form is open and handed a copy of `access` instead of going through the gate.
  open.Post("/setup/admin/password",
            [access](http::Response& w, http::Request& r) { handlePostPasswordUpdate(w, r, access); });
  gated.Post("/sync/users", WithData(data, handleSyncUsers));
  // The ":syncId" segment reaches the handler through r.PathParams.
  gated.Get("/sync/prev/log/:syncId", WithData(data, handlePreviousSyncLog));
  gated.Get("/sync/list", WithData(data, handlePreviousSyncList));
  // This handler takes no service data and is registered as it is.
  gated.Get("/sync/next", handleNextSync);
  gated.Post("/setup/app", WithData(data, handlePostSetupAppConfig));
  gated.Post("/setup/app/operator", WithData(data, handlePostOperatorSettings));
  gated.Post("/sync/schedule/toggle", handleSyncScheduleToggle);
  gated.Post("/sync/clearcache", WithData(data, handleSyncClearCache));
  gated.Get("/sync/userdata", WithData(data, handleGetUserData));
  gated.Post("/sync/userdata", WithData(data, handleRemoveVornData));
  gated.Get("/sync/userdata/report", WithData(data, handleGetUserDataReport));
  gated.Get("/sync/preview", WithData(data, handleSyncPreview));
  gated.Get("/sync/outcomes/:syncId", WithData(data, handleRunOutcomes));
  // The CSV route does not collide with the one above: it has one more segment, and segment counts
  // must be equal.
  gated.Get("/sync/outcomes/:syncId/csv", WithData(data, handleRunOutcomesCsv));
  gated.Get("/sync/held", WithData(data, handleGetHeldDeletions));
  gated.Post("/sync/held/approve", WithData(data, handleApproveHeldDeletions));
  gated.Post("/sync/held/keep", WithData(data, handleKeepHeldDeletions));
}

void templateRoutes(Router& router, HealthProbe& health, AdminAccess access, ServiceData& data) {
  const RouteGroup open = router.Group();
  const RouteGroup gated = router.Group({Gate(access)});
  const http::Handler status = SyncStatusPage(health, data);
  // One status handler object is copied for "/", the POST to "/auth" and "/status".
  gated.Get("/", status);
  // The gate answers a login itself (303 to the page to return to).
  gated.Post("/auth", status);
  // Matches any path whose first segment starts with "static", such as "/static/css/app.css", and
  // is open so pages can load their files without a session.
  open.Get("/static...", handleStatic);
  open.Get("/login", WithData(data, handleLoginTemplate));
  gated.Get("/status", status);
  gated.Get("/logs", WithData(data, handleLogsTemplate));
  gated.Get("/setup/sync", WithData(data, handleSetupSyncTemplate));
  gated.Get("/setup/app", WithData(data, handleAppConfigTemplate));
  gated.Get("/clearcache", WithData(data, handleClearCacheTemplate));
  gated.Get("/removevorndata", WithData(data, handleRemoveVornDataTemplate));
  // The admin password page is served without the gate, like its form route.
  open.Get("/setup/admin/password", WithData(data, handleSetupAdminPasswordTemplate));
  gated.Post("/theme", WithData(data, handleThemeUpdate));
}

}  // namespace vl
