// Webhook alerts end to end: a receiver in the test takes the POSTs of a
// run ending "Failures" (injected cloud 500s), of a deletion-limit hold and
// of a missed schedule (manual clock); a dead receiver never holds up a run,
// and its failures are logged and retried a bounded number of times.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "codec/json.h"
#include "integration/sync_fixture.h"
#include "server/http_server.h"
#include "sync/alerts.h"
#include "sync/schedule.h"

namespace vl::testing {
namespace {

using namespace std::chrono_literals;

// An HTTP listener on loopback that keeps every POST it receives.
class WebhookReceiver {
 public:
  struct Delivery {
    std::string path;
    std::string query;
    std::string contentType;
    std::string body;
    Alert alert;
  };

  WebhookReceiver()
      : server_([this](http::Response& w, http::Request& r) {
          Delivery d{r.Path, r.RawQuery, r.Header("Content-Type"), r.Body, {}};
          (void)json::Decode(r.Body, d.alert);
          {
            std::lock_guard lock(mu_);
            got_.push_back(std::move(d));
            cv_.notify_all();
          }
          w.WriteHeader(204);
        }) {
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    serving_ = std::jthread([this] { (void)server_.Serve(); });
  }
  ~WebhookReceiver() { Stop(); }
  void Stop() {
    server_.Stop();
    serving_ = {};
  }

  int Port() const { return server_.Port(); }
  // Waits until `n` deliveries have come and answers them all.
  std::vector<Delivery> Await(size_t n) {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 120s, [&] { return got_.size() >= n; })) << got_.size() << " deliveries";
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivery> got_;
  http::Server server_;
  std::jthread serving_;
};

class AlertsTest : public SyncFixture {
 protected:
  void SetUp() override {
    SyncFixture::SetUp();
    if (HasFatalFailure()) return;
    url_ = "http://127.0.0.1:" + std::to_string(receiver_.Port()) + "/hook?token=s3cret";
    MakeSender();
  }
  void TearDown() override {
    SyncFixture::TearDown();  // the engine first: it raises alerts through the sender
    sender_.reset();
  }

  // A sender, and an engine that raises its alerts through it.
  void MakeSender() {
    AlertSender::Options o;
    o.url = [this] { return url_; };
    o.backoff = {1s};
    o.clock = &clock_;
    engine_.reset();
    sender_ = std::make_unique<AlertSender>(std::move(o));
    alerts_ = sender_.get();
    RestartEngine(channel_);
  }

  // Three members of Group 001 leave the group.
  void ThreeMembersLeave() {
    std::string ldif = "dn: cn=Group 001,ou=groups," + Slapd::BaseDN() + "\nchangetype: modify\ndelete: member\n";
    int n = 0;
    for (const auto& g : slapd_->Model().groups) {
      if (g.cn != "Group 001") continue;
      for (const auto& dn : g.members) {
        for (const auto& su : slapd_->Model().users) {
          if (su.dn == dn && !su.guidHex.empty() && n < 3) {
            ++n;
            ldif += "member: " + dn + "\n";
          }
        }
      }
    }
    ASSERT_EQ(n, 3);
    ASSERT_EQ(slapd_->Modify(ldif), "");
  }

  static standin::Fault FailingUserPosts(int times) {
    standin::Fault f;
    f.Method = "POST";
    f.Path = "^/api/scim/Users/$";
    f.Status = 500;
    f.Body = R"({"error":"boom"})";
    f.Times = times;
    return f;
  }

