/*
 * Builds the page handlers. Each passes a template name and a data provider to handleTemplate,
 * which calls the provider only after the template is found. Providers capture the service data by
 * reference and run at request time, so each view reads the current configuration and store. The
 * status and remove-data pages add the removal hold, and the login, admin-password and theme
 * handlers carry their own rules.
 */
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

PageData appConfigData(const ConfigFile& config) {
  // The returned provider reads the configuration when the page renders, not when it is built, so
  // `config` must outlive it.
  return [&config] { return RecordToTemplateData(config.Get()); };
}

// "removalHold" (true while syncing is paused after a removal) and
// "removalHoldText" (why, and how to resume).
void setRemovalHold(TemplateData& data, const StoreSlot& store) {
  const RemovalHold hold = GetRemovalHold(store);
  data.set("removalHold", TemplateData(hold.Held));
  // The text is "" while not held, so RemovalHoldMessage is only asked about an actual hold.
  data.set("removalHoldText", TemplateData(hold.Held ? RemovalHoldMessage(hold) : std::string()));
}

TemplateData statusData(HealthProbe& health, const ServiceData& service) {
  const SyncStatus status = LoadSyncStatus(health, service.config);
  TemplateData data = RecordToTemplateData(status);
  // True only when the auth status is exactly 200; any other code makes it false.
  data.set("vornAuthGood", TemplateData(status.HealthStats.Vorn.AuthStatus == 200));
  setRemovalHold(data, service.store);
  return data;
}

TemplateData removeVornDataPage(const ServiceData& service) {
  // Only the directory's address and base DN: the counts come from the
  // page's script, which may wait on the directory and the cloud.
  TemplateData data = RecordToTemplateData(GetVornDataAsInterface(service.config));
  setRemovalHold(data, service.store);
  return data;
}

}  // namespace

http::Handler SyncStatusPage(HealthProbe& health, ServiceData& data) {
  // Captures both by reference; the handler holds no copies.
  return [&health, &data](http::Response& w, http::Request& r) {
    handleTemplate(w, r, data.config, "status.tpl.html", [&] { return statusData(health, data); });
  };
}

void handleLoginTemplate(http::Response& w, http::Request& r, ServiceData& data) {
  // An empty stored admin password sends the browser to setup before any sign-in page. 303 makes
  // the browser follow with a GET.
  if (data.config.Get().LocalAdminPassword.empty()) {
    writeMessageCookie(w, msg::AdminPasswordSetup);
    http::Redirect(w, r, "/setup/app", 303);
    return;
  }
  handleTemplate(w, r, data.config, "login.tpl.html", appConfigData(data.config));
}

void handleLogsTemplate(http::Response& w, http::Request& r, ServiceData& data) {
  handleTemplate(w, r, data.config, "logs.tpl.html",
                 RecordPage([&data] { return SyncRunListAsInterface(data.store); }));
}

void handleSetupSyncTemplate(http::Response& w, http::Request& r, ServiceData& data) {
  handleTemplate(w, r, data.config, "setup-sync.tpl.html", [&data] { return SetupSyncPageData(data); });
}

void handleAppConfigTemplate(http::Response& w, http::Request& r, ServiceData& data) {
  handleTemplate(w, r, data.config, "app-config.tpl.html", appConfigData(data.config));
}

void handleClearCacheTemplate(http::Response& w, http::Request& r, ServiceData& data) {
  handleTemplate(w, r, data.config, "clear-cache.tpl.html",
                 RecordPage([&data] { return GetCacheStatsAsInterface(data.store); }));
}

void handleRemoveVornDataTemplate(http::Response& w, http::Request& r, ServiceData& data) {
  handleTemplate(w, r, data.config, "remove-vorn-data.tpl.html", [&data] { return removeVornDataPage(data); });
}

void handleSetupAdminPasswordTemplate(http::Response& w, http::Request& r, ServiceData& data) {
  (void)data.config.Update([](AppConfig&) {});
  // The empty Update comes before rendering, so the page data are read after that save.
  handleTemplate(w, r, data.config, "admin-password.tpl.html", appConfigData(data.config));
}

void handleThemeUpdate(http::Response& w, http::Request& r, ServiceData& data) {
  // A form that fails to parse is answered by isErr, and the theme is left unchanged.
  if (isErr(r.ParseForm(), w)) return;
  // In force even when the file cannot be written.
  const std::string theme = r.FormValue("theme");
  (void)data.config.Update([&](AppConfig& cfg) { cfg.Theme = theme; }, UnsavedChange::kKeep);
  w.WriteHeader(200);
}

}  // namespace vl
