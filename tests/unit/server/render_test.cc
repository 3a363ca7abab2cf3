/*
 * Checks how the server turns records and configuration into template data, renders page
 * templates, and what the page handlers send back. RecordToTemplateData and augmentTemplateData
 * build the TemplateData tree that RenderPage fills into a named template. The handler tests drive
 * that whole path through a WebFixture, using its config_, data_ and temp directory. Tests that
 * switch test mode on switch it off again, so later tests render the normal page set. Assertions
 * read values through text(), so a missing key and a non-string value both show up as the same
 * "<absent>" marker.
 */
#include "server/render.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "data/app_config.h"
#include "data/sync_config.h"
#include "base/test_mode.h"
#include "server/cookies.h"
#include "server/messages.h"
#include "server/pages.h"
#include "server/routes.h"
#include "web_fixture.h"

namespace vl {
namespace {

// Returns the string at key, or "<absent>" both when the key is missing and when it holds a
// non-string, so a boolean or nested map fails a string comparison instead of being dereferenced.
std::string text(const TemplateData& d, const std::string& key) {
  const TemplateData* v = d.get(key);
  return v && v->is_string() ? v->string_value() : "<absent>";
}

// Record fields become map keys under their C++ field names. Numbers arrive as strings (250 as
// "250"), booleans stay booleans, and password and key fields are left out at every depth.
TEST(RenderDataTest, RecordBecomesMapByFieldNames) {
  AppConfig cfg;
  cfg.LocalAdminName = "admin";
  cfg.LocalAdminPassword = "secret-password";
  cfg.AesKey = "0123456789abcdef0123456789abcdef";
  cfg.BatchSize = 250;
  cfg.AppUseTLS = true;
  const TemplateData d = RecordToTemplateData(cfg);
  EXPECT_EQ(text(d, "LocalAdminName"), "admin");
  EXPECT_EQ(text(d, "BatchSize"), "250");
  // Asserted first because the next line dereferences the pointer.
  ASSERT_NE(d.get("AppUseTLS"), nullptr);
  EXPECT_TRUE(d.get("AppUseTLS")->is_true());
  // Secrets never reach page data.
  EXPECT_EQ(d.get("LocalAdminPassword"), nullptr);
  EXPECT_EQ(d.get("AesKey"), nullptr);
  EXPECT_EQ(d.get("localAdminName"), nullptr);  // field names, not JSON names

  // A nested record becomes a nested object with its own secret dropped, a map of records becomes
  // a map of objects, and a vector of records becomes a list of objects in the same order.
  SyncConfig sc;
  sc.ADConnParams.Host = "ldap.example";
  sc.ADConnParams.BindPassword = "bind-secret";
  sc.ADConnParams.ADEncryptions = {{"none", ADNoEncryption}, {"tls", ADTLSEncryption}};
  sc.GroupOptions = {Option{"Staff", "a1", "cn=staff", "", true}, Option{"Ops", "b2", "cn=ops", "", false}};
  const TemplateData s = RecordToTemplateData(sc);
  const TemplateData* ad = s.get("ADConnParams");
  ASSERT_NE(ad, nullptr);
  ASSERT_TRUE(ad->is_object());
  EXPECT_EQ(text(*ad, "Host"), "ldap.example");
  EXPECT_EQ(ad->get("BindPassword"), nullptr);
  const TemplateData* encs = ad->get("ADEncryptions");
  ASSERT_NE(encs, nullptr);
  ASSERT_NE(encs->get("tls"), nullptr);  // a map of records is a map of maps
  EXPECT_EQ(text(*encs->get("tls"), "Method"), "tls");
  const TemplateData* groups = s.get("GroupOptions");
  ASSERT_NE(groups, nullptr);
  ASSERT_TRUE(groups->is_list());
  ASSERT_EQ(groups->list_value().size(), 2u);
  EXPECT_EQ(text(groups->list_value()[1], "Name"), "Ops");
}

TEST(RenderDataTest, AugmentAddsCommonAndPageKeys) {
  // The three messages are given out of name order, so the sorted messageList checked below shows
  // the sorting; msg::AdminPasswordSetup is expected under the name appSetupRequired.
  const std::vector<Message> messages = {msg::SessionExpired, msg::AdminPasswordSetup, msg::InvalidPassword};
  // Each case is a page name and the page-only keys with the exact string each must hold.
  struct Case {
    const char* page;
    std::vector<std::pair<const char*, const char*>> keys;
  } cases[] = {
      {"status.tpl.html",
       {{"statusActive", "active"}, {"SyncUsersRoute", "/sync/users"}, {"SyncStatusRoute", "/sync/status"},
        {"NextSyncRoute", "/sync/next"}, {"ToggleSyncScheduleRoute", "/sync/schedule/toggle"}}},
      {"logs.tpl.html",
       {{"logsActive", "active"}, {"SyncRunListJson", "/sync/list"},
        {"PreviousSyncLogRoute", "/sync/prev/log/:syncId"}}},
      {"setup-sync.tpl.html",
       {{"SetupSyncVornRoute", "/setup/sync/vorn"}, {"SetupSyncAdHostRoute", "/setup/sync/directory"},
        {"SetupSyncMappingsRoute", "/setup/sync/mappings"}, {"SetupSyncBaseDNRoute", "/setup/sync/basedn"},
        {"SetupSyncFiltersRoute", "/setup/sync/filters"}, {"RefreshAdGroupsRoute", "/setup/refresh/adgroups"},
        {"setupActive", "active"}, {"syncSetupActive", "active"}}},
      {"app-config.tpl.html", {{"adminMenuActive", "active"}, {"appSetupActive", "active"}, {"SyncInterval", "0.00:15"},
                               {"LogDirPath", "/var/log/vl"}}},
      {"clear-cache.tpl.html",
       {{"adminMenuActive", "active"}, {"clearCacheActive", "active"}, {"SyncClearCacheRoute", "/sync/clearcache"}}},
      {"admin-password.tpl.html", {{"adminMenuActive", "active"}, {"setupAdminPasswordActive", "active"}}},
      {"remove-vorn-data.tpl.html",
       {{"SyncRemoveVornDataRoute", "/sync/userdata"}, {"SyncUserDataReport", "/sync/userdata/report"}}},
      {"test-info.tpl.html", {{"testModeActive", "active"}}},
  };
  // SyncInterval is 15 * 60 * 1000 = 900000, expected on the app-config page as "0.00:15";
  // LogDirPath is expected as the directory part of LogFilePath, "/var/log/vl".
  AppConfig cfg;
  cfg.LocalAdminName = "root@example";
  cfg.Theme = "jetblack";
  cfg.SyncInterval = 15 * 60 * 1000;
  cfg.LogFilePath = "/var/log/vl/vornlink.log";
  // Each page is checked with test mode off and on, since test mode adds TestMode, BuildInfoJson
  // and QueryADGroups, which must be absent otherwise.
  for (bool testMode : {false, true}) {
    SetTestMode(testMode);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.page) + (testMode ? " test mode" : ""));
      // Starting from an empty object means every key found afterwards was added by
      // augmentTemplateData.
      const TemplateData d = augmentTemplateData(cfg, c.page, messages, TemplateData(TemplateData::type::object));
      for (const auto& [k, v] : c.keys) EXPECT_EQ(text(d, k), v) << k;
      EXPECT_EQ(text(d, "username"), "root@example");
      EXPECT_EQ(text(d, "theme"), "jetblack");
      EXPECT_FALSE(text(d, "releaseVersion").empty());
      // Only the length is checked, so the test does not depend on the current date.
      EXPECT_EQ(text(d, "year").size(), 4u);
      EXPECT_EQ(text(d, "LogoutRoute"), "/logout");
      EXPECT_EQ(text(d, "SetupAdminPasswordRoute"), "/setup/admin/password");
      EXPECT_EQ(text(d, "RemoveVornDataRoute"), "/removevorndata");
      // Three flash messages, keyed by name and listed in name order.
      const TemplateData* m = d.get("messages");
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(text(*m->get("sessionExpired"), "Message"), "User session expired");
      EXPECT_EQ(text(*m->get("appSetupRequired"), "Type"), "warning");
      // messageList is sorted by Name: the input order sessionExpired, appSetupRequired,
      // invalidPassword comes out as appSetupRequired, invalidPassword, sessionExpired.
      const auto& list = d.get("messageList")->list_value();
      ASSERT_EQ(list.size(), 3u);
      EXPECT_EQ(text(list[0], "Name"), "appSetupRequired");
      EXPECT_EQ(text(list[1], "Name"), "invalidPassword");
      EXPECT_EQ(text(list[2], "Name"), "sessionExpired");
      EXPECT_EQ(d.get("TestMode") != nullptr, testMode);
      EXPECT_EQ(text(d, "BuildInfoJson"), testMode ? "/test/buildinfo.json" : "<absent>");
      EXPECT_EQ(text(d, "QueryADGroups"), testMode ? "/test/ad/groups.json" : "<absent>");
    }
  }
  // Test mode is process-wide, so it is switched off before anything else renders.
  SetTestMode(false);
  // With no messages both keys are still set: messages as a present map and messageList as an
  // empty list.
  const TemplateData none =
      augmentTemplateData(AppConfig{}, "logs.tpl.html", {}, TemplateData(TemplateData::type::object));
  ASSERT_NE(none.get("messages"), nullptr);  // present and empty
  EXPECT_TRUE(none.get("messageList")->is_empty_list());
}

