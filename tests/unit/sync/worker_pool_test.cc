// The batch workers: the queue is run to its end before Stop returns, a
// job's exception ends only that job, and a job submitted once the workers
// have stopped still runs, so a dispatcher waiting on it never hangs.
#include "sync/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

namespace vl {
namespace {

TEST(BatchWorkersTest, StopRunsTheQueuedJobsToTheirEndFirst) {
  std::atomic<int> ran{0};
  std::latch release(1);
  BatchWorkers workers(2);
  // Both workers held, so the counting jobs wait in the queue.
  for (int i = 0; i < 2; ++i) {
    workers.Submit([&] {
      release.wait();
      ++ran;
    });
  }
  workers.Submit([] { throw std::runtime_error("one job fails"); });
  for (int i = 0; i < 5; ++i) workers.Submit([&] { ++ran; });
  std::jthread stopper([&] { workers.Stop(); });
  release.count_down();
  stopper.join();
  EXPECT_EQ(ran.load(), 7);
}

TEST(BatchWorkersTest, AJobSubmittedAfterTheStopRunsOnTheCallersThread) {
  BatchWorkers workers(1);
  workers.Stop();
  std::thread::id ranOn;
  workers.Submit([&] { ranOn = std::this_thread::get_id(); });
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  workers.Stop();  // again: nothing left to do
}

}  // namespace
}  // namespace vl
