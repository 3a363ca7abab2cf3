#include "sync/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "data/service_data.h"
#include "base/clock.h"
#include "data/app_config.h"
#include "log/log.h"
#include "support/process.h"
#include "sync/engine.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using testing::ReadFileOr;
using testing::TempDir;
constexpr std::chrono::milliseconds kMinute{60000};

// A schedule on a manual clock. The action records the clock's time when it
// starts and can be held.
class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitLogger(dir_.File("test.log"), 10, 30));
    SetLogLevel(kDebug);
  }
  void TearDown() override {
    Hold(false);
    schedule_.reset();
    SetLogLevel(kInfo);
    CloseLogger();
  }

  void Make() {
    SyncSchedule::Options o;
    o.interval = [this] { return interval_.load(); };
    o.runId = [] { return std::string("RUN"); };
    o.clock = &clock_;
    o.action = [this] {
      std::unique_lock lock(mu_);
      starts_.push_back(clock_.Now() - origin_);
      cv_.notify_all();
      cv_.wait(lock, [this] { return !hold_; });
    };
    schedule_ = std::make_unique<SyncSchedule>(o);
  }

  // Moves the clock on once the tick loop sleeps.
  void Advance(Clock::duration d) {
    clock_.AwaitSleepers(1);
    clock_.Advance(d);
  }
  size_t Runs() {
    std::lock_guard lock(mu_);
    return starts_.size();
  }
  // Waits (without a deadline that matters) until `n` runs have started.
  void WaitForRuns(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return starts_.size() >= n; })) << "runs: " << starts_.size();
  }
  std::vector<Clock::duration> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  std::string LogText() const { return ReadFileOr(LogFileName()); }

  TempDir dir_;
  // The configuration the service's schedule reads (through the engine).
  ServiceData data_;
  ConfigFile& config_ = data_.config;
  ManualClock clock_;
  const Clock::time_point origin_ = clock_.Now();
  std::atomic<int64_t> interval_{60000};
  std::unique_ptr<SyncSchedule> schedule_;
  std::mutex mu_;  // guards starts_, hold_
  std::condition_variable cv_;
  std::vector<Clock::duration> starts_;  // clock time since origin_
  bool hold_ = false;
};

TEST_F(ScheduleTest, IntervalBounds) {
  struct Case {
    int64_t ms;
    bool valid;
  };
  for (Case c : {Case{59999, false}, Case{60000, true}, Case{2592000000, true}, Case{2592000001, false}}) {
    interval_ = c.ms;
    Make();
    schedule_->Start();
    NextSync n = schedule_->Next();
    EXPECT_EQ(n.ScheduleEnabled, c.valid) << c.ms;
    EXPECT_EQ(n.Interval, c.ms);
    EXPECT_EQ(n.Date.IsZero(), !c.valid) << c.ms;
    const bool logged =
        LogText().find("Sync Schedule not initialized. Invalid Sync Interval: " + std::to_string(c.ms)) !=
        std::string::npos;
    EXPECT_EQ(logged, !c.valid) << c.ms;
    schedule_.reset();
  }
}

TEST_F(ScheduleTest, DueDateIsOnePeriodAheadAndMovesWithEachTick) {
  Make();
  const Time before = Time::NowUTC();
  schedule_->Start();
  const Time after = Time::NowUTC();
  const NextSync n = schedule_->Next();
  ASSERT_TRUE(n.ScheduleEnabled);
  EXPECT_EQ(n.Date.OffsetSec(), 0);
  EXPECT_GE(n.Date, before.Add(kMinute)) << n.Date.Format();
  EXPECT_LE(n.Date, after.Add(kMinute)) << n.Date.Format();

  Advance(kMinute - 1ns);
  Advance(1ns);
  WaitForRuns(1);
  EXPECT_EQ(Starts()[0], kMinute);
  EXPECT_EQ(schedule_->Next().Date.Sub(n.Date), kMinute);
  const std::string log = LogText();
  EXPECT_NE(log.find("{id:RUN} Sync Schedule Signal called: true"), std::string::npos);
  EXPECT_NE(log.find("Sync Schedule Active: true"), std::string::npos);
  EXPECT_NE(log.find("INFO: Starting sync..."), std::string::npos);
}

TEST_F(ScheduleTest, SwitchingOffClearsTheDateAndStopsTheRuns) {
  Make();
  schedule_->Start();
  Advance(kMinute);
  WaitForRuns(1);
  schedule_->Stop();
  NextSync n = schedule_->Next();
  EXPECT_FALSE(n.ScheduleEnabled);
  EXPECT_TRUE(n.Date.IsZero());
  clock_.Advance(3 * kMinute);
  schedule_.reset();  // joins the tick loop
  EXPECT_EQ(Runs(), 1u);
  const std::string log = LogText();
  EXPECT_NE(log.find("Sync Schedule Signal called: false"), std::string::npos);
  EXPECT_NE(log.find("Scheduled sync ticker stopped"), std::string::npos);
  EXPECT_NE(log.find("Sync Schedule Active: false"), std::string::npos);
}

