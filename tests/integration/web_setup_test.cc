// The setup forms through HTTP against a real slapd and the stand-in cloud:
// what each form stores, its flash messages and tab cookie, its live test,
// the bad-input table, and saves that race a group refresh.
#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "util/files.h"
#include "codec/json.h"
#include "store/store.h"
#include "integration/web_fixture.h"
#include "status/health.h"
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

  // The value attribute of the form field `name` on a page ("<absent>" when
  // the page has no such field).
  static std::string FieldValue(const std::string& html, const std::string& name) {
    const size_t at = html.find("name=\"" + name + "\"");
    if (at == std::string::npos) return "<absent>";
    const size_t end = html.find('>', at);
    const size_t v = html.find("value=\"", at);
    if (v == std::string::npos || v > end) return "<no value>";
    return html.substr(v + 7, html.find('"', v + 7) - v - 7);
  }
  struct PageOption {
    std::string value, label;
    bool selected = false;
  };
  // The options of the select with id `id` on a page, in page order.
  static std::vector<PageOption> SelectOptions(const std::string& html, const std::string& id) {
    std::vector<PageOption> out;
    size_t at = html.find("<select");
    while (at != std::string::npos && html.substr(at, html.find('>', at) - at).find("id=\"" + id + "\"") ==
                                          std::string::npos) {
      at = html.find("<select", at + 1);
    }
    if (at == std::string::npos) return out;
    const size_t end = html.find("</select>", at);
    for (size_t o = html.find("<option", at); o != std::string::npos && o < end; o = html.find("<option", o + 1)) {
      const size_t close = html.find('>', o);
      const std::string tag = html.substr(o, close - o);
      PageOption opt;
      const size_t v = tag.find("value=\"");
      if (v != std::string::npos) opt.value = tag.substr(v + 7, tag.find('"', v + 7) - v - 7);
      opt.selected = tag.find(" selected") != std::string::npos;
      opt.label = html.substr(close + 1, html.find("</option>", close) - close - 1);
      out.push_back(opt);
    }
    return out;
  }
  // "&<list>Fingerprint=..." for each list, from the stored configuration:
  // what a page rendered now carries.
  std::string Fingerprints(const std::vector<std::string>& lists) {
    SyncConfig c = LoadSyncConfig(config_);
    std::map<std::string, const std::vector<Option>*> byField = {{"groupOptions", &c.GroupOptions}};
    for (const auto& [list, field] : MappingOptionLists(c)) byField[field] = list;
    std::string out;
    for (const std::string& l : lists) out += "&" + l + "Fingerprint=" + FormEscape(OptionsFingerprint(*byField.at(l)));
    return out;
  }
  static const std::vector<std::string>& MappingFields() {
    static const std::vector<std::string> fields = {
        "groupObjectClassOptions", "groupNameOptions",  "userObjectClassOptions", "uniqueNameOptions",
        "externalIdOptions",       "firstNameOptions",  "lastNameOptions",        "fullNameOptions",
        "emailOptions",            "phoneNumberOptions"};
    return fields;
  }
  // A mappings form with the given selections and the current fingerprints.
  std::string MappingsForm(const std::string& selections) { return selections + Fingerprints(MappingFields()); }
  // A filters form with the given selections and the current fingerprint.
  std::string FiltersForm(const std::string& selections) { return selections + Fingerprints({"groupOptions"}); }
};

