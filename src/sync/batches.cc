/*
 * Cuts a task's items into batch sizes, stores each batch's counters and runs the batches on the
 * serving engine's shared batch workers, returning only after all have ended. runInBatches turns
 * cutBatches' sizes into start offsets and seeds the shared BatchMap. A BatchDispatcher then
 * submits one job per batch and waits until its count of unfinished batches reaches zero. A batch
 * that throws counts its uncounted items as failed.
 */
#include "sync/batches.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "log/log.h"
#include "sync/run_state.h"
#include "sync/tasks.h"
#include "sync/worker_pool.h"

namespace vl {

// ---- batching

std::vector<size_t> cutBatches(size_t n, int b) {
  const size_t size = b > 0 ? static_cast<size_t>(b) : static_cast<size_t>(kDefaultBatchSize);
  std::vector<size_t> sizes;
  // Uses `>` so an exact multiple ends with a full batch: n=1200, b=500 gives 500, 500, 200; n=500
  // gives one batch of 500; n=0 gives one batch of 0.
  while (n > size) {
    sizes.push_back(size);
    n -= size;
  }
  sizes.push_back(n);
  return sizes;
}

void storeBatchCounters(BatchMap& batches, const std::vector<size_t>& sizes) {
  for (size_t k = 0; k < sizes.size(); ++k) {
    batches.Store(static_cast<int>(k), SyncBatch{static_cast<int64_t>(sizes[k]), 0, 0});
  }
}

BatchDispatcher::BatchDispatcher(int count, std::function<void(int)> runBatch, std::optional<BatchMap> counters)
    : runBatch_(std::move(runBatch)), counters_(std::move(counters)), left_(count) {
  for (int k = 0; k < count; ++k) {
    // The job captures `this`; the decrement under mu_ after runOne is what lets Join, called by
    // the destructor too, return only once every job is done with the dispatcher.
    runWorkers().Submit([this, k] {
      runOne(k);
      MutexLock lock(mu_);
      if (--left_ == 0) done_.notify_all();
    });
  }
}

void BatchDispatcher::runOne(int k) {
  if (runStopRequested()) return;
  try {
    runBatch_(k);
  } catch (const std::exception& e) {
    failBatch(k, e.what());
  } catch (...) {
    failBatch(k, "unknown exception");
  }
}

void BatchDispatcher::failBatch(int k, const char* what) {
  int64_t unfinished = 0;
  if (counters_) {
    counters_->Update(k, [&](SyncBatch& b) {
      // Clamped at zero; Items 500, Completed 120, Failed 3 adds 377 to Failed.
      unfinished = std::max<int64_t>(0, b.Items - b.Completed - b.Failed);
      b.Failed += unfinished;
    });
  }
  LogId(kError, CurrentRunId(),
        Sprintf("Batch %d ended by an error: %s; its %lld unfinished items count as failed", k, what,
                static_cast<long long>(unfinished)),
        Echo::kConsole);
}

BatchDispatcher::~BatchDispatcher() { Join(); }

void BatchDispatcher::Join() {
  MutexLock lock(mu_);
  while (left_ != 0) done_.wait(mu_);
}

// ---- running a task in batches

TaskContext beginTask(SyncTaskField task, RunCredentials& cloud) {
  return TaskContext{CurrentRunId(), cloud, startTask(task, Time::NowUTC())};
}

void runInBatches(size_t n, const BatchMap& counters,
                  const std::function<void(int k, size_t first, size_t count)>& runBatch) {
  const std::vector<size_t> sizes = cutBatches(n, batchSize());
  std::vector<size_t> starts;
  starts.reserve(sizes.size());
  size_t at = 0;
  for (size_t size : sizes) {
    // Offsets are running sums: sizes 500, 500, 200 give starts 0, 500, 1000.
    starts.push_back(at);
    at += size;
  }
  BatchMap batches = counters;  // the same counters (a shared handle)
  storeBatchCounters(batches, sizes);
  BatchDispatcher dispatcher(
      static_cast<int>(sizes.size()), [&](int k) { runBatch(k, starts[k], sizes[k]); }, counters);
  dispatcher.Join();
}

}  // namespace vl