// The nine templates rendered concurrently below, including the sign-in and test-info pages.
const char* kPages[] = {"status.tpl.html",      "login.tpl.html",          "logs.tpl.html",
                        "setup-sync.tpl.html",  "app-config.tpl.html",     "clear-cache.tpl.html",
                        "remove-vorn-data.tpl.html", "admin-password.tpl.html", "test-info.tpl.html"};

// Starts two threads per page, 18 in all, each rendering its page from a default config. Each
// thread writes only its own slot in errors, so no lock is needed.
TEST(RenderTest, EveryPageCompilesEvenWhenManyAskAtOnce) {
  std::vector<std::jthread> threads;
  std::vector<std::string> errors(std::size(kPages) * 2);
  for (size_t i = 0; i < errors.size(); ++i) {
    threads.emplace_back([&, i] {
      const std::string page = kPages[i % std::size(kPages)];
      auto html =
          RenderPage(page, augmentTemplateData(AppConfig{}, page, {}, TemplateData(TemplateData::type::object)));
      // An empty string means success, a rendered page that contains the closing html tag;
      // otherwise the slot holds "no end" or the render error's text.
      errors[i] = html ? (html->find("</html>") == std::string::npos ? "no end" : "") : html.error().Text();
    });
  }
  // Clearing the vector destroys each jthread, which joins it, so every slot is written before the
  // loop below reads it.
  threads.clear();
  for (size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], "") << kPages[i % std::size(kPages)];
}

