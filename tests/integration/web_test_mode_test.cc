// The test-mode information routes: present only in test mode, in their
// order, answering JSON that never carries a secret, and a page that still
// renders with the directory gone.
#include <gtest/gtest.h>

#include "cloud/tokens.h"
#include "codec/json.h"
#include "integration/web_fixture.h"
#include "server/test_server.h"

namespace vl::testing {
namespace {

// The expected test routes, in registration order; both tests loop over it, and the second
// compares it element by element with the registered "/test" patterns.
const std::vector<std::string> kTestRoutes = {
    "/test/buildinfo.json",      "/test/metrics.json",          "/test/setup/sync.json",
    "/test/setup/app.json",      "/test/admin/sessions.json",   "/test/ad/filtered/users.json",
    "/test/ad/users.json",       "/test/db/groups.json",        "/test/ad/groups.json",
    "/test/syncd/groups.json",   "/test/syncd/users.json",      "/test/vorn/users",
    "/test/vorn/groups",         "/test",
};

class WebTestModeTest : public WebFixture {
 protected:
  // Seeds the fixture with kUsers and kGroups, and with cloud options that carry kCloudPassword.
  void SetUp() override {
    StandinOptions cloud;
    cloud.password = kCloudPassword;
    SetUpWith(kUsers, kGroups, cloud);
  }
  // Every secret the process holds in the clear.
  std::vector<std::string> Secrets() {
    // Reloaded on each call so the tokens RunSync stored are included; callers skip empty entries
    // because find("") would match at position 0.
    const SyncConfig c = LoadSyncConfig(config_);
    return {kAdminPassword, config_.Get().AesKey, c.VornConnParams.Password, c.ADConnParams.BindPassword,
            c.VornConnParams.Auth.AccessToken, c.VornConnParams.Auth.RefreshToken, c.VornConnParams.ClientId};
  }
};

// With test mode off, each route falls through to the router's default not-found answer, and the
// test checks that answer's body as well as its status.
TEST_F(WebTestModeTest, OutsideTestModeEveryRouteIsNotFound) {
  StartWeb(false);
  for (const auto& path : kTestRoutes) {
    const HttpAnswer a = Get(path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.body, "404 page not found\n") << path;
  }
}

TEST_F(WebTestModeTest, RoutesInOrderAnsweringJsonWithoutSecrets) {
  StartWeb(true);
  Select({"Group 001"});
  RunSync();  // a token, cached objects and a stored run
  std::vector<std::string> registered;
  for (const auto& route : app_->router().Routes()) {
    if (route.pattern.starts_with("/test")) registered.push_back(route.pattern);
  }
  EXPECT_EQ(registered, kTestRoutes);
  // The test routes form the last block of Routes(), so with 14 of them the index size - 14 - 1 is
  // the route just before them, which must be "/sync/status".
  EXPECT_EQ(app_->router().Routes()[app_->router().Routes().size() - kTestRoutes.size() - 1].pattern,
            "/sync/status");

  const std::vector<std::string> secrets = Secrets();
  // Guards the secret check: without a stored access token that secret would be empty and silently
  // skipped below.
  ASSERT_FALSE(LoadSyncConfig(config_).VornConnParams.Auth.AccessToken.empty());
  for (const auto& path : kTestRoutes) {
    const HttpAnswer a = Get(path);
    // The first 300 bytes of the body are printed so a failure shows what came back.
    ASSERT_EQ(a.status, 200) << path << "\n" << a.body.substr(0, 300);
    // "/test" is the HTML page; only the JSON routes are checked for content type and for parsing.
    if (path != "/test") {
      EXPECT_EQ(a.Header("Content-Type"), "application/json") << path;
      EXPECT_TRUE(json::Parse(a.body)) << path;
    }
    EXPECT_EQ(a.body.find("aesKey"), std::string::npos) << path;
    for (const auto& s : secrets) {
      if (!s.empty()) {
        EXPECT_EQ(a.body.find(s), std::string::npos) << path << " shows a secret";
      }
    }
    // Not even without the test routes' own gate.
    EXPECT_EQ(Send("GET", path, "", "").status, 303) << path;
  }
  // RawMember answers the member's raw JSON text, so the expected value keeps its quotes.
  EXPECT_EQ(json::RawMember(Get("/test/buildinfo.json").body, "release").value_or(""), "\"1.0.5\"");
  const std::string app = Get("/test/setup/app.json").body;
  // rfind with position 0 is a prefix test: the app config must begin with localAdminName and then
  // appConfigFilePath.
  EXPECT_EQ(app.rfind("{\"localAdminName\":\"admin\",\"appConfigFilePath\":", 0), 0u) << app;
  EXPECT_NE(app.find("\"theme\""), std::string::npos);
  EXPECT_EQ(Get("/test/db/groups.json").body, json::Encode(LoadSyncConfig(config_).GroupOptions));
  // The synced-groups route keys a group as "group:" plus its GUID, while the vorn route lists the
  // bare GUID.
  EXPECT_NE(Get("/test/syncd/groups.json").body.find("\"group:" + GroupGuid("Group 001") + "\""),
            std::string::npos);
  EXPECT_NE(Get("/test/vorn/groups").body.find("\"" + GroupGuid("Group 001") + "\""), std::string::npos);
}

TEST_F(WebTestModeTest, ThePageRendersWithTheDirectoryGone) {
  StartWeb(true);
  // Stopping the directory server after the web start makes every directory read fail while the
  // page is built.
  slapd_->Stop();
  const HttpAnswer page = Get("/test");
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 300);
  EXPECT_NE(page.Header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_EQ(page.body.find("aesKey"), std::string::npos);
  // The panes show the error objects (HTML-escaped).
  EXPECT_NE(page.body.find("Could not get users from AD/LDAP"), std::string::npos);
  EXPECT_NE(page.body.find("Could not get groups from AD/LDAP"), std::string::npos);
  // &#34; is the HTML escape of a double quote, so this finds the app config JSON inside the
  // escaped pane.
  EXPECT_NE(page.body.find("&#34;localAdminName&#34;: &#34;admin&#34;"), std::string::npos);
  for (const auto& s : Secrets()) {
    if (!s.empty()) {
      EXPECT_EQ(page.body.find(s), std::string::npos);
    }
  }
  // The directory panes hold error objects; the others their data.
  const DevInfo info = CollectDevInfo(app_->sessions(), data_);
  for (const auto& [pane, what] : {std::pair{&info.FilteredDirectoryUsers, "Could not get users from AD/LDAP"},
                                   std::pair{&info.ADGroupsRaw, "Could not get groups from AD/LDAP"}}) {
    std::string text;
    ASSERT_TRUE(json::Decode(*pane, text)) << *pane;  // a JSON string ...
    EXPECT_EQ(json::RawMember(text, "error").value_or(""), json::Quote(what));  // ... of an error object
    EXPECT_NE(json::RawMember(text, "detail").value_or("").find("not reachable"), std::string::npos) << text;
  }
  // The pane holds the indented encoding, unlike the database groups route, which answers the
  // compact one.
  EXPECT_EQ(info.ADGroupsDB, json::EncodeIndent(LoadSyncConfig(config_).GroupOptions));
  EXPECT_EQ(info.AppConfig.find("aesKey"), std::string::npos);
  // The newline and four-space indent show the app config pane is pretty-printed.
  EXPECT_NE(info.AppConfig.find("\n    \"localAdminName\": \"admin\""), std::string::npos) << info.AppConfig;
  EXPECT_NE(info.BuildInfo.find("\"release\": \"1.0.5\""), std::string::npos);
  // The JSON routes answer what they obtained: nothing.
  EXPECT_EQ(Get("/test/ad/users.json").body, "[]");
  EXPECT_EQ(Get("/test/ad/filtered/users.json").body, "[]");
}

}  // namespace
}  // namespace vl::testing