TEST_F(WebSetupTest, CloudCredentialsAreSavedWhateverTheChecksSay) {
  struct Case {
    const char* name;
    std::string user, password, subdomain;
    bool testMode;
    std::set<std::string> flashes;
    bool tokenRequested;
    std::string storedPassword;                    // afterwards
    std::optional<std::string> storedBefore = {};  // put in place first
  };
  const std::string user = standin_->options().username;
  const std::string good = kCloudPassword;
  const std::string short19(19, 'p');
  const std::string hostile = std::string("p\0ss/../;\"'<>", 13) + good;
  // Only an empty sub-domain reaches the stand-in (the name is put in front
  // of its address), so the cases that request a token run in test mode.
  // A blank password field keeps the stored password ("Update only"); the
  // length check is for a password typed, or for having none at all.
  const std::vector<Case> cases = {
      {"good", user, good, "", true, {"vornAuthSuccess"}, true, good},
      {"blank password keeps the stored one", user, "", "", true, {"vornAuthSuccess"}, true, good},
      {"blank password with none stored", user, "", "acme", false, {"vornPasswordLength"}, false, "", ""},
      {"blank password keeps a short stored one, tested", user, "", "", true, {"vornAuthFail"}, true, short19,
       short19},
      {"wrong password", user, good + "x", "", true, {"vornAuthFail"}, true, good + "x"},
      {"19-byte password", user, short19, "acme", false, {"vornPasswordLength"}, false, short19},
      {"blank user", "   ", good, "acme", false, {"vornUsernameReqd"}, false, good},
      {"empty sub-domain", user, good, "", false, {"vornSubDomainReqd"}, false, good},
      {"everything missing", "", "", " ", false, {"vornUsernameReqd", "vornPasswordLength", "vornSubDomainReqd"},
       false, "", ""},
      {"hostile text", "<script>\"x\"</script>", hostile, "", true, {"vornAuthFail"}, true, hostile},
      {"hostile sub-domain", user, "short", "<b>/../x\"", false, {"vornPasswordLength"}, false, "short"},
      // The stand-in refuses so large a token request before it logs it.
      {"1 MiB user name", Megabyte(), good, "", true, {"vornAuthFail"}, false, good},
  };

  for (const auto& c : cases) {
    SetTestMode(c.testMode);
    if (c.storedBefore) {
      ASSERT_TRUE(UpdateSyncConfig(config_, [&](SyncConfig& s) {
        s.VornConnParams.Password = *c.storedBefore;
        return Ok();
      }));
    }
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
    const VornConnParams p = LoadSyncConfig(config_).VornConnParams;
    EXPECT_EQ(p.Username, c.user) << c.name;
    EXPECT_EQ(p.Password, c.storedPassword) << c.name;
    EXPECT_EQ(p.SubDomain, std::string(TrimSpace(c.subdomain))) << c.name;
  }
  SetTestMode(false);
}

// A token belongs to the account it was granted to: once the credentials
// are another account's and their test fails, runs must not go on with it.
TEST_F(WebSetupTest, ChangedCredentialsThatFailDropTheStoredToken) {
  SetTestMode(true);
  const std::string user = standin_->options().username;
  const std::string good = kCloudPassword;
  struct Case {
    const char* name;
    std::string user, password, subdomain;
    std::string vornPort;  // "" = the stand-in's
    bool tokenKept;
  };
  const std::vector<Case> cases = {
      {"another user", "other@example.com", good, "", "", false},
      {"another password", user, "another-password-0123456789", "", "", false},
      {"another sub-domain", user, good, "acme", "", false},
      // The same account while the cloud cannot be reached: its token stays.
      {"same account, cloud unreachable", user, good, "", std::to_string(FreePort()), true},
  };
  const AppConfig app = config_.Get();
  for (const auto& c : cases) {
    config_.Set(app);
    const HttpAnswer first =
        Post("/setup/sync/vorn", Form({{"vornUsername", user}, {"vornPassword", good}, {"subdomain", ""}}));
    ASSERT_EQ(Flashes(first), std::set<std::string>{"vornAuthSuccess"}) << c.name;
    const OAuth granted = LoadSyncConfig(config_).VornConnParams.Auth;
    ASSERT_FALSE(granted.AccessToken.empty()) << c.name;

    if (!c.vornPort.empty()) {
      AppConfig moved = app;
      moved.VornPort = c.vornPort;
      config_.Set(moved);
    }
    const HttpAnswer a = Post("/setup/sync/vorn", Form({{"vornUsername", c.user},
                                                        {"vornPassword", c.password},
                                                        {"subdomain", c.subdomain}}));
    EXPECT_EQ(Flashes(a), std::set<std::string>{"vornAuthFail"}) << c.name;
    const OAuth after = LoadSyncConfig(config_).VornConnParams.Auth;
    if (c.tokenKept) {
      EXPECT_EQ(after.AccessToken, granted.AccessToken) << c.name;
      EXPECT_EQ(after.ExpireDate, granted.ExpireDate) << c.name;
    } else {
      EXPECT_EQ(after.AccessToken, "") << c.name;
      EXPECT_EQ(after.RefreshToken, "") << c.name;
      EXPECT_TRUE(after.ExpireDate.IsZero()) << c.name;
    }
  }
  config_.Set(app);
  SetTestMode(false);
}

