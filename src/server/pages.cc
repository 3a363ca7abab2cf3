#include "server/pages.h"

#include "data/app_config.h"
#include "data/sync_config.h"
#include "data/sync_run.h"
#include "data/users.h"
#include "server/auth.h"
#include "server/cookies.h"
#include "server/render.h"
#include "server/setup_handlers.h"
#include "status/status.h"
#include "sync/report.h"

namespace vl {

namespace {

TemplateData appConfigData() { return RecordToTemplateData(AppCfg()); }

TemplateData statusData() {
  const SyncStatus status = LoadSyncStatusAsInterface();
  TemplateData data = RecordToTemplateData(status);
  data.set("vornAuthGood", TemplateData(status.HealthStats.Vorn.AuthStatus == 200));
  return data;
}

}  // namespace

void handleSyncStatusTemplate(http::Response& w, http::Request& r) {
  handleTemplate(w, r, "status.tpl.html", statusData);
}

void handleLoginTemplate(http::Response& w, http::Request& r) {
  if (AppCfg().LocalAdminPassword.empty()) {
    writeMessageCookie(w, msg::AdminPasswordSetup);
    http::Redirect(w, r, "/setup/app", 303);
    return;
  }
  handleTemplate(w, r, "login.tpl.html", appConfigData);
}

void handleLogsTemplate(http::Response& w, http::Request& r) {
  handleTemplate(w, r, "logs.tpl.html", RecordPage(SyncRunListAsInterface));
}

void handleSetupSyncTemplate(http::Response& w, http::Request& r) {
  handleTemplate(w, r, "setup-sync.tpl.html", SetupSyncPageData);
}

void handleAppConfigTemplate(http::Response& w, http::Request& r) {
  handleTemplate(w, r, "app-config.tpl.html", appConfigData);
}

void handleClearCacheTemplate(http::Response& w, http::Request& r) {
  handleTemplate(w, r, "clear-cache.tpl.html", RecordPage(GetCacheStatsAsInterface));
}

void handleRemoveVornDataTemplate(http::Response& w, http::Request& r) {
  // Only the directory's address and base DN: the counts come from the
  // page's script, which may wait on the directory and the cloud.
  handleTemplate(w, r, "remove-vorn-data.tpl.html", RecordPage(GetVornDataAsInterface));
}

void handleSetupAdminPasswordTemplate(http::Response& w, http::Request& r) {
  (void)UpdateAppConfig([](AppConfig&) {});
  handleTemplate(w, r, "admin-password.tpl.html", appConfigData);
}

void handleThemeUpdate(http::Response& w, http::Request& r) {
  if (isErr(r.ParseForm(), w)) return;
  // In force even when the file cannot be written.
  const std::string theme = r.FormValue("theme");
  (void)UpdateAppConfig([&](AppConfig& cfg) { cfg.Theme = theme; }, UnsavedChange::kKeep);
  w.WriteHeader(200);
}

}  // namespace vl
