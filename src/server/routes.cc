#include "server/routes.h"

#include "server/auth.h"
#include "server/pages.h"
#include "server/setup_handlers.h"
#include "server/static_files.h"
#include "server/sync_handlers.h"

namespace vl {

void routes(Router& router, AdminAccess access) {
  const RouteGroup open = router.Group();
  const RouteGroup gated = router.Group({Gate(access)});
  open.Get("/logout", LogoutHandler(access.sessions));
  gated.Post("/setup/sync/vorn", handlePostSetupVornInfo);
  gated.Post("/setup/sync/directory", handlePostSetupADHost);
  gated.Post("/setup/sync/mappings", handlePostSetupDirectoryMappings);
  gated.Post("/setup/sync/basedn", handlePostSetupBaseDN);
  gated.Post("/setup/sync/filters", handlePostSetupDirectoryFilters);
  gated.Get("/setup/refresh/adgroups", handleGetRefreshADGroups);
  open.Post("/setup/admin/password",
            [access](http::Response& w, http::Request& r) { handlePostPasswordUpdate(w, r, access); });
  gated.Post("/sync/users", handleSyncUsers);
  gated.Get("/sync/prev/log/:syncId", handlePreviousSyncLog);
  gated.Get("/sync/list", handlePreviousSyncList);
  gated.Get("/sync/next", handleNextSync);
  gated.Post("/setup/app", handlePostSetupAppConfig);
  gated.Post("/setup/app/operator", handlePostOperatorSettings);
  gated.Post("/sync/schedule/toggle", handleSyncScheduleToggle);
  gated.Post("/sync/clearcache", handleSyncClearCache);
  gated.Get("/sync/userdata", handleGetUserData);
  gated.Post("/sync/userdata", handleRemoveVornData);
  gated.Get("/sync/userdata/report", handleGetUserDataReport);
  gated.Get("/sync/preview", handleSyncPreview);
  gated.Get("/sync/outcomes/:syncId", handleRunOutcomes);
  gated.Get("/sync/outcomes/:syncId/csv", handleRunOutcomesCsv);
  gated.Get("/sync/held", handleGetHeldDeletions);
  gated.Post("/sync/held/approve", handleApproveHeldDeletions);
  gated.Post("/sync/held/keep", handleKeepHeldDeletions);
}

void templateRoutes(Router& router, HealthProbe& health, AdminAccess access) {
  const RouteGroup open = router.Group();
  const RouteGroup gated = router.Group({Gate(access)});
  const http::Handler status = SyncStatusPage(health);
  gated.Get("/", status);
  // The gate answers a login itself (303 to the page to return to).
  gated.Post("/auth", status);
  open.Get("/static...", handleStatic);
  open.Get("/login", handleLoginTemplate);
  gated.Get("/status", status);
  gated.Get("/logs", handleLogsTemplate);
  gated.Get("/setup/sync", handleSetupSyncTemplate);
  gated.Get("/setup/app", handleAppConfigTemplate);
  gated.Get("/clearcache", handleClearCacheTemplate);
  gated.Get("/removevorndata", handleRemoveVornDataTemplate);
  open.Get("/setup/admin/password", handleSetupAdminPasswordTemplate);
  gated.Post("/theme", handleThemeUpdate);
}

}  // namespace vl
