// Sync runs under failure and concurrency: failed items, a token expiring
// mid-run, the bound on parallel requests, refused starts, failed gathering
// and bad data. Whatever happens, a run ends and nothing is deleted on data
// from a failed read.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "codec/json.h"
#include "integration/sync_fixture.h"
#include "support/eventually.h"

namespace vl::testing {
namespace {

class SyncFailuresTest : public SyncFixture {
 protected:
  int Count(const std::string& text) const {
    const std::string log = LogText();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  int CountRequests(const std::string& prefix) {
    int n = 0;
    for (const std::string& r : Requests()) n += r.starts_with(prefix) ? 1 : 0;
    return n;
  }
  // Holds the cloud's group creations at the stand-in until releaseRequests:
  // the run stays in its group step for as long as the test needs. (The
  // listings of the start, which has the query string, go on.)
  void holdGroupRequests() {
    standin_->Configure(R"({"gatherCount":1000000,"gatherPath":"^/api/scim/Groups/$"})");
  }
  void heldRequestArrived() {
    ASSERT_TRUE(testing::Eventually([&] { return standin_->State(false).InFlight != 0; }));
  }
  void releaseRequests() { standin_->Configure(R"({"gatherCount":0})"); }
};

TEST_F(SyncFailuresTest, FailedItemsAreCountedAndTheRunEndsWithFailures) {
  Select({"Group 001"});
  standin_->AddFault({.Method = "POST", .Path = "^/api/scim/Users/$", .Status = 500, .Body = R"({"error":"boom"})",
                      .Times = 3});
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, "Failures");
  EXPECT_EQ(run.PercentComplete, 100);
  EXPECT_EQ(run.SyncTasks.AddUpdateUsers.Status, kTaskFailures);
  ASSERT_TRUE(run.SyncTasks.AddUpdateUsers.StatusMessages);
  EXPECT_EQ(run.SyncTasks.AddUpdateUsers.StatusMessages->back(), "3 users failed");
  EXPECT_EQ(run.SyncTasks.AddUpdateGroups.Status, kTaskSuccess);
  EXPECT_EQ(LoadPreviousSync(store_, run.Id).Status, "Failures");
  EXPECT_TRUE(Logged("{id:" + run.Id + "} Sync Complete, Sync Failures occurred\n"));
  EXPECT_EQ(Count("User not sync'd: adUser: "), 3);
  const size_t members = MembersOf({"Group 001"}).size();
  EXPECT_EQ(GetCacheStats(store_).UserCount, static_cast<int64_t>(members - 3));

