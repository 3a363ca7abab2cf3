#include "sync/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "data/app_config.h"
#include "log/log.h"
#include "support/process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using testing::ReadFileOr;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// A schedule whose "minute" lasts kMinute: an interval of 60000 ms gives a
// period of kMinute. The action records when it ran and can be held.
class ScheduleTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kMinute{120};

  void SetUp() override {
    ASSERT_TRUE(InitLogger(dir_.File("test.log"), 10, 30));
    SetLogLevel(kDebug);
  }
  void TearDown() override {
    schedule_.reset();
    SetLogLevel(kInfo);
    CloseLogger();
  }

  void Make() {
    SyncSchedule::Options o;
    o.interval = [this] { return interval_.load(); };
    o.runId = [] { return std::string("RUN"); };
    o.millisecond = std::chrono::duration_cast<std::chrono::nanoseconds>(kMinute) / 60000;
    o.action = [this] {
      std::unique_lock lock(mu_);
      starts_.push_back(Clock::now());
      cv_.notify_all();
      cv_.wait(lock, [this] { return !hold_; });
      ends_.push_back(Clock::now());
    };
    schedule_ = std::make_unique<SyncSchedule>(o);
  }

  size_t Runs() {
    std::lock_guard lock(mu_);
    return starts_.size();
  }
  bool WaitForRuns(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return starts_.size() >= n; });
  }
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  std::string LogText() const { return ReadFileOr(LogFileName()); }

  // |a - b| within tolerance.
  static void ExpectNear(const Time& a, const Time& b, std::chrono::milliseconds tolerance) {
    auto d = std::chrono::abs(a.Sub(b));
    EXPECT_LE(d, tolerance) << a.Format() << " vs " << b.Format();
  }

  TempDir dir_;
  std::atomic<int64_t> interval_{60000};
  std::unique_ptr<SyncSchedule> schedule_;
  std::mutex mu_;  // guards starts_, ends_, hold_
  std::condition_variable cv_;
  std::vector<Clock::time_point> starts_, ends_;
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
  NextSync n = schedule_->Next();
  ASSERT_TRUE(n.ScheduleEnabled);
  EXPECT_EQ(n.Date.OffsetSec(), 0);
  ExpectNear(n.Date, before.Add(kMinute), 30ms);
  ASSERT_TRUE(WaitForRuns(1, 5s));
  ExpectNear(schedule_->Next().Date, before.Add(2 * kMinute), 30ms);
  const std::string log = LogText();
  EXPECT_NE(log.find("{id:RUN} Sync Schedule Signal called: true"), std::string::npos);
  EXPECT_NE(log.find("Sync Schedule Active: true"), std::string::npos);
  EXPECT_NE(log.find("INFO: Starting sync..."), std::string::npos);
}

TEST_F(ScheduleTest, SwitchingOffClearsTheDateAndStopsTheRuns) {
  Make();
  schedule_->Start();
  ASSERT_TRUE(WaitForRuns(1, 5s));
  schedule_->Stop();
  NextSync n = schedule_->Next();
  EXPECT_FALSE(n.ScheduleEnabled);
  EXPECT_TRUE(n.Date.IsZero());
  const size_t runs = Runs();
  std::this_thread::sleep_for(3 * kMinute);
  EXPECT_EQ(Runs(), runs);
  const std::string log = LogText();
  EXPECT_NE(log.find("Sync Schedule Signal called: false"), std::string::npos);
  EXPECT_NE(log.find("Scheduled sync ticker stopped"), std::string::npos);
  EXPECT_NE(log.find("Sync Schedule Active: false"), std::string::npos);
}

TEST_F(ScheduleTest, ChangingTheIntervalTakesEffectAtTheNextSwitchOn) {
  Make();
  schedule_->Start();
  interval_ = 240000;  // four "minutes"
  schedule_->Stop();
  const Time switched = Time::NowUTC();
  schedule_->Start();
  NextSync n = schedule_->Next();
  EXPECT_EQ(n.Interval, 240000);
  ExpectNear(n.Date, switched.Add(4 * kMinute), 30ms);
  // No run of the old interval happens after the change.
  std::this_thread::sleep_for(2 * kMinute);
  EXPECT_EQ(Runs(), 0u);
}

TEST_F(ScheduleTest, AtMostOneTickWaitsWhileARunIsGoing) {
  Make();
  Hold(true);
  schedule_->Start();
  ASSERT_TRUE(WaitForRuns(1, 5s));
  std::this_thread::sleep_for(kMinute * 7 / 2);  // ticks at 2, 3 and 4 "minutes" fall in here
  Hold(false);
  ASSERT_TRUE(WaitForRuns(3, 5s));
  std::lock_guard lock(mu_);
  // The first waiting tick runs at once; the others were dropped, so the
  // third run waits for the next tick of the grid.
  EXPECT_LT(starts_[1] - ends_[0], kMinute / 3);
  EXPECT_GT(starts_[2] - starts_[1], kMinute / 3);
}

TEST_F(ScheduleTest, StopDoesNotWaitForARunningAction) {
  Make();
  Hold(true);
  schedule_->Start();
  ASSERT_TRUE(WaitForRuns(1, 5s));
  const auto t0 = Clock::now();
  schedule_->Stop();
  EXPECT_LT(Clock::now() - t0, 1s);
  schedule_->Start();  // a new ticker beside the retired, still running loop
  EXPECT_TRUE(schedule_->Next().ScheduleEnabled);
  Hold(false);
  ASSERT_TRUE(WaitForRuns(2, 5s));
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

// The process-wide schedule reads AppCfg; it is created only with a valid
// interval.
TEST_F(ScheduleTest, ProcessScheduleNeedsAValidInterval) {
  const AppConfig saved = AppCfg();
  AppConfig cfg = saved;
  cfg.SyncInterval = 1000;
  SetAppCfg(cfg);
  StartSyncSchedule();
  EXPECT_FALSE(GetNextSync().ScheduleEnabled);
  EXPECT_EQ(GetNextSync().Interval, 1000);
  EXPECT_NE(LogText().find("Sync Schedule not initialized. Invalid Sync Interval: 1000"), std::string::npos);

  cfg.SyncInterval = 3600000;
  SetAppCfg(cfg);
  StartSyncSchedule();
  NextSync n = GetNextSync();
  EXPECT_TRUE(n.ScheduleEnabled);
  EXPECT_EQ(n.Interval, 3600000);
  StopSyncSchedule();
  EXPECT_FALSE(GetNextSync().ScheduleEnabled);
  ShutdownSyncSchedule();
  SetAppCfg(saved);
}

}  // namespace
}  // namespace vl