TEST_F(WebSetupTest, MissingFieldsAndUnparsableFormsAnswerAsTheyShould) {
  // No fields at all: the checks fail, empty values are saved; the stored
  // password stays (a blank field does not replace it).
  HttpAnswer a = Post("/setup/sync/vorn", "");
  EXPECT_EQ(Flashes(a), (std::set<std::string>{"vornUsernameReqd", "vornSubDomainReqd"}));
  EXPECT_EQ(LoadSyncConfig(config_).VornConnParams.Username, "");
  EXPECT_EQ(LoadSyncConfig(config_).VornConnParams.Password, kCloudPassword);

  // A form that does not parse: 500 from the gate, nothing saved.
  const SyncConfig before = LoadSyncConfig(config_);
  for (const std::string& path : std::vector<std::string>{"/setup/sync/vorn", "/setup/sync/directory", "/setup/sync/mappings",
                                 "/setup/sync/basedn", "/setup/sync/filters"}) {
    a = Post(path, "vornUsername=%zz&adHost=%zz&baseDN=%zz&groupOptions=%zz");
    EXPECT_EQ(a.status, 500) << path;
    EXPECT_EQ(json::Encode(LoadSyncConfig(config_)), json::Encode(before)) << path;
  }
  EXPECT_EQ(Post("/setup/app", "batchSize=%zz").status, 500);
  // A body over the limit never reaches a handler.
  EXPECT_EQ(Post("/setup/sync/basedn", "baseDN=" + std::string(1 << 20, 'x')).status, 413);
  EXPECT_EQ(LoadSyncConfig(config_).ADConnParams.BaseDN, Slapd::BaseDN());
  // The process keeps serving.
  EXPECT_EQ(Get("/sync/next").status, 200);
}

TEST_F(WebSetupTest, DirectoryConnectionStoresTheFormAndTestsTheBind) {
  struct Case {
    const char* name;
    std::string encryption, password;
    std::string storedMethod;
    const char* flash;
    std::string storedPassword;
  };
  const std::string good = Slapd::BindPassword();
  const std::vector<Case> cases = {
      {"none", "none", good, "none", "adAuthSuccess", good},
      {"wrong password", "none", "wrong", "none", "adAuthFail", "wrong"},
      {"unknown method", "starttls", good, "none", "adAuthSuccess", good},
      {"absent method", "", good, "none", "adAuthSuccess", good},
      {"ssl on the plain port", "ssl", good, "ssl", "adAuthFail", good},
      // "Update only": a blank field keeps the stored password.
      {"blank password keeps the stored one", "none", "", "none", "adAuthSuccess", good},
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
    const ADConnParams p = LoadSyncConfig(config_).ADConnParams;
    EXPECT_EQ(p.ADEncryptionSelected().Method, c.storedMethod) << c.name;
    EXPECT_EQ(p.BindPassword, c.storedPassword) << c.name;
  }
  // Hostile and missing values are stored as given; the bind fails.
  const HttpAnswer a = Post("/setup/sync/directory", Form({{"adHost", "../../etc/passwd"}, {"adPort", "389"}}));
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(Flashes(a), std::set<std::string>{"adAuthFail"});
  const ADConnParams p = LoadSyncConfig(config_).ADConnParams;
  EXPECT_EQ(p.Host, "../../etc/passwd");
  EXPECT_EQ(p.BindUsername, "");
}

// Each encryption choice the page offers, sent as the page sends it, is the
// one stored, tested and shown selected again.
TEST_F(WebSetupTest, EncryptionChoiceFromThePageIsStoredAndShownAgain) {
  slapd_->TrustCaInProcess();  // certificates verified: TLS must really be used
  const std::map<std::string, std::string> methodOfLabel = {
      {"No Encryption", "none"}, {"TLS (StartTLS)", "tls"}, {"SSL (ldaps://)", "ssl"}};
  const std::vector<PageOption> offered = SelectOptions(Get("/setup/sync").body, "adEncryption");
  ASSERT_EQ(offered.size(), 3u);
  for (const PageOption& o : offered) {
    SCOPED_TRACE(o.label);
    ASSERT_TRUE(methodOfLabel.contains(o.label));
    const std::string method = methodOfLabel.at(o.label);
    const int port = method == "ssl" ? slapd_->LdapsPort() : slapd_->LdapPort();
    const HttpAnswer a = Post("/setup/sync/directory", Form({{"adHost", slapd_->Host()},
                                                             {"adPort", std::to_string(port)},
                                                             {"adEncryption", o.value},
                                                             {"bindUsername", Slapd::BindDN()},
                                                             {"bindPassword", ""}}));
    EXPECT_EQ(Flashes(a), std::set<std::string>{"adAuthSuccess"});
    EXPECT_EQ(LoadSyncConfig(config_).ADConnParams.ADEncryptionSelected().Method, method);
    std::vector<std::string> selected;
    for (const PageOption& shown : SelectOptions(Get("/setup/sync").body, "adEncryption")) {
      if (shown.selected) selected.push_back(shown.label);
    }
    EXPECT_EQ(selected, std::vector<std::string>{o.label});
  }
  // LDAPS against the plain port fails: the choice is not silently plain.
  const HttpAnswer plain = Post("/setup/sync/directory", Form({{"adHost", slapd_->Host()},
                                                               {"adPort", std::to_string(slapd_->LdapPort())},
                                                               {"adEncryption", "ssl"},
                                                               {"bindUsername", Slapd::BindDN()}}));
  EXPECT_EQ(plain.Cookies()["adAuthFail"], "Directory Authentication Failed: TLS failure");
}

