// The setup forms through HTTP against a real slapd and the stand-in cloud:
// what each form stores, its flash messages and tab cookie, its live test,
// the bad-input table, and saves that race a group refresh.
#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "data/files.h"
#include "data/json.h"
#include "data/store.h"
#include "integration/web_fixture.h"
#include "support/tcp_relay.h"

namespace vl::testing {
namespace {

using namespace std::chrono_literals;

class WebSetupTest : public WebFixture {
 protected:
  // Cookie names of the flash messages an answer set (not the tab cookie).
  static std::set<std::string> Flashes(const HttpAnswer& a) {
    std::set<std::string> out;
    for (const auto& [name, value] : a.Cookies()) {
      if (name != "selectDomId" && name != "session") out.insert(name);
    }
    return out;
  }
  int TokenRequests() { return static_cast<int>(standin_->Requests("/oauth/token").size()); }
  static std::vector<std::string> Selected(const std::vector<Option>& options) {
    std::vector<std::string> out;
    for (const auto& o : options) {
      if (o.Selected) out.push_back(o.Name);
    }
    return out;
  }
  static std::string Megabyte(char c = 'x') { return std::string((1 << 20) - 1024, c); }
};

TEST_F(WebSetupTest, CloudCredentialsAreSavedWhateverTheChecksSay) {
  struct Case {
    const char* name;
    std::string user, password, subdomain;
    bool testMode;
    std::set<std::string> flashes;
    bool tokenRequested;
  };
  const std::string user = standin_->options().username;
  const std::string good = kCloudPassword;
  // Only an empty sub-domain reaches the stand-in (the name is put in front
  // of its address), so the cases that request a token run in test mode.
  const std::vector<Case> cases = {
      {"good", user, good, "", true, {"vornAuthSuccess"}, true},
      {"wrong password", user, good + "x", "", true, {"vornAuthFail"}, true},
      {"19-byte password", user, std::string(19, 'p'), "acme", false, {"vornPasswordLength"}, false},
      {"empty password", user, "", "acme", false, {"vornPasswordLength"}, false},
      {"blank user", "   ", good, "acme", false, {"vornUsernameReqd"}, false},
      {"empty sub-domain", user, good, "", false, {"vornSubDomainReqd"}, false},
      {"everything missing", "", "", " ", false, {"vornUsernameReqd", "vornPasswordLength", "vornSubDomainReqd"},
       false},
      {"hostile text", "<script>\"x\"</script>", std::string("p\0ss/../;\"'<>", 13) + good, "", true,
       {"vornAuthFail"}, true},
      {"hostile sub-domain", user, "short", "<b>/../x\"", false, {"vornPasswordLength"}, false},
      // The stand-in refuses so large a token request before it logs it.
      {"1 MiB user name", Megabyte(), good, "", true, {"vornAuthFail"}, false},
  };

  for (const auto& c : cases) {
    SetTestMode(c.testMode);
    const int before = TokenRequests();
    const HttpAnswer a = Post("/setup/sync/vorn", Form({{"vornUsername", c.user},
                                                        {"vornPassword", c.password},
                                                        {"subdomain", c.subdomain}}));
    EXPECT_EQ(a.status, 303) << c.name;
    EXPECT_EQ(a.Header("Location"), "/setup/sync") << c.name;
    EXPECT_EQ(a.Cookies()["selectDomId"], "v-pills-vorn") << c.name;
    EXPECT_EQ(Flashes(a), c.flashes) << c.name;
    EXPECT_EQ(TokenRequests() - before, c.tokenRequested ? 1 : 0) << c.name;
    // Stored as received (the sub-domain trimmed by the save).
    const VornConnParams p = LoadSyncConfig().VornConnParams;
    EXPECT_EQ(p.Username, c.user) << c.name;
    EXPECT_EQ(p.Password, c.password) << c.name;
    EXPECT_EQ(p.SubDomain, std::string(TrimSpace(c.subdomain))) << c.name;
  }
  SetTestMode(false);
}

TEST_F(WebSetupTest, MissingFieldsAndUnparsableFormsAnswerAsTheyShould) {
  // No fields at all: every check fails, empty values are saved.
  HttpAnswer a = Post("/setup/sync/vorn", "");
  EXPECT_EQ(Flashes(a), (std::set<std::string>{"vornUsernameReqd", "vornPasswordLength", "vornSubDomainReqd"}));
  EXPECT_EQ(LoadSyncConfig().VornConnParams.Username, "");

  // A form that does not parse: 500 from the gate, nothing saved.
  const SyncConfig before = LoadSyncConfig();
  for (const std::string& path : std::vector<std::string>{"/setup/sync/vorn", "/setup/sync/directory", "/setup/sync/mappings",
                                 "/setup/sync/basedn", "/setup/sync/filters"}) {
    a = Post(path, "vornUsername=%zz&adHost=%zz&baseDN=%zz&groupOptions=%zz");
    EXPECT_EQ(a.status, 500) << path;
    EXPECT_EQ(json::Encode(LoadSyncConfig()), json::Encode(before)) << path;
  }
  EXPECT_EQ(Post("/setup/app", "batchSize=%zz").status, 500);
  // A body over the limit never reaches a handler.
  EXPECT_EQ(Post("/setup/sync/basedn", "baseDN=" + std::string(1 << 20, 'x')).status, 413);
  EXPECT_EQ(LoadSyncConfig().ADConnParams.BaseDN, Slapd::BaseDN());
  // The process keeps serving.
  EXPECT_EQ(Get("/sync/next").status, 200);
}

TEST_F(WebSetupTest, DirectoryConnectionStoresTheFormAndTestsTheBind) {
  struct Case {
    const char* name;
    std::string encryption, password;
    std::string storedMethod;
    const char* flash;
  };
  const std::vector<Case> cases = {
      {"none", "none", Slapd::BindPassword(), "none", "adAuthSuccess"},
      {"wrong password", "none", "wrong", "none", "adAuthFail"},
      {"unknown method", "starttls", Slapd::BindPassword(), "none", "adAuthSuccess"},
      {"absent method", "", Slapd::BindPassword(), "none", "adAuthSuccess"},
      {"ssl on the plain port", "ssl", Slapd::BindPassword(), "ssl", "adAuthFail"},
      {"empty password", "none", "", "none", "adAuthFail"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields = {{"adHost", slapd_->Host()},
                                                               {"adPort", std::to_string(slapd_->LdapPort())},
                                                               {"bindUsername", Slapd::BindDN()},
                                                               {"bindPassword", c.password}};
    if (!c.encryption.empty()) fields.push_back({"adEncryption", c.encryption});
    const HttpAnswer a = Post("/setup/sync/directory", Form(fields));
    EXPECT_EQ(a.status, 303) << c.name;
    EXPECT_EQ(a.Cookies()["selectDomId"], "v-pills-ad") << c.name;
    EXPECT_EQ(Flashes(a), std::set<std::string>{c.flash}) << c.name;
    const ADConnParams p = LoadSyncConfig().ADConnParams;
    EXPECT_EQ(p.ADEncryptionSelected().Method, c.storedMethod) << c.name;
    EXPECT_EQ(p.BindPassword, c.password) << c.name;
  }
  // Hostile and missing values are stored as given; the bind fails.
  const HttpAnswer a = Post("/setup/sync/directory", Form({{"adHost", "../../etc/passwd"}, {"adPort", "port<>"}}));
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(Flashes(a), std::set<std::string>{"adAuthFail"});
  const ADConnParams p = LoadSyncConfig().ADConnParams;
  EXPECT_EQ(p.Host, "../../etc/passwd");
  EXPECT_EQ(p.Port, "port<>");
  EXPECT_EQ(p.BindUsername, "");
}

TEST_F(WebSetupTest, MappingsAndFiltersSelectByPosition) {
  // Lists load sorted (selected first); positions index that order.
  const SyncConfig before = LoadSyncConfig();
  ASSERT_GE(before.GroupOptions.size(), 3u);
  struct Case {
    const char* name;
    std::string form;
    int status;
    std::vector<std::string> lastNames;  // selected in the last-name list afterwards
  };
  const std::vector<Case> cases = {
      {"second", "lastNameOptions=1", 303, {before.LastNameOptions[1].Name}},
      {"both", "lastNameOptions=0&lastNameOptions=1", 303,
       {before.LastNameOptions[0].Name, before.LastNameOptions[1].Name}},
      {"none given clears", "", 303, {}},
      {"out of range selects nothing", "lastNameOptions=7&lastNameOptions=-1", 303, {}},
  };
  for (const auto& c : cases) {
    // The whole mappings form is one post: lists it leaves out are cleared,
    // so every case starts from the same configuration.
    ASSERT_TRUE(UpdateSyncConfig([&](SyncConfig& s) {
      s = before;
      return Ok();
    }));
    const HttpAnswer a = Post("/setup/sync/mappings", c.form);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.Cookies()["selectDomId"], "v-pills-mappings") << c.name;
    EXPECT_TRUE(a.HasCookie("directoryMappingsSaved")) << c.name;
    std::vector<std::string> want = c.lastNames;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Selected(LoadSyncConfig().LastNameOptions), want) << c.name;
    WaitForGroupRefresh();
  }
  ASSERT_TRUE(UpdateSyncConfig([&](SyncConfig& s) {
    s = before;
    return Ok();
  }));

