// The request workers: a pool that adds a thread whenever every thread is
// busy (up to maxThreads) and lets surplus threads go after `linger` without
// work, so open streams never hold up page requests and a burst of closed
// streams does not keep its threads for long.
//
// Thread-safety: Enqueue and Shutdown may be called from any thread.
// Shutdown runs the queued jobs' remaining workers to their end and joins
// every thread; no thread outlives the pool.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace vl::http {

class WorkerPool {
 public:
  // `busy` counts the jobs running now (read by Server::Workers).
  WorkerPool(size_t minThreads, size_t maxThreads, std::atomic<size_t>& busy,
             std::chrono::milliseconds linger = std::chrono::seconds(60));
  ~WorkerPool();  // Shutdown
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Enqueue(std::function<void()> fn);
  // Lets the workers finish the queue, then joins them. Idempotent.
  void Shutdown();

 private:
  void spawnLocked() REQUIRES(mu_);
  void reapLocked() REQUIRES(mu_);
  void work(std::list<std::thread>::iterator self) EXCLUDES(mu_);

  const size_t min_;
  const size_t max_;
  const std::chrono::milliseconds linger_;
  std::atomic<size_t>& busy_;

  Mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  // Added and erased under mu_; Shutdown walks it unlocked once stopping_
  // is set, when no thread adds or erases any more.
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> finished_ GUARDED_BY(mu_);  // exited, not yet joined
  size_t live_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace vl::http