TEST_F(WebSetupTest, PortOutsideOneTo65535IsRefusedAndNothingSaved) {
  const SyncConfig before = LoadSyncConfig(config_);
  for (const std::string& port : {std::string(""), std::string("0"), std::string("65536"), std::string("-1"),
                                  std::string("+389"), std::string("38 9"), std::string("port<>"),
                                  std::string("0x1bd"), std::string(40, '9')}) {
    const HttpAnswer a = Post("/setup/sync/directory", Form({{"adHost", "elsewhere.example"},
                                                             {"adPort", port},
                                                             {"adEncryption", "tls"},
                                                             {"bindUsername", "cn=other"},
                                                             {"bindPassword", "other"}}));
    EXPECT_EQ(a.status, 303) << port;
    EXPECT_EQ(a.Cookies()["selectDomId"], "v-pills-ad") << port;
    EXPECT_EQ(Flashes(a), std::set<std::string>{"adPortInvalid"}) << port;
    EXPECT_EQ(json::Encode(LoadSyncConfig(config_)), json::Encode(before)) << port;
    EXPECT_EQ(LoadSyncConfig(config_).ADConnParams.BindPassword, Slapd::BindPassword()) << port;
  }
  // The bounds themselves are ports.
  for (const std::string& port : {std::string("1"), std::string("65535")}) {
    const HttpAnswer a = Post("/setup/sync/directory", Form({{"adHost", "127.0.0.1"}, {"adPort", port}}));
    EXPECT_FALSE(a.HasCookie("adPortInvalid")) << port;
    EXPECT_EQ(LoadSyncConfig(config_).ADConnParams.Port, port);
  }
}

// A failed test names its cause on the page and logs the error's text.
TEST_F(WebSetupTest, FailedConnectionTestsNameTheirCause) {
  const int closed = FreePort();
  struct DirectoryCase {
    const char* name;
    std::string host;
    int port;
    std::string encryption, password;
    std::string shown;
  };
  const std::vector<DirectoryCase> directory = {
      {"unknown host", "no-such-host.invalid", slapd_->LdapPort(), "none", "x", "host not found"},
      {"closed port", "127.0.0.1", closed, "none", "x", "connection refused"},
      {"LDAPS on the plain port", "127.0.0.1", slapd_->LdapPort(), "ssl", "x", "TLS failure"},
      {"wrong password", "127.0.0.1", slapd_->LdapPort(), "none", "wrong", "credentials refused"},
  };
  for (const auto& c : directory) {
    const HttpAnswer a = Post("/setup/sync/directory", Form({{"adHost", c.host},
                                                             {"adPort", std::to_string(c.port)},
                                                             {"adEncryption", c.encryption},
                                                             {"bindUsername", Slapd::BindDN()},
                                                             {"bindPassword", c.password}}));
    EXPECT_EQ(a.Cookies()["adAuthFail"], "Directory Authentication Failed: " + c.shown) << c.name;
  }
  // The log line carries the error (here the refused bind's).
  EXPECT_TRUE(Logged("Unable to authenticate, error: LDAP Result Code 49 \"Invalid credentials\""));

  SetTestMode(true);
  const AppConfig app = config_.Get();
  struct CloudCase {
    const char* name;
    std::string host;
    int port;
    bool tls;
    std::string password;
    std::string shown;
  };
  const std::vector<CloudCase> cloud = {
      {"unknown host", "no-such-host.invalid", standin_->port(), false, kCloudPassword, "host not found"},
      {"closed port", "127.0.0.1", closed, false, kCloudPassword, "connection refused"},
      {"https to a plain port", "127.0.0.1", standin_->port(), true, kCloudPassword, "TLS failure"},
      {"wrong password", "127.0.0.1", standin_->port(), false, "wrong-password-0123456789", "credentials refused"},
  };
  for (const auto& c : cloud) {
    AppConfig moved = app;
    moved.VornHost = c.host;
    moved.VornPort = std::to_string(c.port);
    config_.Set(moved);
    ASSERT_TRUE(UpdateSyncConfig(config_, [&](SyncConfig& s) {
      s.VornConnParams.VornUseTLS = c.tls;
      return Ok();
    }));
    const HttpAnswer a = Post("/setup/sync/vorn", Form({{"vornUsername", standin_->options().username},
                                                        {"vornPassword", c.password},
                                                        {"subdomain", ""}}));
    EXPECT_EQ(a.Cookies()["vornAuthFail"], "Vorn Authentication Failed: " + c.shown) << c.name;
  }
  config_.Set(app);
  SetTestMode(false);
}

