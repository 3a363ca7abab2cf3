// The operator settings form of the App Configuration page over HTTP: what
// it stores and refuses (each refusal in its own message beside the form),
// a field locked by its start-up flag, and the object counts a run leaves
// in the run list.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "cloud/retry.h"
#include "codec/json.h"
#include "integration/web_fixture.h"
#include "server/metrics_server.h"
#include "server/operator_settings.h"

namespace vl::testing {
namespace {

// Drives the operator settings form of the App Configuration page through real HTTP on top of
// WebFixture. Each post answers with a 303 whose flash cookies name the outcome; PageAfter sends
// those cookies back with the session, as a browser following the redirect would, and Block cuts
// one element out of the page so a message can be pinned to its own area. The raw config file,
// read before and after, shows whether anything was written. Start-up flags lock a field against
// the form, and the run list carries each run's object counts.
class WebOperatorTest : public WebFixture {
 protected:
  void TearDown() override {
    // The retry limit and metrics flag are process-wide, so they are reset here; otherwise the
    // values applied by one test would carry into the next test in the same process.
    SetMetricsEnabled(false);
    SetCloudRetryLimit(0);
    WebFixture::TearDown();
  }
  // Comparing this whole text before and after a post shows whether the form wrote anything at
  // all.
  std::string ConfigFile() const { return ReadFileOr(config_.Get().AppConfigFilePath); }
  // Every cookie except the session counts as a flash, so a form with two bad fields yields two
  // names.
  static std::set<std::string> Flashes(const HttpAnswer& a) {
    std::set<std::string> out;
    for (const auto& [name, value] : a.Cookies()) {
      if (name != "session") out.insert(name);
    }
    return out;
  }
  // The settings page shown with the flash cookies of `answer`.
  HttpAnswer PageAfter(const HttpAnswer& answer) {
    // Joined as "session=…; name=value; …". The values come from Cookies(), which has already
    // removed any surrounding quotes.
    std::string cookie = session_;
    for (const auto& [name, value] : answer.Cookies()) {
      if (name != "session") cookie += "; " + name + "=" + value;
    }
    return Send("GET", "/setup/app", "", cookie);
  }
  // The text of the element with id `id` up to its closing "</div>".
  static std::string Block(const std::string& page, const std::string& id) {
    // Returns "" when the id is absent, so a later find on it fails the expectation. The cut ends
    // at the first "</div>" after the id; if there is none, substr keeps the rest of the page.
    const size_t at = page.find("id=\"" + id + "\"");
    if (at == std::string::npos) return "";
    return page.substr(at, page.find("</div>", at) - at);
  }
};

TEST_F(WebOperatorTest, TheFormStoresWhatChecksAndNamesEachRefusal) {
  const std::string before = ConfigFile();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> form;
    std::set<std::string> flashes;
    std::vector<std::string> shown;  // texts in the form's message area
  };
  // "two bad fields" also carries a valid metrics value, yet the file must stay unchanged, so one
  // bad field refuses the whole form.
  const Case refused[] = {
      {"retry out of range", {{"cloudRetryLimit", "50"}}, {"invalidCloudRetryLimit"},
       {"Cloud retry limit must be a whole number from 0 to 10"}},
      {"two bad fields",
       {{"alertWebhook", "ftp://hooks.example/h"}, {"logLevel", "LOUD"}, {"metrics", "true"}},
       {"invalidAlertWebhook", "invalidLogLevel"},
       {"Alert webhook URL must start with http:// or https:// and name a host, without spaces",
        "Log level must be DEBUG, INFO or ERROR"}},
      {"bad limit", {{"deletionLimit", "half"}}, {"invalidDeletionLimit"},
       {"invalid deletion limit &#34;half&#34;: expected a count such as &#34;250&#34;"}},
      {"bad deprovisioning mode", {{"deprovision", "suspend:30"}}, {"invalidDeprovision"},
       {"Deprovisioning must be &#34;delete&#34; or &#34;suspend:&#34; with a grace period"}},
  };
  for (const Case& c : refused) {
    const HttpAnswer a = Post("/setup/app/operator", Form(c.form));
    ASSERT_EQ(a.status, 303) << c.name;
    EXPECT_EQ(a.Header("Location"), "/setup/app#operator-settings") << c.name;
    EXPECT_EQ(Flashes(a), c.flashes) << c.name;
    const HttpAnswer page = PageAfter(a);
    const std::string operatorMessages = Block(page.body, "operator-messages");
    for (const std::string& text : c.shown) {
      EXPECT_NE(operatorMessages.find(text), std::string::npos) << c.name << ": " << operatorMessages;
      // The same text must not also appear in the page's general message area.
      EXPECT_EQ(Block(page.body, "app-config-messages").find(text), std::string::npos) << c.name;
    }
    EXPECT_EQ(ConfigFile(), before) << c.name << ": nothing saved";
  }

