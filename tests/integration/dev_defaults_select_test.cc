// The developer defaults' optional "selectGroups": after a clean start's
// group read the named groups are selected; a file without it selects none.
#include <gtest/gtest.h>

#include <set>

#include "app/dev_defaults.h"
#include "integration/sync_fixture.h"

namespace vl::testing {
namespace {

class DevDefaultsSelectTest : public SyncFixture {
 protected:
  // Writes developer defaults that point at the test's directory server, applies them as a clean
  // start and answers the names of the groups then selected.
  std::set<std::string> WriteAndReadSelection(const std::string& extra) {
    const std::string path = dir_.File("dev.json");
    // `extra` is spliced in after the last field, so it must be empty or begin with a comma.
    WriteFileOrDie(path, R"({"vornUsername":"sync@example.com","vornPassword":"pw","adHost":")" + slapd_->Host() +
                             R"(","adPort":")" + std::to_string(slapd_->LdapPort()) +
                             R"(","adEncryption":"none","adBindUser":")" + Slapd::BindDN() + R"(","adPassword":")" +
                             Slapd::BindPassword() + R"(","adBaseDN":")" + Slapd::BaseDN() + R"(","logLevel":"INFO")" +
                             extra + "}");
    AppConfig app = config_.Get();
    app.AppConfigFilePath = dir_.File("vornLink.config");
    config_.Set(app);
    Status st = writeDevConfig(config_, path, "true");
    EXPECT_TRUE(st) << st.error().Text();
    std::set<std::string> selected;
    const SyncConfig c = LoadSyncConfig(config_);
    // Groups must have been read at all, or an empty selection would pass without testing
    // anything.
    EXPECT_FALSE(c.GroupOptions.empty());
    for (const Option& o : c.GroupOptions) {
      if (o.Selected) selected.insert(o.Name);
    }
    return selected;
  }
};

TEST_F(DevDefaultsSelectTest, NamedGroupsAreSelectedAfterTheCleanStartRead) {
  // A name missing from the directory is dropped rather than failing the start, so only the two
  // existing groups come back.
  EXPECT_EQ(WriteAndReadSelection(R"(,"selectGroups":["Group 001","Group 003","No Such Group"])"),
            (std::set<std::string>{"Group 001", "Group 003"}));
  // With no "selectGroups" field, nothing is selected.
  EXPECT_EQ(WriteAndReadSelection(""), std::set<std::string>{});
}

}  // namespace
}  // namespace vl::testing