// The health probe reaches for the address the cloud requests go to: with a
// sub-domain that does not resolve, the cloud's Ping is not green.
TEST_F(WebSetupTest, HealthProbesTheCloudAddressWithItsSubDomain) {
  struct Case {
    std::string subdomain;
    bool ping;
  };
  HealthProbe health(config_);
  for (const Case& c : {Case{"", true}, Case{"no-such-sub", false}}) {
    ASSERT_TRUE(UpdateSyncConfig(config_, [&](SyncConfig& s) {
      s.VornConnParams.SubDomain = c.subdomain;
      return Ok();
    }));
    EXPECT_EQ(health.Load().Vorn.Ping, c.ping) << c.subdomain;
  }
}

TEST_F(WebSetupTest, MappingsAndFiltersSelectByPosition) {
  // Lists load sorted (selected first); positions index that order.
  const SyncConfig before = LoadSyncConfig(config_);
  ASSERT_GE(before.GroupOptions.size(), 3u);
  struct Case {
    const char* name;
    std::string form;
    std::vector<std::string> lastNames;  // selected in the last-name list afterwards
  };
  const std::vector<Case> cases = {
      {"second", "lastNameOptions=1", {before.LastNameOptions[1].Name}},
      {"both", "lastNameOptions=0&lastNameOptions=1",
       {before.LastNameOptions[0].Name, before.LastNameOptions[1].Name}},
      {"none given clears", "", {}},
  };
  for (const auto& c : cases) {
    // The whole mappings form is one post: lists it leaves out are cleared,
    // so every case starts from the same configuration.
    ASSERT_TRUE(UpdateSyncConfig(config_, [&](SyncConfig& s) {
      s = before;
      return Ok();
    }));
    const HttpAnswer a = Post("/setup/sync/mappings", MappingsForm(c.form));
    EXPECT_EQ(a.status, 303) << c.name;
    EXPECT_EQ(a.Cookies()["selectDomId"], "v-pills-mappings") << c.name;
    EXPECT_TRUE(a.HasCookie("directoryMappingsSaved")) << c.name;
    std::vector<std::string> want = c.lastNames;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(Selected(LoadSyncConfig(config_).LastNameOptions), want) << c.name;
    WaitForGroupRefresh();
  }
  ASSERT_TRUE(UpdateSyncConfig(config_, [&](SyncConfig& s) {
    s = before;
    return Ok();
  }));

  // A value that is not a number, or names no option of the list: 500,
  // nothing of the form saved.
  const std::string stored = json::Encode(LoadSyncConfig(config_));
  const std::string groups = std::to_string(before.GroupOptions.size());
  const std::string lastNames = std::to_string(before.LastNameOptions.size());
  struct Bad {
    std::string mapping, group;
  };
  const std::vector<Bad> bad = {{"x", "x"},     {"1x", "1x"},  {"", ""},       {" 1", " 1"},
                                {std::string(1000, '9'), std::string(1000, '9')}, {"%00", "%00"},
                                {"-1", "-1"},   {lastNames, groups}, {"999", "999"}};
  for (const Bad& b : bad) {
    const HttpAnswer a = Post("/setup/sync/mappings", MappingsForm("userObjectClassOptions=1&lastNameOptions=" + b.mapping));
    EXPECT_EQ(a.status, 500) << b.mapping;
    EXPECT_EQ(json::Encode(LoadSyncConfig(config_)), stored) << b.mapping;
    const HttpAnswer f = Post("/setup/sync/filters", FiltersForm("groupOptions=0&groupOptions=" + b.group));
    EXPECT_EQ(f.status, 500) << b.group;
    EXPECT_EQ(f.Cookies()["selectDomId"], "v-pills-filters");
    EXPECT_EQ(json::Encode(LoadSyncConfig(config_)), stored) << b.group;
  }

  // Filters 0 and 2 select the first and the third group of the list shown.
  const std::vector<Option> shown = LoadSyncConfig(config_).GroupOptions;
  HttpAnswer a = Post("/setup/sync/filters", FiltersForm("groupOptions=0&groupOptions=2"));
  EXPECT_EQ(a.status, 303);
  EXPECT_TRUE(a.HasCookie("directoryFiltersSaved"));
  std::vector<std::string> want = {shown[0].Name, shown[2].Name};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Selected(LoadSyncConfig(config_).GroupOptions), want);
}