  // Every field here is valid, so a single saved flash is expected and no refusal flashes.
  const HttpAnswer saved = Post("/setup/app/operator", Form({{"deletionLimit", "10%"},
                                                             {"cloudRetryLimit", "3"},
                                                             {"metrics", "true"},
                                                             {"logLevel", "INFO"},
                                                             {"alertWebhook", "https://hooks.example/h?token=t0k"},
                                                             {"deprovision", "suspend:30d"}}));
  EXPECT_EQ(Flashes(saved), std::set<std::string>{"operatorSettingsSaved"});
  const std::string file = ConfigFile();
  for (const char* member : {R"("deletionLimit": "10%")", R"("cloudRetryLimit": "3")", R"("metrics": "true")",
                             R"("alertWebhook": "https://hooks.example/h?token=t0k")", R"("deprovision": "suspend:30d")"}) {
    EXPECT_NE(file.find(member), std::string::npos) << member << " in " << file;
  }
  // INFO is the default log level, so it is left out of the file rather than written.
  EXPECT_EQ(file.find("logLevel"), std::string::npos) << "the default is not written";
  EXPECT_EQ(CloudRetryLimit(), 3);
  // The webhook's query carries the token; the log line keeps the URL up to "?" and masks the
  // rest.
  EXPECT_FALSE(Logged("t0k")) << "the change is logged without the token";
  EXPECT_TRUE(Logged("Setting alertWebhook changed on the App Configuration page: https://hooks.example/h?***"));

  const HttpAnswer page = PageAfter(saved);
  EXPECT_NE(page.body.find(R"(id="deletionLimit" name="deletionLimit" value="10%")"), std::string::npos);
  EXPECT_NE(page.body.find(R"(<option value="true" selected>true</option>)"), std::string::npos);
  EXPECT_NE(Block(page.body, "operator-messages").find("Operator settings saved"), std::string::npos);
}

TEST_F(WebOperatorTest, AFieldGivenAsAFlagAtStartUpIsLockedAndSaysSo) {
  // The second argument gives the value; the third marks that setting as coming from a flag, which
  // locks it on the page.
  ASSERT_TRUE(ApplyStartupOperatorSettings(config_, {{"cloud-retry-limit", "6"}}, {"cloud-retry-limit"}));
  const HttpAnswer page = Get("/setup/app");
  const std::string field = Block(page.body, "cloudRetryLimit");
  EXPECT_NE(field.find("disabled"), std::string::npos) << field;
  EXPECT_NE(page.body.find("Set at start-up by <code>-cloud-retry-limit 6</code>: the flag wins over this page"),
            std::string::npos);
  EXPECT_EQ(page.body.find("id=\"metrics-flag-note\""), std::string::npos) << "only the flag given";

  // The post still reports saved, but the locked limit stays at the flag's 6 and is not written to
  // the file.
  const HttpAnswer a = Post("/setup/app/operator", Form({{"cloudRetryLimit", "1"}, {"logLevel", "INFO"}}));
  EXPECT_EQ(Flashes(a), std::set<std::string>{"operatorSettingsSaved"});
  EXPECT_EQ(CloudRetryLimit(), 6);
  EXPECT_EQ(ConfigFile().find("cloudRetryLimit"), std::string::npos);
}

TEST_F(WebOperatorTest, TheRunListCarriesEachRunsObjectCounts) {
  Select({"Group 001"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const SyncRun second = RunSync();  // nothing changed
  ASSERT_EQ(second.Status, kRunComplete);
  const int64_t members = static_cast<int64_t>(MembersOf({"Group 001"}).size());
  // With two members this would be 3: each user plus the one group, all skipped.
  EXPECT_EQ(second.Counts.Unchanged, members + 1);
  EXPECT_EQ(second.Counts.Created + second.Counts.Updated + second.Counts.Deleted + second.Counts.Failed, 0);

  const HttpAnswer list = Get("/sync/list");
  ASSERT_EQ(list.status, 200);
  SyncRunList runs;
  ASSERT_TRUE(json::Decode(list.body, runs)) << list.body;
  // The newest run comes first, so index 1 is the first run, which created every member and the
  // group.
  ASSERT_EQ(runs.SyncMetaData.size(), 2u);
  EXPECT_EQ(runs.SyncMetaData[0].Counts, second.Counts);
  EXPECT_EQ(runs.SyncMetaData[1].Counts.Created, members + 1);

  const HttpAnswer status = Get("/status");
  // The status page takes its log route template from this attribute.
  EXPECT_NE(status.body.find(R"(data-log-route="/sync/prev/log/:syncId")"), std::string::npos);
  EXPECT_NE(status.body.find(R"(id="run-counts")"), std::string::npos);
}

}  // namespace
}  // namespace vl::testing
