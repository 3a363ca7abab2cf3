// Sync safety: no deletion on a misread, no silent drift. Directory entries
// without an external id, a damaged stored selection, a renamed group,
// membership calls that fail or are cut short by a killed process, objects
// deleted in the cloud by hand, and the opt-in deletion limit.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/strings.h"
#include "cloud/objects.h"
#include "cloud/tokens.h"
#include "codec/json.h"
#include "integration/sync_fixture.h"
#include "sync/tasks.h"

namespace vl::testing {
namespace {

class SyncSafetyTest : public SyncFixture {
 protected:
  VornConnParams CloudParams() {
    VornConnParams p = LoadSyncConfig(config_).VornConnParams;
    EXPECT_TRUE(AssignVornAuthToken(p, {.Config = &config_}));
    return p;
  }

  int CountRequests(const std::string& prefix) {
    int n = 0;
    for (const std::string& r : Requests()) n += r.starts_with(prefix) ? 1 : 0;
    return n;
  }

  // Every cloud user of `groupNames`' members is in exactly the cloud groups
  // of the named groups that list it.
  void ExpectMemberships(const std::set<std::string>& groupNames) {
    const auto users = CloudUsers();
    const auto groups = CloudGroups();
    const auto state = standin_->State(false);
    const std::set<std::string> members = MembersOf(groupNames);
    ASSERT_EQ(users.size(), members.size());
    for (const std::string& ext : members) {
      ASSERT_TRUE(users.contains(ext)) << ext;
      std::set<int64_t> expected;
      for (const std::string& name : groupNames) {
        if (MembersOf({name}).contains(ext)) expected.insert(groups.at(GroupGuid(name)).Id);
      }
      auto m = state.Memberships.find(std::to_string(users.at(ext).Id));
      std::set<int64_t> got;
      if (m != state.Memberships.end()) got.insert(m->second.begin(), m->second.end());
      EXPECT_EQ(got, expected) << ext;
    }
  }

  void SetDeletionLimit(const std::string& text) {
    auto limit = DeletionLimit::Parse(text);
    ASSERT_TRUE(limit) << limit.error().Text();
    AppConfig cfg = config_.Get();
    cfg.DeletionLimit = *limit;
    config_.Set(cfg);
  }

