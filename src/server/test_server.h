// The test-mode information routes: JSON views of the configuration, the
// sessions, the directory, the cache and the cloud, and the test page.
// Registered (behind the gate) only in test mode, after the progress stream.
#pragma once

#include <string>

#include "data/service_data.h"
#include "server/router.h"
#include "server/sessions.h"

namespace vl {

// The test information page data: one indented JSON text (four spaces per
// level) per piece, or, when a piece could not be read, the JSON string of
// an error object text {"error": what failed, "detail": the error's text}.
// No piece holds "aesKey" or a secret.
struct DevInfo {
  std::string AppConfig;
  std::string SyncConfig;
  std::string AdminSessions;
  std::string FilteredDirectoryUsers;
  std::string ADGroupsDB;
  std::string ADGroupsRaw;
  std::string GroupsSyncd;
  std::string UsersSyncd;
  std::string VornUsers;
  std::string VornGroups;
  std::string SyncRunList;
  std::string NextSync;
  std::string PerfMetrics;
  std::string BuildInfo;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("AppConfig", "appConfig", self.AppConfig);
    v("SyncConfig", "syncConfig", self.SyncConfig);
    v("AdminSessions", "adminSessions", self.AdminSessions);
    v("FilteredDirectoryUsers", "filteredDirectoryUsers", self.FilteredDirectoryUsers);
    v("ADGroupsDB", "adGroupsDB", self.ADGroupsDB);
    v("ADGroupsRaw", "adGroupsRaw", self.ADGroupsRaw);
    v("GroupsSyncd", "groupsSyncd", self.GroupsSyncd);
    v("UsersSyncd", "usersSyncd", self.UsersSyncd);
    v("VornUsers", "vornUsers", self.VornUsers);
    v("VornGroups", "vornGroups", self.VornGroups);
    v("SyncRunList", "syncRunList", self.SyncRunList);
    v("NextSync", "nextSync", self.NextSync);
    v("PerfMetrics", "perfMetrics", self.PerfMetrics);
    v("BuildInfo", "buildInfo", self.BuildInfo);
  }
};

// Fills every field, each on its own, in the page's order, from `data`'s
// records; the admin sessions are those of `sessions`.
DevInfo CollectDevInfo(SessionStore& sessions, ServiceData& data);

// Registers the 14 test routes on `routes` (a gated group); `sessions` and
// `data` must outlive them.
void testRoutes(const RouteGroup& routes, SessionStore& sessions, ServiceData& data);

}  // namespace vl
