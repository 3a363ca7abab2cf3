/*
 * Checks how sync settings are loaded from, and saved to, the key-value store behind config_,
 * using the RecordsTest fixture's store, command log, log text and data file. LoadSyncConfig fills
 * a default for each absent or unreadable key and sorts stored option lists, but writes nothing.
 * Save writes every key in a fixed order and encrypts secrets with the AesKey from the app config.
 * ApplyConnectionFlags and UpdateSyncConfig both end in a save. Other tests check that the JSON
 * and printed forms leave out secrets, and that a damaged group list is reported on load and kept
 * by later saves.
 */
#include "data/sync_config.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "util/crypto.h"
#include "codec/json.h"
#include "codec/print.h"
#include "records_fixture.h"

namespace vl {
namespace {

using testing::RecordsTest;

// Flattens options into strings, adding a trailing asterisk to each selected one, so a single
// EXPECT_EQ checks both order and selection; for example, {sn selected, surname} gives {"sn*",
// "surname"}.
std::vector<std::string> Names(const std::vector<Option>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.Name + (o.Selected ? "*" : ""));
  return out;
}

// Collects the keys of the selected entries in map iteration order; the tests expect exactly one
// key whenever the stored setting is valid.
std::vector<std::string> SelectedMethods(const EncryptionMap& m) {
  std::vector<std::string> out;
  for (const auto& [k, e] : m) {
    if (e.Selected) out.push_back(k);
  }
  return out;
}

class SyncConfigTest : public RecordsTest {};

// With an empty store every field takes its built-in default, and the load itself must issue no
// store command.
TEST_F(SyncConfigTest, EmptyStoreLoadsDefaultsAndWritesNothing) {
  SyncConfig c = LoadSyncConfig(config_);
  const auto& vc = c.VornConnParams;
  EXPECT_TRUE(vc.VornUseTLS);
  EXPECT_EQ(vc.Protocol, "https://");
  EXPECT_EQ(vc.Host, "vorn.example.com");
  EXPECT_EQ(vc.Port, "8443");
  EXPECT_EQ(vc.Auth.TokenType, "Bearer");
  EXPECT_EQ(vc.Auth.ExpiresIn, 3600);
  EXPECT_TRUE(vc.Auth.GrantDate.IsZero());
  EXPECT_TRUE(vc.Auth.ExpireDate.IsZero());
  EXPECT_EQ(vc.Password, "");
  EXPECT_EQ(vc.Auth.AccessToken, "");
  // The test does not fix the ClientId value, so it checks only the length of 40 and that every
  // character is alphanumeric.
  ASSERT_EQ(vc.ClientId.size(), 40u);
  for (char ch : vc.ClientId) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch))) << vc.ClientId;

  const auto& ad = c.ADConnParams;
  EXPECT_EQ(ad.Port, "389");
  EXPECT_FALSE(ad.ADTLSInsecureSkipVerify);
  // The JSON test below shows the three default methods as none, ssl and tls; only none starts
  // selected.
  EXPECT_EQ(ad.ADEncryptions.size(), 3u);
  EXPECT_EQ(SelectedMethods(ad.ADEncryptions), std::vector<std::string>{"none"});
  EXPECT_EQ(ad.ADEncryptionSelected().Label, "No Encryption");

  EXPECT_EQ(c.GroupObjectClass(), "group");
  EXPECT_EQ(c.GroupNameAttr(), "cn");
  EXPECT_EQ(c.UserObjectClass(), "user");
  EXPECT_EQ(c.UniqueNameAttr(), "mail");
  EXPECT_EQ(c.ExternalIdAttr(), "objectGUID");
  EXPECT_EQ(c.FirstNameAttr(), "givenName");
  EXPECT_EQ(c.LastNameAttr(), "sn");
  EXPECT_EQ(c.FullNameAttr(), "cn");
  EXPECT_EQ(c.EmailAttr(), "mail");
  EXPECT_EQ(c.PhoneNumberAttr(), "mobile");
  // Group options start empty, while the attribute option lists have built-in entries; the email
  // list is expected to equal the unique-name list.
  EXPECT_TRUE(c.GroupOptions.empty());
  EXPECT_EQ(Names(c.UserObjectClassOptions),
            (std::vector<std::string>{"user*", "person", "organizationalPerson", "residentialPerson", "inetOrgPerson"}));
  EXPECT_EQ(c.UniqueNameOptions.size(), 10u);
  EXPECT_EQ(c.PhoneNumberOptions.size(), 15u);
  EXPECT_EQ(Names(c.EmailOptions), Names(c.UniqueNameOptions));

  // Loading must not write defaults back to the store.
  EXPECT_TRUE(Commands().empty());
}

