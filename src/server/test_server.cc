/*
 * Serves diagnostic views of the running service: JSON routes under "/test/" and a "/test" page
 * built from one DevInfo record. CollectDevInfo loads the sync configuration once, then fills each
 * DevInfo field with indented JSON of the configuration, directory and cloud reads, cached synced
 * objects, runs, schedule, sessions and build data. Reads that can fail become an error object
 * instead of stopping the page. The JSON routes call their provider anew on each request and
 * replace a failed read with an empty value. Both paths drop the "aesKey" member through
 * AppConfigWithoutKey.
 */
#include "server/test_server.h"

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/objects.h"
#include "data/app_config.h"
#include "codec/json.h"
#include "data/sync_config.h"
#include "data/sync_run.h"
#include "data/users.h"
#include "directory/objects.h"
#include "server/render.h"
#include "server/responses.h"
#include "server/sessions.h"
#include "status/status.h"
#include "sync/schedule.h"
#include "version/version.h"

namespace vl {
namespace {

// The application configuration's JSON form without its cipher key (the
// admin password has no JSON form at all).
struct AppConfigWithoutKey {
  static constexpr const char* kTypeName = "AppConfig";
  AppConfig Config;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    // Forwards every field of AppConfig to the visitor except the one whose JSON key is "aesKey";
    // fields with a null JSON key are still forwarded.
    auto withoutKey = [&v](const char* name, const char* jsonKey, auto& field) {
      if (jsonKey != nullptr && std::string_view(jsonKey) == "aesKey") return;
      v(name, jsonKey, field);
    };
    AppConfig::Fields(self.Config, withoutKey);
  }
};

struct ErrorObject {
  std::string Error;
  std::string Detail;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Error", "error", self.Error);
    v("Detail", "detail", self.Detail);
  }
};

// A piece of the page: its indented JSON, or the JSON text of an error
// object ({"error": what, "detail": the error's text}) when it could not be
// fetched.
template <class T>
std::string piece(const Result<T>& value, const char* what) {
  if (value) return json::EncodeIndent(*value);
  return json::EncodeIndent(json::Encode(ErrorObject{what, value.error().Text()}));
}

template <class T>
Result<std::map<std::string, T>> fromListing(VornListing<T>&& listing) {
  // A failed outcome discards whatever items were collected, so the page shows the error instead
  // of a partial list.
  if (!listing.Outcome) return std::unexpected(listing.Outcome.error());
  return std::move(listing.Items);
}

Result<std::vector<Option>> directoryGroupOptions(const SyncConfig& config) {
  auto all = GetGroupAndUserList(config);
  if (!all) return std::unexpected(all.error());
  std::vector<Option> options;
  // One option per directory group, in the order the read returns them, shown beside the stored
  // GroupOptions (ADGroupsDB) for comparison.
  for (const Group& g : all->Groups) options.push_back(optionFromGroup(g));
  return options;
}

}  // namespace

DevInfo CollectDevInfo(SessionStore& sessions, ServiceData& data) {
  DevInfo info;
  // A copy loaded once and used by every read below, so all pieces reflect the same configuration.
  const SyncConfig config = LoadSyncConfig(data.config);
  const RequestContext ctx{.Config = &data.config};
  info.AppConfig = json::EncodeIndent(AppConfigWithoutKey{data.config.Get()});
  info.SyncConfig = json::EncodeIndent(config);
  info.FilteredDirectoryUsers = piece(GetFilteredDirectoryUsers(config), "Could not get users from AD/LDAP");
  // The stored group options, next to a fresh directory read (ADGroupsRaw), so a stale selection
  // list shows as a difference.
  info.ADGroupsDB = json::EncodeIndent(config.GroupOptions);
  info.ADGroupsRaw = piece(directoryGroupOptions(config), "Could not get groups from AD/LDAP");
  info.PerfMetrics = json::EncodeIndent(CollectPerfData());
  info.GroupsSyncd = piece(GetCachedGroups(data.store), "Could not get synced groups");
  info.UsersSyncd = piece(GetCachedUsers(data.store), "Could not get synced users");
  // fromListing turns the cloud listing into a Result so piece can render its failure like the
  // other reads.
  info.VornUsers = piece(fromListing(GetVornUsers(config.VornConnParams, ctx)), "Could not get users from Vorn");
  info.VornGroups = piece(fromListing(GetVornGroups(config.VornConnParams, ctx)), "Could not get groups from Vorn");
  info.SyncRunList = json::EncodeIndent(GetSyncRunList(data.store));
  info.NextSync = json::EncodeIndent(GetNextSync());
  info.AdminSessions = json::EncodeIndent(sessions.GetSessions());
  info.BuildInfo = json::EncodeIndent(GetBuildInfo());
  return info;
}

