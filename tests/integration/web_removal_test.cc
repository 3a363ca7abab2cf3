// The removal of the program's data from the cloud through HTTP, against a
// real slapd and the stand-in cloud: the typed confirmation, the hold that
// keeps every later run from creating the removed objects again, and reads
// that fail being reported as failures rather than as nothing to remove.
#include <gtest/gtest.h>

#include "codec/json.h"
#include "data/removal_hold.h"
#include "store/store.h"
#include "integration/web_fixture.h"
#include "sync/report.h"

namespace vl::testing {
namespace {

class WebRemovalTest : public WebFixture {
 protected:
  static std::string Member(const std::string& json, const std::string& key) {
    return json::RawMember(json, key).value_or("<absent>");
  }
  static std::string ErrorOf(const HttpAnswer& a) {
    std::string text;
    (void)json::Decode(Member(a.body, "error"), text);
    return text;
  }
  // The words the removal page asks for.
  std::string ShownWords() {
    std::string words;
    (void)json::Decode(Member(Get("/sync/userdata").body, "confirmation"), words);
    return words;
  }
  HttpAnswer Remove(const std::string& typed) { return Post("/sync/userdata", Form({{"confirmation", typed}})); }

  // Saves the filters form with the named groups selected, as the setup page does.
  HttpAnswer SaveFilters(const std::set<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> fields;
    const std::vector<Option> options = LoadSyncConfig(config_).GroupOptions;
    for (size_t i = 0; i < options.size(); ++i) {
      if (names.contains(options[i].Name)) fields.emplace_back("groupOptions", std::to_string(i));
    }
    fields.emplace_back("groupOptionsFingerprint", OptionsFingerprint(options));
    return Post("/setup/sync/filters", Form(fields));
  }