  static const std::string& LastMessage(const SyncTask& t) {
    static const std::string none;
    return t.StatusMessages && !t.StatusMessages->empty() ? t.StatusMessages->back() : none;
  }
};

// ---- entries without an external id

TEST_F(SyncSafetyTest, EntriesWithoutExternalIdAreLeftOutAndNeverShareAKey) {
  // "NoGuid A" (in Special) and "NoGuid B" (in no group) have no objectGUID.
  Select({"Group 001", "Special"});
  const SyncRun run = RunSync();
  EXPECT_FALSE(CloudUsers().contains(""));
  EXPECT_FALSE(db_->GetVal("user:")) << "no cache entry under the empty id";
  EXPECT_TRUE(Logged("{id:" + run.Id + "} Left out of this run: 2 directory entries without an external id "
                     "(attribute \"objectGUID\"), 0 groups and 2 users: cn=NoGuid A,"));
  // A user of a selected group lacks its id: no user is deleted this run.
  EXPECT_EQ(run.Status, "Failures");
  EXPECT_EQ(run.SyncTasks.DeleteUsers.Status, kTaskFailures);
  EXPECT_TRUE(LastMessage(run.SyncTasks.DeleteUsers).starts_with("No users deleted: 2 directory entries have no "
                                                                 "external id"))
      << LastMessage(run.SyncTasks.DeleteUsers);
  EXPECT_EQ(run.SyncTasks.DeleteGroups.Status, kTaskSuccess);

  // A departed user stays while the selection holds an entry without id ...
  const SeededUser& u = UserByCn("User 00001");  // in Group 001 only
  ASSERT_EQ(slapd_->Modify("dn: cn=Group 001,ou=groups," + Slapd::BaseDN() +
                           "\nchangetype: modify\ndelete: member\nmember: " + u.dn + "\n"),
            "");
  EXPECT_EQ(RunSync().SyncTasks.DeleteUsers.Items, 0);
  EXPECT_TRUE(CloudUsers().contains(u.guidHex));
  // ... and goes once the selection no longer does.
  Select({"Group 001"});
  const SyncRun clean = RunSync();
  EXPECT_EQ(clean.Status, kRunComplete);
  EXPECT_FALSE(CloudUsers().contains(u.guidHex));
}

// The mass deletion this guards against: the external id mapped to an
// attribute no entry has. Every entry lacks its id; nothing is deleted.
TEST_F(SyncSafetyTest, MappingToAMissingIdAttributeDeletesNothing) {
  Select({"Group 001", "Group 002"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const size_t users = CloudUsers().size(), groups = CloudGroups().size();
  SyncConfig c = LoadSyncConfig(config_);
  for (Option& o : c.ExternalIdOptions) o.Selected = o.Name == "guid";
  ASSERT_TRUE(c.Save(config_));
  standin_->ClearLog();
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, "Failures");
  EXPECT_EQ(CountRequests("DELETE"), 0);
  EXPECT_EQ(CloudUsers().size(), users);
  EXPECT_EQ(CloudGroups().size(), groups);
  EXPECT_TRUE(LastMessage(run.SyncTasks.DeleteGroups).starts_with("No groups deleted: ")) << LastMessage(run.SyncTasks.DeleteGroups);
  EXPECT_TRUE(LastMessage(run.SyncTasks.DeleteUsers).starts_with("No users deleted: "));
  ASSERT_TRUE(run.StatusMessages);
  EXPECT_EQ(run.StatusMessages->size(), 2u) << "the run says why, too";
}

// ---- the stored selection

TEST_F(SyncSafetyTest, DamagedGroupListFailsTheRunAndDeletesNothing) {
  Select({"Group 001"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const CacheStats before = GetCacheStats(store_);
  ASSERT_TRUE(db_->WriteKeyVal("groupOptions", "[{\"name\":\"Group 001\",\"selected\":tru"));
  standin_->ClearLog();
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunFailed);
  EXPECT_EQ(run.PercentComplete, 100);
  EXPECT_EQ(LastMessage(run.SyncTasks.GatherData), "Fatal Error: Could not read the selected groups");
  EXPECT_TRUE(Requests().empty());
  EXPECT_EQ(GetCacheStats(store_).UserCount, before.UserCount);
  EXPECT_TRUE(Logged("{id:" + run.Id + "} Fatal Error: Could not read the selected groups: invalid JSON"));
  // A save of other settings leaves the damaged value for the administrator.
  ASSERT_TRUE(UpdateSyncConfig(config_, [](SyncConfig& c) {
    c.ADConnParams.BindUsername = Slapd::BindDN();
    return Ok();
  }));
  EXPECT_EQ(RunSync().Status, kRunFailed);

  // The removal run selects nothing on purpose and is not held back.
  ASSERT_TRUE(ClearGroupAndUserCache(store_));
  SyncConfig none = LoadSyncConfig(config_);
  StartSync(none, SyncStartOptions{.RemovalRun = true});
  WaitForSyncRun();
  EXPECT_EQ(vl::Run().Snapshot().Status, kRunComplete);
  EXPECT_TRUE(CloudUsers().empty());
  EXPECT_TRUE(CloudGroups().empty());
}

TEST_F(SyncSafetyTest, RenamedGroupStaysSelected) {
  Select({"Group 001"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const std::string guid = GroupGuid("Group 001");
  const int64_t id = CloudGroups().at(guid).Id;
  // Renamed (its DN changes) after the options were last refreshed.
  ASSERT_EQ(slapd_->ModRdn("cn=Group 001,ou=groups," + Slapd::BaseDN(), "cn=Group 001 renamed"), "");
  standin_->ClearLog();
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunComplete);
  EXPECT_EQ(run.SyncTasks.DeleteGroups.Items, 0);
  EXPECT_EQ(run.SyncTasks.DeleteUsers.Items, 0);
  EXPECT_EQ(CountRequests("DELETE"), 0);
  ASSERT_TRUE(CloudGroups().contains(guid));
  EXPECT_EQ(CloudGroups().at(guid).Id, id);
  EXPECT_EQ(CloudGroups().at(guid).DisplayName, "Group 001 renamed");
  EXPECT_EQ(CountRequests("PATCH /api/scim/Groups/" + std::to_string(id) + "/"), 1);
}

// ---- cloud objects deleted by hand

TEST_F(SyncSafetyTest, ObjectsDeletedInTheCloudByHandAreCreatedAgain) {
  Select({"Group 001", "Group 002"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const SeededUser& u = UserByCn("User 00001");
  const VornConnParams p = CloudParams();
  ASSERT_EQ(deleteVornUser(CloudUsers().at(u.guidHex), p).StatusCode, 204);
  ASSERT_EQ(deleteVornGroup(CloudGroups().at(GroupGuid("Group 002")), p).StatusCode, 204);
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunComplete);
  ExpectMemberships({"Group 001", "Group 002"});
  EXPECT_TRUE(Logged("User no longer in Vorn, removing from app cache: user:" + u.guidHex));
  // And the run after converges: listings only.
  standin_->ClearLog();
  EXPECT_EQ(RunSync().Status, kRunComplete);
  for (const std::string& r : Requests()) EXPECT_TRUE(r.starts_with("GET ")) << r;
}

// ---- memberships: a cloud reporting real memberships, and one echoing
// the groups it was sent

class MembershipRepairTest : public SyncSafetyTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    SyncSafetyTest::SetUp();
    if (GetParam()) standin_->Configure(R"({"echoGroups":true})");
  }
  static standin::Fault FailingPuts(int64_t hangMs = 0) {
    standin::Fault f;
    f.Method = "PUT";
    f.Path = "/groups/$";
    f.Status = 500;
    f.Body = R"({"error":"disk full"})";
    f.HangMs = hangMs;
    return f;
  }
};

TEST_P(MembershipRepairTest, FailedMembershipCallsAreSentAgainByTheNextRun) {
  Select({"Group 001", "Group 002"});
  standin_->AddFault(FailingPuts());
  const SyncRun failed = RunSync();
  EXPECT_EQ(failed.Status, "Failures");
  EXPECT_EQ(failed.SyncTasks.AddUpdateUsers.Status, kTaskFailures);
  standin_->ClearFaults();
  const SyncRun healed = RunSync();
  EXPECT_EQ(healed.Status, kRunComplete);
  ExpectMemberships({"Group 001", "Group 002"});

  // A user moved between groups keeps no stale membership either.
  const SeededUser& u = UserByCn("User 00001");  // Group 001 only
  ASSERT_EQ(slapd_->Modify("dn: cn=Group 001,ou=groups," + Slapd::BaseDN() +
                           "\nchangetype: modify\ndelete: member\nmember: " + u.dn + "\n\n" +
                           "dn: cn=Group 002,ou=groups," + Slapd::BaseDN() +
                           "\nchangetype: modify\nadd: member\nmember: " + u.dn + "\n"),
            "");
  standin_->AddFault(FailingPuts());
  EXPECT_EQ(RunSync().Status, "Failures");
  standin_->ClearFaults();
  EXPECT_EQ(RunSync().Status, kRunComplete);
  const auto users = CloudUsers();
  const auto state = standin_->State(false);
  const auto m = state.Memberships.find(std::to_string(users.at(u.guidHex).Id));
  ASSERT_NE(m, state.Memberships.end());
  EXPECT_EQ(m->second, std::vector<int64_t>{CloudGroups().at(GroupGuid("Group 002")).Id});

  standin_->ClearLog();
  EXPECT_EQ(RunSync().Status, kRunComplete);
  for (const std::string& r : Requests()) EXPECT_TRUE(r.starts_with("GET ")) << r;
}

// The process is killed while every batch waits for its first membership
// call; after a restart one run gives every user its groups.
TEST_P(MembershipRepairTest, KilledDuringTheUserStepThenRestartedEveryUserGetsItsGroups) {
  const std::set<std::string> names = {"Group 001", "Group 002"};
  Select(names);
  SetBatchSize(2);
  const size_t users = MembersOf(names).size();
  const int64_t batches = std::min<int64_t>(20, static_cast<int64_t>((users + 1) / 2));
  standin_->AddFault(FailingPuts(/*hangMs=*/-1));

  // The run goes on in a child process (this binary, SyncChildProcess below)
  // on the same data file, which this process lets go of meanwhile.
  store_.Set(nullptr);
  db_.reset();
  Child child({"/proc/self/exe", "--gtest_filter=SyncChildProcess.DISABLED_RunOneSync",
               "--gtest_also_run_disabled_tests"},
              dir_.path(),
              {{"VORNLINK_CHILD_DATA", dir_.File("vornlink.db")},
               {"VORNLINK_CHILD_LOG", dir_.File("child/vornLink.log")},
               {"VORNLINK_CHILD_CLOUD_PORT", std::to_string(standin_->port())},
               {"VORNLINK_CHILD_BATCH_SIZE", "2"}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (standin_->State(false).InFlight < batches) {
    ASSERT_TRUE(child.Running()) << child.Out() << child.Err();
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << "the child never reached the membership calls\n"
        << child.Out() << child.Err() << ReadFileOr(dir_.File("child/vornLink.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
  child.Stop();
  standin_->ClearFaults();

  auto db = DataStore::Open(dir_.File("vornlink.db"));
  ASSERT_TRUE(db) << db.error().Text();
  db_ = *db;
  store_.Set(db_);
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunComplete);
  ExpectMemberships(names);
}

INSTANTIATE_TEST_SUITE_P(Cloud, MembershipRepairTest, ::testing::Values(false, true), [](const auto& paramInfo) {
  return paramInfo.param ? "EchoingGroups" : "ReportingMemberships";
});

// The other side of the kill test: one sync run with the stored
// configuration, as a fresh process started on the data file would do.
TEST(SyncChildProcess, DISABLED_RunOneSync) {
  const char* data = std::getenv("VORNLINK_CHILD_DATA");
  if (data == nullptr) GTEST_SKIP() << "only run by the kill test";
  AppConfig cfg;
  cfg.AesKey = "0123456789abcdef0123456789abcdef";
  cfg.VornHost = "127.0.0.1";
  cfg.VornPort = std::getenv("VORNLINK_CHILD_CLOUD_PORT");
  cfg.LogFilePath = std::getenv("VORNLINK_CHILD_LOG");
  cfg.BatchSize = std::atoi(std::getenv("VORNLINK_CHILD_BATCH_SIZE"));
  ServiceData service;
  service.config.Set(cfg);
  ASSERT_TRUE(InitLogger(cfg.LogFilePath, 10, 30));
  auto db = DataStore::Open(data);
  ASSERT_TRUE(db) << db.error().Text();
  service.store.Set(*db);
  SyncEngine engine(SyncEngine::Options{.data = &service});  // nobody takes the pushes here
  StartSync(LoadSyncConfig(service.config));
  WaitForSyncRun();
}

// ---- the deletion limit

struct LimitCase {
  const char* name;
  // The limit for `departing` of `cached` users departing.
  std::string (*limit)(int64_t departing, int64_t cached);
  bool deletes;
};

class DeletionLimitTest : public SyncSafetyTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(DeletionLimitTest, ARunOverTheLimitDeletesNothing) {
  Select({"Group 001"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const int64_t cached = GetCacheStats(store_).UserCount;
  // Three members leave Group 001 (and so the selection).
  std::string ldif = "dn: cn=Group 001,ou=groups," + Slapd::BaseDN() + "\nchangetype: modify\ndelete: member\n";
  std::set<std::string> leaving;
  for (const auto& g : slapd_->Model().groups) {
    if (g.cn != "Group 001") continue;
    for (const auto& dn : g.members) {
      for (const auto& su : slapd_->Model().users) {
        if (su.dn == dn && !su.guidHex.empty() && leaving.size() < 3) {
          leaving.insert(su.guidHex);
          ldif += "member: " + dn + "\n";
        }
      }
    }
  }
  ASSERT_EQ(leaving.size(), 3u);
  ASSERT_EQ(slapd_->Modify(ldif), "");
  const std::string limit = GetParam().limit(3, cached);
  SetDeletionLimit(limit);
  standin_->ClearLog();

  const SyncRun run = RunSync();
  const auto users = CloudUsers();
  if (GetParam().deletes) {
    EXPECT_EQ(run.Status, kRunComplete);
    for (const auto& id : leaving) EXPECT_FALSE(users.contains(id)) << id;
    EXPECT_EQ(GetCacheStats(store_).UserCount, cached - 3);
    return;
  }
  EXPECT_EQ(run.Status, "Failures");
  EXPECT_EQ(CountRequests("DELETE"), 0);
  for (const auto& id : leaving) EXPECT_TRUE(users.contains(id)) << id;
  EXPECT_EQ(run.SyncTasks.DeleteUsers.Status, kTaskFailures);
  EXPECT_EQ(run.SyncTasks.DeleteUsers.Items, 0);
  EXPECT_EQ(LastMessage(run.SyncTasks.DeleteUsers),
            Sprintf("Deletion limit exceeded: this run would delete 3 users of %lld cached, the limit is %s; "
                    "nothing was deleted",
                    static_cast<long long>(cached), limit.c_str()));
  EXPECT_EQ(run.SyncTasks.DeleteGroups.Status, kTaskFailures) << "the run deletes nothing at all";
  EXPECT_EQ(LoadPreviousSync(store_, run.Id).SyncTasks.DeleteUsers.StatusMessages->back(),
            LastMessage(run.SyncTasks.DeleteUsers));
  EXPECT_TRUE(Logged("{id:" + run.Id + "} Deletion limit exceeded: this run would delete 3 users"));

  // The removal run (nothing selected) is exempt.
  SyncConfig none = LoadSyncConfig(config_);
  for (Option& o : none.GroupOptions) o.Selected = false;
  StartSync(none, SyncStartOptions{.RemovalRun = true});
  WaitForSyncRun();
  EXPECT_EQ(vl::Run().Snapshot().Status, kRunComplete);
  EXPECT_TRUE(CloudUsers().empty());
  EXPECT_TRUE(CloudGroups().empty());
}

int64_t ceilPercent(int64_t n, int64_t of) { return (n * 100 + of - 1) / of; }

INSTANTIATE_TEST_SUITE_P(
    Limits, DeletionLimitTest,
    ::testing::Values(
        LimitCase{"Off", [](int64_t, int64_t) { return std::string("off"); }, true},
        LimitCase{"DeletionsAtTheCount", [](int64_t n, int64_t) { return std::to_string(n); }, true},
        LimitCase{"DeletionsJustUnderTheCount", [](int64_t n, int64_t) { return std::to_string(n + 1); }, true},
        LimitCase{"DeletionsJustOverTheCount", [](int64_t n, int64_t) { return std::to_string(n - 1); }, false},
        LimitCase{"DeletionsAtThePercentage",
                  [](int64_t n, int64_t of) { return std::to_string(ceilPercent(n, of)) + "%"; }, true},
        LimitCase{"DeletionsJustOverThePercentage",
                  [](int64_t n, int64_t of) { return std::to_string(ceilPercent(n, of) - 1) + "%"; }, false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.name); });

}  // namespace
}  // namespace vl::testing