  ManualClock clock_;
  WebhookReceiver receiver_;
  std::string url_;
  std::unique_ptr<AlertSender> sender_;
};

TEST_F(AlertsTest, ARunEndingWithFailuresIsPostedWithItsCounts) {
  Select({"Group 001"});
  standin_->AddFault(FailingUserPosts(3));
  const SyncRun run = RunSync();
  ASSERT_EQ(run.Status, "Failures");
  const int64_t members = static_cast<int64_t>(MembersOf({"Group 001"}).size());
  EXPECT_EQ(run.Counts.Failed, 3);
  EXPECT_EQ(run.Counts.Created, members - 3 + 1) << "the users and the group";
  EXPECT_EQ(LoadPreviousSync(store_, run.Id).Counts, run.Counts) << "stored with the run";

  const auto got = receiver_.Await(1);
  EXPECT_EQ(got[0].path, "/hook");
  EXPECT_EQ(got[0].query, "token=s3cret");
  EXPECT_EQ(got[0].contentType, "application/json");
  EXPECT_EQ(got[0].alert.Event, "run_ended");
  EXPECT_EQ(got[0].alert.RunId, run.Id);
  EXPECT_EQ(got[0].alert.Status, "Failures");
  EXPECT_EQ(got[0].alert.Counts, run.Counts);
  for (const std::string& secret : {standin_->options().password, std::string("s3cret"), std::string("127.0.0.1")}) {
    EXPECT_EQ(got[0].body.find(secret), std::string::npos) << secret << " in " << got[0].body;
  }

  // A clean run sends nothing: the next delivery is the one raised after it.
  standin_->ClearFaults();
  ASSERT_EQ(RunSync().Status, kRunComplete);
  sender_->ScheduleMissed(2h);
  const auto next = receiver_.Await(2);
  ASSERT_EQ(next.size(), 2u);
  EXPECT_EQ(next[1].alert.Event, "schedule_missed");
  EXPECT_FALSE(Logged("s3cret"));
  EXPECT_TRUE(Logged("Alert run_ended delivered to http://127.0.0.1:" + std::to_string(receiver_.Port()) +
                     "/hook?*** (HTTP 204)"));
}

TEST_F(AlertsTest, ADeletionLimitHoldIsPosted) {
  Select({"Group 001"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  ThreeMembersLeave();
  AppConfig cfg = config_.Get();
  cfg.DeletionLimit = *DeletionLimit::Parse("1");
  config_.Set(cfg);

  const SyncRun run = RunSync();
  ASSERT_EQ(run.Status, "Failures");
  EXPECT_EQ(run.Counts.Held, 3);
  EXPECT_EQ(run.Counts.Deleted, 0);
  const auto got = receiver_.Await(2);
  EXPECT_EQ(got[0].alert.Event, "deletions_held");
  EXPECT_EQ(got[0].alert.RunId, run.Id);
  EXPECT_EQ(got[0].alert.Message,
            "Deletion limit 1 held this run's deletions: 3 users and 0 groups were not deleted");
  EXPECT_EQ(got[1].alert.Event, "run_ended");
  EXPECT_EQ(got[1].alert.Counts.Held, 3);
}

TEST_F(AlertsTest, AScheduleWithoutACompletedRunIsPosted) {
  ManualClock scheduleClock;
  SyncSchedule::Options o;
  o.interval = [this] { return config_.Get().SyncInterval; };  // one hour
  o.runId = [] { return std::string(); };
  o.clock = &scheduleClock;
  o.action = [] {};  // the scheduled runs never get going
  o.missed = [this](std::chrono::milliseconds window) { sender_->ScheduleMissed(window); };
  SyncSchedule schedule(o);
  schedule.Start();
  scheduleClock.AwaitSleepers(2);
  scheduleClock.Advance(2h);
  const auto got = receiver_.Await(1);
  EXPECT_EQ(got[0].alert.Event, "schedule_missed");
  EXPECT_EQ(got[0].alert.RunId, "");
  EXPECT_EQ(got[0].alert.Message, "No scheduled sync run has completed in 120 minutes (twice the sync interval)");
}

TEST_F(AlertsTest, ADeadReceiverNeverHoldsUpARunAndItsRetriesAreBounded) {
  receiver_.Stop();  // nothing listens on its port any more
  Select({"Group 001"});
  standin_->AddFault(FailingUserPosts(1));
  // The run ends while the sender is still in its back-off (the clock has not moved).
  const SyncRun run = RunSync();
  EXPECT_EQ(run.Status, "Failures");
  EXPECT_EQ(LoadPreviousSync(store_, run.Id).Status, "Failures");
  clock_.AwaitSleepers(1);
  EXPECT_TRUE(Logged("Alert run_ended delivery to http://127.0.0.1:" + std::to_string(receiver_.Port()) +
                     "/hook?*** failed (attempt 1 of 2): "));
  // Another run while the sender waits out its back-off: it goes through too.
  standin_->ClearFaults();
  EXPECT_EQ(RunSync().Status, kRunComplete);
  clock_.Advance(1s);
  for (int i = 0; i < 12000 && !Logged("after 2 attempts, given up"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(Logged("Alert run_ended not delivered to http://127.0.0.1:" + std::to_string(receiver_.Port()) +
                     "/hook?*** after 2 attempts, given up: "))
      << LogText();
  EXPECT_FALSE(Logged("attempt 2 of 2"));
  EXPECT_FALSE(Logged("s3cret"));
}

}  // namespace
}  // namespace vl::testing