TEST_F(ScheduleTest, ChangingTheIntervalTakesEffectAtTheNextSwitchOn) {
  Make();
  schedule_->Start();
  interval_ = 240000;  // four minutes
  schedule_->Stop();
  const Time before = Time::NowUTC();
  schedule_->Start();
  NextSync n = schedule_->Next();
  EXPECT_EQ(n.Interval, 240000);
  EXPECT_GE(n.Date, before.Add(4 * kMinute)) << n.Date.Format();
  // No run at the old interval; the first at the new one.
  Advance(4 * kMinute - 1ns);
  clock_.AwaitSleepers(1);
  EXPECT_EQ(Runs(), 0u);
  clock_.Advance(1ns);
  WaitForRuns(1);
  EXPECT_EQ(Starts()[0], 4 * kMinute);
}

TEST_F(ScheduleTest, AtMostOneTickWaitsWhileARunIsGoing) {
  Make();
  Hold(true);
  schedule_->Start();
  Advance(kMinute);
  WaitForRuns(1);
  clock_.Advance(kMinute * 5 / 2);  // the ticks at 2 and 3 minutes fall during the run
  Hold(false);
  // The first waiting tick runs at once; the other was dropped, so the
  // third run waits for the grid's tick at 4 minutes.
  WaitForRuns(2);
  clock_.AwaitSleepers(1);
  EXPECT_EQ(Runs(), 2u);
  clock_.Advance(kMinute / 2);
  WaitForRuns(3);
  EXPECT_EQ(Starts(), (std::vector<Clock::duration>{kMinute, kMinute * 7 / 2, 4 * kMinute}));
}

TEST_F(ScheduleTest, StopDoesNotWaitForARunningAction) {
  Make();
  Hold(true);
  schedule_->Start();
  Advance(kMinute);
  WaitForRuns(1);
  schedule_->Stop();   // returns while the action is held
  schedule_->Start();  // a new ticker beside the retired, still running loop
  EXPECT_TRUE(schedule_->Next().ScheduleEnabled);
  Hold(false);
  Advance(kMinute);
  WaitForRuns(2);
  EXPECT_EQ(Starts()[1], 2 * kMinute);
  schedule_.reset();  // joins both loops
}

TEST_F(ScheduleTest, ConcurrentCallersAreServedOneAfterTheOther) {
  Make();
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([this, i] {
      for (int k = 0; k < 20; ++k) {
        if ((i + k) % 2 == 0) {
          schedule_->Start();
        } else {
          schedule_->Stop();
        }
        (void)schedule_->Next();
      }
    });
  }
  for (auto& t : callers) t.join();
  schedule_->Start();
  EXPECT_TRUE(schedule_->Next().ScheduleEnabled);
  schedule_->Stop();
  EXPECT_FALSE(schedule_->Next().ScheduleEnabled);
}

// The service's schedule, kept by the serving engine, reads the engine's
// configuration; it is
// created only with a valid interval, and ends with the engine.
TEST_F(ScheduleTest, TheServicesScheduleNeedsAValidIntervalAndEndsWithTheEngine) {
  SyncEngine engine(SyncEngine::Options{.data = &data_});
  AppConfig cfg;
  cfg.SyncInterval = 1000;
  config_.Set(cfg);
  StartSyncSchedule();
  EXPECT_FALSE(GetNextSync().ScheduleEnabled);
  EXPECT_EQ(GetNextSync().Interval, 1000);
  EXPECT_NE(LogText().find("Sync Schedule not initialized. Invalid Sync Interval: 1000"), std::string::npos);

  cfg.SyncInterval = 3600000;
  config_.Set(cfg);
  StartSyncSchedule();
  NextSync n = GetNextSync();
  EXPECT_TRUE(n.ScheduleEnabled);
  EXPECT_EQ(n.Interval, 3600000);
  StopSyncSchedule();
  EXPECT_FALSE(GetNextSync().ScheduleEnabled);

  StartSyncSchedule();
  ASSERT_TRUE(GetNextSync().ScheduleEnabled);
  (void)engine.Stop(std::chrono::steady_clock::now());
  EXPECT_FALSE(GetNextSync().ScheduleEnabled);  // stopped and joined with the engine
}

}  // namespace
}  // namespace vl