  // A value that is not a number: 500, nothing of the form saved.
  const std::string stored = json::Encode(LoadSyncConfig());
  for (const std::string& bad : std::vector<std::string>{"x", "1x", "", " 1", std::string(1000, '9'), "%00"}) {
    const HttpAnswer a = Post("/setup/sync/mappings", "userObjectClassOptions=1&lastNameOptions=" + bad);
    EXPECT_EQ(a.status, 500) << bad;
    EXPECT_EQ(json::Encode(LoadSyncConfig()), stored) << bad;
    const HttpAnswer f = Post("/setup/sync/filters", "groupOptions=0&groupOptions=" + bad);
    EXPECT_EQ(f.status, 500) << bad;
    EXPECT_EQ(f.Cookies()["selectDomId"], "v-pills-filters");
    EXPECT_EQ(json::Encode(LoadSyncConfig()), stored) << bad;
  }

  // Filters 0 and 2 select the first and the third group of the list shown.
  const std::vector<Option> groups = LoadSyncConfig().GroupOptions;
  HttpAnswer a = Post("/setup/sync/filters", "groupOptions=0&groupOptions=2");
  EXPECT_EQ(a.status, 303);
  EXPECT_TRUE(a.HasCookie("directoryFiltersSaved"));
  std::vector<std::string> want = {groups[0].Name, groups[2].Name};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Selected(LoadSyncConfig().GroupOptions), want);
  // None submitted clears every selection.
  EXPECT_EQ(Post("/setup/sync/filters", "").status, 303);
  EXPECT_TRUE(Selected(LoadSyncConfig().GroupOptions).empty());
}

