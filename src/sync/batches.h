// The batching every task of a sync run shares.
//
// Batching: N items are cut into batches of batchSize(); the counters of
// every batch (Items = its size) are stored in the task's BatchMap before any
// batch runs; the batches are then queued, in batch order, to a fixed pool of
// kMaxConcurrentBatches long-lived worker threads (so each worker's HTTP
// connection stays open from batch to batch and from run to run). Each batch
// handles its items one after the other, so at most kMaxConcurrentBatches
// cloud requests of one task are in flight at once.
#pragma once

#include <cstddef>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "data/sync_run.h"
#include "sync/run_credentials.h"
#include "sync/tasks.h"

namespace vl {

inline constexpr int kMaxConcurrentBatches = 20;

// Batch sizes for n items: while more than b remain, b; the rest (1 to b)
// is the last batch. n == 0 gives one empty batch. b <= 0 counts as 500.
std::vector<size_t> cutBatches(size_t n, int b);

// Stores the counters of every batch (Items = size, none completed or
// failed) under its number, counted from 0.
void storeBatchCounters(BatchMap& batches, const std::vector<size_t>& sizes);

// Runs runBatch(k) for k = 0 .. count-1 on the serving engine's
// kMaxConcurrentBatches batch workers (runWorkers, sync/tasks.h), started in
// batch order (first in, first out). The destructor (or Join) waits until every batch has ended.
//
// A batch that has not begun when the service's stop is requested
// (runStopRequested, sync/tasks.h) is skipped. An exception escaping
// runBatch(k) ends that batch only: it is logged (ERROR, tagged with the
// run id) and, with `counters` given, every item of batch k not yet counted
// counts as failed, so the task's summary stays true. The worker goes on.
class BatchDispatcher {
 public:
  BatchDispatcher(int count, std::function<void(int)> runBatch, std::optional<BatchMap> counters = std::nullopt);
  ~BatchDispatcher();
  BatchDispatcher(const BatchDispatcher&) = delete;
  BatchDispatcher& operator=(const BatchDispatcher&) = delete;
  void Join();

 private:
  void runOne(int k);
  void failBatch(int k, const char* what);

  const std::function<void(int)> runBatch_;
  const std::optional<BatchMap> counters_;
  Mutex mu_;  // guards left_
  std::condition_variable_any done_;
  int left_ GUARDED_BY(mu_);  // batches not yet finished
};

// Shared by the batch threads of one task, read-only while they run.
struct TaskContext {
  std::string RunId;      // tags the task's log lines
  RunCredentials& Cloud;  // each request takes its own copy of the parameters
  BatchMap Batches;       // the task's counters (a shared handle)

  // The context of the task's cloud requests.
  RequestContext Request() const { return Cloud.Context(RunId); }
};

// Marks `task` of the current run "Running" (its start time taken from the
// one clock of task times) and answers its context for the batches.
TaskContext beginTask(SyncTaskField task, RunCredentials& cloud);

// Runs a task's `n` items in batches: cuts them (cutBatches, batchSize()),
// stores every batch's counters in `counters` (storeBatchCounters), then
// runs runBatch(k, first, count) for batch k, items first .. first+count-1,
// through a BatchDispatcher, and returns once every batch has ended.
void runInBatches(size_t n, const BatchMap& counters,
                  const std::function<void(int k, size_t first, size_t count)>& runBatch);

}  // namespace vl
