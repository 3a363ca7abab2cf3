// Suspend before delete and the approval of held deletions, end to end:
// the real directory, the stand-in cloud, the engine on a manual clock for
// the grace periods, and the held list's routes over HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>

#include "base/clock.h"
#include "data/deletion_limit.h"
#include "data/held_deletions.h"
#include "data/run_outcomes.h"
#include "codec/json.h"
#include "data/suspensions.h"
#include "integration/web_fixture.h"
#include "sync/removal.h"

namespace vl::testing {
namespace {

using std::chrono::hours;

class DeprovisionTest : public WebFixture {
 protected:
  void SetUp() override {
    WebFixture::SetUp();
    if (HasFatalFailure()) return;
    origin_ = Time(1800000000, 0, 0);
    EngineOnManualClock();
    Select({"Group 001"});
  }

  // A fresh engine whose grace periods run on the fixture's manual clock
  // (a restart: the clock and its origin stay).
  void EngineOnManualClock() {
    WaitForSyncRun();
    engine_.reset();
    engine_ = std::make_unique<SyncEngine>(
        SyncEngine::Options{.data = &data_, .status = channel_, .clock = &clock_, .wallOrigin = origin_});
  }

  void SetMode(const char* mode) {
    AppConfig cfg = config_.Get();
    cfg.Deprovision = SettingText(mode);
    config_.Set(cfg);
  }
  void SetLimit(const char* limit) {
    AppConfig cfg = config_.Get();
    cfg.DeletionLimit = *DeletionLimit::Parse(limit);
    config_.Set(cfg);
  }

  // Takes the user out of Group 001 (it departs from the run's selection) or puts it back.
  void Membership(const SeededUser& u, const char* change) {
    ASSERT_EQ(slapd_->Modify("dn: cn=Group 001,ou=groups," + Slapd::BaseDN() + "\nchangetype: modify\n" + change +
                             ": member\nmember: " + u.dn + "\n"),
              "");
  }

  Time Now() { return origin_.Add(std::chrono::duration_cast<Time::Nanos>(clock_.Now().time_since_epoch())); }

  std::map<std::string, Suspension> Suspended() {
    auto s = ListSuspensions(store_);
    EXPECT_TRUE(s) << s.error().Text();
    return s.value_or(std::map<std::string, Suspension>{});
  }

  // The data file closed and opened again, as a restart of the service does.
  void ReopenStore() {
    WaitForSyncRun();
    const std::string path = db_->Path();
    store_.Set(nullptr);
    db_.reset();
    auto db = DataStore::Open(path);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    store_.Set(db_);
  }

  ManualClock clock_;
  Time origin_;
};

TEST_F(DeprovisionTest, ADepartedUserIsSuspendedAndReactivatedWhenItReturns) {
  SetMode("suspend:30d");
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const SeededUser& u = UserByCn("User 00001");  // in Group 001 only
  ASSERT_TRUE(CloudUsers().at(u.guidHex).Active);

  Membership(u, "delete");
  const Time suspendedAt = Now();
  const SyncRun suspending = RunSync();
  ASSERT_EQ(suspending.Status, kRunComplete);
  ASSERT_TRUE(CloudUsers().contains(u.guidHex)) << "suspended, not deleted";
  EXPECT_EQ(suspending.Counts.Suspended, 1);
  // The run's details name the suspension with its deletion date.
  auto outcomes = LoadRunOutcomes(store_, suspending.Id);
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->Objects.size(), 1u) << json::Encode(*outcomes);
  EXPECT_EQ(outcomes->Objects[0].Action, "suspended");
  EXPECT_EQ(outcomes->Objects[0].ExternalId, u.guidHex);
  EXPECT_EQ(outcomes->Objects[0].DeleteAfter, suspendedAt.Add(hours(24 * 30)).Format());
  EXPECT_FALSE(CloudUsers().at(u.guidHex).Active);
  auto suspended = Suspended();
  ASSERT_TRUE(suspended.contains(u.guidHex));
  EXPECT_EQ(suspended.at(u.guidHex).DeleteAfter, suspendedAt.Add(hours(24 * 30)));
  EXPECT_TRUE(Logged("User suspended: DirectoryUUID " + u.guidHex));
  for (const std::string& r : Requests()) EXPECT_FALSE(r.starts_with("DELETE")) << r;