// Each case writes raw lastNameOptions text, loads it, and checks the sorted list and the
// attribute taken from it. Selected entries sort first, then names sort by byte order, so
// "Surname" comes before "a", which comes before "sn". Member keys match without regard to case,
// and unknown members are ignored. "[]" is a valid empty list whose attribute is "". Anything that
// is not an array of objects with string names falls back to the defaults.
TEST_F(SyncConfigTest, StoredOptionListsAreSortedOrFallBack) {
  struct Case {
    const char* stored;
    std::vector<std::string> want;
    const char* attr;
  };
  const std::vector<std::string> defaults = {"sn*", "surname"};
  const Case cases[] = {
      {R"([{"name":"sn"},{"name":"surname","selected":true}])", {"surname*", "sn"}, "surname"},
      {R"([{"name":"surname","selected":true},{"name":"sn","selected":true}])", {"sn*", "surname*"}, "sn"},
      {R"([{"name":"sn"},{"name":"Surname"},{"name":"a"}])", {"Surname", "a", "sn"}, ""},
      {R"([])", {}, ""},
      {R"([{"NAME":"x","Selected":true,"other":1}])", {"x*"}, "x"},
      {"null", defaults, "sn"},
      {"{}", defaults, "sn"},
      {"not json", defaults, "sn"},
      {R"([{"name":5}])", defaults, "sn"},
      {R"([1,2])", defaults, "sn"},
      {R"(["sn"])", defaults, "sn"},
  };
  for (const auto& c : cases) {
    // The value is written straight into the store, so the load sees exactly this text.
    ASSERT_TRUE(db_->WriteKeyVal("lastNameOptions", c.stored));
    SyncConfig cfg = LoadSyncConfig(config_);
    EXPECT_EQ(Names(cfg.LastNameOptions), c.want) << c.stored;
    // The attribute is the first selected name after sorting, so when sn and surname are both
    // selected it is sn; with nothing selected it is "".
    EXPECT_EQ(cfg.LastNameAttr(), c.attr) << c.stored;
    // Even a fallback leaves the stored text byte for byte as written.
    EXPECT_EQ(Get("lastNameOptions"), c.stored) << "loading changes nothing";
  }
}

// Sorting moves whole Option records, with GUID, DN and description staying attached to their
// name: Board and Engineering are selected and sort first by name, then come Admins and Sales.
TEST_F(SyncConfigTest, SortOptionsKeepsEachOptionWhole) {
  std::vector<Option> in = {
      {"Sales", "guid-s", "cn=Sales,dc=x", "sales team", false},
      {"Admins", "guid-a", "cn=Admins,dc=x", "admins", false},
      {"Engineering", "guid-e", "cn=Engineering,dc=x", "eng", true},
      {"Board", "guid-b", "cn=Board,dc=x", "", true},
  };
  auto out = sortOptions(in);
  ASSERT_EQ(Names(out), (std::vector<std::string>{"Board*", "Engineering*", "Admins", "Sales"}));
  EXPECT_EQ(out[1].ObjectGUID, "guid-e");
  EXPECT_EQ(out[1].DistinguishedName, "cn=Engineering,dc=x");
  EXPECT_EQ(out[3].Description, "sales team");
}