namespace {

// One JSON route: the provider's result, compact.
template <class F>
http::Handler handleJsonOutput(F provider) {
  // The provider is moved into the handler and called on every request, so each answer reflects
  // the current configuration and store.
  return [provider = std::move(provider)](http::Response& w, http::Request&) { WriteJSONValue(w, provider()); };
}

// What a directory or cloud read obtained; errors are not looked at here.
template <class T>
T obtained(Result<T>&& r) {
  // A failed read yields a default-constructed T, so the route answers an empty value instead of
  // reporting the error.
  return r ? std::move(*r) : T{};
}

}  // namespace

void testRoutes(const RouteGroup& routes, SessionStore& sessions, ServiceData& data) {
  ConfigFile& config = data.config;
  const StoreSlot& store = data.store;
  PublishPerfData();
  routes.Get("/test/buildinfo.json", handleJsonOutput([] { return GetBuildInfo(); }));
  routes.Get("/test/metrics.json", handleJsonOutput([] { return CollectPerfData(); }));
  routes.Get("/test/setup/sync.json", handleJsonOutput([&config] { return LoadSyncConfig(config); }));
  routes.Get("/test/setup/app.json", handleJsonOutput([&config] { return AppConfigWithoutKey{config.Get()}; }));
  routes.Get("/test/admin/sessions.json", handleJsonOutput([&sessions] { return sessions.GetSessions(); }));
  routes.Get("/test/ad/filtered/users.json",
             handleJsonOutput([&config] { return obtained(GetFilteredDirectoryUsers(LoadSyncConfig(config))); }));
  // Reads the full group and user list on each request and keeps only the users; a failed read
  // gives an empty list.
  routes.Get("/test/ad/users.json", handleJsonOutput([&config] {
               auto all = GetGroupAndUserList(LoadSyncConfig(config));
               return all ? std::move(all->Users) : std::vector<User>{};
             }));
  routes.Get("/test/db/groups.json", handleJsonOutput([&config] { return LoadSyncConfig(config).GroupOptions; }));
  routes.Get("/test/ad/groups.json", handleJsonOutput([&config] {
               auto all = GetGroupAndUserList(LoadSyncConfig(config));
               return all ? std::move(all->Groups) : std::vector<Group>{};
             }));
  routes.Get("/test/syncd/groups.json", handleJsonOutput([&store] { return obtained(GetCachedGroups(store)); }));
  routes.Get("/test/syncd/users.json", handleJsonOutput([&store] { return obtained(GetCachedUsers(store)); }));
  // These routes return the listing's items without checking its Outcome.
  routes.Get("/test/vorn/users",
             handleJsonOutput([&config] {
               return GetVornUsers(LoadSyncConfig(config).VornConnParams, {.Config = &config}).Items;
             }));
  routes.Get("/test/vorn/groups",
             handleJsonOutput([&config] {
               return GetVornGroups(LoadSyncConfig(config).VornConnParams, {.Config = &config}).Items;
             }));
  // GET "/test": the test information page ("test-info.tpl.html").
  routes.Get("/test", [&sessions, &data](http::Response& w, http::Request& r) {
    handleTemplate(w, r, data.config, "test-info.tpl.html", [&sessions, &data] {
      // The fields at the top, and once more under "DevInfo": two of their
      // names ("VornUsers", "VornGroups") are also test route keys that every
      // page gets, and inside {{#DevInfo}} the fields come first.
      const DevInfo info = CollectDevInfo(sessions, data);
      TemplateData page = RecordToTemplateData(info);
      page.set("DevInfo", RecordToTemplateData(info));
      return page;
    });
  });
}

}  // namespace vl