  // Cloud writes since the last ClearLog ("POST", "PUT", "PATCH").
  std::vector<std::string> CloudWrites() {
    std::vector<std::string> out;
    for (const std::string& r : Requests()) {
      if (!r.starts_with("GET ") && !r.starts_with("DELETE ")) out.push_back(r);
    }
    return out;
  }
};

TEST_F(WebRemovalTest, OnlyTheTypedCountsStartTheRemoval) {
  Select({"Group 001", "Group 002"});
  RunSync();
  const size_t users = MembersOf({"Group 001", "Group 002"}).size();
  const std::string words = "remove 2 groups and " + std::to_string(users) + " users";
  EXPECT_EQ(Member(Get("/sync/userdata").body, "confirmation"), "\"" + words + "\"");

  struct Case {
    const char* name;
    std::string form;
  };
  const std::vector<Case> refused = {
      {"bare POST", ""},
      {"empty words", Form({{"confirmation", ""}})},
      {"other words", Form({{"confirmation", "yes"}})},
      {"other counts", Form({{"confirmation", "remove 2 groups and " + std::to_string(users + 1) + " users"}})},
  };
  for (const auto& c : refused) {
    const HttpAnswer a = Post("/sync/userdata", c.form);
    EXPECT_EQ(a.status, 400) << c.name;
    EXPECT_EQ(a.Header("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(ErrorOf(a), "Not removed: to confirm, type \"" + words + "\"") << c.name << ": " << a.body;
  }
  WaitForVornDataRemoval();
  WaitForSyncRun();
  EXPECT_TRUE(CloudGroups().contains(GroupGuid("Group 001")));
  EXPECT_EQ(GetCacheStats(store_).GroupCount, 2);
  EXPECT_FALSE(GetRemovalHold(store_).Held);

  // Letter case and blanks do not matter.
  const HttpAnswer a = Remove("  Remove 2 Groups and  " + std::to_string(users) + " users ");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"status":200,"redirect":"/status"})");
  WaitForVornDataRemoval();
  WaitForSyncRun();
  EXPECT_FALSE(CloudGroups().contains(GroupGuid("Group 001")));
  EXPECT_FALSE(CloudGroups().contains(GroupGuid("Group 002")));
}

TEST_F(WebRemovalTest, NothingIsCreatedAgainUntilTheSelectionIsSaved) {
  const std::set<std::string> groups = {"Group 001", "Group 002"};
  Select(groups);
  RunSync();
  StartSyncSchedule();
  ASSERT_TRUE(GetNextSync().ScheduleEnabled);

  const HttpAnswer removal = Remove(ShownWords());
  ASSERT_EQ(removal.status, 200) << removal.body;
  WaitForVornDataRemoval();
  WaitForSyncRun();
  const SyncRun removed = vl::Run().Snapshot();
  EXPECT_EQ(removed.Status, kRunComplete);
  EXPECT_FALSE(CloudGroups().contains(GroupGuid("Group 001")));
  EXPECT_FALSE(GetNextSync().ScheduleEnabled) << "the removal turns the schedule off";
  ASSERT_TRUE(GetRemovalHold(store_).Held);
  const std::string why = RemovalHoldMessage(GetRemovalHold(store_));
  standin_->ClearLog();

  // Manual: refused with the reason, which the status page shows.
  const HttpAnswer manual = Post("/sync/users");
  EXPECT_EQ(manual.status, 409);
  EXPECT_EQ(ErrorOf(manual), why) << manual.body;
  // Scheduled: what each tick of the schedule calls.
  EXPECT_EQ(StartSync(LoadSyncConfig(config_)), SyncStart::kHeld);
  // After a restart: the hold is in the data file.
  const std::string path = db_->Path();
  store_.Set(nullptr);
  db_.reset();
  auto reopened = DataStore::Open(path);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  db_ = *reopened;
  store_.Set(db_);
  EXPECT_EQ(StartSync(LoadSyncConfig(config_)), SyncStart::kHeld);
  WaitForSyncRun();
  EXPECT_EQ(vl::Run().Snapshot().Id, removed.Id) << "a refused start leaves the record alone";
  EXPECT_TRUE(CloudWrites().empty()) << CloudWrites().front();
  EXPECT_FALSE(CloudGroups().contains(GroupGuid("Group 001")));
  EXPECT_TRUE(Logged("New sync will not be started. " + why));

  // Both pages say so.
  for (const char* page : {"/status", "/removevorndata"}) {
    const HttpAnswer a = Get(page);
    EXPECT_NE(a.body.find("id=\"removal-hold-notice\""), std::string::npos) << page;
    EXPECT_NE(a.body.find(why.substr(0, 40)), std::string::npos) << page;
  }

  // A saved selection lifts the hold; the next run creates the objects again.
  const HttpAnswer saved = SaveFilters(groups);
  EXPECT_EQ(saved.status, 303);
  EXPECT_TRUE(saved.HasCookie("directoryFiltersSaved"));
  EXPECT_FALSE(GetRemovalHold(store_).Held);
  EXPECT_EQ(Get("/status").body.find("removal-hold-notice"), std::string::npos);
  EXPECT_EQ(RunSync().Status, kRunComplete);
  EXPECT_TRUE(CloudGroups().contains(GroupGuid("Group 001")));
}

// A read that fails is an error on the snapshot, the report and the
// removal, never an empty snapshot; nothing is removed on it.
TEST_F(WebRemovalTest, AnOutageIsAnErrorNotNothingToRemove) {
  Select({"Group 001"});
  RunSync();
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    const char* error;  // the start of the error text
  };
  auto cloudFault = [this](const char* path) {
    return [this, path] {
      standin_->ClearFaults();
      standin_->AddFault({.Method = "GET", .Path = path, .Status = 500});
    };
  };
  const std::vector<Case> cases = {
      {"cloud groups", cloudFault("^/api/scim/Groups/"), "Could not read the groups in Vorn: "},
      {"cloud users", cloudFault("^/api/scim/Users/"), "Could not read the users in Vorn: "},
      // Last: the directory stays down.
      {"directory", [this] { standin_->ClearFaults(); slapd_->Stop(); }, "Could not read the directory (AD/LDAP): "},
  };
  for (const auto& c : cases) {
    c.breakIt();
    const HttpAnswer data = Get("/sync/userdata");
    EXPECT_EQ(data.status, 500) << c.name;
    EXPECT_EQ(data.Header("Content-Type"), "application/json") << c.name;
    EXPECT_TRUE(ErrorOf(data).starts_with(c.error)) << c.name << ": " << data.body;

    const HttpAnswer report = Get("/sync/userdata/report", {"Referer: http://127.0.0.1/removevorndata"});
    EXPECT_EQ(report.status, 303) << c.name;
    EXPECT_EQ(report.Header("Location"), "/removevorndata") << c.name;
    EXPECT_EQ(report.Cookies()["dataLoadFail"], "Could not load data: Vorn Data Removal Report") << c.name;

    const HttpAnswer removal = Remove("remove 0 groups and 0 users");
    EXPECT_EQ(removal.status, 500) << c.name;
    EXPECT_TRUE(ErrorOf(removal).starts_with(c.error)) << c.name << ": " << removal.body;
    WaitForVornDataRemoval();
    EXPECT_FALSE(GetRemovalHold(store_).Held) << c.name;
    EXPECT_EQ(GetCacheStats(store_).GroupCount, 1) << c.name;
  }
}

}  // namespace
}  // namespace vl::testing
