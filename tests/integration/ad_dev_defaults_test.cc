// A clean start with developer defaults reads the directory's groups into
// the group list, all unselected, over the connection the defaults describe.
#include "app/dev_defaults.h"

#include "ad_env.h"
#include "base/strings.h"

namespace vl::testing {
namespace {

class ADDevDefaultsTest : public ADEnvTest {};

// The app config's file path is first pointed into the temp dir. A sync configuration with one
// selected "Old" group is then saved, so any replacement can be seen.
TEST_F(ADDevDefaultsTest, CleanStartReadsTheDirectoryGroups) {
  Slapd& d = SharedSlapd::Get();
  AppConfig app = config_.Get();
  app.AppConfigFilePath = dir_.File("vornlink.json");
  config_.Set(app);
  SyncConfig before = LoadSyncConfig(config_);
  before.GroupOptions = {Option{"Old", "00", "cn=Old,dc=x", "", true}};
  ASSERT_TRUE(before.Save(config_));

  std::string path = dir_.File("dev.json");
  // The developer defaults ask for StartTLS on the shared slapd's plain port, with its bind
  // credentials and base DN.
  WriteFileOrDie(path, Sprintf(R"({"adHost": "localhost", "adPort": "%d", "adEncryption": "tls",
                                   "adBindUser": "%s", "adPassword": "%s", "adBaseDN": "%s", "logLevel": "INFO"})",
                               d.LdapPort(), Slapd::BindDN().c_str(), Slapd::BindPassword().c_str(),
                               Slapd::BaseDN().c_str()));
  // Runs once without and once with a clean start, in that order. The first run must keep the
  // single saved "Old" option; the second must replace it with the directory's groups, all
  // unselected.
  for (const char* clean : {"false", "true"}) {
    SCOPED_TRACE(clean);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(writeDevConfig(config_, path, clean));
    ::testing::internal::GetCapturedStdout();
    SyncConfig after = LoadSyncConfig(config_);
    EXPECT_EQ(after.ADConnParams.ADEncryptionSelected().Method, "tls");
    if (std::string(clean) == "false") {
      ASSERT_EQ(after.GroupOptions.size(), 1u);
      continue;
    }
    ASSERT_EQ(after.GroupOptions.size(), d.Model().groups.size());
    for (const auto& o : after.GroupOptions) {
      EXPECT_FALSE(o.Selected) << o.Name;
      EXPECT_NE(d.Model().GroupByCn(o.Name), nullptr) << o.Name;
    }
  }
}

}  // namespace
}  // namespace vl::testing
