// Every cloud request of a small run fails in turn (the N-th, for every N,
// answered 500 or not at all through the in-process request seam): the
// run's status owns up to it, nothing is cached that the cloud does not
// hold, and the next healthy run converges.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <functional>

#include "cloud/request.h"
#include "codec/json.h"
#include "integration/sync_fixture.h"

namespace vl::testing {
namespace {

class SyncSweepTest : public SyncFixture {
 protected:
  void SetUp() override { SetUpWith(6, 2); }

  // A listing page and the path before its query; page 0 for any other
  // request.
  static std::pair<std::string, int> ListingPage(std::string_view path) {
    const size_t at = path.find("?page=");
    if (at == std::string_view::npos) return {std::string(path), 0};
    return {std::string(path.substr(0, at)), std::atoi(std::string(path.substr(at + 6)).c_str())};
  }

  // Listing pages past the one that ends a listing (asked for while the
  // window was open, their answers never used) decide nothing.
  bool PastTheEnd(std::string_view path) const {
    auto [base, page] = ListingPage(path);
    auto end = listEnd_.find(base);
    return page > 0 && end != listEnd_.end() && page > end->second;
  }

  // Counts the run's resource requests; fails the `failAt`-th (from 1; 0:
  // none) with a 500 answer or, with `transport`, with no answer at all.
  void Arm(int failAt, bool transport) {
    seen_ = 0;
    cloud_.Hook = [this, failAt, transport](std::string_view method,
                                            std::string_view path) -> std::optional<Result<HttpResponse>> {
      if (PastTheEnd(path)) return std::nullopt;
      if (++seen_ != failAt) return std::nullopt;
      if (transport) {
        return Result<HttpResponse>(
            Fail(std::string(method) + " \"" + std::string(path) + "\": injected: connection reset", ErrorKind::kNetwork));
      }
      HttpResponse r;
      r.StatusCode = 500;
      r.Status = "500 Internal Server Error";
      r.Body = R"({"error":"injected"})";
      return Result<HttpResponse>(r);
    };
  }

  // A clean slate: no cloud objects, no cache.
  void Clean() {
    cloud_.Hook = nullptr;
    standin_->Reset();  // forgets its tokens too: the stored one goes
    ASSERT_TRUE(UpdateSyncConfig(config_, [](SyncConfig& c) {
      c.VornConnParams.Auth = OAuth{};
      return Status(Ok());
    }));
    ASSERT_TRUE(ClearGroupAndUserCache(store_));
  }

  // Every cache entry stands for what the cloud holds: the same object
  // under the same cloud id, and a user's cached groups (when known) are
  // its memberships there.
  void ExpectCacheTrue(const std::string& where) {
    const auto state = standin_->State(false);
    std::map<std::string, int64_t> users, groups;
    for (const User& u : state.Users) users[u.ExternalId] = u.Id;
    for (const Group& g : state.Groups) groups[g.ExternalId] = g.Id;
    auto cachedUsers = GetCachedUsers(store_);
    ASSERT_TRUE(cachedUsers);
    for (const auto& [key, u] : *cachedUsers) {
      ASSERT_TRUE(users.contains(u.ExternalId)) << where << ": cached but not in the cloud: " << key;
      EXPECT_EQ(users.at(u.ExternalId), u.Id) << where << ": " << key;
      if (!u.Groups) continue;
      // A group deleted since (by this run) has left every membership in
      // the cloud; the entry is then stale, not wrong, and the next run's
      // refresh sees the difference.
      std::set<int64_t> cloudGroups, cached, actual;
      for (const auto& [ext, id] : groups) cloudGroups.insert(id);
      for (const Group& g : *u.Groups) {
        if (cloudGroups.contains(g.Id)) cached.insert(g.Id);
      }
      auto m = state.Memberships.find(std::to_string(u.Id));
      if (m != state.Memberships.end()) actual.insert(m->second.begin(), m->second.end());
      EXPECT_EQ(cached, actual) << where << ": cached groups that were never confirmed: " << key;
    }
    auto cachedGroups = GetCachedGroups(store_);
    ASSERT_TRUE(cachedGroups);
    for (const auto& [key, g] : *cachedGroups) {
      ASSERT_TRUE(groups.contains(g.ExternalId)) << where << ": cached but not in the cloud: " << key;
      EXPECT_EQ(groups.at(g.ExternalId), g.Id) << where << ": " << key;
    }
  }

