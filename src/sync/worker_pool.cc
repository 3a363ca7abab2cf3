#include "sync/worker_pool.h"

#include "log/log.h"

namespace vl {

BatchWorkers::BatchWorkers(int threads) {
  threads_.reserve(static_cast<size_t>(threads));
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

BatchWorkers::~BatchWorkers() { Stop(); }

void BatchWorkers::Submit(std::function<void()> job) {
  {
    MutexLock lock(mu_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      ready_.notify_one();
      return;
    }
  }
  runGuarded(job);
}

void BatchWorkers::Stop() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  if (joined_) return;
  joined_ = true;
  for (std::thread& t : threads_) t.join();
}

void BatchWorkers::runGuarded(const std::function<void()>& job) {
  // Jobs catch their own errors (BatchDispatcher::runOne); this is the last
  // guard, so that nothing a job throws ends the process.
  try {
    job();
  } catch (...) {
    Log(kError, "Batch worker: a job ended by an exception", Echo::kConsole);
  }
}

void BatchWorkers::work() {
  for (;;) {
    std::function<void()> job;
    {
      MutexLock lock(mu_);
      while (!stopping_ && queue_.empty()) ready_.wait(mu_);
      if (queue_.empty()) return;  // stopping, nothing left
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    runGuarded(job);
  }
}

}  // namespace vl
