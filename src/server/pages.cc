#include "server/pages.h"

#include "data/app_config.h"
#include "data/removal_hold.h"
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

// "removalHold" (true while syncing is paused after a removal) and
// "removalHoldText" (why, and how to resume).
void setRemovalHold(TemplateData& data) {
  const RemovalHold hold = GetRemovalHold();
  data.set("removalHold", TemplateData(hold.Held));
  data.set("removalHoldText", TemplateData(hold.Held ? RemovalHoldMessage(hold) : std::string()));
}

TemplateData statusData(HealthProbe& health) {
  const SyncStatus status = LoadSyncStatus(health);
  TemplateData data = RecordToTemplateData(status);
  data.set("vornAuthGood", TemplateData(status.HealthStats.Vorn.AuthStatus == 200));
  setRemovalHold(data);
  return data;
}

TemplateData removeVornDataPage() {
  // Only the directory's address and base DN: the counts come from the
  // page's script, which may wait on the directory and the cloud.
  TemplateData data = RecordToTemplateData(GetVornDataAsInterface());
  setRemovalHold(data);
  return data;
}

}  // namespace

http::Handler SyncStatusPage(HealthProbe& health) {
  return [&health](http::Response& w, http::Request& r) {
    handleTemplate(w, r, "status.tpl.html", [&health] { return statusData(health); });
  };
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
  handleTemplate(w, r, "remove-vorn-data.tpl.html", removeVornDataPage);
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