TEST_F(WebSetupTest, BaseDNRefreshesTheGroupListAndKeepsSelections) {
  Select({"Group 002"});
  HttpAnswer a = Post("/setup/sync/basedn", Form({{"baseDN", Slapd::BaseDN()}}));
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.Cookies()["selectDomId"], "v-pills-filters");
  EXPECT_TRUE(a.HasCookie("directoryBaseDNSaved"));
  EXPECT_EQ(Selected(LoadSyncConfig().GroupOptions), std::vector<std::string>{"Group 002"});

  // A base DN with no groups below it empties the list.
  a = Post("/setup/sync/basedn", Form({{"baseDN", "ou=people," + Slapd::BaseDN()}}));
  EXPECT_EQ(a.status, 303);
  EXPECT_TRUE(LoadSyncConfig().GroupOptions.empty());

  // One the directory does not have: 500, the base DN stays saved.
  for (const std::string& bad : {std::string("ou=nowhere,dc=example,dc=com"), std::string("<not a dn>"),
                                 std::string("a\0b", 3)}) {
    a = Post("/setup/sync/basedn", Form({{"baseDN", bad}}));
    EXPECT_EQ(a.status, 500) << bad;
    EXPECT_EQ(LoadSyncConfig().ADConnParams.BaseDN, bad);
  }
}

