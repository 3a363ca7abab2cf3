#include "sync/batches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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
TEST(BatchDispatcherTest, RunsAtMostTwentyBatchesAtOnce) {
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

TEST(BatchDispatcherTest, NoBatchesIsFine) {
  int calls = 0;
  BatchDispatcher d(0, [&](int) { ++calls; });
  d.Join();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace vl
