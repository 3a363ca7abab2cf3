#include "sync/batches.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/strings.h"
#include "data/current_run.h"
#include "log/log.h"
#include "sync/tasks.h"

namespace vl {

// ---- batching

std::vector<size_t> cutBatches(size_t n, int b) {
  const size_t size = b > 0 ? static_cast<size_t>(b) : static_cast<size_t>(kDefaultBatchSize);
  std::vector<size_t> sizes;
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

namespace {

// The batch workers: kMaxConcurrentBatches threads that live as long as the
// process (joined by the destructor at exit) and take queued batches first
// in, first out. Long-lived, so the HTTP client's per-thread connection
// (cloud/http_client) is reused by every batch a worker runs.
class BatchWorkers {
 public:
  BatchWorkers() {
    for (int i = 0; i < kMaxConcurrentBatches; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BatchWorkers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void Submit(std::function<void()> job) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping, nothing left
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      // Jobs catch their own errors (BatchDispatcher::runOne); this is the
      // last guard, so that nothing a job throws ends the process.
      try {
        job();
      } catch (...) {
        Log(kError, "Batch worker: a job ended by an exception", true);
      }
    }
  }

  std::mutex mu_;  // guards queue_ and stopping_
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // const after construction
};

BatchWorkers& batchWorkers() {
  static BatchWorkers workers;
  return workers;
}

}  // namespace

BatchDispatcher::BatchDispatcher(int count, std::function<void(int)> runBatch, std::optional<BatchMap> counters)
    : runBatch_(std::move(runBatch)), counters_(std::move(counters)), left_(count) {
  for (int k = 0; k < count; ++k) {
    batchWorkers().Submit([this, k] {
      runOne(k);
      std::lock_guard lock(mu_);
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
      unfinished = std::max<int64_t>(0, b.Items - b.Completed - b.Failed);
      b.Failed += unfinished;
    });
  }
  LogId(kError, CurrentRunId(),
        Sprintf("Batch %d ended by an error: %s; its %lld unfinished items count as failed", k, what,
                static_cast<long long>(unfinished)),
        true);
}

BatchDispatcher::~BatchDispatcher() { Join(); }

void BatchDispatcher::Join() {
  std::unique_lock lock(mu_);
  done_.wait(lock, [&] { return left_ == 0; });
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
