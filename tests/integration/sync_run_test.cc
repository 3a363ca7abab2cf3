// Sync runs end to end against a real slapd and the stand-in cloud: what a
// first run creates, that an unchanged second run sends only the listings,
// updates, deletions and their safety rules.
#include <gtest/gtest.h>

#include <algorithm>

#include "codec/json.h"
#include "integration/sync_fixture.h"
#include "cloud/objects.h"
#include "cloud/tokens.h"

namespace vl::testing {
namespace {

class SyncRunTest : public SyncFixture {
 protected:
  // Parameters with a token, for arranging the cloud by hand.
  VornConnParams CloudParams() {
    // The token is only EXPECTed, so a failed grant marks the test failed but still returns the
    // params (without a token) to the caller's arranging request.
    VornConnParams p = LoadSyncConfig(config_).VornConnParams;
    EXPECT_TRUE(AssignVornAuthToken(p, {.Config = &config_}));
    return p;
  }
};

// Adds up the Completed count of each batch that Range visits; the callback returns true each time
// so the walk goes on past the first batch.
int64_t Completed(const SyncTask& t) {
  int64_t n = 0;
  t.Batches.Range([&](int, const SyncBatch& b) {
    n += b.Completed;
    return true;
  });
  return n;
}

// A first run on an empty cloud: every selected group and every member of either group must be
// created, and the run must end at 100 percent with all five tasks successful and done.
TEST_F(SyncRunTest, FirstRunCreatesTheSelectedGroupsAndTheirMembersWithMemberships) {
  Select({"Group 001", "Group 002"});
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunComplete);
  EXPECT_EQ(run.PercentComplete, 100);
  for (const SyncTask* t : {&run.SyncTasks.GatherData, &run.SyncTasks.AddUpdateGroups,
                            &run.SyncTasks.AddUpdateUsers, &run.SyncTasks.DeleteGroups, &run.SyncTasks.DeleteUsers}) {
    EXPECT_EQ(t->Status, kTaskSuccess);
    EXPECT_TRUE(t->Done);
  }
  EXPECT_EQ(run.SyncTasks.GatherData.ProcessedItems, 6);
  EXPECT_EQ(batchSize(), 500);  // the configured batch size is 0

  const std::set<std::string> members = MembersOf({"Group 001", "Group 002"});
  auto users = CloudUsers();
  auto groups = CloudGroups();
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(users.size(), members.size());
  for (const auto& id : members) EXPECT_TRUE(users.contains(id)) << id;
  // Items counts each member once even if it is in both groups, and the batches must have
  // completed all of them.
  EXPECT_EQ(run.SyncTasks.AddUpdateUsers.Items, static_cast<int64_t>(members.size()));
  EXPECT_EQ(Completed(run.SyncTasks.AddUpdateUsers), static_cast<int64_t>(members.size()));

  // Memberships: each user is in exactly the selected groups that list it.
  const int64_t g1 = groups.at(GroupGuid("Group 001")).Id;
  const int64_t g2 = groups.at(GroupGuid("Group 002")).Id;
  const auto state = standin_->State(false);
  const std::set<std::string> in1 = MembersOf({"Group 001"}), in2 = MembersOf({"Group 002"});
  for (const auto& [ext, u] : users) {
    std::set<int64_t> expected;
    if (in1.contains(ext)) expected.insert(g1);
    if (in2.contains(ext)) expected.insert(g2);
    auto m = state.Memberships.find(std::to_string(u.Id));
    ASSERT_NE(m, state.Memberships.end()) << ext;
    EXPECT_EQ(std::set<int64_t>(m->second.begin(), m->second.end()), expected) << ext;
  }
  // A disabled directory account arrives inactive.
  const SeededUser& disabled = UserByCn("User 00007");  // userAccountControl 514
  ASSERT_TRUE(users.contains(disabled.guidHex));
  EXPECT_FALSE(users.at(disabled.guidHex).Active);

