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

#include "data/service_data.h"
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

// Every task runs its items through runInBatches: each item once, in the
// batch cutBatches gives it, with the batch counters stored first.
TEST(RunInBatchesTest, EveryItemRunsOnceInItsBatch) {
  ServiceData data;
  SyncEngine engine(SyncEngine::Options{.data = &data});  // the workers and the batch size
  struct Case {
    size_t n;
    int batchSize;
  };
  const Case cases[] = {{0, 3}, {1, 3}, {6, 3}, {7, 3}, {45, 1}};
  for (const Case& c : cases) {
    setBatchSize(c.batchSize);
    const std::vector<size_t> sizes = cutBatches(c.n, c.batchSize);
    std::mutex mu;  // guards seen, spans
    std::vector<int> seen(c.n, 0);
    std::vector<std::pair<size_t, size_t>> spans(sizes.size());
    BatchMap counters;
    runInBatches(c.n, counters, [&](int k, size_t first, size_t count) {
      EXPECT_EQ(counters.Get(k).first.Items, static_cast<int64_t>(count)) << "stored before batch " << k << " ran";
      std::lock_guard lock(mu);
      spans[static_cast<size_t>(k)] = {first, count};
      for (size_t i = first; i < first + count; ++i) ++seen[i];
    });
    EXPECT_EQ(seen, std::vector<int>(c.n, 1)) << c.n << " by " << c.batchSize;
    size_t at = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
      EXPECT_EQ(spans[k], std::make_pair(at, sizes[k])) << "batch " << k << " of " << c.n << " by " << c.batchSize;
      at += sizes[k];
    }
  }
  setBatchSize(0);
}

// The dispatcher runs on the serving engine's workers and reads its stop.
class BatchDispatcherTest : public ::testing::Test {
 protected:
  ServiceData data_;
  std::unique_ptr<SyncEngine> engine_ = std::make_unique<SyncEngine>(SyncEngine::Options{.data = &data_});
};

// 45 batches that each hold their slot for a while: no more than 20 run at
// once, and batch k (k >= 20) starts only after k - 19 batches finished.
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
  engine_ = std::make_unique<SyncEngine>(SyncEngine::Options{.data = &data_});
  EXPECT_FALSE(runStopRequested());
  BatchDispatcher again(2, [&](int) { ++calls; });
  again.Join();
  EXPECT_EQ(calls.load(), kMaxConcurrentBatches + 2);
}

}  // namespace
}  // namespace vl