// Two calls in a row, so the second must also fail and name the missing template, not only the
// first.
TEST(RenderTest, MissingTemplateIsAnErrorEveryTime) {
  for (int i = 0; i < 2; ++i) {
    auto html = RenderPage("nope.tpl.html", TemplateData(TemplateData::type::object));
    ASSERT_FALSE(html.has_value());
    EXPECT_NE(html.error().Text().find("nope.tpl.html"), std::string::npos);
  }
}

class PagesTest : public testing::WebFixture {};

// Every stored text hostile: whatever a page shows of it arrives as text.
TEST_F(PagesTest, HostileValuesAreEscapedOnEveryPage) {
  // One string carrying a script tag, an attribute break-out, an img with onerror, template braces
  // and a javascript: URL; it goes into every text field the pages are fed, in both
  // configurations.
  const std::string evil = "<script>alert(1)</script>\"'><img src=x onerror=alert(2)>{{x}}javascript:alert(3)";
  AppConfig cfg = config_.Get();
  cfg.LocalAdminName = evil;
  cfg.Theme = evil;
  cfg.LogFilePath = "/tmp/" + evil + "/vl.log";
  cfg.DataFilePath = evil;
  // Points the configuration file into the test's temp directory.
  cfg.AppConfigFilePath = dir_.File("cfg.json");
  config_.Set(cfg);
  ASSERT_TRUE(UpdateSyncConfig(config_, [&](SyncConfig& sc) {
                sc.ADConnParams.Host = evil;
                sc.ADConnParams.Port = evil;
                sc.ADConnParams.BaseDN = evil;
                sc.ADConnParams.BindUsername = evil;
                sc.VornConnParams.Username = evil;
                sc.VornConnParams.SubDomain = evil;
                sc.GroupOptions = {Option{evil, "g", evil, evil, true}};
                sc.EmailOptions = {Option{evil, "", "", "", true}};
                return Ok();
              }).has_value());
  HealthProbe health(config_);
  // Every handler except the status page is wrapped by WithData with the fixture's data_; the
  // status page is built from a HealthProbe. All eight get the same request.
  const http::Handler pages[] = {SyncStatusPage(health, data_),
                                 WithData(data_, handleLoginTemplate),
                                 WithData(data_, handleLogsTemplate),
                                 WithData(data_, handleSetupSyncTemplate),
                                 WithData(data_, handleAppConfigTemplate),
                                 WithData(data_, handleClearCacheTemplate),
                                 WithData(data_, handleRemoveVornDataTemplate),
                                 WithData(data_, handleSetupAdminPasswordTemplate)};
  for (const auto& page : pages) {
    http::Request r;
    r.Method = "GET";
    r.Path = "/page";
    // The sessionExpired flash cookie also carries markup, so a message shown from a cookie must
    // be escaped too.
    r.Headers.push_back({"Cookie", "sessionExpired=" + std::string("<b>x</b>")});
    http::Response w;
    page(w, r);
    // Printing the body on failure shows what the handler answered instead.
    ASSERT_EQ(w.Status(), 200) << w.Body();
    EXPECT_EQ(w.Header("Content-Type"), "text/html; charset=utf-8");
    const std::string& html = w.Body();
    // Only the dangerous forms are searched for: escaped copies of the string may appear, but raw
    // tags, the quote break-out and javascript: in href or src may not.
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_EQ(html.find("<img src=x"), std::string::npos);
    EXPECT_EQ(html.find("\"'>"), std::string::npos);
    EXPECT_EQ(html.find("<b>x</b>"), std::string::npos);
    EXPECT_EQ(html.find("href=\"javascript"), std::string::npos);
    EXPECT_EQ(html.find("src=\"javascript"), std::string::npos);
  }
}

