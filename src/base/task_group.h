// TaskGroup: owner of short background tasks started by request handlers
// (a group list refresh, the start of a removal run), so that no thread is
// detached. Go() starts a task on a thread of its own; finished threads are
// joined by the next Go() or by Wait(); the destructor waits for all.
//
// Thread-safe: mu_ guards tasks_.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>
#include <utility>

#include "base/thread_annotations.h"

namespace vl {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void()> fn) EXCLUDES(mu_) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<Task> finished;
    MutexLock lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    tasks_.push_back(Task{done, std::thread([fn = std::move(fn), done] {
                            fn();
                            done->store(true);
                          })});
    for (Task& t : finished) t.thread.join();  // at their end already
  }

  // Waits until every task started so far has ended.
  void Wait() EXCLUDES(mu_) {
    std::list<Task> all;
    {
      MutexLock lk(mu_);
      all.swap(tasks_);
    }
    for (Task& t : all) t.thread.join();
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::thread thread;
  };
  Mutex mu_;
  std::list<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace vl
