#include "sync/batches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sync/engine.h"
#include "sync/tasks.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

TEST(CutBatchesTest, SizesFollowTheBatchSize) {
  struct Case {
    size_t n;
    int b;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {0, 500, {0}},                // no items: one empty batch
      {1, 500, {1}},
      {500, 500, {500}},            // exactly one full batch
      {501, 500, {500, 1}},
      {1001, 500, {500, 500, 1}},
      {3, 1, {1, 1, 1}},
      {600, 0, {500, 100}},         // zero or less counts as 500
      {600, -3, {500, 100}},
  };
  for (const Case& c : cases) EXPECT_EQ(cutBatches(c.n, c.b), c.sizes) << c.n << " by " << c.b;
}

TEST(CutBatchesTest, CountersAreStoredBeforeAnyBatchRuns) {
  BatchMap m;
  storeBatchCounters(m, {500, 500, 1});
  for (int k = 0; k < 3; ++k) {
    auto [b, found] = m.Get(k);
    EXPECT_TRUE(found);
    EXPECT_EQ(b.Items, k == 2 ? 1 : 500);
    EXPECT_EQ(b.Completed + b.Failed, 0);
  }
  EXPECT_FALSE(m.Get(3).second);
}

// 45 batches that each hold their slot for a while: no more than 20 run at
// once, and batch k (k >= 20) starts only after k - 19 batches finished.
// Each user gets the processed groups it lists, in processed order, with
// their cloud ids and no members; unselected groups are dropped, and users
// of one group share its one copy.
TEST(AssignProcessedGroupsTest, UsersGetTheirProcessedGroupsInProcessedOrder) {
  auto group = [](int64_t id, const std::string& ext) {
    Group g;
    g.Id = id;
    g.ExternalId = ext;
    g.DisplayName = "G " + ext;
    User member;
    member.ExternalId = "m";
    g.Members = std::vector<Shared<User>>{member};
    return g;
  };
  auto user = [&](const std::string& ext, const std::vector<std::string>& groups) {
    User u;
    u.ExternalId = ext;
    std::vector<Shared<Group>> listed;
    for (const std::string& g : groups) listed.push_back(group(0, g));
    u.Groups = listed;
    return u;
  };
  const std::vector<Group> processed = {group(30, "c"), group(10, "a"), group(20, "b")};
  std::vector<User> users = {user("u1", {"a", "c"}), user("u2", {"b", "x", "b"}), user("u3", {"x"}),
                             user("u4", {}), User{}};
  assignProcessedGroups(users, processed);

  auto ids = [](const User& u) {
    std::vector<int64_t> out;
    if (!u.Groups) return out;
    for (const Group& g : *u.Groups) {
      EXPECT_TRUE(g.Members.has_value() && g.Members->empty()) << u.ExternalId;
      out.push_back(g.Id);
    }
    return out;
  };
  EXPECT_EQ(ids(users[0]), (std::vector<int64_t>{30, 10}));
  EXPECT_EQ(ids(users[1]), (std::vector<int64_t>{20}));
  EXPECT_EQ(ids(users[2]), std::vector<int64_t>{});
  EXPECT_EQ(ids(users[3]), std::vector<int64_t>{});
  ASSERT_TRUE(users[4].Groups.has_value()) << "a user without a group list gets an empty one";
  EXPECT_TRUE(users[4].Groups->empty());
  EXPECT_EQ(processed[1].Members->size(), 1u) << "the processed groups themselves are left as they were";

  std::vector<User> twice = {user("v1", {"a"}), user("v2", {"a"})};
  assignProcessedGroups(twice, processed);
  EXPECT_TRUE(twice[0].Groups->at(0).SameAs(twice[1].Groups->at(0)));
}

// The dispatcher runs on the serving engine's workers and reads its stop.
class BatchDispatcherTest : public ::testing::Test {
 protected:
  std::unique_ptr<SyncEngine> engine_ = std::make_unique<SyncEngine>(SyncEngine::Options{});
};