TEST_F(PagesTest, LoginAndPasswordPagesFollowThePasswordState) {
  {  // a password is stored: the sign-in page, with its exact form action
    http::Request r;
    r.Method = "GET";
    r.Path = "/login";
    http::Response w;
    handleLoginTemplate(w, r, data_);
    EXPECT_EQ(w.Status(), 200);
    EXPECT_NE(w.Body().find("action=\"/auth\""), std::string::npos);
  }
  // A blank stored password turns the sign-in page into a 303 to /setup/app with an
  // appSetupRequired flash cookie.
  SetAdmin("admin", "");
  {
    http::Request r;
    r.Method = "GET";
    r.Path = "/login";
    http::Response w;
    handleLoginTemplate(w, r, data_);
    EXPECT_EQ(w.Status(), 303);
    EXPECT_EQ(w.Header("Location"), "/setup/app");
    EXPECT_NE(w.Header("Set-Cookie").find("appSetupRequired="), std::string::npos);
  }
  {  // the password page writes the configuration file on every view
    AppConfig cfg = config_.Get();
    cfg.AppConfigFilePath = dir_.File("vl.json");
    config_.Set(cfg);
    http::Request r;
    r.Method = "GET";
    r.Path = "/setup/admin/password";
    http::Response w;
    handleSetupAdminPasswordTemplate(w, r, data_);
    EXPECT_EQ(w.Status(), 200);
    // The file must exist after a plain GET of the page.
    EXPECT_TRUE(std::ifstream(dir_.File("vl.json")).good());
    // With a blank stored password the page asks for no current password, so the adminPassword
    // field is absent.
    EXPECT_EQ(w.Body().find("name=\"adminPassword\""), std::string::npos);  // blank: no current password field
  }
}

