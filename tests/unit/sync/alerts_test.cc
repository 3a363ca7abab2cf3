// The alert sender: deliveries and their log lines, retries bounded by the
// back-off list on a manual clock, the bounded queue dropping its oldest
// alert, a stop during a back-off, a webhook that is off, and URL tokens
// kept out of the log. The posts go to a scripted fake.
#include "sync/alerts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "codec/json.h"
#include "log/log.h"
#include "support/process.h"
#include "sync/schedule.h"

namespace vl {
namespace {

using namespace std::chrono_literals;

// Answers the posts from a script (then 204), records them, and can hold
// them at a gate until released.
class FakeWebhook {
 public:
  AlertSender::PostFn Fn() {
    return [this](const std::string& url, const std::string& body) -> Result<int> {
      std::unique_lock lock(mu_);
      posts_.push_back({url, body});
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      if (answers_.empty()) return 204;
      const int answer = answers_.front();
      answers_.pop_front();
      if (answer == 0) return Fail("Post \"" + url + "\": connection refused", ErrorKind::kNetwork);
      return answer;
    };
  }
  // 0: no answer.
  void Script(std::deque<int> answers) {
    std::lock_guard lock(mu_);
    answers_ = std::move(answers);
  }
  void Gate(bool open) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  void AwaitPosts(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return posts_.size() >= n; })) << posts_.size() << " posts";
  }
  std::vector<std::pair<std::string, std::string>> Posts() {
    std::lock_guard lock(mu_);
    return posts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> answers_;
  bool open_ = true;
  std::vector<std::pair<std::string, std::string>> posts_;
};

Alert Named(const std::string& runId) {
  Alert a;
  a.Event = kAlertRunEnded;
  a.RunId = runId;
  a.Status = "Failures";
  a.Message = "Sync run ended Failures";
  a.Counts.Failed = 2;
  return a;
}

class AlertSenderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitLogger(dir_.File("test.log"), 10, 30)); }
  void TearDown() override {
    sender_.reset();
    CloseLogger();
  }

  void Make(std::string url, std::vector<std::chrono::milliseconds> backoff = {1s, 2s}, size_t capacity = 8) {
    url_ = std::move(url);
    AlertSender::Options o;
    o.url = [this] { return url_; };
    o.backoff = std::move(backoff);
    o.capacity = capacity;
    o.clock = &clock_;
    o.post = hook_.Fn();
    sender_ = std::make_unique<AlertSender>(std::move(o));
  }
  std::string LogText() const { return testing::ReadFileOr(LogFileName()); }
  // Waits for a log line holding `text`: the sender logs after each post.
  void AwaitLogged(const std::string& text) {
    for (int i = 0; i < 6000 && LogText().find(text) == std::string::npos; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(LogText().find(text), std::string::npos) << text << "\n" << LogText();
  }

  testing::TempDir dir_;
  ManualClock clock_;
  FakeWebhook hook_;
  std::string url_;
  std::unique_ptr<AlertSender> sender_;
};

TEST_F(AlertSenderTest, DeliversASmallJsonPayloadAndLogsIt) {
  Make("http://127.0.0.1:9/hook");
  Alert a = Named("run-1");
  sender_->Notify(a);
  hook_.AwaitPosts(1);
  AwaitLogged("Alert run_ended delivered to http://127.0.0.1:9/hook (HTTP 204)");
  const auto posts = hook_.Posts();
  EXPECT_EQ(posts[0].first, "http://127.0.0.1:9/hook");
  Alert back;
  ASSERT_TRUE(json::Decode(posts[0].second, back)) << posts[0].second;
  EXPECT_EQ(back.Service, "vornlink");
  EXPECT_EQ(back.Event, "run_ended");
  EXPECT_EQ(back.RunId, "run-1");
  EXPECT_EQ(back.Status, "Failures");
  EXPECT_EQ(back.Counts.Failed, 2);
  for (const char* key : {"\"event\":", "\"message\":", "\"runId\":", "\"status\":", "\"time\":", "\"counts\":"}) {
    EXPECT_NE(posts[0].second.find(key), std::string::npos) << key << " in " << posts[0].second;
  }
}

