/*
 * Tests writeDevConfig and loadDevDefaults against a stored configuration prepared in SetUp, with
 * StartTLS chosen and one selected group. The cases check that every key of a full defaults file
 * reaches the app or sync configuration, and that paths are made absolute and normalised. They
 * check that secrets stay out of the data file, the configuration file and the log. They also
 * cover missing or broken files, a clean start against an unreachable directory, and a save that
 * fails. Stdout is captured around each call because the function prints to it.
 */
#include "app/dev_defaults.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "base/strings.h"
#include "codec/json.h"
#include "data/sync_config.h"
#include "support/process.h"
#include "unit/data/records_fixture.h"

namespace vl {
namespace {

using testing::WriteFileOrDie;

// Sets every key the test expects writeDevConfig to read, plus unknownKey, which must not stop the
// load. tlsKeyPath holds a ".." step that is expected to be removed.
const char* kFull = R"({
  "localAdmin": "dev-admin", "localPassword": "dev-pass", "appUseTLS": true,
  "tlsCertPath": "certs/server.pem", "tlsKeyPath": "/etc/keys/../keys/server.key",
  "vornHost": "vorn.dev.example", "vornPort": "9443",
  "vornUsername": "cloud-user", "vornPassword": "cloud-pass", "vornSubDomain": "acme",
  "adHost": "dc1.example.com", "adPort": "636", "adEncryption": "ssl",
  "adBindUser": "cn=sync,dc=example,dc=com", "adPassword": "bind-pass",
  "adBaseDN": "dc=example,dc=com", "logLevel": "DEBUG", "unknownKey": 1
})";

class DevDefaultsTest : public testing::RecordsTest {
 protected:
  // Points the app configuration file into the test folder so saves land there and can be read
  // back. VornHost is preset so that the file's vornHost visibly replaces it.
  void SetUp() override {
    RecordsTest::SetUp();
    AppConfig cfg = config_.Get();
    cfg.AppConfigFilePath = dir_.File("vornlink.json");
    cfg.DataFilePath = DataPath();
    cfg.LocalAdminName = "admin";
    cfg.VornHost = "vorn.example.com";
    config_.Set(cfg);
    // A stored configuration with StartTLS chosen and one selected group.
    SyncConfig sync = LoadSyncConfig(config_);
    // Marks only the "tls" entry as selected; later cases expect this choice to be either kept or
    // replaced.
    for (auto& [m, e] : sync.ADConnParams.ADEncryptions) e.Selected = m == "tls";
    sync.GroupOptions = {Option{"Staff", "0a0b", "cn=Staff,dc=x", "", true}};
    ASSERT_TRUE(sync.Save(config_));
  }
  // Writes the text to dev.json in the test folder and returns its path; each call overwrites the
  // previous file.
  std::string Defaults(const std::string& text) {
    std::string path = dir_.File("dev.json");
    WriteFileOrDie(path, text);
    return path;
  }
  static std::string SelectedMethod(const SyncConfig& c) { return c.ADConnParams.ADEncryptionSelected().Method; }
};

TEST_F(DevDefaultsTest, AppliesEveryDefault) {
  std::string path = Defaults(kFull);
  ::testing::internal::CaptureStdout();
  // A clean value of "false" keeps the stored group list.
  ASSERT_TRUE(writeDevConfig(config_, path, "false"));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("INFO: Loading dev defaults from: " + path), std::string::npos) << out;

  AppConfig app = config_.Get();
  EXPECT_EQ(app.LocalAdminName, "dev-admin");
  EXPECT_EQ(app.LocalAdminPassword, "dev-pass");
  EXPECT_TRUE(app.AppUseTLS);
  // The relative certificate path is expected to be resolved against the current directory. The
  // absolute key path is expected to be normalised, so /etc/keys/../keys/server.key becomes
  // /etc/keys/server.key.
  EXPECT_EQ(app.TLSCertPath, std::filesystem::current_path().string() + "/certs/server.pem");
  EXPECT_EQ(app.TLSKeyPath, "/etc/keys/server.key");
  EXPECT_EQ(app.VornHost, "vorn.dev.example");
  EXPECT_EQ(app.VornPort, "9443");
  std::string file = testing::ReadFileOr(app.AppConfigFilePath);
  EXPECT_NE(file.find("\"localAdminName\": \"dev-admin\""), std::string::npos) << file;
  // The admin name is written to the configuration file, but the admin password must not be.
  EXPECT_EQ(file.find("dev-pass"), std::string::npos) << "the admin password is not in the file";

  SyncConfig sync = LoadSyncConfig(config_);
  EXPECT_EQ(sync.VornConnParams.Username, "cloud-user");
  EXPECT_EQ(sync.VornConnParams.Password, "cloud-pass");
  EXPECT_EQ(sync.VornConnParams.SubDomain, "acme");
  EXPECT_EQ(sync.ADConnParams.Host, "dc1.example.com");
  EXPECT_EQ(sync.ADConnParams.Port, "636");
  EXPECT_EQ(sync.ADConnParams.BindUsername, "cn=sync,dc=example,dc=com");
  EXPECT_EQ(sync.ADConnParams.BindPassword, "bind-pass");
  EXPECT_EQ(sync.ADConnParams.BaseDN, "dc=example,dc=com");
  EXPECT_EQ(SelectedMethod(sync), "ssl") << "replaces the StartTLS chosen before";
  ASSERT_EQ(sync.GroupOptions.size(), 1u) << "without clean the group list stays";
  EXPECT_TRUE(sync.GroupOptions[0].Selected);
  EXPECT_EQ(CurrentLogLevel(), kDebug);
  // Each secret is looked for in both the data file and the log.
  for (const char* secret : {"cloud-pass", "bind-pass", "dev-pass"}) {
    EXPECT_EQ(DataFile().find(secret), std::string::npos) << secret << " stored in the clear";
    EXPECT_EQ(LogText().find(secret), std::string::npos) << secret << " logged";
  }
}

