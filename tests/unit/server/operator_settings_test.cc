// The operator settings of the App Configuration page: what each field
// accepts and the message it refuses with, the text stored (defaults leave
// the file as it was), that a flag given at start-up wins, and the hidden
// parts of a webhook URL.
#include "server/operator_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "data/service_data.h"
#include "cloud/retry.h"
#include "util/files.h"
#include "log/log.h"
#include "server/metrics_server.h"
#include "support/process.h"
#include "sync/alerts.h"

namespace vl {
namespace {

using S = OperatorSetting;

class OperatorSettingsTest : public ::testing::Test {
 protected:
  // The configuration and the store under test, the test's own.
  ServiceData data_;
  ConfigFile& config_ = data_.config;
  StoreSlot& store_ = data_.store;

  void SetUp() override {
    savedLevel_ = CurrentLogLevel();
    SetLogLevel(kInfo);
    AppConfig cfg;
    cfg.LocalAdminName = "admin";
    cfg.AppConfigFilePath = dir_.File("vl.config");
    cfg.AesKey = "0123456789abcdef0123456789abcdef";
    ASSERT_TRUE(config_.Save(cfg));
    plainFile_ = testing::ReadFileOr(cfg.AppConfigFilePath);
  }
  void TearDown() override {
    SetMetricsEnabled(false);
    SetCloudRetryLimit(0);
    SetLogLevel(savedLevel_);
  }
  std::string File() const { return testing::ReadFileOr(dir_.File("vl.config")); }

