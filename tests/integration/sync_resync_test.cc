// The unchanged re-sync: a run that finds the directory and the cloud as
// the last run left them sends only the listings and writes no cache entry,
// until an entry has less than half of its lifetime left; and so an entry
// never expires while its object stays in the directory and the cloud.
//
// The store runs on a fake expiry clock, stepped by the tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cloud/objects.h"
#include "cloud/request.h"
#include "cloud/tokens.h"
#include "integration/sync_fixture.h"

namespace vl::testing {
namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kDay = 24 * 3600;

class SyncResyncTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    if (HasFatalFailure()) return;
    // The same data file again, now on the fake clock.
    store_.Set(nullptr);
    db_.reset();
    StoreOptions o;
    o.startUpkeep = false;
    o.clock = [c = clock_] { return c->load(); };
    auto db = DataStore::Open(dir_.File("vornlink.db"), o);
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    store_.Set(db_);
    Select({"Group 001", "Group 002", "Group 003"});
  }

  void Advance(int64_t days) {
    *clock_ += days * kDay * kSecond;
    // What the store's upkeep would do by now.
    ASSERT_TRUE(db_->Engine().ExpireDue());
  }

  // The cache entries: key -> value, and key -> seconds left.
  std::map<std::string, std::string> Entries() {
    std::map<std::string, std::string> out;
    for (const char* prefix : {"user:", "group:"}) {
      db_->ForEachPair(prefix, [&](DataStore::Entry& e) { out[e.key] = e.value; });
    }
    return out;
  }
  std::map<std::string, int64_t> Lifetimes() {
    std::map<std::string, int64_t> out;
    for (const char* prefix : {"user:", "group:"}) {
      db_->ForEachPair(prefix, [&](DataStore::Entry& e) { out[e.key] = e.secondsLeft; });
    }
    return out;
  }

  // The cache keys set by the commands appended to the data file since
  // `from` (its size then), in order.
  std::vector<std::string> CacheKeysWrittenSince(int64_t from) {
    const std::string data = ReadFileOr(dir_.File("vornlink.db")).substr(static_cast<size_t>(from));
    std::vector<std::string> out;
    for (size_t at = data.find("\r\nset\r\n"); at != std::string::npos; at = data.find("\r\nset\r\n", at + 1)) {
      // "$<n>\r\n<key>\r\n" follows the command name.
      const size_t len = data.find("\r\n", at + 7);
      const size_t keyAt = len + 2;
      const std::string key = data.substr(keyAt, data.find("\r\n", keyAt) - keyAt);
      if (key.starts_with("user:") || key.starts_with("group:")) out.push_back(key);
    }
    return out;
  }

  // A run that finds everything as it was: complete, listings only.
  void ExpectUnchangedRun(const std::string& where) {
    standin_->ClearLog();
    const SyncRun run = RunSync();
    EXPECT_EQ(run.Status, kRunComplete) << where;
    for (const std::string& r : Requests()) EXPECT_TRUE(r.starts_with("GET ")) << where << ": " << r;
  }

  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(1000 * kSecond);
};

TEST_F(SyncResyncTest, UnchangedRunWritesNoEntryUntilLessThanHalfItsLifetimeIsLeft) {
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const std::map<std::string, std::string> before = Entries();
  ASSERT_GT(before.size(), 10u);

  // Ten days on: more than half of every lifetime left, nothing written.
  Advance(10);
  int64_t size = db_->Engine().FileSize();
  ExpectUnchangedRun("after 10 days");
  EXPECT_EQ(CacheKeysWrittenSince(size), std::vector<std::string>{});
  EXPECT_EQ(Entries(), before);

  // Sixteen days after the writes, less than half is left: each entry is
  // written once more, with the same bytes and a whole lifetime again.
  Advance(6);
  size = db_->Engine().FileSize();
  ExpectUnchangedRun("after 16 days");
  std::vector<std::string> written = CacheKeysWrittenSince(size);
  std::vector<std::string> keys;
  for (const auto& [key, value] : before) keys.push_back(key);
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, keys);
  EXPECT_EQ(Entries(), before);
  for (const auto& [key, left] : Lifetimes()) EXPECT_GE(left, kCacheTTLSeconds - 1) << key;
}

TEST_F(SyncResyncTest, EntriesNeverExpireWhileTheirObjectsStayInTheDirectoryAndTheCloud) {
  ASSERT_EQ(RunSync().Status, kRunComplete);
  const std::map<std::string, std::string> before = Entries();
  ASSERT_GT(before.size(), 10u);
  // Runs fifteen days apart, just within half a lifetime, for four
  // lifetimes: every entry stays, and no run sees anything to create.
  for (int run = 1; run <= 8; ++run) {
    Advance(15);
    ExpectUnchangedRun("run " + std::to_string(run));
    EXPECT_EQ(Entries(), before) << "run " << run;
    if (HasFailure()) return;
  }
}

// The user task decides on the entries as gathering read them: the store is
// not read (and decoded) again. An entry damaged after gathering, while the
// group task creates a group the cloud lost, changes no user's decision.
TEST_F(SyncResyncTest, TheUserTaskDecidesOnTheEntriesGatheringRead) {
  ASSERT_EQ(RunSync().Status, kRunComplete);
  std::string victim;
  const std::set<std::string> lost = MembersOf({"Group 003"});
  for (const std::string& id : MembersOf({"Group 001", "Group 002"})) {
    if (!lost.contains(id)) victim = id;
  }
  ASSERT_FALSE(victim.empty());
  VornConnParams p = LoadSyncConfig(config_).VornConnParams;
  ASSERT_TRUE(AssignVornAuthToken(p, {.Config = &config_}));
  ASSERT_EQ(deleteVornGroup(CloudGroups().at(GroupGuid("Group 003")), p).StatusCode, 204);
  std::atomic<int> damaged{0};
  cloud_.Hook = [&, key = "user:" + victim](std::string_view method,
                                            std::string_view path) -> std::optional<Result<HttpResponse>> {
    if (method == "POST" && path.find("Groups") != std::string_view::npos) {
      EXPECT_TRUE(db_->WriteKeyValTTL(key, "{damaged", kCacheTTLSeconds));
      ++damaged;
    }
    return std::nullopt;
  };
  const SyncRun run = RunSync();
  cloud_.Hook = nullptr;
  ASSERT_EQ(damaged.load(), 1) << "the group task created the lost group";
  EXPECT_EQ(run.Status, kRunComplete);
  EXPECT_FALSE(Logged("Could not load User: " + victim));
}

}  // namespace
}  // namespace vl::testing
