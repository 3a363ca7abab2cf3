/*
 * Runs queued jobs on a thread pool that grows on demand and shrinks back toward its minimum.
 * Enqueue queues a job and starts a thread when the queued jobs outnumber the idle workers. Each
 * worker waits up to linger_ for work. A surplus worker that times out records its own list
 * position in finished_, and the next Enqueue joins it and erases it. Shutdown sets stopping_,
 * after which the workers drain the queue and exit.
 */
#include "server/worker_pool.h"

#include <algorithm>
#include <chrono>

namespace vl::http {

// The minimum is at least 1 and the maximum at least the minimum, so (0, 0) gives one thread and
// (4, 2) gives four.
WorkerPool::WorkerPool(size_t minThreads, size_t maxThreads, std::atomic<size_t>& busy,
                       std::chrono::milliseconds linger)
    : min_(std::max<size_t>(1, minThreads)), max_(std::max(maxThreads, min_)), linger_(linger), busy_(busy) {
  MutexLock lock(mu_);
  for (size_t i = 0; i < min_; ++i) spawnLocked();
}

WorkerPool::~WorkerPool() { Shutdown(); }

void WorkerPool::Enqueue(std::function<void()> fn) {
  MutexLock lock(mu_);
  reapLocked();
  jobs_.push_back(std::move(fn));
  // With 3 idle workers and 4 queued jobs, one more thread starts, so the extra job does not wait
  // behind a busy worker.
  if (jobs_.size() > idle_ && live_ < max_) spawnLocked();
  cv_.notify_one();
}

void WorkerPool::Shutdown() {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  // Threads are only added under the lock while not stopping, so the list
  // is final now; join outside the lock because workers take it to exit.
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerPool::spawnLocked() {
  ++live_;
  threads_.emplace_back();
  // The thread receives its own list position so it can hand it to finished_ when it exits; list
  // iterators stay valid while other elements are erased.
  auto it = std::prev(threads_.end());
  *it = std::thread([this, it] { work(it); });
}

void WorkerPool::reapLocked() {
  for (auto& it : finished_) {
    // The worker is already past its loop, so the join waits only for its final unlock.
    if (it->joinable()) it->join();
    threads_.erase(it);
  }
  finished_.clear();
}

void WorkerPool::work(std::list<std::thread>::iterator self) {
  mu_.lock();
  for (;;) {
    ++idle_;
    const auto deadline = std::chrono::steady_clock::now() + linger_;
    // Repeats on spurious wakeups and ends on queued work, on stopping, or when the linger
    // deadline passes.
    while (jobs_.empty() && !stopping_ && cv_.wait_until(mu_, deadline) == std::cv_status::no_timeout) {
    }
    const bool gotWork = !jobs_.empty() || stopping_;
    --idle_;
    if (jobs_.empty()) {
      if (stopping_) break;
      // Only a worker that timed out idle while more than min_ are live retires; the others wait
      // again.
      if (!gotWork && live_ > min_) {
        finished_.push_back(self);
        break;
      }
      continue;
    }
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    // The job runs without the lock, so Enqueue and the other workers keep going meanwhile.
    mu_.unlock();
    ++busy_;
    fn();
    --busy_;
    mu_.lock();
  }
  --live_;
  mu_.unlock();
}

}  // namespace vl::http