  // The next run creates the three that failed.
  standin_->ClearFaults();
  standin_->ClearLog();
  const SyncRun next = RunSync();
  EXPECT_EQ(next.Status, kRunComplete);
  EXPECT_EQ(CountRequests("POST /api/scim/Users/"), 3);
  EXPECT_EQ(CloudUsers().size(), members);
}

TEST_F(SyncFailuresTest, TokenExpiringMidRunIsRenewed) {
  Select({"Group 001", "Group 002"});
  standin_->Configure(R"({"tokenLifetime":1,"latencyMs":40})");
  const auto start = std::chrono::steady_clock::now();
  const SyncRun run = RunSync();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.Status, kRunComplete);
  EXPECT_EQ(CloudUsers().size(), MembersOf({"Group 001", "Group 002"}).size());
  const auto state = standin_->State(false);
  EXPECT_GE(state.Grants, 2);
  // One renewal per expiry, not one per request, however fast the machine:
  // a token of 1 s is renewed in its last quarter, and renewals of one
  // token are shared, so grants are at least 0.75 s apart.
  EXPECT_LE(state.Grants, 2 + static_cast<int64_t>(elapsed / 0.75)) << elapsed << " s";
}

// A token renewed during a run is saved without the run's copy of the
// credentials, so a credential change saved meanwhile is kept.
TEST_F(SyncFailuresTest, CredentialChangeSavedDuringARunThatRenewsItsTokenIsKept) {
  Select({"Group 001"});
  // The run's first request obtains a token; the grant is slowed down so the
  // change below is saved while it is in flight.
  standin_->Configure(R"({"latencyMs":1500})");
  std::thread run([this] { StartSync(LoadSyncConfig(config_)); });
  ASSERT_TRUE(testing::Eventually([&] { return standin_->State(false).InFlight != 0; }));
  ASSERT_TRUE(UpdateSyncConfig(config_, [](SyncConfig& c) {
    c.VornConnParams.Password = "changed-while-running";
    return Status(Ok());
  }));
  standin_->Configure(R"({"latencyMs":0})");
  run.join();
  WaitForSyncRun();
  EXPECT_EQ(vl::Run().Snapshot().Status, kRunComplete);
  const VornConnParams stored = LoadSyncConfig(config_).VornConnParams;
  EXPECT_EQ(stored.Password, "changed-while-running");
  EXPECT_FALSE(stored.Auth.AccessToken.empty()) << "the token is saved too";
  EXPECT_GE(standin_->State(false).Grants, 1);
}

TEST_F(SyncFailuresTest, NeverMoreThanTwentyRequestsAtOnce) {
  Select({"Group 001", "Group 002", "Group 003"});
  SetBatchSize(1);  // one batch per user: far more batches than tokens
  // The creations wait at the stand-in until twenty of them are there
  // together: as many as may run at once, and fewer than the users.
  standin_->Configure(R"({"gatherCount":20,"gatherPath":"^/api/scim/Users/$"})");
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunComplete);
  EXPECT_EQ(run.SyncTasks.AddUpdateUsers.Items, kUsers);
  EXPECT_TRUE(run.SyncTasks.AddUpdateUsers.Batches.Get(kUsers - 1).second);
  EXPECT_EQ(batchSize(), 1);
  const auto state = standin_->State(false);
  EXPECT_LE(state.MaxConcurrent, 20);
  EXPECT_GE(state.MaxConcurrent, 20);
}

TEST_F(SyncFailuresTest, OnlyOneOfTwoSimultaneousStartsRunsAndAStartWhileRunningIsRefused) {
  Select({"Group 001"});
  holdGroupRequests();
  const SyncConfig config = LoadSyncConfig(config_);
  std::thread a([&] { StartSync(config); });
  std::thread b([&] { StartSync(config); });
  a.join();
  b.join();
  heldRequestArrived();
  const std::string refusal = "SyncStart() invoked while is sync already running.  New sync will not be started.";
  EXPECT_EQ(Count("Starting directory user sync to Vorn..."), 1);
  EXPECT_EQ(Count(refusal), 1);

  const SyncRun running = vl::Run().Snapshot();
  ASSERT_EQ(running.Status, kRunRunning);
  StartSync(config);
  EXPECT_EQ(Count(refusal), 2);
  EXPECT_EQ(vl::Run().Snapshot().Id, running.Id);
  releaseRequests();
  WaitForSyncRun();
  EXPECT_EQ(vl::Run().Snapshot().Status, kRunComplete);
}

// The check between tasks: a run whose status became "Failed" stops there.
TEST_F(SyncFailuresTest, ARunMarkedFailedBetweenTasksSkipsTheRest) {
  Select({"Group 001"});
  holdGroupRequests();
  StartSync(LoadSyncConfig(config_));
  heldRequestArrived();
  vl::Run().Update([](SyncRun& r) { r.Status = kRunFailed; });  // while the groups are synced
  releaseRequests();
  WaitForSyncRun();
  const SyncRun run = vl::Run().Snapshot();
  EXPECT_EQ(run.Status, kRunFailed);
  EXPECT_EQ(run.PercentComplete, 100);
  EXPECT_TRUE(Logged("{id:" + run.Id + "} Sync Complete, failed on Sync Groups\n"));
  EXPECT_EQ(run.SyncTasks.AddUpdateGroups.Status, kTaskSuccess);
  EXPECT_EQ(run.SyncTasks.AddUpdateUsers.Status, kTaskNotStarted);
  EXPECT_EQ(LoadPreviousSync(store_, run.Id).Status, kRunFailed);
}