TEST_F(BatchDispatcherTest, RunsAtMostTwentyBatchesAtOnce) {
  std::mutex mu;  // guards doneAtStart, running, peak
  std::vector<int> doneAtStart(45, -1);
  int running = 0, peak = 0;
  std::atomic<int> done{0};
  {
    BatchDispatcher d(45, [&](int k) {
      {
        std::lock_guard lock(mu);
        doneAtStart[static_cast<size_t>(k)] = done.load();
        peak = std::max(peak, ++running);
      }
      std::this_thread::sleep_for(20ms);
      {
        std::lock_guard lock(mu);
        --running;
        ++done;
      }
    });
  }  // joins
  EXPECT_EQ(done.load(), 45);
  EXPECT_LE(peak, kMaxConcurrentBatches);
  EXPECT_GE(peak, 2);
  for (int k = kMaxConcurrentBatches; k < 45; ++k) {
    EXPECT_GE(doneAtStart[static_cast<size_t>(k)], k - kMaxConcurrentBatches + 1) << k;
  }
}

TEST_F(BatchDispatcherTest, NoBatchesIsFine) {
  int calls = 0;
  BatchDispatcher d(0, [&](int) { ++calls; });
  d.Join();
  EXPECT_EQ(calls, 0);
}

// An exception escaping a batch ends that batch only: the process and the
// other batches go on, and the items the batch had not counted count as
// failed, so the task's summary shows them.
TEST_F(BatchDispatcherTest, AThrowingBatchCountsItsUnfinishedItemsAsFailed) {
  struct Case {
    const char* name;
    void (*raise)();
  };
  const Case cases[] = {
      {"a std::exception", [] { throw std::runtime_error("cloud answer broke the decoder"); }},
      {"anything else", [] { throw 42; }},
  };
  for (const Case& c : cases) {
    BatchMap counters;
    storeBatchCounters(counters, {3, 3, 3});
    std::atomic<int> ran{0};
    BatchDispatcher d(
        3,
        [&](int k) {
          ++ran;
          counters.Update(k, [](SyncBatch& b) { ++b.Completed; });
          if (k == 1) c.raise();
          counters.Update(k, [](SyncBatch& b) { b.Completed += 2; });
        },
        counters);
    d.Join();
    EXPECT_EQ(ran.load(), 3) << c.name;
    for (int k : {0, 2}) {
      EXPECT_EQ(counters.Get(k).first.Completed, 3) << c.name << " batch " << k;
      EXPECT_EQ(counters.Get(k).first.Failed, 0) << c.name << " batch " << k;
    }
    EXPECT_EQ(counters.Get(1).first.Completed, 1) << c.name;
    EXPECT_EQ(counters.Get(1).first.Failed, 2) << c.name;
  }
}

// The service's stop: batches that have begun run on (their items check the
// stop themselves), those not begun yet are skipped.
TEST_F(BatchDispatcherTest, BatchesNotBegunAtTheStopAreSkipped) {
  std::atomic<int> calls{0};
  // The first 20 batches fill every worker and are let go only once all of
  // them have begun and batch 0 has requested the stop, so the last five
  // begin after it.
  std::latch begun(kMaxConcurrentBatches);
  std::latch stopRequested(1);
  {
    BatchDispatcher d(kMaxConcurrentBatches + 5, [&](int k) {
      ++calls;
      if (k >= kMaxConcurrentBatches) return;
      begun.arrive_and_wait();
      if (k == 0) {
        requestRunStop();
        stopRequested.count_down();
      }
      stopRequested.wait();
    });
  }
  EXPECT_TRUE(runStopRequested());
  EXPECT_EQ(calls.load(), kMaxConcurrentBatches);

  // The stop holds for its engine only: the next engine runs batches again.
  engine_ = std::make_unique<SyncEngine>(SyncEngine::Options{});
  EXPECT_FALSE(runStopRequested());
  BatchDispatcher again(2, [&](int) { ++calls; });
  again.Join();
  EXPECT_EQ(calls.load(), kMaxConcurrentBatches + 2);
}

}  // namespace
}  // namespace vl