TEST_F(AlertSenderTest, RetriesAfterEachBackOffThenGivesUpAndGoesOn) {
  // A token in the URL (userinfo and query) must never reach the log.
  Make("https://bot:s3cret@127.0.0.1:9/hook?token=s3cret", {1s, 2s});
  hook_.Script({500, 0, 503});
  sender_->Notify(Named("run-1"));
  hook_.AwaitPosts(1);
  clock_.AwaitSleepers(1);
  EXPECT_EQ(hook_.Posts().size(), 1u) << "no second attempt before the back-off";
  clock_.Advance(999ms);
  clock_.AwaitSleepers(1);
  EXPECT_EQ(hook_.Posts().size(), 1u);
  clock_.Advance(1ms);
  hook_.AwaitPosts(2);
  clock_.AwaitSleepers(1);
  clock_.Advance(2s);
  hook_.AwaitPosts(3);
  AwaitLogged("Alert run_ended not delivered to https://***@127.0.0.1:9/hook?*** after 3 attempts, given up: HTTP 503");

  // The thread goes on with the next alert; the first one was tried three times.
  sender_->Notify(Named("run-2"));
  hook_.AwaitPosts(4);
  AwaitLogged("Alert run_ended delivered to");
  const auto posts = hook_.Posts();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_NE(posts[3].second.find("run-2"), std::string::npos);

  const std::string log = LogText();
  EXPECT_NE(log.find("failed (attempt 1 of 3): HTTP 500; next attempt in 1s"), std::string::npos) << log;
  EXPECT_NE(log.find("failed (attempt 2 of 3): Post \"https://***@127.0.0.1:9/hook?***\": connection refused; "
                     "next attempt in 2s"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(AlertSenderTest, AFullQueueDropsItsOldestAlert) {
  Make("http://127.0.0.1:9/hook", {1s}, 2);
  hook_.Gate(false);
  sender_->Notify(Named("A"));
  hook_.AwaitPosts(1);  // A is being posted; the queue is empty
  for (const char* id : {"B", "C", "D"}) sender_->Notify(Named(id));
  EXPECT_EQ(sender_->Queued(), 2u);
  AwaitLogged("Alert queue full (2): dropped the oldest alert, run_ended");
  hook_.Gate(true);
  hook_.AwaitPosts(3);
  AwaitLogged("delivered");
  std::vector<std::string> ids;
  for (const auto& [url, body] : hook_.Posts()) {
    Alert a;
    ASSERT_TRUE(json::Decode(body, a));
    ids.push_back(a.RunId);
  }
  // D may still be on its way; B never goes.
  ASSERT_GE(ids.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 3), (std::vector<std::string>{"A", "C", "D"}));
}

TEST_F(AlertSenderTest, StopEndsABackOffAtOnceAndAnEmptyUrlSendsNothing) {
  Make("");
  sender_->Notify(Named("off"));
  EXPECT_EQ(sender_->Queued(), 0u);
  EXPECT_TRUE(hook_.Posts().empty());

  url_ = "http://127.0.0.1:9/hook";  // read at each Notify and attempt
  hook_.Script({500});
  sender_->Notify(Named("run-1"));
  hook_.AwaitPosts(1);
  clock_.AwaitSleepers(1);
  sender_->Stop();  // the clock never reaches the back-off's end
  EXPECT_NE(LogText().find("Alert run_ended not delivered, the service is stopping"), std::string::npos)
      << LogText();
  EXPECT_EQ(hook_.Posts().size(), 1u);
}

// The schedule's missed-run watch, on a manual clock.
class MissedRunWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitLogger(dir_.File("test.log"), 10, 30));
    SyncSchedule::Options o;
    o.interval = [] { return int64_t{60000}; };
    o.runId = [] { return std::string("RUN"); };
    o.clock = &clock_;
    o.action = [] {};
    o.missed = [this](std::chrono::milliseconds window) {
      std::lock_guard lock(mu_);
      windows_.push_back(window);
      cv_.notify_all();
    };
    schedule_ = std::make_unique<SyncSchedule>(o);
  }
  void TearDown() override {
    schedule_.reset();
    CloseLogger();
  }
  // Moves the clock on once the tick loop and the watch both sleep, then
  // waits until both sleep again (each has handled its wake-up).
  void Advance(std::chrono::minutes d) {
    clock_.AwaitSleepers(2);
    clock_.Advance(d);
    clock_.AwaitSleepers(2);
  }
  size_t Missed() {
    std::lock_guard lock(mu_);
    return windows_.size();
  }

  testing::TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<SyncSchedule> schedule_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::chrono::milliseconds> windows_;
};

TEST_F(MissedRunWatchTest, AlertsOncePerWindowWithoutACompletedRun) {
  schedule_->Start();
  Advance(1min);
  EXPECT_EQ(Missed(), 0u) << "one interval is not late";
  Advance(1min);
  ASSERT_EQ(Missed(), 1u) << "two intervals without a run's end";
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(windows_[0], 120000ms);
  }
  EXPECT_NE(testing::ReadFileOr(LogFileName()).find("No sync run has completed within twice the sync interval"),
            std::string::npos);
  Advance(2min);
  EXPECT_EQ(Missed(), 1u) << "not again while the same stall goes on";

  // A run ends: a new window of two intervals starts from it.
  schedule_->RunEnded();
  Advance(1min);
  EXPECT_EQ(Missed(), 1u);
  Advance(1min);
  EXPECT_EQ(Missed(), 2u) << "two intervals after the run's end";

  // Switched off: no watch.
  schedule_->Stop();
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_EQ(Missed(), 2u);
}

}  // namespace
}  // namespace vl