TEST_F(SyncFailuresTest, DirectoryDownFailsTheGatheringAndStartsNoTask) {
  Select({"Group 001"});
  slapd_->Stop();
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunFailed);
  EXPECT_EQ(run.PercentComplete, 100);
  const SyncTask& gather = run.SyncTasks.GatherData;
  EXPECT_EQ(gather.Status, kTaskFailed);
  EXPECT_EQ(gather.ProcessedItems, 6);
  ASSERT_TRUE(gather.StatusMessages);
  EXPECT_EQ(gather.StatusMessages->back(), "Fatal Error: Could not get users from AD/LDAP");
  for (const SyncTask* t : {&run.SyncTasks.AddUpdateGroups, &run.SyncTasks.AddUpdateUsers,
                            &run.SyncTasks.DeleteGroups, &run.SyncTasks.DeleteUsers}) {
    EXPECT_EQ(t->Status, kTaskNotStarted);
  }
  EXPECT_EQ(LoadPreviousSync(store_, run.Id).Status, kRunFailed);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(Logged("{id:" + run.Id + "} Sync Complete: Failed"));
  EXPECT_TRUE(Logged("{id:" + run.Id + "} Sync failed to gather sync data: Fatal Error: Could not get users from AD/LDAP"));
  // A failed run does not block the next one.
  StartSync(LoadSyncConfig(config_));
  WaitForSyncRun();
  EXPECT_NE(vl::Run().Snapshot().Id, run.Id);
}

TEST_F(SyncFailuresTest, FailedCloudListingDeletesNothing) {
  Select({"Group 001"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const CacheStats before = GetCacheStats(store_);
  Select({});  // every cached object would be a deletion candidate
  standin_->AddFault({.Method = "GET", .Path = "^/api/scim/Users/\\?", .Status = 500});
  standin_->ClearLog();
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunFailed);
  EXPECT_EQ(run.SyncTasks.GatherData.StatusMessages->back(), "Fatal Error: Could not get users from Vorn");
  EXPECT_EQ(CountRequests("DELETE"), 0);
  const CacheStats after = GetCacheStats(store_);
  EXPECT_EQ(after.UserCount, before.UserCount);
  EXPECT_EQ(after.GroupCount, before.GroupCount);
}

TEST_F(SyncFailuresTest, CloudAnswerThatDoesNotDecodeFailsTheItemNotTheRun) {
  Select({"Group 001"});
  standin_->AddFault({.Method = "POST", .Path = "^/api/scim/Groups/$", .Status = 201, .Body = "this is not json"});
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, "Failures");
  EXPECT_EQ(run.SyncTasks.AddUpdateGroups.Status, kTaskFailures);
  EXPECT_EQ(run.SyncTasks.AddUpdateGroups.StatusMessages->back(), "1 groups failed");
  EXPECT_TRUE(Logged("Error unmarshaling group json from Vorn: "));
  EXPECT_TRUE(Logged("Group not sync'd: Group 001. Status: 201, Error: "));
  EXPECT_EQ(GetCacheStats(store_).GroupCount, 0);
}

// A cache entry of an object the cloud does not have is dropped by the
// refresh after the complete listing, damaged or not: the object is then
// created, and nothing is deleted on the strength of the entry.
TEST_F(SyncFailuresTest, BrokenCacheEntriesOfObjectsTheCloudLacksAreDropped) {
  Select({"Group 001", "Group 002"});
  const std::string onlyIn2 = UserByCn("User 00002").guidHex;  // Group 002 only, not in the cloud yet
  ASSERT_TRUE(db_->WriteKeyVal(kUserKeyPrefix + onlyIn2, "{\"id\":7,\"externalId\":"));
  ASSERT_TRUE(db_->WriteKeyVal("user:deadbeef", "{\"id\":"));  // no such directory user
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunComplete);
  EXPECT_TRUE(CloudUsers().contains(onlyIn2));
  EXPECT_EQ(run.SyncTasks.DeleteUsers.Items, 0);
  EXPECT_FALSE(db_->GetVal("user:deadbeef"));
  EXPECT_TRUE(Logged("User no longer in Vorn, removing from app cache: user:deadbeef"));
}

}  // namespace
}  // namespace vl::testing
