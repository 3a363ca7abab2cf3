/*
 * Turns a template name, the request's flash messages and page data into an HTML answer. Embedded
 * templates are compiled once, with partials pasted in as text, into a table that keeps each
 * page's compile error. RenderPage renders a copy of the compiled template on each view.
 * augmentTemplateData adds what every page needs (year, user, theme, version, routes, messages)
 * plus routes chosen by template name, and handleTemplate checks the template, gathers data,
 * renders and expires the shown message cookies.
 */
#include "server/render.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>
#include <memory>
#include <string_view>

#include "data/app_config.h"
#include "util/interval.h"
#include "base/test_mode.h"
#include "server/assets.h"
#include "server/auth.h"
#include "server/cookies.h"
#include "server/html.h"
#include "server/operator_settings.h"
#include "sync/schedule.h"
#include "version/version.h"

namespace vl {

namespace render_detail {

TemplateData FromText(std::string text) { return TemplateData(std::move(text)); }

// A field counts as secret when it has no JSON key, and AesKey counts as secret whatever its key.
bool IsSecretField(const char* name, const char* jsonKey) {
  return jsonKey == nullptr || std::string_view(name) == "AesKey";
}

std::string FormatNumber(double v) {
  char buf[64];
  // to_chars without a format gives the shortest text that reads back as the same double: 0.5
  // gives "0.5" and 3.0 gives "3". A failure yields "0".
  auto [p, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  return ec == std::errc() ? std::string(buf, p) : std::string("0");
}

}  // namespace render_detail

namespace {

using Mustache = kainjow::mustache::mustache;

// Only these four partial names are expanded; any other {{> tag makes compile fail.
constexpr const char* kPartials[] = {"cssheader", "footer", "jsfooter", "nav"};

Result<std::string> loadTemplate(const std::string& name) {
  auto text = assets::Find("templates/" + name);
  if (!text) return Fail("template: file does not exist: " + name, ErrorKind::kNotFound);
  return std::string(*text);
}

// The page with its partials put in place, compiled.
Result<std::shared_ptr<const Mustache>> compile(const std::string& name) {
  auto page = loadTemplate(name);
  if (!page) return Fail(page.error());
  std::string text = std::move(*page);
  for (const char* partial : kPartials) {
    auto body = loadTemplate(std::string(partial) + ".tpl.html");
    if (!body) return Fail(body.error());
    const std::string tag = std::string("{{> ") + partial + "}}";
    // Each search resumes after the inserted body, so a partial that contains its own tag is not
    // expanded again. A tag for a later name in kPartials, found inside an earlier partial, is
    // still expanded on that later pass.
    for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + body->size())) {
      text.replace(at, tag.size(), *body);
    }
  }
  // A {{> left after all expansions names an unknown partial and fails with kParse.
  if (text.find("{{>") != std::string::npos) {
    return Fail("template: " + name + ": unknown partial", ErrorKind::kParse);
  }
  auto m = std::make_shared<Mustache>(text);
  if (!m->is_valid()) return Fail("template: " + name + ": " + m->error_message(), ErrorKind::kParse);
  // Output is escaped with EscapeHTML instead of the library's own escaping.
  m->set_custom_escape([](const std::string& s) { return EscapeHTML(s); });
  return std::shared_ptr<const Mustache>(std::move(m));
}

// Every page template of the program, compiled on first use. A constant
// table: the templates are built into the program and never change, so it
// is made once (thread-safe static initialisation) and only read after.
// A template that does not compile keeps its error, answered on each view.
const std::map<std::string, Result<std::shared_ptr<const Mustache>>, std::less<>>& compiledPages() {
  static const auto pages = [] {
    std::map<std::string, Result<std::shared_ptr<const Mustache>>, std::less<>> all;
    constexpr std::string_view kDir = "templates/";
    // The embedded file list ends at an entry with a null path. Every file under templates/,
    // partials included, is compiled and keyed by its name relative to that directory.
    for (const assets::EmbeddedFile* f = assets::Files(); f->path != nullptr; ++f) {
      std::string_view path(f->path);
      if (!path.starts_with(kDir)) continue;
      std::string name(path.substr(kDir.size()));
      all.emplace(name, compile(name));
    }
    return all;
  }();
  return pages;
}

Result<std::shared_ptr<const Mustache>> compiled(const std::string& name) {
  const auto& pages = compiledPages();
  if (auto it = pages.find(name); it != pages.end()) return it->second;
  // A name that is not in the table gets the same not-found text that loadTemplate gives.
  return Fail("template: file does not exist: " + name, ErrorKind::kNotFound);
}

void setText(TemplateData& data, const std::string& key, std::string value) {
  data.set(key, TemplateData(std::move(value)));
}

int currentYear() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

// E.g. "/var/log/app.log" gives "/var/log", "/app.log" gives "/", and "app.log" gives ".".
std::string dirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

TemplateData augmentTemplateData(const AppConfig& cfg, const std::string& templateName,
                                 const std::vector<Message>& messages, TemplateData data) {
  setText(data, "year", std::to_string(currentYear()));
  setText(data, "username", cfg.LocalAdminName);
  setText(data, "theme", cfg.Theme);
  setText(data, "releaseVersion", ReleaseVersion);

  std::map<std::string, Message> byName;
  // emplace keeps the first message of a given name, and the map orders both outputs by name
  // rather than by cookie order.
  for (const Message& m : messages) byName.emplace(m.Name, m);
  TemplateData messageMap(TemplateData::type::object);
  TemplateData messageList(TemplateData::type::list);
  for (const auto& [name, m] : byName) {
    messageMap.set(name, RecordToTemplateData(m));
    messageList.push_back(RecordToTemplateData(m));
  }
  data.set("messages", messageMap);
  data.set("messageList", messageList);

  static const std::pair<const char*, const char*> kRoutes[] = {
      {"LogoutRoute", "/logout"},
      {"SetupAdminPasswordRoute", "/setup/admin/password"},
      {"SetupSyncRoute", "/setup/sync"},
      {"SetupAppRoute", "/setup/app"},
      {"StatusRoute", "/status"},
      {"LogsRoute", "/logs"},
      {"ClearCacheRoute", "/clearcache"},
      {"RemoveVornDataRoute", "/removevorndata"},
  };
  for (const auto& [k, v] : kRoutes) setText(data, k, v);

  // Shorthand for several text keys at once, used by the page branches below.
  auto set = [&](std::initializer_list<std::pair<const char*, const char*>> keys) {
    for (const auto& [k, v] : keys) setText(data, k, v);
  };
  if (templateName == "status.tpl.html") {
    set({{"statusActive", "active"},
         {"SyncUsersRoute", "/sync/users"},
         {"SyncStatusRoute", "/sync/status"},
         {"NextSyncRoute", "/sync/next"},
         {"ToggleSyncScheduleRoute", "/sync/schedule/toggle"}});
    // The schedule's on/off state is read from GetNextSync on each render of the status page.
    data.set("syncScheduleEnabled", TemplateData(GetNextSync().ScheduleEnabled));
  } else if (templateName == "logs.tpl.html") {
    set({{"logsActive", "active"},
         {"SyncRunListJson", "/sync/list"},
         {"PreviousSyncLogRoute", "/sync/prev/log/:syncId"}});
  } else if (templateName == "setup-sync.tpl.html") {
    set({{"SetupSyncVornRoute", "/setup/sync/vorn"},
         {"SetupSyncAdHostRoute", "/setup/sync/directory"},
         {"SetupSyncMappingsRoute", "/setup/sync/mappings"},
         {"SetupSyncBaseDNRoute", "/setup/sync/basedn"},
         {"SetupSyncFiltersRoute", "/setup/sync/filters"},
         {"RefreshAdGroupsRoute", "/setup/refresh/adgroups"},
         {"setupActive", "active"},
         {"syncSetupActive", "active"}});
    data.set("testMode", TemplateData(TestMode()));
  } else if (templateName == "app-config.tpl.html") {
    set({{"adminMenuActive", "active"}, {"appSetupActive", "active"}});
    setText(data, "SyncInterval", DaysHoursMinutes(cfg.SyncInterval));
    setText(data, "LogDirPath", dirOf(cfg.LogFilePath));
    set({{"OperatorSettingsRoute", "/setup/app/operator"}});
    data.set("Operator", RecordToTemplateData(OperatorPageFields(cfg)));
    // Each form shows its own messages.
    const std::vector<std::string> operatorNames = {
        msg::InvalidDeletionLimit.Name, msg::InvalidCloudRetryLimit.Name, msg::InvalidMetricsSetting.Name,
        msg::InvalidLogLevel.Name,      msg::InvalidAlertWebhook.Name,    msg::OperatorSettingsSaved.Name,
        msg::InvalidDeprovision.Name};
    TemplateData appList(TemplateData::type::list);
    TemplateData operatorList(TemplateData::type::list);
    for (const auto& [name, m] : byName) {
      const bool isOperator = std::find(operatorNames.begin(), operatorNames.end(), name) != operatorNames.end();
      (isOperator ? operatorList : appList).push_back(RecordToTemplateData(m));
    }
    data.set("appMessageList", appList);
    data.set("operatorMessageList", operatorList);
  } else if (templateName == "clear-cache.tpl.html") {
    set({{"adminMenuActive", "active"}, {"clearCacheActive", "active"}, {"SyncClearCacheRoute", "/sync/clearcache"}});
  } else if (templateName == "admin-password.tpl.html") {
    data.set("blankPassword", TemplateData(cfg.LocalAdminPassword.empty()));
    set({{"adminMenuActive", "active"}, {"setupAdminPasswordActive", "active"}});
  } else if (templateName == "remove-vorn-data.tpl.html") {
    set({{"SyncRemoveVornDataRoute", "/sync/userdata"}, {"SyncUserDataReport", "/sync/userdata/report"}});
  } else if (templateName == "test-info.tpl.html") {
    set({{"testModeActive", "active"}});
  }

  // In test mode every page, whatever its template, gets the test routes.
  if (TestMode()) {
    data.set("TestMode", TemplateData(true));
    set({{"TestViewRoute", "/test"},
         {"AppSetupJsonRoute", "/test/setup/app.json"},
         {"SyncSetupJsonRoute", "/test/setup/sync.json"},
         {"AdminSessionsJsonRoute", "/test/admin/sessions.json"},
         {"FilteredDirectoryUsersRoute", "/test/ad/filtered/users.json"},
         {"QueryADUsersRoute", "/test/ad/users.json"},
         {"QueryDbGroups", "/test/db/groups.json"},
         {"QueryADGroups", "/test/ad/groups.json"},
         {"GroupsSyncdJson", "/test/syncd/groups.json"},
         {"UsersSyncdJson", "/test/syncd/users.json"},
         {"VornUsers", "/test/vorn/users"},
         {"VornGroups", "/test/vorn/groups"},
         {"SyncRunListJson", "/sync/list"},
         {"PerfMetricsJson", "/test/metrics.json"},
         {"BuildInfoJson", "/test/buildinfo.json"}});
  }
  return data;
}

Result<std::string> RenderPage(const std::string& templateName, const TemplateData& data) {
  auto page = compiled(templateName);
  if (!page) return Fail(page.error());
  // The shared compiled template is never rendered itself; errors raised during rendering are read
  // from this copy.
  Mustache tmpl = **page;  // rendering changes the template's state: a copy per view
  std::string out = tmpl.render(data);
  if (!tmpl.is_valid()) return Fail("template: " + templateName + ": " + tmpl.error_message(), ErrorKind::kParse);
  return out;
}

void handleTemplate(http::Response& w, http::Request& r, const ConfigFile& config, const std::string& templateName,
                    const PageData& provider) {
  // The page is compiled before its data are gathered: a broken template
  // fails without the data's network checks.
  if (auto page = compiled(templateName); isErr(page, w)) return;
  const std::vector<Message> messages = readMessageCookies(r);
  // provider() runs only here, after the template check. Its data are then augmented with the
  // configuration read at this moment.
  TemplateData data = augmentTemplateData(config.Get(), templateName, messages, provider());
  if (templateName == "login.tpl.html") {
    // The page the gate sent the browser away from, for the login to return to.
    if (auto next = LocalNext(r.FormValue("next"))) setText(data, "next", *next);
  }
  auto html = RenderPage(templateName, data);
  if (isErr(html, w)) return;
  // Shown now: each message goes with this answer.
  if (ShownToUser(r)) expireMessageCookies(w, messages);
  w.SetHeader("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(*html);
}

}  // namespace vl