  // A run in between changes nothing: no second suspension, no new date.
  clock_.Advance(hours(24));
  standin_->ClearLog();
  ASSERT_EQ(RunSync().Status, kRunComplete);
  EXPECT_EQ(Suspended().at(u.guidHex).DeleteAfter, suspendedAt.Add(hours(24 * 30)));
  for (const std::string& r : Requests()) EXPECT_FALSE(r.starts_with("PATCH")) << r;

  // Back within the grace period: the ordinary update makes it active again.
  Membership(u, "add");
  const SyncRun returning = RunSync();
  ASSERT_EQ(returning.Status, kRunComplete);
  EXPECT_TRUE(CloudUsers().at(u.guidHex).Active);
  outcomes = LoadRunOutcomes(store_, returning.Id);
  ASSERT_TRUE(outcomes);
  ASSERT_EQ(outcomes->Objects.size(), 1u) << json::Encode(*outcomes);
  EXPECT_EQ(outcomes->Objects[0].Action, "reactivated");
  EXPECT_FALSE(Suspended().contains(u.guidHex));
  EXPECT_TRUE(Logged("Suspended user returned and reactivated: DirectoryUUID " + u.guidHex));

  // Gone again much later: a fresh suspension with a fresh date.
  clock_.Advance(hours(24 * 40));
  Membership(u, "delete");
  ASSERT_EQ(RunSync().Status, kRunComplete);
  EXPECT_FALSE(CloudUsers().at(u.guidHex).Active);
  EXPECT_EQ(Suspended().at(u.guidHex).DeleteAfter, Now().Add(hours(24 * 30)));
}

// Neither a restart (new engine, data file opened again) nor a cleared
// cache loses the deletion date or deletes early; once it has passed, the
// next run deletes.
TEST_F(DeprovisionTest, TheDeletionDateSurvivesARestartAndAClearedCacheAndIsKept) {
  SetMode("suspend:30d");
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const SeededUser& u = UserByCn("User 00001");
  Membership(u, "delete");
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const Time deleteAfter = Suspended().at(u.guidHex).DeleteAfter;

  clock_.Advance(hours(24 * 30) - std::chrono::minutes(1));
  EngineOnManualClock();
  ReopenStore();
  ASSERT_TRUE(ClearGroupAndUserCache(store_));
  ASSERT_EQ(RunSync().Status, kRunComplete);
  ASSERT_TRUE(CloudUsers().contains(u.guidHex)) << "one minute early";
  EXPECT_EQ(Suspended().at(u.guidHex).DeleteAfter, deleteAfter);

  clock_.Advance(std::chrono::minutes(1));
  ASSERT_TRUE(ClearGroupAndUserCache(store_));  // no cache entry left for the suspended user
  ASSERT_EQ(RunSync().Status, kRunComplete);
  EXPECT_FALSE(CloudUsers().contains(u.guidHex));
  EXPECT_TRUE(Suspended().empty());
  EXPECT_TRUE(Logged("User deleted: DirectoryUUID " + u.guidHex));
}

TEST_F(DeprovisionTest, TheRemovalRunDeletesSuspendedUsersAtOnce) {
  SetMode("suspend:30d");
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const SeededUser& u = UserByCn("User 00001");
  Membership(u, "delete");
  ASSERT_EQ(RunSync().Status, kRunComplete);
  ASSERT_TRUE(Suspended().contains(u.guidHex));

  // The removal page counts it, and the report dates it.
  HttpAnswer data = Get("/sync/userdata");
  ASSERT_EQ(data.status, 200) << data.body;
  EXPECT_NE(data.body.find("\"suspended\":{\"" + u.guidHex + "\""), std::string::npos) << data.body;

  ASSERT_EQ(RemoveVornData(), SyncStart::kStarted);
  WaitForSyncRun();
  EXPECT_EQ(vl::Run().Snapshot().Status, kRunComplete);
  EXPECT_FALSE(CloudUsers().contains(u.guidHex));
  EXPECT_TRUE(CloudUsers().empty());
  EXPECT_TRUE(Suspended().empty());
}

// The held list over HTTP: shown, kept, held again as a different set,
// approved; an object back in the directory is skipped, and the form cannot
// add an object to the list.
TEST_F(DeprovisionTest, HeldDeletionsAreKeptOrApprovedExactlyAsListed) {
  Select({"Group 001", "Group 002"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  SetLimit("0");
  const std::set<std::string> only2 = [&] {
    std::set<std::string> out = MembersOf({"Group 002"});
    for (const std::string& id : MembersOf({"Group 001"})) out.erase(id);
    return out;
  }();
  ASSERT_GE(only2.size(), 2u);
  Select({"Group 001"});
  ASSERT_EQ(RunSync().Status, "Failures");
  ASSERT_TRUE(CloudGroups().contains(GroupGuid("Group 002")));

  auto held = GetHeldDeletions(store_);
  ASSERT_TRUE(held);
  ASSERT_TRUE(held->Offered());
  ASSERT_EQ(held->Objects.size(), only2.size() + 1);
  HttpAnswer list = Get("/sync/held");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"offered\":true"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find(GroupGuid("Group 002")), std::string::npos) << list.body;

  // "Keep them": the same set held again is not offered again.
  EXPECT_EQ(Post("/sync/held/keep", Form({{"fingerprint", "stale"}})).status, 409);
  ASSERT_EQ(Post("/sync/held/keep", Form({{"fingerprint", held->Fingerprint}})).status, 200);
  ASSERT_EQ(RunSync().Status, "Failures");
  EXPECT_FALSE(GetHeldDeletions(store_)->Offered());
  EXPECT_NE(Get("/sync/held").body.find("\"offered\":false"), std::string::npos);
  EXPECT_EQ(Post("/sync/held/approve", Form({{"fingerprint", held->Fingerprint}})).status, 409)
      << "a dismissed list is not approved";

  // A different set is offered again: one more user departs (out of Group 001).
  const SeededUser& extra = UserByCn("User 00001");
  ASSERT_FALSE(only2.contains(extra.guidHex));
  Membership(extra, "delete");
  ASSERT_EQ(RunSync().Status, "Failures");
  held = GetHeldDeletions(store_);
  ASSERT_TRUE(held->Offered());
  ASSERT_EQ(held->Objects.size(), only2.size() + 2);

  // Before the approval, one listed user comes back (into Group 001), and a
  // user outside the list departs; the form names it too.
  const std::string back = *only2.begin();
  const SeededUser* backUser = nullptr;
  for (const auto& s : slapd_->Model().users) {
    if (s.guidHex == back) backUser = &s;
  }
  ASSERT_NE(backUser, nullptr);
  Membership(*backUser, "add");
  const SeededUser& unlisted = UserByCn("User 00004");
  ASSERT_TRUE(MembersOf({"Group 001"}).contains(unlisted.guidHex));
  Membership(unlisted, "delete");
  standin_->ClearLog();
  HttpAnswer approve = Post("/sync/held/approve", Form({{"fingerprint", held->Fingerprint},
                                                       {"externalId", unlisted.guidHex},
                                                       {"kind", "user"}}));
  ASSERT_EQ(approve.status, 200) << approve.body;
  WaitForSyncRun();
  const SyncRun run = vl::Run().Snapshot();
  EXPECT_EQ(run.Status, kRunComplete);
  EXPECT_NE(vl::Run().JSON().find("Held deletions approved by admin"), std::string::npos) << vl::Run().JSON();

  const auto users = CloudUsers();
  EXPECT_TRUE(users.contains(back)) << "came back before the approval: skipped";
  EXPECT_TRUE(users.contains(unlisted.guidHex)) << "not in the list: not deleted";
  EXPECT_FALSE(users.contains(extra.guidHex));
  for (const std::string& id : only2) {
    if (id != back) {
      EXPECT_FALSE(users.contains(id)) << id;
    }
  }
  EXPECT_FALSE(CloudGroups().contains(GroupGuid("Group 002")));
  for (const std::string& r : Requests()) {
    EXPECT_FALSE(r.starts_with("POST") || r.starts_with("PATCH") || r.starts_with("PUT")) << "deletions only: " << r;
  }
  EXPECT_TRUE(Logged("Held deletions approved by admin"));
  EXPECT_TRUE(Logged("Approved deletion skipped: user " + back));
  EXPECT_FALSE(GetHeldDeletions(store_)->Offered());
  EXPECT_EQ(Post("/sync/held/approve", Form({{"fingerprint", held->Fingerprint}})).status, 409)
      << "carried out once";
}

// The held list outlasts a restart.
TEST_F(DeprovisionTest, TheHeldListSurvivesAReopenedDataFile) {
  Select({"Group 001", "Group 002"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  SetLimit("0");
  Select({"Group 001"});
  ASSERT_EQ(RunSync().Status, "Failures");
  const std::string fingerprint = GetHeldDeletions(store_)->Fingerprint;
  EngineOnManualClock();
  ReopenStore();
  auto held = GetHeldDeletions(store_);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->Offered());
  EXPECT_EQ(held->Fingerprint, fingerprint);
}

}  // namespace
}  // namespace vl::testing