  // The cache must hold one entry per created cloud object: the two groups and every member.
  const CacheStats stats = GetCacheStats(store_);
  EXPECT_EQ(stats.GroupCount, 2);
  EXPECT_EQ(stats.UserCount, static_cast<int64_t>(members.size()));
  // The stored record is the final one.
  EXPECT_EQ(LoadPreviousSync(store_, run.Id).Status, kRunComplete);
  EXPECT_TRUE(Logged("{id:" + run.Id + "} Sync Complete\n"));
  EXPECT_GT(pushes_.load(), 0);
}

// ClearLog after the first run leaves only the second run's requests. Each must be a paged GET of
// the Users or Groups listing. Unchanged users still count as completed, so Completed equals
// Items.
TEST_F(SyncRunTest, UnchangedSecondRunSendsOnlyTheListings) {
  Select({"Group 001", "Group 002"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  standin_->ClearLog();
  const SyncRun second = RunSync();
  EXPECT_EQ(second.Status, kRunComplete);
  for (const std::string& r : Requests()) {
    EXPECT_TRUE(r.starts_with("GET /api/scim/Users/?page=") || r.starts_with("GET /api/scim/Groups/?page=")) << r;
  }
  EXPECT_EQ(Completed(second.SyncTasks.AddUpdateUsers), second.SyncTasks.AddUpdateUsers.Items);
}

// Only User 00001's mail changes, so the non-GET requests must be exactly a PATCH of that user
// followed by a PUT of its groups, in that order, since the vectors compare element by element.
TEST_F(SyncRunTest, ChangedAttributeIsPatched) {
  Select({"Group 001"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const SeededUser& u = UserByCn("User 00001");
  // Modify returns an empty string on success, as every directory change in these tests asserts.
  ASSERT_EQ(slapd_->Modify("dn: " + u.dn + "\nchangetype: modify\nreplace: mail\nmail: renamed@example.com\n"), "");
  standin_->ClearLog();
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const int64_t id = CloudUsers().at(u.guidHex).Id;
  std::vector<std::string> writes;
  for (const std::string& r : Requests()) {
    if (!r.starts_with("GET ")) writes.push_back(r);
  }
  EXPECT_EQ(writes, (std::vector<std::string>{"PATCH /api/scim/Users/" + std::to_string(id) + "/",
                                              "PUT /api/scim/Users/" + std::to_string(id) + "/groups/"}));
  EXPECT_EQ((*CloudUsers().at(u.guidHex).Emails)[0].Value, "renamed@example.com");
}

// Disabling a directory account must reach the cloud as an update to Active, never as a deletion:
// DeleteUsers has no items and no DELETE request is sent.
TEST_F(SyncRunTest, DisabledAccountIsPatchedNotDeleted) {
  Select({"Group 001"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const SeededUser& u = UserByCn("User 00004");  // active, in Group 001
  ASSERT_TRUE(CloudUsers().at(u.guidHex).Active);
  ASSERT_EQ(slapd_->Modify("dn: " + u.dn + "\nchangetype: modify\nreplace: userAccountControl\n"
                           "userAccountControl: 514\n"),
            "");
  standin_->ClearLog();
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunComplete);
  EXPECT_FALSE(CloudUsers().at(u.guidHex).Active);
  EXPECT_EQ(run.SyncTasks.DeleteUsers.Items, 0);
  for (const std::string& r : Requests()) EXPECT_FALSE(r.starts_with("DELETE")) << r;
}

// Two deletions in one run: a user dropped from its only selected group, and Group 002 with the
// members it alone held.
TEST_F(SyncRunTest, DepartedUsersAndDeselectedGroupsAreDeleted) {
  Select({"Group 001", "Group 002"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const auto before = CloudUsers();
  // User 00001 is in Group 001 only; take it out of its group. Deselect Group 002.
  const SeededUser& u = UserByCn("User 00001");
  ASSERT_EQ(slapd_->Modify("dn: cn=Group 001,ou=groups," + Slapd::BaseDN() +
                           "\nchangetype: modify\ndelete: member\nmember: " + u.dn + "\n"),
            "");
  Select({"Group 001"});
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunComplete);

  std::set<std::string> expected = MembersOf({"Group 001"});
  expected.erase(u.guidHex);
  auto after = CloudUsers();
  std::set<std::string> left;
  for (const auto& [ext, user] : after) left.insert(ext);
  EXPECT_EQ(left, expected);
  EXPECT_EQ(CloudGroups().size(), 1u);
  EXPECT_EQ(run.SyncTasks.DeleteGroups.Items, 1);
  // The expected deletions are every user created by the first run that is no longer a member of
  // Group 001; worked through, this covers the removed user plus the members only Group 002
  // listed.
  EXPECT_EQ(run.SyncTasks.DeleteUsers.Items, static_cast<int64_t>(before.size() - expected.size()));
  EXPECT_EQ(GetCacheStats(store_).UserCount, static_cast<int64_t>(expected.size()));
  EXPECT_TRUE(Logged("User deleted: DirectoryUUID " + u.guidHex + ", Vorn ID: "));
  EXPECT_TRUE(Logged("Group deleted: DirectoryUUID " + GroupGuid("Group 002")));
}

// The cloud user is made before any sync run, so nothing in the cache knows it; its ExternalId
// still matches a directory user outside the selection, and the run must delete it.
TEST_F(SyncRunTest, HandMadeCloudUserOfADirectoryUserOutsideTheSelectionIsDeleted) {
  Select({"Group 001"});
  const SeededUser& outside = UserByCn("User 00003");  // in Group 003 only
  ASSERT_FALSE(MembersOf({"Group 001"}).contains(outside.guidHex));
  User hand;
  hand.ExternalId = outside.guidHex;
  hand.UserName = "made-by-hand";
  ASSERT_TRUE(postVornUser(hand, CloudParams()).Outcome);
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunComplete);
  EXPECT_FALSE(CloudUsers().contains(outside.guidHex));
  EXPECT_EQ(run.SyncTasks.DeleteUsers.Items, 1);
}

// The 404 fault answers the DELETE of Group 002 as if the group were already gone. The run must
// still complete, count that deletion as completed, and drop the cache entry, leaving one group
// cached.
TEST_F(SyncRunTest, NotFoundOnDeleteClearsTheCacheEntry) {
  Select({"Group 001", "Group 002"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const Group gone = CloudGroups().at(GroupGuid("Group 002"));
  // Someone else deletes it between the listing and the deletion.
  standin_->AddFault({.Method = "DELETE", .Path = "^/api/scim/Groups/" + std::to_string(gone.Id) + "/$",
                      .Status = 404, .Body = R"({"detail":"Not found."})"});
  Select({"Group 001"});
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunComplete);
  EXPECT_EQ(run.SyncTasks.DeleteGroups.Status, kTaskSuccess);
  EXPECT_EQ(Completed(run.SyncTasks.DeleteGroups), 1);
  EXPECT_EQ(GetCacheStats(store_).GroupCount, 1);
  EXPECT_TRUE(Logged("Group not found in Vorn, removing from app cache: {" + std::to_string(gone.Id) + " " +
                     gone.ExternalId));
}

// A group deleted in the cloud before the run is no deletion candidate:
// the refresh after the complete listing drops its cache entry.
TEST_F(SyncRunTest, GroupDeletedInTheCloudBeforeTheRunIsDroppedNotDeleted) {
  // Here the group is deleted through the API with a real 204 before the run, so the listing no
  // longer has it; the run must neither count it as a deletion nor send a DELETE for it, yet the
  // cache still drops to one group.
  Select({"Group 001", "Group 002"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const Group gone = CloudGroups().at(GroupGuid("Group 002"));
  ASSERT_EQ(deleteVornGroup(gone, CloudParams()).StatusCode, 204);
  Select({"Group 001"});
  standin_->ClearLog();
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunComplete);
  EXPECT_EQ(run.SyncTasks.DeleteGroups.Items, 0);
  EXPECT_EQ(GetCacheStats(store_).GroupCount, 1);
  for (const std::string& r : Requests()) EXPECT_FALSE(r.starts_with("DELETE /api/scim/Groups/")) << r;
}

// An empty selection makes every cached user and group a deletion: nothing is added or updated,
// and both the cloud and the cache end empty.
TEST_F(SyncRunTest, EmptySelectionDeletesEveryCachedObject) {
  Select({"Group 001", "Group 002"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  Select({});
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunComplete);
  EXPECT_EQ(run.SyncTasks.AddUpdateGroups.Items, 0);
  EXPECT_EQ(run.SyncTasks.AddUpdateUsers.Items, 0);
  EXPECT_TRUE(CloudUsers().empty());
  EXPECT_TRUE(CloudGroups().empty());
  const CacheStats stats = GetCacheStats(store_);
  EXPECT_EQ(stats.GroupCount, 0);
  EXPECT_EQ(stats.UserCount, 0);
}

// With no selection and an empty cache the run has nothing to do but must still finish at 100
// percent.
TEST_F(SyncRunTest, NothingSelectedNothingCachedCompletesAtOnce) {
  Select({});
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, kRunComplete);
  EXPECT_EQ(run.PercentComplete, 100);
  // No group batch at all; the other tasks store one empty batch.
  EXPECT_FALSE(run.SyncTasks.AddUpdateGroups.Batches.Get(0).second);
  for (const SyncTask* t : {&run.SyncTasks.AddUpdateUsers, &run.SyncTasks.DeleteGroups, &run.SyncTasks.DeleteUsers}) {
    auto [batch, found] = t->Batches.Get(0);
    EXPECT_TRUE(found);
    EXPECT_EQ(batch.Items, 0);
    // The other three tasks each store exactly one batch, at index 0, with zero items.
    EXPECT_FALSE(t->Batches.Get(1).second);
  }
}

}  // namespace
}  // namespace vl::testing
