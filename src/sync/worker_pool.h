// The batch workers of a sync engine: a fixed number of long-lived threads
// that run queued jobs first in, first out, so that a run's batches start
// in batch order and their HTTP connections stay warm between runs.
//
// Owned by the engine (sync/engine.h), which stops it last: Stop lets the
// workers finish the queue, then joins them. Thread-safe.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace vl {

class BatchWorkers {
 public:
  explicit BatchWorkers(int threads);
  ~BatchWorkers();  // Stop
  BatchWorkers(const BatchWorkers&) = delete;
  BatchWorkers& operator=(const BatchWorkers&) = delete;

  // Queues `job`. A job must catch its own errors; one that throws is logged
  // and the worker goes on. Submitted after Stop, the job runs on the
  // caller's thread, so that a waiter on it is never left hanging.
  void Submit(std::function<void()> job);
  // Runs the queued jobs to their end, then joins every worker. Idempotent.
  void Stop();

 private:
  void work();
  static void runGuarded(const std::function<void()>& job);

  Mutex mu_;  // guards the fields below
  std::condition_variable_any ready_;
  std::deque<std::function<void()>> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // Filled by the constructor and joined by Stop only: no lock needed.
  std::vector<std::thread> threads_;
  bool joined_ = false;  // Stop's own; Stop is called from the owner's thread
};

}  // namespace vl