TEST_F(WebSetupTest, RefreshAnswersTheStoredGroupList) {
  Select({"Group 003"});
  const HttpAnswer a = Get("/setup/refresh/adgroups");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(a.body, json::Encode(LoadSyncConfig().GroupOptions));
  EXPECT_EQ(a.body.rfind("[{\"name\":\"Group 003\",\"objectGUID\":\"" + GroupGuid("Group 003") +
                             "\",\"distinguishedName\":",
                         0),
            0u)
      << a.body;
  EXPECT_NE(a.body.find("\"selected\":true"), std::string::npos);

  // The directory gone: 500 with the error.
  slapd_->Stop();
  const HttpAnswer down = Get("/setup/refresh/adgroups");
  EXPECT_EQ(down.status, 500);
  EXPECT_NE(down.Header("Content-Type").find("text/plain"), std::string::npos);
  EXPECT_TRUE(Logged("unable to refresh Groups; "));
  EXPECT_EQ(Selected(LoadSyncConfig().GroupOptions), std::vector<std::string>{"Group 003"});
}

TEST_F(WebSetupTest, SavesDuringAGroupRefreshAreNotReverted) {
  // The directory behind a relay that holds the refresh's first request.
  TcpRelay relay(slapd_->Host(), slapd_->LdapPort());
  ASSERT_EQ(relay.Start(), "");
  ASSERT_TRUE(UpdateSyncConfig([&](SyncConfig& c) {
    c.ADConnParams.Port = std::to_string(relay.Port());
    return Ok();
  }));
  relay.Hold("");
  // The mappings form starts the background refresh.
  std::string firstOfEach;
  for (const char* list : {"groupObjectClassOptions", "groupNameOptions", "userObjectClassOptions",
                           "uniqueNameOptions", "externalIdOptions", "firstNameOptions", "lastNameOptions",
                           "fullNameOptions", "emailOptions", "phoneNumberOptions"}) {
    firstOfEach += std::string(firstOfEach.empty() ? "" : "&") + list + "=0";
  }
  ASSERT_EQ(Post("/setup/sync/mappings", firstOfEach).status, 303);
  ASSERT_TRUE(relay.WaitHeld(1, 60s));
  // While the directory is being read: credentials and a group selection.
  const std::string selected = LoadSyncConfig().GroupOptions[1].Name;
  ASSERT_EQ(Post("/setup/sync/filters", "groupOptions=1").status, 303);
  SetTestMode(true);  // an empty sub-domain passes: the token request goes to the stand-in
  ASSERT_EQ(Post("/setup/sync/vorn", Form({{"vornUsername", "other@example.com"},
                                           {"vornPassword", "another-password-of-20"},
                                           {"subdomain", ""}}))
                .status,
            303);
  SetTestMode(false);
  relay.Release();
  WaitForGroupRefresh();
  const SyncConfig after = LoadSyncConfig();
  EXPECT_EQ(after.VornConnParams.Username, "other@example.com");
  EXPECT_EQ(after.VornConnParams.Password, "another-password-of-20");
  EXPECT_EQ(Selected(after.GroupOptions), std::vector<std::string>{selected});

  // A base DN saved while the groups are read: the stale read is not
  // stored; the list is read again under the new base DN.
  relay.Hold("");
  StartGroupRefresh();
  ASSERT_TRUE(relay.WaitHeld(1, 60s));
  ASSERT_TRUE(UpdateSyncConfig([&](SyncConfig& c) {
    c.ADConnParams.BaseDN = "ou=people," + Slapd::BaseDN();
    return Ok();
  }));
  relay.Release();
  WaitForGroupRefresh();
  EXPECT_TRUE(LoadSyncConfig().GroupOptions.empty());
}