  void ExpectConverged(const std::set<std::string>& selected, const std::string& where) {
    const SyncRun healed = RunSync();
    EXPECT_EQ(healed.Status, kRunComplete) << where;
    const auto users = CloudUsers();
    const auto groups = CloudGroups();
    const auto state = standin_->State(false);
    EXPECT_EQ(groups.size(), selected.size()) << where;
    const std::set<std::string> members = MembersOf(selected);
    EXPECT_EQ(users.size(), members.size()) << where;
    for (const std::string& ext : members) {
      ASSERT_TRUE(users.contains(ext)) << where << ": " << ext;
      std::set<int64_t> expected;
      for (const std::string& name : selected) {
        if (MembersOf({name}).contains(ext)) expected.insert(groups.at(GroupGuid(name)).Id);
      }
      std::set<int64_t> got;
      auto m = state.Memberships.find(std::to_string(users.at(ext).Id));
      if (m != state.Memberships.end()) got.insert(m->second.begin(), m->second.end());
      EXPECT_EQ(got, expected) << where << ": " << ext;
    }
  }

  // Runs `prepare` (healthy), then for every N the swept run with its N-th
  // request failed, checking each time; `prepare` must bring back the same
  // starting state from a clean slate.
  void Sweep(const std::function<void()>& prepare, const std::set<std::string>& selected) {
    Clean();
    prepare();
    listEnd_.clear();
    Arm(0, false);
    ASSERT_EQ(RunSync().Status, kRunComplete);
    // Where each listing ended: its first page answered 404.
    for (const auto& r : standin_->Requests("/api/")) {
      auto [base, page] = ListingPage(r.Target);
      if (page == 0 || r.Status != 404) continue;
      auto [it, fresh] = listEnd_.emplace(base, page);
      if (!fresh) it->second = std::min(it->second, page);
    }
    int past = 0;
    for (const auto& r : standin_->Requests("/api/")) past += PastTheEnd(r.Target);
    const int requests = seen_.load() - past;
    ASSERT_GT(requests, 3);
    for (int n = 1; n <= requests; ++n) {
      for (bool transport : {false, true}) {
        const std::string where = "request " + std::to_string(n) + " of " + std::to_string(requests) +
                                  (transport ? ", no answer" : ", 500");
        Clean();
        prepare();
        Arm(n, transport);
        const SyncRun run = RunSync();
        EXPECT_NE(run.Status, kRunComplete) << where << ": a failed request is no complete run";
        cloud_.Hook = nullptr;
        ExpectCacheTrue(where);
        ExpectConverged(selected, where);
        if (HasFatalFailure()) return;
      }
    }
  }

  std::atomic<int> seen_{0};
  std::map<std::string, int> listEnd_;  // listing path → the page that ended it
};

TEST_F(SyncSweepTest, EveryRequestOfAFirstRunFailsInTurn) {
  const std::set<std::string> selected = {"Group 001", "Group 002"};
  Sweep([&] { Select(selected); }, selected);
}

// Updates, memberships and deletions: a synced state, then a user changed
// and moved, and a group deselected.
TEST_F(SyncSweepTest, EveryRequestOfAnUpdatingAndDeletingRunFailsInTurn) {
  const SeededUser& u = UserByCn("User 00001");
  const std::string group1 = "cn=Group 001,ou=groups," + Slapd::BaseDN();
  auto setUser = [&](const std::string& mail) {
    ASSERT_EQ(slapd_->Modify("dn: " + u.dn + "\nchangetype: modify\nreplace: mail\nmail: " + mail + "\n"), "");
  };
  const std::set<std::string> before = {"Group 001", "Group 002"}, after = {"Group 001"};
  Sweep(
      [&] {
        setUser("before@example.com");
        Select(before);
        ASSERT_EQ(RunSync().Status, kRunComplete);
        setUser("after@example.com");
        Select(after);
      },
      after);
}

}  // namespace
}  // namespace vl::testing