// Changes every field, saves, reloads, and then checks three things: that values survive the round
// trip, that plain keys hold readable text, and that no secret appears in the data file.
TEST_F(SyncConfigTest, SaveAndLoadRoundTripWithEncryptedSecrets) {
  SyncConfig c = LoadSyncConfig(config_);
  auto& vc = c.VornConnParams;
  // The stored subdomain reads "acme", so the surrounding spaces and tab are trimmed before
  // writing.
  vc.SubDomain = "  acme \t";
  vc.Username = "sync@acme";
  vc.Password = "cloud-secret";
  vc.VornUseTLS = false;
  vc.Auth.AccessToken = "access-abc";
  vc.Auth.RefreshToken = "refresh-def";
  vc.Auth.TokenType = "bearer";
  vc.Auth.ExpiresIn = 7200;
  vc.Auth.Scope = "read write";
  // GrantDate carries a 7200-second UTC offset and a half-second fraction, and the test expects
  // both to survive storage.
  vc.Auth.GrantDate = Time(1714572153, 500000000, 7200);
  vc.Auth.ExpireDate = Time(1714579353, 0, 0);
  auto& ad = c.ADConnParams;
  ad.Host = "dc1.acme.local";
  ad.Port = "636";
  // Selects only ssl; Save stores the selected key as adEncryption.
  for (auto& [k, e] : ad.ADEncryptions) e.Selected = (k == "ssl");
  ad.ADTLSInsecureSkipVerify = true;
  ad.BindUsername = "cn=sync,dc=acme";
  ad.BindPassword = "bind-secret";
  ad.BaseDN = "dc=acme,dc=local";
  c.GroupOptions = {{"Staff", "0a1b", "cn=Staff", "all staff", true}};
  ASSERT_TRUE(c.Save(config_));

  SyncConfig back = LoadSyncConfig(config_);
  EXPECT_EQ(back.VornConnParams.SubDomain, "acme");
  EXPECT_EQ(back.VornConnParams.Username, "sync@acme");
  EXPECT_EQ(back.VornConnParams.Password, "cloud-secret");
  EXPECT_FALSE(back.VornConnParams.VornUseTLS);
  EXPECT_EQ(back.VornConnParams.Protocol, "http://");
  EXPECT_EQ(back.VornConnParams.Auth.AccessToken, "access-abc");
  EXPECT_EQ(back.VornConnParams.Auth.RefreshToken, "refresh-def");
  EXPECT_EQ(back.VornConnParams.Auth.TokenType, "bearer");
  EXPECT_EQ(back.VornConnParams.Auth.ExpiresIn, 7200);
  EXPECT_EQ(back.VornConnParams.Auth.Scope, "read write");
  EXPECT_EQ(back.VornConnParams.Auth.GrantDate, vc.Auth.GrantDate);
  EXPECT_EQ(back.VornConnParams.Auth.GrantDate.OffsetSec(), 7200);
  EXPECT_EQ(back.VornConnParams.Auth.ExpireDate, vc.Auth.ExpireDate);
  EXPECT_EQ(back.ADConnParams.Host, "dc1.acme.local");
  EXPECT_EQ(back.ADConnParams.Port, "636");
  EXPECT_EQ(back.ADConnParams.ADEncryptionSelected().Method, "ssl");
  EXPECT_EQ(SelectedMethods(back.ADConnParams.ADEncryptions), std::vector<std::string>{"ssl"});
  EXPECT_TRUE(back.ADConnParams.ADTLSInsecureSkipVerify);
  EXPECT_EQ(back.ADConnParams.BindUsername, "cn=sync,dc=acme");
  EXPECT_EQ(back.ADConnParams.BindPassword, "bind-secret");
  EXPECT_EQ(back.ADConnParams.BaseDN, "dc=acme,dc=local");
  ASSERT_EQ(back.GroupOptions.size(), 1u);
  EXPECT_EQ(back.GroupOptions[0].ObjectGUID, "0a1b");

  // Plain keys hold plain text; secrets never appear in the data file.
  EXPECT_EQ(Get("subdomain"), "acme");
  EXPECT_EQ(Get("vornUseTLS"), "false");
  EXPECT_EQ(Get("adEncryption"), "ssl");
  EXPECT_EQ(Get("expiresIn"), "7200");
  // Searches the fixture's persisted file for each secret's plain text, which shows the secrets
  // are encrypted before they reach storage.
  const std::string file = DataFile();
  for (const char* secret : {"cloud-secret", "bind-secret", "access-abc", "refresh-def"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }

  // A second save of the same password stores different bytes.
  const std::string first = Get("vornPassword");
  // Saving the same password again must store different bytes, yet both stored forms still decrypt
  // to cloud-secret.
  ASSERT_TRUE(back.Save(config_));
  EXPECT_NE(Get("vornPassword"), first);
  EXPECT_EQ(LoadSyncConfig(config_).VornConnParams.Password, "cloud-secret");
}

// Save issues one plain SET per key, none with an expiry, in exactly the order listed in want. The
// list has 29 keys and does not include ClientId, so any change to Save's write order or key set
// must be reflected here.
TEST_F(SyncConfigTest, SaveWritesEveryKeyOnceInOrderWithoutExpiry) {
  ASSERT_TRUE(LoadSyncConfig(config_).Save(config_));
  std::vector<std::string> keys;
  for (const auto& c : Commands()) {
    EXPECT_EQ(c.kind, ReplayCommand::Kind::kSet);
    EXPECT_FALSE(c.hasEx) << c.key;
    keys.push_back(c.key);
  }
  const std::vector<std::string> want = {
      "subdomain", "vornUsername", "vornPassword", "vornUseTLS", "accessToken", "refreshToken", "tokenType",
      "expiresIn", "scope", "grantDate", "expireDate", "adHost", "adPort", "adEncryption",
      "adTlsInsecureSkipVerify", "bindUsername", "bindPassword", "baseDN", "groupObjectClassOptions",
      "groupNameOptions", "groupOptions", "userObjectClassOptions", "uniqueNameOptions", "externalIdOptions",
      "firstNameOptions", "lastNameOptions", "fullNameOptions", "emailOptions", "phoneNumberOptions"};
  EXPECT_EQ(keys, want);
}

// A secret that cannot be decrypted never makes the load fail; it loads as wrong text or as "",
// and plain keys such as vornUsername are unaffected.
TEST_F(SyncConfigTest, SecretsThatDoNotDecryptLoadEmpty) {
  SyncConfig c = LoadSyncConfig(config_);
  c.VornConnParams.Password = "pw";
  c.ADConnParams.BindPassword = "bind";
  c.VornConnParams.Auth.AccessToken = "tok";
  c.VornConnParams.Username = "kept";
  ASSERT_TRUE(c.Save(config_));

  // Another key of the right length: wrong text or an error, never a failure.
  AppConfig other = config_.Get();
  // This key has the same 32-character length as a valid one, so the cipher accepts it; the test
  // asserts only that the decrypted values differ from what was saved.
  other.AesKey = "vutsrqponmlkjihgfedcba9876543210";
  config_.Set(other);
  SyncConfig wrongKey = LoadSyncConfig(config_);
  EXPECT_NE(wrongKey.VornConnParams.Password, "pw");
  EXPECT_NE(wrongKey.ADConnParams.BindPassword, "bind");
  EXPECT_EQ(wrongKey.VornConnParams.Username, "kept");

  // Garbage, a truncated value and an empty value load as "".
  for (const char* stored : {"x", "short-not-a-cipher", ""}) {
    ASSERT_TRUE(db_->WriteKeyVal("vornPassword", stored));
    EXPECT_EQ(LoadSyncConfig(config_).VornConnParams.Password, "") << stored;
  }
}

// When the cipher rejects the key, Save still succeeds, but it stores "" for each secret,
// including bindPassword, which was never set. Plain fields such as vornUsername are written as
// usual.
TEST_F(SyncConfigTest, AKeyTheCipherRefusesStoresEmptySecrets) {
  AppConfig bad = config_.Get();
  bad.AesKey = "too-short";
  config_.Set(bad);
  SyncConfig c = LoadSyncConfig(config_);
  c.VornConnParams.Password = "pw";
  c.VornConnParams.Username = "u";
  ASSERT_TRUE(c.Save(config_));
  EXPECT_EQ(Get("vornPassword"), "");
  EXPECT_EQ(Get("bindPassword"), "");
  EXPECT_EQ(Get("vornUsername"), "u");
  EXPECT_EQ(LoadSyncConfig(config_).VornConnParams.Password, "");
}

// Each unreadable value falls back on its own: a bad boolean to its default, a bad integer to
// 3600, and a bad time to zero. tokenType is free text, so "MAC" is kept as it is.
TEST_F(SyncConfigTest, UnreadableValuesFallBack) {
  ASSERT_TRUE(db_->WriteKeyVal("vornUseTLS", "yes"));
  ASSERT_TRUE(db_->WriteKeyVal("expiresIn", "soon"));
  ASSERT_TRUE(db_->WriteKeyVal("grantDate", "yesterday"));
  ASSERT_TRUE(db_->WriteKeyVal("adTlsInsecureSkipVerify", "maybe"));
  ASSERT_TRUE(db_->WriteKeyVal("tokenType", "MAC"));
  SyncConfig c = LoadSyncConfig(config_);
  EXPECT_TRUE(c.VornConnParams.VornUseTLS);
  EXPECT_EQ(c.VornConnParams.Auth.ExpiresIn, 3600);
  EXPECT_TRUE(c.VornConnParams.Auth.GrantDate.IsZero());
  EXPECT_FALSE(c.ADConnParams.ADTLSInsecureSkipVerify);
  EXPECT_EQ(c.VornConnParams.Auth.TokenType, "MAC");

  // "F" parses as false, so short boolean forms are accepted while "yes" and "maybe" fall back to
  // the default.
  ASSERT_TRUE(db_->WriteKeyVal("vornUseTLS", "F"));
  EXPECT_EQ(LoadSyncConfig(config_).VornConnParams.Protocol, "http://");
}

TEST_F(SyncConfigTest, StoredEncryptionMethodIsSelected) {
  ASSERT_TRUE(db_->WriteKeyVal("adEncryption", "tls"));
  // ADEncryptionOptionsFromDB marks the stored method's entry as selected and leaves the built-in
  // labels in place.
  auto m = ADEncryptionOptionsFromDB(config_);
  EXPECT_EQ(SelectedMethods(m), std::vector<std::string>{"tls"});
  EXPECT_EQ(m.at("tls").Label, "TLS (StartTLS)");

  // An unknown method becomes its own empty, selected entry.
  ASSERT_TRUE(db_->WriteKeyVal("adEncryption", "kerberos"));
  ADConnParams ad;
  ad.ADEncryptions = ADEncryptionOptionsFromDB(config_);
  ASSERT_EQ(ad.ADEncryptions.size(), 4u);
  EXPECT_EQ(SelectedMethods(ad.ADEncryptions), std::vector<std::string>{"kerberos"});
  const Encryption sel = ad.ADEncryptionSelected();
  EXPECT_TRUE(sel.Selected);
  EXPECT_EQ(sel.Method, "");
  EXPECT_EQ(sel.Label, "");

  // Nothing selected: the unselected "none" choice.
  ADConnParams none;
  none.ADEncryptions = {{"ssl", ADSSLEncryption}};
  EXPECT_EQ(none.ADEncryptionSelected().Method, "none");
  EXPECT_FALSE(none.ADEncryptionSelected().Selected);
}

// Changing one loaded config's map does not change what the next load sees; only Save makes the
// ssl selection visible.
TEST_F(SyncConfigTest, EachLoadOwnsItsEncryptionMap) {
  SyncConfig a = LoadSyncConfig(config_);
  for (auto& [k, e] : a.ADConnParams.ADEncryptions) e.Selected = (k == "ssl");
  EXPECT_EQ(LoadSyncConfig(config_).ADConnParams.ADEncryptionSelected().Method, "none");
  ASSERT_TRUE(a.Save(config_));
  EXPECT_EQ(LoadSyncConfig(config_).ADConnParams.ADEncryptionSelected().Method, "ssl");
}

// Save keeps writing after a failed write but still reports the failure, and the error text is
// logged at INFO.
TEST_F(SyncConfigTest, SaveReportsTheLastWriteAndAnEarlierFailure) {
  // phoneNumberOptions is the last key Save writes, so every earlier key, such as baseDN, is
  // already stored when the write fails.
  FailWritesWhere([](std::string_view cmd) { return cmd.find("phoneNumberOptions") != std::string_view::npos; });
  auto st = LoadSyncConfig(config_).Save(config_);
  ASSERT_FALSE(st);
  EXPECT_EQ(Get("baseDN"), "") << "keys before the failed one stay written";
  EXPECT_NE(LogText().find("INFO: " + st.error().Text()), std::string::npos) << LogText();

  // adHost fails early, but the keys after it still get written, and the result is still a
  // failure.
  FailWritesWhere([](std::string_view cmd) { return cmd.find("adHost") != std::string_view::npos; });
  st = LoadSyncConfig(config_).Save(config_);
  EXPECT_FALSE(st) << "a failed earlier write is not hidden by later successes";
  // A stored list starting with "[{" shows that phoneNumberOptions was written after the adHost
  // failure.
  EXPECT_EQ(Get("phoneNumberOptions").substr(0, 2), "[{");
}

// VornConnParams::Save rewrites only the cloud keys, so the AD host and user object class saved
// earlier by the full Save remain.
TEST_F(SyncConfigTest, VornConnParamsSaveReplacesOnlyTheCloudPart) {
  SyncConfig c = LoadSyncConfig(config_);
  c.ADConnParams.Host = "dc1";
  c.UserObjectClassOptions = {{"person", "", "", "", true}};
  ASSERT_TRUE(c.Save(config_));

  VornConnParams vc = LoadSyncConfig(config_).VornConnParams;
  vc.Username = "new-user";
  vc.Auth.AccessToken = "fresh-token";
  ASSERT_TRUE(vc.Save(config_));

  SyncConfig back = LoadSyncConfig(config_);
  EXPECT_EQ(back.VornConnParams.Username, "new-user");
  EXPECT_EQ(back.VornConnParams.Auth.AccessToken, "fresh-token");
  EXPECT_EQ(back.ADConnParams.Host, "dc1");
  EXPECT_EQ(back.UserObjectClass(), "person");
}

// With the default token type, Header gives the Bearer scheme plus the access token. Both grant
// forms carry client_id, username and password, the refresh form adds refresh_token, and the
// entries are listed in key order.
TEST_F(SyncConfigTest, HeaderAndGrantForms) {
  VornConnParams vc = LoadSyncConfig(config_).VornConnParams;
  vc.Username = "u";
  vc.Password = "p";
  vc.Auth.AccessToken = "A";
  vc.Auth.RefreshToken = "R";
  EXPECT_EQ(vc.Header(), (HeaderSet{{"Authorization", "Bearer A"}}));
  EXPECT_EQ(vc.PasswordGrantFormData(),
            (FormData{{"client_id", vc.ClientId}, {"grant_type", "password"}, {"password", "p"}, {"username", "u"}}));
  EXPECT_EQ(vc.RefreshGrantFormData(), (FormData{{"client_id", vc.ClientId},
                                                 {"grant_type", "refresh_token"},
                                                 {"password", "p"},
                                                 {"refresh_token", "R"},
                                                 {"username", "u"}}));
  vc.VornUseTLS = false;
  EXPECT_EQ(vc.VornProtocol(), "http://");
}

// The JSON form holds only non-secret fields: vornConnParams leaves out the password, tokens and
// ClientId, and adConnParams leaves out the bind password. The same five values are then searched
// for in the FormatV and FormatPlusV output.
TEST_F(SyncConfigTest, JsonAndPrintedFormsCarryNoSecret) {
  SyncConfig c = LoadSyncConfig(config_);
  c.VornConnParams.Username = "u";
  c.VornConnParams.Password = "pw-123";
  c.VornConnParams.Auth.AccessToken = "tok-456";
  c.VornConnParams.Auth.RefreshToken = "ref-789";
  c.ADConnParams.BindPassword = "bind-000";
  c.ADConnParams.Host = "dc1";
  const std::string j = json::Encode(c);
  EXPECT_EQ(json::RawMember(j, "vornConnParams").value(),
            R"({"protocol":"https://","subdomain":"","host":"vorn.example.com","port":"8443",)"
            R"("'vornUseTLS'":true,"username":"u"})");
  EXPECT_EQ(json::RawMember(j, "adConnParams").value(),
            R"({"host":"dc1","port":"389","adEncryptions":{)"
            R"("none":{"method":"none","network":"tcp","label":"No Encryption","selected":true},)"
            R"x("ssl":{"method":"ssl","network":"tcp","label":"SSL (ldaps://)","selected":false},)x"
            R"x("tls":{"method":"tls","network":"tcp","label":"TLS (StartTLS)","selected":false}},)x"
            R"("adTlsInsecureSkipVerify":false,"bindUsername":"","baseDN":""})");
  EXPECT_EQ(json::RawMember(j, "groupOptions").value(), "[]");
  EXPECT_EQ(json::RawMember(j, "lastNameOptions").value(),
            R"([{"name":"sn","objectGUID":"","distinguishedName":"","description":"","selected":true},)"
            R"({"name":"surname","objectGUID":"","distinguishedName":"","description":"","selected":false}])");
  for (const std::string& text : {j, FormatV(c), FormatPlusV(c)}) {
    for (const char* secret : {"pw-123", "tok-456", "ref-789", "bind-000", c.VornConnParams.ClientId.c_str()}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
  }
}

// ApplyConnectionFlags overwrites the two stored flags on every call. Empty flags restore TLS on
// and certificate checks on, an unreadable TLS flag counts as false, and "1" and "T" parse as
// true.
TEST_F(SyncConfigTest, ApplyConnectionFlagsForcesTlsAndCertificateChecks) {
  struct Case {
    std::string storedTls, storedSkip, tlsFlag, skipFlag;
    bool wantTls, wantSkip;
  };
  const Case cases[] = {
      {"false", "true", "", "", true, false},   // every start restores the safe values
      {"true", "false", "false", "", false, false},
      {"true", "false", "yes", "true", false, true},  // unreadable TLS flag counts as false
      {"false", "false", "1", "T", true, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db_->WriteKeyVal("vornUseTLS", c.storedTls));
    ASSERT_TRUE(db_->WriteKeyVal("adTlsInsecureSkipVerify", c.storedSkip));
    ASSERT_TRUE(ApplyConnectionFlags(config_, c.tlsFlag, c.skipFlag)) << c.tlsFlag << "/" << c.skipFlag;
    EXPECT_EQ(Get("vornUseTLS"), c.wantTls ? "true" : "false") << c.tlsFlag;
    EXPECT_EQ(Get("adTlsInsecureSkipVerify"), c.wantSkip ? "true" : "false") << c.skipFlag;
  }
}

// Unlike the TLS flag, an unreadable certificate flag is a parse error, and no store command is
// issued.
TEST_F(SyncConfigTest, ApplyConnectionFlagsRefusesAnUnreadableCertificateFlag) {
  auto st = ApplyConnectionFlags(config_, "", "sometimes");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Kind(), ErrorKind::kParse);
  EXPECT_TRUE(Commands().empty()) << "nothing is saved";
}

// On an empty store, ApplyConnectionFlags saves the full default configuration, and the test
// checks that it survives Reopen replaying the file.
TEST_F(SyncConfigTest, FirstStartLeavesTheDefaultConfigurationInTheStore) {
  ASSERT_TRUE(ApplyConnectionFlags(config_, "", ""));
  Reopen();  // replayed from the file
  EXPECT_EQ(Get("vornUseTLS"), "true");
  EXPECT_EQ(Get("adPort"), "389");
  EXPECT_EQ(Get("adEncryption"), "none");
  EXPECT_EQ(Get("tokenType"), "Bearer");
  EXPECT_EQ(Get("expiresIn"), "3600");
  EXPECT_EQ(Get("grantDate"), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Get("groupOptions"), "[]");
  std::vector<Option> users;
  ASSERT_TRUE(json::Decode(Get("userObjectClassOptions"), users));
  // The user object classes are stored in built-in order with user selected; sorting happens only
  // on load, where user comes first and the rest follow by name.
  EXPECT_EQ(Names(users),
            (std::vector<std::string>{"user*", "person", "organizationalPerson", "residentialPerson", "inetOrgPerson"}))
      << "saved in the built-in order; the next load sorts";
  EXPECT_EQ(Names(LoadSyncConfig(config_).UserObjectClassOptions),
            (std::vector<std::string>{"user*", "inetOrgPerson", "organizationalPerson", "person", "residentialPerson"}));
}

// A stored group list that cannot be read is an unknown selection, not an
// empty one: the load says so, and a save that sets no new list keeps the
// damaged value for the administrator instead of storing [].
TEST_F(SyncConfigTest, DamagedGroupListIsReportedAndKeptBySaves) {
  // Each value fails to decode as a list of options, the empty string included; the test later
  // checks that "[]" and an absent key do not.
  for (const char* damaged : {"{not json", "null", R"({"name":"x"})", "[1,2]", ""}) {
    ASSERT_TRUE(db_->WriteKeyVal("groupOptions", damaged));
    SyncConfig c = LoadSyncConfig(config_);
    EXPECT_TRUE(c.GroupOptions.empty()) << damaged;
    // A non-empty GroupOptionsUnreadable is what tells a damaged list apart from an empty
    // selection.
    EXPECT_FALSE(c.GroupOptionsUnreadable.empty()) << damaged;
    // Save, ApplyConnectionFlags and UpdateSyncConfig each save without setting a new group list,
    // and none of them may overwrite the damaged text.
    ASSERT_TRUE(c.Save(config_));
    ASSERT_TRUE(ApplyConnectionFlags(config_, "", ""));
    ASSERT_TRUE(UpdateSyncConfig(config_, [](SyncConfig& cfg) {
      cfg.ADConnParams.Host = "dc2.example.com";
      return Ok();
    }));
    EXPECT_EQ(Get("groupOptions"), damaged) << "kept as it was";
  }
  // A new list replaces it.
  ASSERT_TRUE(UpdateSyncConfig(config_, [](SyncConfig& cfg) {
    Option o;
    o.Name = "Staff";
    o.ObjectGUID = "ab";
    cfg.GroupOptions = {o};
    return Ok();
  }));
  SyncConfig c = LoadSyncConfig(config_);
  EXPECT_TRUE(c.GroupOptionsUnreadable.empty());
  EXPECT_EQ(Names(c.GroupOptions), std::vector<std::string>{"Staff"});
  // An empty list, or none stored, is a readable (empty) selection.
  ASSERT_TRUE(db_->WriteKeyVal("groupOptions", "[]"));
  EXPECT_TRUE(LoadSyncConfig(config_).GroupOptionsUnreadable.empty());
  ASSERT_TRUE(db_->DeleteKey("groupOptions"));
  EXPECT_TRUE(LoadSyncConfig(config_).GroupOptionsUnreadable.empty());
}

}  // namespace
}  // namespace vl