// Two tabs: one saves a selection, the other, rendered before, saves what
// it showed. Positions of the old list would name other options, so the
// stale save is refused whole and the page asks for a reload.
TEST_F(WebSetupTest, SelectionsFromAStalePageAreRefused) {
  Select({});
  const std::string staleTab = Get("/setup/sync").body;
  const std::vector<PageOption> staleGroups = SelectOptions(staleTab, "groupOptions");
  const std::vector<PageOption> stalePhones = SelectOptions(staleTab, "phoneNumberOptions");
  ASSERT_GE(staleGroups.size(), 3u);
  ASSERT_EQ(stalePhones.front().label, "mobile");
  ASSERT_TRUE(stalePhones.front().selected);

  // The other tab: a group and a phone number attribute.
  const std::string otherTab = Get("/setup/sync").body;
  std::string mappings;
  for (const std::string& field : MappingFields()) {
    for (const PageOption& o : SelectOptions(otherTab, field)) {
      const bool pick = field == "phoneNumberOptions" ? o.label == "telephoneNumber" : o.selected;
      if (pick) mappings += field + "=" + o.value + "&";
    }
    mappings += field + "Fingerprint=" + FormEscape(FieldValue(otherTab, field + "Fingerprint")) + "&";
  }
  ASSERT_EQ(Post("/setup/sync/mappings", mappings).status, 303);
  WaitForGroupRefresh();
  const std::string third = staleGroups[2].label;
  ASSERT_TRUE(Post("/setup/sync/filters", "groupOptions=" + staleGroups[2].value + "&groupOptionsFingerprint=" +
                                              FormEscape(FieldValue(otherTab, "groupOptionsFingerprint")))
                  .HasCookie("directoryFiltersSaved"));
  const std::string saved = json::Encode(LoadSyncConfig(config_));

  // The stale tab: the first two groups as it shows them, and "mobile".
  const HttpAnswer f =
      Post("/setup/sync/filters", "groupOptions=" + staleGroups[0].value + "&groupOptions=" + staleGroups[1].value +
                                      "&groupOptionsFingerprint=" +
                                      FormEscape(FieldValue(staleTab, "groupOptionsFingerprint")));
  EXPECT_EQ(f.status, 303);
  EXPECT_EQ(Flashes(f), std::set<std::string>{"selectionListChanged"});
  // The page shows the message whole, though a cookie cannot carry its ';'.
  const std::string shown =
      Send("GET", "/setup/sync", "", session_ + "; selectionListChanged=\"" + f.Cookies()["selectionListChanged"] + "\"")
          .body;
  EXPECT_NE(shown.find(">Not saved: the list changed; reload the page</span>"), std::string::npos);
  std::string staleMappings;
  for (const std::string& field : MappingFields()) {
    for (const PageOption& o : SelectOptions(staleTab, field)) {
      if (o.selected) staleMappings += field + "=" + o.value + "&";
    }
    staleMappings += field + "Fingerprint=" + FormEscape(FieldValue(staleTab, field + "Fingerprint")) + "&";
  }
  const HttpAnswer m = Post("/setup/sync/mappings", staleMappings);
  EXPECT_EQ(m.status, 303);
  EXPECT_EQ(Flashes(m), std::set<std::string>{"selectionListChanged"});
  EXPECT_EQ(json::Encode(LoadSyncConfig(config_)), saved);
  EXPECT_EQ(Selected(LoadSyncConfig(config_).GroupOptions), std::vector<std::string>{third});
  EXPECT_EQ(LoadSyncConfig(config_).PhoneNumberAttr(), "telephoneNumber");

  // A form without fingerprints cannot show which list it was made from.
  EXPECT_TRUE(Post("/setup/sync/filters", "groupOptions=0").HasCookie("selectionListChanged"));
  EXPECT_EQ(json::Encode(LoadSyncConfig(config_)), saved);

  // A reloaded page saves again.
  const std::string fresh = Get("/setup/sync").body;
  EXPECT_TRUE(Post("/setup/sync/filters", "groupOptions=0&groupOptionsFingerprint=" +
                                              FormEscape(FieldValue(fresh, "groupOptionsFingerprint")))
                  .HasCookie("directoryFiltersSaved"));
}