// A message shows once: the page that shows it expires its cookie; a page
// script's background call leaves it for the page the script opens next.
TEST_F(PagesTest, ThePageThatShowsAMessageExpiresIt) {
  // Each case is the extra request headers and whether the page must expire the flash cookies.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    bool expired;
  } cases[] = {
      {"page view", {}, true},
      {"navigation", {{"Sec-Fetch-Mode", "navigate"}}, true},
      {"script call", {{"X-Requested-With", "XMLHttpRequest"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.Method = "GET";
    r.Path = "/login";
    r.Headers = c.headers;
    // Two flash cookies and a session cookie are sent; only the two flash cookies may be expired,
    // so the session survives.
    r.Headers.push_back({"Cookie", "invalidPassword=\"Invalid password\"; sessionExpired=x; session=abc"});
    http::Response w;
    handleLoginTemplate(w, r, data_);
    ASSERT_EQ(w.Status(), 200);
    // The message is shown in every case, including the script call that leaves its cookie in
    // place.
    EXPECT_NE(w.Body().find("Invalid password"), std::string::npos);
    std::vector<std::string> want;
    if (c.expired) {
      // Expiring means an empty value, Path=/ and an Expires date at the epoch, one Set-Cookie per
      // message.
      want = {"invalidPassword=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT",
              "sessionExpired=; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT"};
    }
    // For the script call the expected list stays empty, so no Set-Cookie may appear at all.
    EXPECT_EQ(w.HeaderValues("Set-Cookie"), want);
  }
}

TEST_F(PagesTest, TheSignInPageCarriesOnlyALocalPageToReturnTo) {
  // Only a percent-decoded local path is kept: /setup/sync?tab=ad is carried in a hidden next
  // field, while a protocol-relative //evil.example, a value that would close the attribute, and a
  // missing next all leave the field out.
  const std::pair<std::string, std::string> cases[] = {
      {"next=%2Fsetup%2Fsync%3Ftab%3Dad", "<input type=\"hidden\" name=\"next\" value=\"/setup/sync?tab=ad\">"},
      {"next=%2F%2Fevil.example", ""},
      {"next=%2Fx%22%3E%3Cb%3E", ""},
      {"", ""},
  };
  for (const auto& [query, input] : cases) {
    SCOPED_TRACE(query);
    http::Request r;
    r.Method = "GET";
    r.Path = "/login";
    r.RawQuery = query;
    http::Response w;
    handleLoginTemplate(w, r, data_);
    ASSERT_EQ(w.Status(), 200);
    if (input.empty()) {
      EXPECT_EQ(w.Body().find("name=\"next\""), std::string::npos);
    } else {
      EXPECT_NE(w.Body().find(input), std::string::npos);
    }
    // The form posts to /auth whatever next held.
    EXPECT_NE(w.Body().find("action=\"/auth\""), std::string::npos);
  }
}

TEST_F(PagesTest, ThemeChangeAppliesToLaterPages) {
  AppConfig cfg = config_.Get();
  cfg.AppConfigFilePath = dir_.File("vl.json");
  cfg.Theme = "default";
  config_.Set(cfg);
  http::Request post;
  post.Method = "POST";
  post.Path = "/theme";
  post.Headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  post.Body = "theme=jetblack";
  http::Response w;
  handleThemeUpdate(w, post, data_);
  // The theme POST answers 200 with an empty body; the change shows only through later pages.
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(config_.Get().Theme, "jetblack");
  http::Request r;
  r.Method = "GET";
  r.Path = "/logs";
  http::Response page;
  handleLogsTemplate(page, r, data_);
  // The logs page then links the stylesheet named after the new theme.
  EXPECT_NE(page.Body().find("href=\"/static/css/bootstrap-jetblack.min.css\""), std::string::npos);
}

}  // namespace
}  // namespace vl