class WebAppConfigTest : public WebSetupTest {
 protected:
  std::vector<std::pair<std::string, std::string>> Fields() const {
    return {{"localAdminName", "admin"},
            {"batchSize", "250"},
            {"syncInterval", "0.01:30"},
            {"appConfigFilePath", AppCfg().AppConfigFilePath},
            {"dataFilePath", AppCfg().DataFilePath},
            {"logDirPath", dir_.File("logs")}};
  }
  HttpAnswer Save(const std::map<std::string, std::string>& changes) {
    auto fields = Fields();
    for (auto& [k, v] : fields) {
      if (auto it = changes.find(k); it != changes.end()) v = it->second;
    }
    return Post("/setup/app", Form(fields));
  }
  static std::string NextSyncMember(const std::string& body, const std::string& key) {
    return json::RawMember(body, key).value_or("");
  }
};

TEST_F(WebAppConfigTest, SavingRestartsTheScheduleInTheStateItWasIn) {
  for (const bool on : {true, false}) {
    if (NextSyncMember(Get("/sync/next").body, "scheduleEnabled") != (on ? "true" : "false")) {
      ASSERT_EQ(Post("/sync/schedule/toggle").status, 200);
    }
    const HttpAnswer a = Save({{"syncInterval", on ? "0.01:30" : "2.00:00"}});
    EXPECT_EQ(a.status, 303);
    EXPECT_EQ(a.Header("Location"), "/setup/app");
    EXPECT_EQ(Flashes(a), std::set<std::string>{"appConfigSaveSuccess"});
    const std::string next = Get("/sync/next").body;
    EXPECT_EQ(NextSyncMember(next, "scheduleEnabled"), on ? "true" : "false");
    EXPECT_EQ(NextSyncMember(next, "interval"), on ? "\"0.01:30\"" : "\"2.00:00\"");
  }
  EXPECT_EQ(AppCfg().BatchSize, 250);
  EXPECT_EQ(AppCfg().SyncInterval, 2 * 86400000LL);
}

TEST_F(WebAppConfigTest, BadInputGivesItsMessageAndChangesNothing) {
  const AppConfig before = AppCfg();
  const std::string megabyte = Megabyte('y');
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    std::map<std::string, std::string> flashes;  // cookie -> value ("" = any)
  };
  const std::vector<Case> cases = {
      {"missing fields", {{"localAdminName", ""}, {"batchSize", ""}, {"syncInterval", ""}},
       {{"invalidAdminName", ""}, {"invalidBatchSize", ""},
        {"invalidInterval", "Interval format invalid: invalid interval format, must be in d.hh:mm format"}}},
      {"relative paths, the last shown", {{"appConfigFilePath", "a"}, {"dataFilePath", "../b"}, {"logDirPath", "c"}},
       {{"InvalidFilePath", "Invalid file path: c for LogDir"}}},
      {"non-numeric batch", {{"batchSize", "12a"}}, {{"invalidBatchSize", ""}}},
      {"markup name", {{"localAdminName", "<script>alert(1)</script>"}}, {{"invalidAdminName", ""}}},
      {"a 1 MiB path is cut short in the message", {{"logDirPath", "x" + megabyte}},
       {{"InvalidFilePath", "Invalid file path: x" + std::string(255, 'y') + "... for LogDir"}}},
      {"NUL in the data path", {{"dataFilePath", dir_.File("a") + std::string("\0", 1) + "/x.db"}},
       {{"InvalidFilePath", ""}}},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = Save(c.changes);
    EXPECT_EQ(a.status, 303) << c.name;
    EXPECT_EQ(a.Header("Location"), "/setup/app") << c.name;
    std::set<std::string> names;
    for (const auto& [n, v] : c.flashes) names.insert(n);
    EXPECT_EQ(Flashes(a), names) << c.name;
    for (const auto& [n, v] : c.flashes) {
      if (!v.empty()) {
        EXPECT_EQ(a.Cookies()[n], v) << c.name;
      }
    }
    EXPECT_EQ(json::Encode(AppCfg()), json::Encode(before)) << c.name;
  }
  EXPECT_FALSE(FileExists(dir_.File("a")));
  EXPECT_EQ(Get("/sync/next").status, 200);
}