// With no group selected the next run deletes every synced object: the
// server saves that only with the page's confirmation.
TEST_F(WebSetupTest, EmptyGroupSelectionNeedsTheConfirmation) {
  Select({"Group 001", "Group 002"});
  RunSync();
  const CacheStats synced = GetCacheStats(store_);
  ASSERT_GT(synced.UserCount, 0);
  // The page has the counts its confirmation states.
  const std::string page = Get("/setup/sync").body;
  EXPECT_NE(page.find("data-synced-groups=\"" + std::to_string(synced.GroupCount) + "\" data-synced-users=\"" +
                      std::to_string(synced.UserCount) + "\""),
            std::string::npos);

  const std::string saved = json::Encode(LoadSyncConfig(config_));
  for (const std::string& confirmation : {std::string(""), std::string("&confirmEmptySelection="),
                                          std::string("&confirmEmptySelection=no")}) {
    const HttpAnswer a = Post("/setup/sync/filters", FiltersForm("") + confirmation);
    EXPECT_EQ(a.status, 303) << confirmation;
    EXPECT_EQ(a.Cookies()["directoryFiltersNotSaved"],
              "Directory Filters Not Saved: saving no group needs the confirmation that the next sync deletes "
              "every synced group and user")
        << confirmation;
    EXPECT_EQ(json::Encode(LoadSyncConfig(config_)), saved) << confirmation;
  }
  const HttpAnswer a = Post("/setup/sync/filters", FiltersForm("") + "&confirmEmptySelection=yes");
  EXPECT_TRUE(a.HasCookie("directoryFiltersSaved"));
  EXPECT_TRUE(Selected(LoadSyncConfig(config_).GroupOptions).empty());
}

TEST_F(WebSetupTest, BaseDNRefreshesTheGroupListAndKeepsSelections) {
  Select({"Group 002"});
  HttpAnswer a = Post("/setup/sync/basedn", Form({{"baseDN", Slapd::BaseDN()}}));
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(a.Cookies()["selectDomId"], "v-pills-filters");
  EXPECT_TRUE(a.HasCookie("directoryBaseDNSaved"));
  EXPECT_EQ(Selected(LoadSyncConfig(config_).GroupOptions), std::vector<std::string>{"Group 002"});

  // A base DN with no groups below it empties the list.
  a = Post("/setup/sync/basedn", Form({{"baseDN", "ou=people," + Slapd::BaseDN()}}));
  EXPECT_EQ(a.status, 303);
  EXPECT_TRUE(LoadSyncConfig(config_).GroupOptions.empty());

  // One the directory refuses: the page says so (no plain-text error page),
  // the base DN stays saved.
  for (const std::string& bad : {std::string("ou=nowhere,dc=example,dc=com"), std::string("<not a dn>"),
                                 std::string("a\0b", 3)}) {
    a = Post("/setup/sync/basedn", Form({{"baseDN", bad}}));
    EXPECT_EQ(a.status, 303) << bad;
    EXPECT_EQ(a.Header("Location"), "/setup/sync") << bad;
    EXPECT_EQ(a.Cookies()["selectDomId"], "v-pills-filters") << bad;
    EXPECT_EQ(a.Cookies()["directoryBaseDNRejected"].rfind(
                  "Base DN saved, but the directory could not read groups under it: LDAP Result Code", 0),
              0u)
        << a.Cookies()["directoryBaseDNRejected"];
    EXPECT_FALSE(a.HasCookie("directoryBaseDNSaved")) << bad;
    EXPECT_EQ(LoadSyncConfig(config_).ADConnParams.BaseDN, bad);
  }
  EXPECT_TRUE(Logged("Filters: Unable to save Group List"));
}

TEST_F(WebSetupTest, RefreshAnswersTheStoredGroupList) {
  Select({"Group 003"});
  const HttpAnswer a = Get("/setup/refresh/adgroups");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(a.body, json::Encode(LoadSyncConfig(config_).GroupOptions));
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
  EXPECT_EQ(Selected(LoadSyncConfig(config_).GroupOptions), std::vector<std::string>{"Group 003"});
}