// An unknown or absent adEncryption leaves the stored choice unchanged, while an absent logLevel
// resets the level to INFO. The level is therefore raised to DEBUG before each case, so that a
// reset shows.
TEST_F(DevDefaultsTest, LevelAndEncryptionFollowTheFileOnly) {
  struct Case {
    const char* text;
    const char* method;
  };
  const Case cases[] = {
      {R"({"adEncryption": "carrier-pigeon"})", "tls"},  // unknown: no change
      {R"({"adEncryption": "none"})", "none"},
      {R"({})", "tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    SetLogLevel(kDebug);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(writeDevConfig(config_, Defaults(c.text), "true-ish"));  // unreadable clean: false
    ::testing::internal::GetCapturedStdout();
    SyncConfig sync = LoadSyncConfig(config_);
    EXPECT_EQ(SelectedMethod(sync), c.method);
    EXPECT_EQ(CurrentLogLevel(), kInfo) << "no logLevel: only INFO and ERROR lines from now on";
    EXPECT_EQ(sync.GroupOptions.size(), 1u);
    // Reset the stored choice for the next case.
    for (auto& [m, e] : sync.ADConnParams.ADEncryptions) e.Selected = m == "tls";
    ASSERT_TRUE(sync.Save(config_));
  }
}

// For each unusable path, loadDevDefaults must return values equal to DevDefaults{}, compared
// through their JSON encoding. writeDevConfig must still succeed and apply those empty values over
// the ones stored earlier.
TEST_F(DevDefaultsTest, MissingOrBrokenFilesApplyEmptyValues) {
  struct Case {
    const char* name;
    std::function<std::string()> path;
    const char* logged;  // "" when nothing is logged
  };
  const Case cases[] = {
      {"missing", [&] { return dir_.File("absent.json"); }, ""},
      {"not JSON", [&] { return Defaults("{ not json"); }, "; Could not parse dev defaults json from: "},
      {"wrong type", [&] { return Defaults(R"({"appUseTLS": "yes", "localAdmin": "x"})"); },
       "; Could not parse dev defaults json from: "},
      {"a folder", [&] { return dir_.path(); }, "; Could not load dev defaults from: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path();
    ::testing::internal::CaptureStdout();
    DevDefaults d = loadDevDefaults(path);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(json::Encode(d), json::Encode(DevDefaults{}));
    // A missing file prints nothing; each other case prints an "INFO: Error: " line with the cause
    // followed by the path.
    if (*c.logged == '\0') {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find("INFO: Error: "), std::string::npos) << out;
      EXPECT_NE(out.find(c.logged + path), std::string::npos) << out;
    }

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(writeDevConfig(config_, path, "false"));
    ::testing::internal::GetCapturedStdout();
    AppConfig app = config_.Get();
    EXPECT_EQ(app.LocalAdminName, "");
    // An empty certificate path resolves to the current directory itself.
    EXPECT_EQ(app.TLSCertPath, std::filesystem::current_path().string());
    EXPECT_EQ(LoadSyncConfig(config_).ADConnParams.Host, "");
  }
}

// The port comes from FreePort with nothing listening on it, so the directory cannot be reached.
// clean "true" must still succeed and leave an empty group list.
TEST_F(DevDefaultsTest, CleanStartWithAnUnreachableDirectoryEmptiesTheGroupList) {
  std::string path = Defaults(Sprintf(R"({"adHost": "127.0.0.1", "adPort": "%d", "adBindUser": "cn=x",
                                          "adPassword": "pw", "adBaseDN": "dc=x"})",
                                      testing::FreePort()));
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(writeDevConfig(config_, path, "true"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(LoadSyncConfig(config_).GroupOptions.empty());
}

// A configuration path inside a missing folder makes the save fail, and writeDevConfig must return
// that failure.
TEST_F(DevDefaultsTest, ASaveFailureIsAnswered) {
  AppConfig cfg = config_.Get();
  cfg.AppConfigFilePath = dir_.File("no-such-folder/vornlink.json");
  config_.Set(cfg);
  ::testing::internal::CaptureStdout();
  Status st = writeDevConfig(config_, Defaults(kFull), "false");
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(st);
}

}  // namespace
}  // namespace vl