TEST_F(WebAppConfigTest, MovesReportTheirFailures) {
  // A log folder inside the current one, and a data file where a folder is.
  ::mkdir(dir_.File("taken").c_str(), 0700);
  HttpAnswer a = Save({{"logDirPath", dir_.File("logs/inner")}});
  EXPECT_EQ(a.Cookies()["fileCreationFail"], "Could not create file: " + dir_.File("logs/inner/vornLink.log"));
  a = Save({{"dataFilePath", dir_.File("taken")}});
  EXPECT_EQ(a.Cookies()["fileCreationFail"], "Could not create file: " + dir_.File("taken"));
  EXPECT_EQ(DB()->Path(), dir_.File("vornlink.db"));
  // Moving the logs: the previous files go, the page is told where from.
  a = Save({{"logDirPath", dir_.File("newlogs")}});
  EXPECT_EQ(a.Cookies()["previousLogFilesRemoved"], "Log files removed from previous location: " + dir_.File("logs"));
  EXPECT_TRUE(a.HasCookie("appConfigSaveSuccess"));
  EXPECT_EQ(AppCfg().LogFilePath, dir_.File("newlogs/vornLink.log"));
  EXPECT_FALSE(FileExists(dir_.File("logs/vornLink.log")));
  Log(kInfo, "after the log move", false);
  EXPECT_TRUE(Logged("after the log move"));
}

class WebPasswordTest : public WebSetupTest {};

TEST_F(WebPasswordTest, ChecksThenSaves) {
  struct Case {
    const char* name;
    std::string current, password, confirmation;
    std::set<std::string> flashes;
  };
  const std::vector<Case> cases = {
      {"short only", kAdminPassword, "short", "short", {"invalidPasswordLength"}},
      {"three problems", "wrong", "abc", "abd", {"invalidPassword", "nonMatchingPasswords", "invalidPasswordLength"}},
      {"missing current", "", "long-enough-1", "long-enough-1", {"invalidPassword"}},
      {"NUL differs", kAdminPassword, std::string("long-enough\0a", 13), std::string("long-enough\0b", 13),
       {"nonMatchingPasswords"}},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = Send("POST", "/setup/admin/password",
                              Form({{"adminPassword", c.current},
                                    {"newAdminPassword", c.password},
                                    {"newAdminPasswordConf", c.confirmation}}),
                              "");
    EXPECT_EQ(a.status, 303) << c.name;
    EXPECT_EQ(a.Header("Location"), "/setup/admin/password") << c.name;
    std::set<std::string> got;
    for (const auto& [n, v] : a.Cookies()) got.insert(n);
    EXPECT_EQ(got, c.flashes) << c.name;
    EXPECT_EQ(AppCfg().LocalAdminPassword, kAdminPassword) << c.name;
  }
  const HttpAnswer ok = Send("POST", "/setup/admin/password",
                             Form({{"adminPassword", kAdminPassword},
                                   {"newAdminPassword", "<new \"pass\">"},
                                   {"newAdminPasswordConf", "<new \"pass\">"}}));
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.Header("Location"), "/setup/admin/password");
  EXPECT_TRUE(ok.HasCookie("passwordSaved"));
  EXPECT_EQ(AppCfg().LocalAdminPassword, "<new \"pass\">");
  // The requester stays signed in; the new password is what the data file holds.
  EXPECT_EQ(Get("/status").status, 200);
  AppConfig reread = AppCfg();
  reread.LocalAdminPassword.clear();
  ASSERT_TRUE(reread.LoadAdminPassword());
  EXPECT_EQ(reread.LocalAdminPassword, "<new \"pass\">");
}

}  // namespace
}  // namespace vl::testing
