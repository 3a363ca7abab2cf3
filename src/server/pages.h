// The page handlers: each names its template and its page data provider
// (render.h), plus the login and admin-password pages' own rules and the
// theme setting. Each reads and writes the service's `data`.
#pragma once

#include "data/service_data.h"
#include "server/http_server.h"
#include "status/health.h"

namespace vl {

// GET "/", GET "/status", POST "/auth": the status page, with the health
// checks of `health` and the records of `data` (both must outlive the
// handler).
http::Handler SyncStatusPage(HealthProbe& health, ServiceData& data);
// GET "/login": the sign-in page; while no admin password is stored, the
// AdminPasswordSetup flash and 303 to "/setup/app".
void handleLoginTemplate(http::Response& w, http::Request& r, ServiceData& data);
void handleLogsTemplate(http::Response& w, http::Request& r, ServiceData& data);
void handleSetupSyncTemplate(http::Response& w, http::Request& r, ServiceData& data);
void handleAppConfigTemplate(http::Response& w, http::Request& r, ServiceData& data);
void handleClearCacheTemplate(http::Response& w, http::Request& r, ServiceData& data);
void handleRemoveVornDataTemplate(http::Response& w, http::Request& r, ServiceData& data);
// GET "/setup/admin/password": saves the application configuration (result
// not looked at), then renders the page.
void handleSetupAdminPasswordTemplate(http::Response& w, http::Request& r, ServiceData& data);
// POST "/theme": sets the live configuration's Theme to the form's "theme"
// as received, saves it (a failure is ignored) and answers 200 empty.
void handleThemeUpdate(http::Response& w, http::Request& r, ServiceData& data);

}  // namespace vl