  testing::TempDir dir_;
  std::string plainFile_;
  LogLevel savedLevel_ = kInfo;
};

TEST(OperatorSettingCheckTest, AcceptsTheFlagFormsAndNamesWhatIsWrong) {
  struct Case {
    S setting;
    const char* input;
    const char* stored;  // nullptr: refused
    const char* message;
  };
  const char* kLimitHelp = "expected a count such as \"250\", a percentage from \"0%\" to \"100%\", or \"off\"";
  const char* kRetry = "Cloud retry limit must be a whole number from 0 to 10";
  const char* kDeprovision = "Deprovisioning must be \"delete\" or \"suspend:\" with a grace period";
  const char* kHook = "Alert webhook URL must start with http:// or https:// and name a host, without spaces";
  const Case cases[] = {
      {S::kDeletionLimit, "250", "250", ""},
      {S::kDeletionLimit, " 10% ", "10%", ""},
      {S::kDeletionLimit, "off", "", ""},
      {S::kDeletionLimit, "", "", ""},
      {S::kDeletionLimit, "101%", nullptr, kLimitHelp},
      {S::kDeletionLimit, "many", nullptr, kLimitHelp},
      {S::kCloudRetryLimit, "3", "3", ""},
      {S::kCloudRetryLimit, "10", "10", ""},
      {S::kCloudRetryLimit, "0", "", ""},
      {S::kCloudRetryLimit, "11", nullptr, kRetry},
      {S::kCloudRetryLimit, "-1", nullptr, kRetry},
      {S::kCloudRetryLimit, "2.5", nullptr, kRetry},
      {S::kMetrics, "true", "true", ""},
      {S::kMetrics, "FALSE", "", ""},
      {S::kMetrics, "yes please", nullptr, "Metrics route must be true or false"},
      {S::kLogLevel, "debug", "DEBUG", ""},
      {S::kLogLevel, "ERROR", "ERROR", ""},
      {S::kLogLevel, "INFO", "", ""},
      {S::kLogLevel, "WARN", nullptr, "Log level must be DEBUG, INFO or ERROR"},
      {S::kAlertWebhook, "https://hooks.example.com/v1?token=abc", "https://hooks.example.com/v1?token=abc", ""},
      {S::kAlertWebhook, "HTTP://127.0.0.1:8080", "HTTP://127.0.0.1:8080", ""},
      {S::kAlertWebhook, "", "", ""},
      {S::kAlertWebhook, "ftp://hooks.example.com/", nullptr, kHook},
      {S::kAlertWebhook, "file:///etc/passwd", nullptr, kHook},
      {S::kAlertWebhook, "hooks.example.com/x", nullptr, kHook},
      {S::kAlertWebhook, "https://", nullptr, kHook},
      {S::kAlertWebhook, "https://user:pw@/x", nullptr, kHook},
      {S::kAlertWebhook, "https://hooks.example.com/a b", nullptr, kHook},
      {S::kDeprovision, " suspend:30d ", "suspend:30d", ""},
      {S::kDeprovision, "delete", "", ""},
      {S::kDeprovision, "", "", ""},
      {S::kDeprovision, "suspend", nullptr, kDeprovision},
      {S::kDeprovision, "suspend:0d", nullptr, kDeprovision},
  };
  for (const Case& c : cases) {
    auto got = CheckOperatorSetting(c.setting, c.input);
    if (c.stored == nullptr) {
      ASSERT_FALSE(got) << c.input;
      EXPECT_NE(got.error().Text().find(c.message), std::string::npos) << c.input << ": " << got.error().Text();
      continue;
    }
    ASSERT_TRUE(got) << c.input << ": " << got.error().Text();
    EXPECT_EQ(*got, c.stored) << c.input;
  }
}

TEST(RedactUrlTest, HidesUserinfoAndQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://hooks.example.com/v1/alerts", "https://hooks.example.com/v1/alerts"},
      {"https://hooks.example.com/v1?token=s3cret", "https://hooks.example.com/v1?***"},
      {"https://bot:s3cret@hooks.example.com:8443/v1", "https://***@hooks.example.com:8443/v1"},
      {"http://bot:s3cret@127.0.0.1?k=s3cret#frag", "http://***@127.0.0.1?***"},
      {"not a url s3cret", "***"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(RedactUrl(url), want) << url;
}

TEST_F(OperatorSettingsTest, SavedAsTheFlagsWriteThemAndAppliedAtOnce) {
  const OperatorSaveOutcome out = SaveOperatorSettings(config_, {{"deletionLimit", "5%"},
                                                        {"cloudRetryLimit", "4"},
                                                        {"metrics", "true"},
                                                        {"logLevel", "debug"},
                                                        {"alertWebhook", "http://127.0.0.1:9/hook"}});
  ASSERT_TRUE(out.Refused.empty());
  ASSERT_TRUE(out.Saved);
  const std::string file = File();
  for (const char* member : {R"("deletionLimit": "5%")", R"("cloudRetryLimit": "4")", R"("metrics": "true")",
                             R"("logLevel": "DEBUG")", R"("alertWebhook": "http://127.0.0.1:9/hook")"}) {
    EXPECT_NE(file.find(member), std::string::npos) << member << " in " << file;
  }
  EXPECT_TRUE(MetricsEnabled());
  EXPECT_EQ(CloudRetryLimit(), 4);
  EXPECT_EQ(CurrentLogLevel(), kDebug);
  EXPECT_EQ(config_.Get().DeletionLimit.Text(), "5%");

  // Read back from the file as a restart would.
  ASSERT_TRUE(config_.Load());
  EXPECT_EQ(EffectiveSetting(config_.Get(), S::kAlertWebhook), "http://127.0.0.1:9/hook");
  EXPECT_EQ(EffectiveSetting(config_.Get(), S::kCloudRetryLimit), "4");

  // Back to the defaults: the file is as it was before any setting.
  ASSERT_TRUE(SaveOperatorSettings(config_, {{"deletionLimit", "off"},
                                    {"cloudRetryLimit", "0"},
                                    {"metrics", "false"},
                                    {"logLevel", "INFO"},
                                    {"alertWebhook", ""}})
                  .Refused.empty());
  EXPECT_EQ(File(), plainFile_);
  EXPECT_FALSE(MetricsEnabled());
  EXPECT_EQ(CloudRetryLimit(), 0);
  EXPECT_EQ(CurrentLogLevel(), kInfo);
}

TEST_F(OperatorSettingsTest, OneRefusedFieldSavesNothingAndEachRefusalIsNamed) {
  const OperatorSaveOutcome out = SaveOperatorSettings(config_, 
      {{"cloudRetryLimit", "50"}, {"metrics", "true"}, {"alertWebhook", "ftp://x/"}, {"logLevel", "DEBUG"}});
  ASSERT_EQ(out.Refused.size(), 2u);
  EXPECT_EQ(out.Refused[0].Setting, S::kCloudRetryLimit);
  EXPECT_EQ(out.Refused[1].Setting, S::kAlertWebhook);
  EXPECT_EQ(File(), plainFile_);
  EXPECT_FALSE(MetricsEnabled());
  EXPECT_NE(CurrentLogLevel(), kDebug);
}

// With no webhook set, the page's field is empty, so saving the card as
// shown is accepted (a "***" in it would be refused as a retyped token).
TEST_F(OperatorSettingsTest, AnUnsetWebhookIsShownEmptyAndTheCardSavesAsShown) {
  const auto fields = OperatorPageFields(config_.Get());
  std::map<std::string, std::string> form;
  for (const auto& [key, field] : fields) form[key] = field.Value;
  EXPECT_EQ(form.at("alertWebhook"), "");
  EXPECT_EQ(form.at("deprovision"), "delete");
  const OperatorSaveOutcome out = SaveOperatorSettings(config_, form);
  EXPECT_TRUE(out.Refused.empty()) << out.Refused.front().Message;
  ASSERT_TRUE(ApplyStartupOperatorSettings(config_, {{"alert-webhook", ""}}, {"alert-webhook"}));
  EXPECT_EQ(OperatorPageFields(config_.Get()).at("alertWebhook").FlagValue, "off");
}

TEST_F(OperatorSettingsTest, AFlagGivenAtStartUpWinsAndThePageSaysSo) {
  ASSERT_TRUE(SaveOperatorSettings(config_, {{"cloudRetryLimit", "2"}, {"alertWebhook", "https://a.example/h"}}).Saved);
  const std::map<std::string, std::string> flags = {{"metrics", "true"},
                       {"cloud-retry-limit", "7"},
                       {"alert-webhook", "https://bot:s3cret@b.example/h?t=s3cret"},
                       {"log-level", ""}};
  // Only the flags the command line gave count; "log-level" is a default here.
  ASSERT_TRUE(ApplyStartupOperatorSettings(config_, flags, {"metrics", "cloud-retry-limit", "alert-webhook"}));
  EXPECT_TRUE(MetricsEnabled());
  EXPECT_EQ(CloudRetryLimit(), 7);
  EXPECT_EQ(EffectiveSetting(config_.Get(), S::kAlertWebhook), "https://bot:s3cret@b.example/h?t=s3cret");

  // The page cannot change them; the others it can.
  const OperatorSaveOutcome out =
      SaveOperatorSettings(config_, {{"metrics", "false"}, {"cloudRetryLimit", "1"}, {"logLevel", "ERROR"}});
  ASSERT_TRUE(out.Refused.empty());
  EXPECT_TRUE(MetricsEnabled());
  EXPECT_EQ(CloudRetryLimit(), 7);
  EXPECT_EQ(CurrentLogLevel(), kError);
  EXPECT_NE(File().find(R"("cloudRetryLimit": "2")"), std::string::npos) << "the stored value stays";

  const auto fields = OperatorPageFields(config_.Get());
  EXPECT_TRUE(fields.at("metrics").Locked);
  EXPECT_EQ(fields.at("metrics").Flag, "-metrics");
  EXPECT_EQ(fields.at("cloudRetryLimit").Value, "7");
  EXPECT_EQ(fields.at("alertWebhook").FlagValue, "https://***@b.example/h?***") << "no token on the page";
  EXPECT_FALSE(fields.at("logLevel").Locked);
  EXPECT_EQ(fields.at("logLevel").Value, "ERROR");

  // A bad flag is refused with its name.
  auto bad = ApplyStartupOperatorSettings(config_, {{"log-level", "LOUD"}}, {"log-level"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("invalid value \"LOUD\" for -log-level"), std::string::npos) << bad.error().Text();
}

// The webhook's token never goes back to the browser: the page shows the
// address with its secret parts hidden, that text sent back keeps the
// stored address, and a changed address must be typed whole.
TEST_F(OperatorSettingsTest, AStoredWebhookTokenIsNeverShownAndTheShownTextKeepsIt) {
  const std::string hook = "https://hooks.example.com/v1?token=s3cret";
  ASSERT_TRUE(SaveOperatorSettings(config_, {{"alertWebhook", hook}}).Saved);
  const std::string shown = OperatorPageFields(config_.Get()).at("alertWebhook").Value;
  EXPECT_EQ(shown, "https://hooks.example.com/v1?***");

  OperatorSaveOutcome same = SaveOperatorSettings(config_, {{"alertWebhook", shown}, {"cloudRetryLimit", "3"}});
  EXPECT_TRUE(same.Refused.empty());
  EXPECT_EQ(EffectiveSetting(config_.Get(), S::kAlertWebhook), hook);
  EXPECT_EQ(EffectiveSetting(config_.Get(), S::kCloudRetryLimit), "3") << "the rest of the form is saved";

  OperatorSaveOutcome edited = SaveOperatorSettings(config_, {{"alertWebhook", "https://other.example.com/v1?***"}});
  ASSERT_EQ(edited.Refused.size(), 1u);
  EXPECT_NE(edited.Refused[0].Message.find("type the whole address"), std::string::npos) << edited.Refused[0].Message;
  EXPECT_EQ(EffectiveSetting(config_.Get(), S::kAlertWebhook), hook);

  ASSERT_TRUE(SaveOperatorSettings(config_, {{"alertWebhook", "https://other.example.com/v2"}}).Saved);
  EXPECT_EQ(OperatorPageFields(config_.Get()).at("alertWebhook").Value, "https://other.example.com/v2")
      << "an address without a secret is shown as it stands";
  ASSERT_TRUE(SaveOperatorSettings(config_, {{"alertWebhook", ""}}).Saved);
  EXPECT_EQ(EffectiveSetting(config_.Get(), S::kAlertWebhook), "");
}

}  // namespace
}  // namespace vl
