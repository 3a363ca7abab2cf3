#include "sync/run_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "codec/json.h"
#include "support/eventually.h"
#include "unit/data/records_fixture.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using testing::RecordsTest;

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Takes every push from a channel, as the progress broker does.
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<StatusNotifierChannel> ch)
      : thread_([this, ch](std::stop_token st) {
          while (auto v = ch->Receive(st)) {
            std::lock_guard lock(mu_);
            got_.push_back(std::move(*v));
          }
        }) {}

  std::vector<std::string> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Waits until `pred` holds for the pushes received so far.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pred(Got())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mu_;  // guards got_
  std::vector<std::string> got_;
  std::jthread thread_;
};

std::string Percent(const std::string& runJson) { return json::RawMember(runJson, "percentComplete").value_or("?"); }

// Whether any push so far shows the percentage.
bool AnyAt(const std::vector<std::string>& got, const std::string& pct) {
  for (const auto& j : got) {
    if (Percent(j) == pct) return true;
  }
  return false;
}

// A run past gathering with `items` users to add and update.
void StartRun(SyncRun& r, int64_t items) {
  r = SyncRun{};
  r.Status = kRunRunning;
  r.Id = "RUN";
  r.StatusMessages = std::vector<std::string>{};
  r.TotalTime.StartTime = Time::NowUTC();
  r.SyncTasks.GatherData.Items = 6;
  r.SyncTasks.GatherData.ProcessedItems = 6;
  r.SyncTasks.AddUpdateUsers.Items = items;
}

class CurrentRunTest : public RecordsTest {
 protected:
  std::shared_ptr<StatusNotifierChannel> channel_ = std::make_shared<StatusNotifierChannel>();
};