TEST_F(WebSetupTest, SavesDuringAGroupRefreshAreNotReverted) {
  // The directory behind a relay that holds the refresh's first request.
  TcpRelay relay(slapd_->Host(), slapd_->LdapPort());
  ASSERT_EQ(relay.Start(), "");
  ASSERT_TRUE(UpdateSyncConfig(config_, [&](SyncConfig& c) {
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
  ASSERT_EQ(Post("/setup/sync/mappings", MappingsForm(firstOfEach)).status, 303);
  ASSERT_TRUE(relay.WaitHeld(1, 60s));
  // While the directory is being read: credentials and a group selection.
  const std::string selected = LoadSyncConfig(config_).GroupOptions[1].Name;
  ASSERT_TRUE(Post("/setup/sync/filters", FiltersForm("groupOptions=1")).HasCookie("directoryFiltersSaved"));
  SetTestMode(true);  // an empty sub-domain passes: the token request goes to the stand-in
  ASSERT_EQ(Post("/setup/sync/vorn", Form({{"vornUsername", "other@example.com"},
                                           {"vornPassword", "another-password-of-20"},
                                           {"subdomain", ""}}))
                .status,
            303);
  SetTestMode(false);
  relay.Release();
  WaitForGroupRefresh();
  const SyncConfig after = LoadSyncConfig(config_);
  EXPECT_EQ(after.VornConnParams.Username, "other@example.com");
  EXPECT_EQ(after.VornConnParams.Password, "another-password-of-20");
  EXPECT_EQ(Selected(after.GroupOptions), std::vector<std::string>{selected});

  // A base DN saved while the groups are read: the stale read is not
  // stored; the list is read again under the new base DN.
  relay.Hold("");
  StartGroupRefresh(config_);
  ASSERT_TRUE(relay.WaitHeld(1, 60s));
  ASSERT_TRUE(UpdateSyncConfig(config_, [&](SyncConfig& c) {
    c.ADConnParams.BaseDN = "ou=people," + Slapd::BaseDN();
    return Ok();
  }));
  relay.Release();
  WaitForGroupRefresh();
  EXPECT_TRUE(LoadSyncConfig(config_).GroupOptions.empty());
}


class WebAppConfigTest : public WebSetupTest {
 protected:
  std::vector<std::pair<std::string, std::string>> Fields() const {
    return {{"localAdminName", "admin"},
            {"batchSize", "250"},
            {"syncInterval", "0.01:30"},
            {"appConfigFilePath", config_.Get().AppConfigFilePath},
            {"dataFilePath", config_.Get().DataFilePath},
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
  EXPECT_EQ(config_.Get().BatchSize, 250);
  EXPECT_EQ(config_.Get().SyncInterval, 2 * 86400000LL);
}

TEST_F(WebAppConfigTest, BadInputGivesItsMessageAndChangesNothing) {
  const AppConfig before = config_.Get();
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
    EXPECT_EQ(json::Encode(config_.Get()), json::Encode(before)) << c.name;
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
  EXPECT_EQ(store_.Get()->Path(), dir_.File("vornlink.db"));
  // Moving the logs: the previous files go, the page is told where from.
  a = Save({{"logDirPath", dir_.File("newlogs")}});
  EXPECT_EQ(a.Cookies()["previousLogFilesRemoved"], "Log files removed from previous location: " + dir_.File("logs"));
  EXPECT_TRUE(a.HasCookie("appConfigSaveSuccess"));
  EXPECT_EQ(config_.Get().LogFilePath, dir_.File("newlogs/vornLink.log"));
  EXPECT_FALSE(FileExists(dir_.File("logs/vornLink.log")));
  Log(kInfo, "after the log move", Echo::kFileOnly);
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
    EXPECT_EQ(config_.Get().LocalAdminPassword, kAdminPassword) << c.name;
  }
  const HttpAnswer ok = Send("POST", "/setup/admin/password",
                             Form({{"adminPassword", kAdminPassword},
                                   {"newAdminPassword", "<new \"pass\">"},
                                   {"newAdminPasswordConf", "<new \"pass\">"}}));
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.Header("Location"), "/setup/admin/password");
  EXPECT_TRUE(ok.HasCookie("passwordSaved"));
  EXPECT_EQ(config_.Get().LocalAdminPassword, "<new \"pass\">");
  // The requester stays signed in; the new password is what the data file holds.
  EXPECT_EQ(Get("/status").status, 200);
  AppConfig reread = config_.Get();
  reread.LocalAdminPassword.clear();
  ASSERT_TRUE(config_.LoadAdminPassword(reread));
  EXPECT_EQ(reread.LocalAdminPassword, "<new \"pass\">");
}

}  // namespace
}  // namespace vl::testing