TEST_F(CurrentRunTest, SendStatusHandsTheRunOverAndWaitsForTheReceiver) {
  CurrentRun run(channel_);
  run.Update([](SyncRun& r) { r.Id = "R1"; });
  std::atomic<bool> returned{false};
  std::jthread sender([&] {
    run.SendStatus();
    returned = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(returned.load());
  auto got = channel_->Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, run.JSON());
  sender.join();
  EXPECT_NE(LogText().find("DEBUG: Send the status: 0\n"), std::string::npos) << LogText();
}

// A receiver that stops for good hangs up its channel: a push waiting on it
// gives up (whether it began before or after the hang-up), and later
// pushes, the notifier's included, return at once.
TEST_F(CurrentRunTest, AHungUpChannelEndsWaitingAndLaterPushes) {
  CurrentRun run(channel_);
  std::jthread sender([&] { run.SendStatus(); });
  channel_->Close();
  sender.join();
  EXPECT_TRUE(channel_->Closed());
  run.SendStatus();
  run.Update([](SyncRun& r) {
    StartRun(r, 0);  // nothing to do: 100 % at the first tick
  });
  run.StartStatusNotifier();
  EXPECT_TRUE(testing::Eventually([&] { return !run.NotifierTicking(); }));
}

TEST_F(CurrentRunTest, WithoutAChannelNothingIsPushedOrStarted) {
  CurrentRun run(nullptr);
  run.SendStatus();  // returns at once
  run.StartStatusNotifier();
  EXPECT_FALSE(run.NotifierTicking());
}

// The notifier's ticks on a manual clock: each Tick() lets one tick fall
// once the notifier sleeps and answers the push it makes.
class ManualNotifierTest : public CurrentRunTest {
 protected:
  std::optional<std::string> Tick() {
    clock_.AwaitSleepers(1);
    clock_.Advance(CurrentRun::kTickInterval);
    return channel_->Receive();
  }
  ManualClock clock_;
};

TEST_F(ManualNotifierTest, PushesAtEveryTickUntilDoneThenStopsOnce) {
  CurrentRun run(channel_, clock_);
  BatchMap batches = run.Update([](SyncRun& r) {
    StartRun(r, 10);
    return r.SyncTasks.AddUpdateUsers.Batches;
  });
  run.StartStatusNotifier();
  EXPECT_TRUE(run.NotifierTicking());
  EXPECT_EQ(Percent(Tick().value_or("")), "0");
  EXPECT_EQ(Percent(Tick().value_or("")), "0");
  batches.Store(0, SyncBatch{10, 3, 0});  // a batch task counting, without the run's lock
  EXPECT_EQ(Percent(Tick().value_or("")), "30");
  batches.Store(0, SyncBatch{10, 9, 1});
  EXPECT_EQ(Percent(Tick().value_or("")), "100");

  // It stops by itself: later ticks push nothing.
  ASSERT_TRUE(testing::Eventually([&] { return !run.NotifierTicking(); }));
  clock_.Advance(10 * CurrentRun::kTickInterval);
  EXPECT_FALSE(channel_->ReceiveFor(1ms)) << "no push after the stop";

  const SyncRun now = run.Snapshot();
  EXPECT_EQ(now.PercentComplete, 100);
  EXPECT_EQ(now.SyncTasks.AddUpdateUsers.ProcessedItems, 10);
  const std::string log = LogText();
  EXPECT_EQ(Count(log, "DEBUG: Sync is done.... stop the ticker: 100 Running\n"), 1u) << log;
  EXPECT_EQ(Count(log, "DEBUG: Sync is done.... ticker stopped: 100 Running\n"), 1u) << log;
  EXPECT_EQ(Count(log, "DEBUG: Ticker done\n"), 1u) << log;
  EXPECT_EQ(Count(log, "DEBUG: Sending status...\n"), 4u) << log;
}

TEST_F(ManualNotifierTest, NoTickBeforeTheFirstPeriodAndMissedTicksAreDropped) {
  CurrentRun run(channel_, clock_);
  run.Update([](SyncRun& r) { StartRun(r, 10); });
  run.StartStatusNotifier();
  clock_.AwaitSleepers(1);
  clock_.Advance(CurrentRun::kTickInterval - 1ns);
  clock_.AwaitSleepers(1);  // still asleep just before the first tick
  // Ten periods at once give one push, then the notifier sleeps again
  // (catching up would push once more before sleeping).
  clock_.Advance(10 * CurrentRun::kTickInterval);
  ASSERT_TRUE(channel_->Receive());
  clock_.AwaitSleepers(1);
  EXPECT_EQ(Count(LogText(), "DEBUG: Sending status...\n"), 1u);
}

TEST_F(ManualNotifierTest, ARunWithNothingToDoStopsAtTheFirstTick) {
  CurrentRun run(channel_, clock_);
  run.Update([](SyncRun& r) { StartRun(r, 0); });
  run.StartStatusNotifier();
  EXPECT_EQ(Percent(Tick().value_or("")), "100");
  EXPECT_TRUE(testing::Eventually([&] { return !run.NotifierTicking(); }));
}

TEST_F(ManualNotifierTest, StoppingAbandonsAPushNobodyTakes) {
  CurrentRun run(channel_, clock_);  // nobody receives
  run.Update([](SyncRun& r) { StartRun(r, 10); });
  run.StartStatusNotifier();
  clock_.AwaitSleepers(1);
  clock_.Advance(CurrentRun::kTickInterval);  // the push now waits for a receiver
  run.StopStatusNotifier();                   // returns: the push is abandoned
  EXPECT_FALSE(run.NotifierTicking());

  // A new start replaces a running notifier; the destructor stops it.
  run.StartStatusNotifier();
  run.StartStatusNotifier();
  EXPECT_TRUE(run.NotifierTicking());
}

TEST_F(CurrentRunTest, SaveStoresTheUpdatedRecord) {
  CurrentRun run(nullptr);
  run.Update([](SyncRun& r) {
    StartRun(r, 4);
    r.SyncTasks.AddUpdateUsers.Batches.Store(0, SyncBatch{4, 1, 0});
  });
  ASSERT_TRUE(run.Save(store_));
  EXPECT_EQ(run.Snapshot().PercentComplete, 25);
  EXPECT_EQ(LoadPreviousSync(store_, "RUN").PercentComplete, 25);
}

TEST_F(CurrentRunTest, CheckAndSetIsOneStep) {
  CurrentRun run(nullptr);
  std::atomic<int> started{0};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < 16; ++i) {
      callers.emplace_back([&] {
        const bool mine = run.Update([](SyncRun& r) {
          if (r.Status == kRunStarting || r.Status == kRunRunning) return false;
          r.Status = kRunStarting;
          return true;
        });
        if (mine) started++;
      });
    }
  }
  EXPECT_EQ(started.load(), 1);
}

// Writers change the record while the notifier and readers render it; every
// rendering must be whole JSON. Run under ThreadSanitizer this also shows
// that no access escapes the locks.
TEST_F(CurrentRunTest, WritersAndTheNotifierNeverSeeTornRecords) {
  Receiver rx(channel_);
  CurrentRun run(channel_);
  BatchMap batches = run.Update([](SyncRun& r) {
    StartRun(r, 4000);
    return r.SyncTasks.AddUpdateUsers.Batches;
  });
  run.StartStatusNotifier();
  {
    std::vector<std::jthread> threads;
    for (int w = 0; w < 4; ++w) {
      threads.emplace_back([&, w] {
        for (int i = 0; i < 1000; ++i) {
          batches.Update(w, [](SyncBatch& b) { b.Completed++; });
          if (i % 50 == 0) {
            run.Update([&](SyncRun& r) {
              r.AddStatusMessage("writer " + std::to_string(w) + " at " + std::to_string(i));
              r.SyncTasks.AddUpdateUsers.Status = kTaskRunning;
            });
          }
          if (i % 100 == 0) std::this_thread::sleep_for(20ms);
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(json::Parse(run.JSON())) << "snapshot renders whole";
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ASSERT_TRUE(testing::Eventually([&] { return !run.NotifierTicking(); }));
  ASSERT_TRUE(rx.WaitFor([](const auto& got) { return AnyAt(got, "100"); }));
  for (const auto& j : rx.Got()) ASSERT_TRUE(json::Parse(j)) << j;
  EXPECT_EQ(run.Snapshot().StatusMessages->size(), 80u);
}

}  // namespace
}  // namespace vl
