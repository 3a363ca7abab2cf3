// The service's stop end to end, against the real binary on the fixture's
// directory, cloud and data file: SIGTERM or SIGINT ends it with status 0,
// a run cut short is stored "Failed" with the stop's message and the next run
// puts the cloud right; a run left "Running" by a process that died is shown
// "Failed" (interrupted) after the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "data/app_config.h"
#include "store/store.h"
#include "data/sync_run.h"
#include "integration/admin_http.h"
#include "integration/binary_fixture.h"
#include "integration/sync_fixture.h"
#include "sync/engine.h"
#include "support/eventually.h"

namespace vl::testing {
namespace {

using namespace std::chrono_literals;

bool HasMessage(const NullableList<std::string>& messages, const std::string& text) {
  return messages && std::find(messages->begin(), messages->end(), text) != messages->end();
}

class ShutdownTest : public BinaryFixture {
 protected:
  void TearDown() override {
    child_.reset();
    SyncFixture::TearDown();
  }

  void OpenDB() {
    auto db = DataStore::Open(dir_.File("vornlink.db"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    store_.Set(db_);
  }

  void StartBinary() {
    port_ = FreePort();
    child_ = std::make_unique<Child>(
        std::vector<std::string>{VORNLINK_BINARY, "-hostname", "127.0.0.1", "-port", ":" + std::to_string(port_),
                                 "-conf-path", dir_.File("vl.config"), "-vorn-host", "127.0.0.1", "-vorn-port",
                                 std::to_string(standin_->port()), "vorn-use-tls=false"},
        dir_.path());
    ASSERT_TRUE(WaitForPort(port_, 60s)) << child_->Out() << child_->Err();
  }

  // Sends `sig` and answers the exit status, or nullopt when the process
  // is still running `limit` later.
  std::optional<int> SignalAndWait(int sig, std::chrono::seconds limit) {
    EXPECT_EQ(::kill(child_->pid(), sig), 0);
    if (!testing::Eventually([&] { return !child_->Running(); }, limit)) return std::nullopt;
    return child_->Stop();  // reaped already: answers the exit status
  }

  std::unique_ptr<RawConn> Request(const std::string& method, const std::string& path, const std::string& cookie,
                                   const std::string& form = "") {
    return AdminRequest(port_, method, path, cookie, form);
  }

  std::string Login() { return AdminLogin(port_, kServiceAdminPassword); }

  // The cloud holds exactly the selected groups and their members, each
  // member in the cloud groups of the selected groups that list it.
  void ExpectConverged() {
    const auto users = CloudUsers();
    const auto groups = CloudGroups();
    const auto state = standin_->State(false);
    std::set<std::string> userIds;
    for (const auto& [ext, u] : users) userIds.insert(ext);
    EXPECT_EQ(userIds, MembersOf(kSelected));
    for (const std::string& name : kSelected) EXPECT_TRUE(groups.contains(GroupGuid(name))) << name;
    for (const auto& [ext, u] : users) {
      std::set<int64_t> expected;
      for (const std::string& name : kSelected) {
        if (MembersOf({name}).contains(ext)) expected.insert(groups.at(GroupGuid(name)).Id);
      }
      const auto m = state.Memberships.find(std::to_string(u.Id));
      std::set<int64_t> got;
      if (m != state.Memberships.end()) got.insert(m->second.begin(), m->second.end());
      EXPECT_EQ(got, expected) << ext;
    }
  }

  int port_ = 0;
  std::unique_ptr<Child> child_;
};

// SIGTERM while the run's membership calls hang for three seconds: the run
// starts nothing more, its requests in flight end, it is stored "Failed"
// with the stop's message, and the process exits 0. The next run, in a new
// process on the same data file, makes the cloud equal to the directory.
TEST_F(ShutdownTest, SigtermDuringARunStoresItFailedAndTheNextRunConverges) {
  standin_->AddFault({.Method = "PUT", .Path = "/groups/$", .Status = 500, .Body = R"({"error":"busy"})",
                      .HangMs = 3000});
  StartBinary();
  ASSERT_FALSE(HasFatalFailure());
  const std::string cookie = Login();
  auto started = Request("POST", "/sync/users", cookie);
  ASSERT_EQ(started->Status(), 200) << started->Got();
  ASSERT_NE(started->Body().find("\"status\":\"Running\""), std::string::npos) << started->Body();
  // A created user shows the run inside its user step, whose membership
  // call then hangs: the run cannot end before the signal.
  ASSERT_TRUE(testing::Eventually([&] { return !standin_->State(false).Users.empty(); })) << child_->Out();

  const std::optional<int> status = SignalAndWait(SIGTERM, 15s);
  ASSERT_TRUE(status.has_value()) << "still running 15 s after SIGTERM\n" << child_->Out();
  EXPECT_EQ(*status, 0) << child_->Out() << child_->Err();
  EXPECT_EQ(standin_->State(false).InFlight, 0);

  OpenDB();
  const std::vector<SyncRun> runs = GetSyncRunList(store_);
  ASSERT_EQ(runs.size(), 1u);
  const SyncRun& stopped = runs[0];
  EXPECT_EQ(stopped.Status, kRunFailed);
  EXPECT_EQ(stopped.PercentComplete, 100);
  EXPECT_TRUE(HasMessage(stopped.StatusMessages, kRunStoppedMessage)) << stopped.JSON();
  EXPECT_EQ(stopped.SyncTasks.AddUpdateGroups.Status, kTaskSuccess);
  EXPECT_EQ(stopped.SyncTasks.AddUpdateUsers.Status, kTaskFailed);
  EXPECT_TRUE(HasMessage(stopped.SyncTasks.AddUpdateUsers.StatusMessages, kRunStoppedMessage));
  EXPECT_EQ(stopped.SyncTasks.DeleteUsers.Status, kTaskNotStarted);
  EXPECT_LT(stopped.SyncTasks.AddUpdateUsers.ProcessedItems, stopped.SyncTasks.AddUpdateUsers.Items);

  standin_->ClearFaults();
  SetLogLevel(kInfo);
  const SyncRun next = RunSync();
  EXPECT_EQ(next.Status, kRunComplete) << next.JSON();
  ExpectConverged();
}

// With nothing going on, either signal ends the process promptly with
// status 0, and the data file opens with everything in it.
TEST_F(ShutdownTest, AnIdleServiceStopsOnEitherSignalWithItsDataIntact) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    StartBinary();
    ASSERT_FALSE(HasFatalFailure());
    const std::optional<int> status = SignalAndWait(sig, 15s);
    ASSERT_TRUE(status.has_value()) << child_->Out();
    EXPECT_EQ(*status, 0) << child_->Out() << child_->Err();
    EXPECT_NE(child_->Out().find("Stopped"), std::string::npos) << child_->Out();

    OpenDB();
    const SyncConfig stored = LoadSyncConfig(config_);
    EXPECT_EQ(stored.ADConnParams.BaseDN, Slapd::BaseDN());
    EXPECT_EQ(stored.VornConnParams.Port, std::to_string(standin_->port()));
    AppConfig cfg = config_.Get();
    cfg.LocalAdminPassword.clear();
    ASSERT_TRUE(config_.LoadAdminPassword(cfg));
    EXPECT_EQ(cfg.LocalAdminPassword, kServiceAdminPassword);
    ReleaseDB();
  }
}

// A run stored "Running" by a process that died mid-run is shown "Failed",
// interrupted, once the service has started again; nothing else in it
// changes, and a finished run is left alone.
TEST_F(ShutdownTest, ARunLeftRunningIsMarkedInterruptedAtTheNextStart) {
  OpenDB();
  SyncRun left;
  left.Id = "left-running";
  left.Status = kRunRunning;
  left.TotalTime = SyncTime{Time::NowUTC().Add(-std::chrono::hours(1)), 12.5};
  left.SyncTasks.GatherData.Status = kTaskSuccess;
  left.SyncTasks.AddUpdateGroups.Status = kTaskRunning;
  left.SyncTasks.AddUpdateGroups.Items = 4;
  left.StatusMessages = std::vector<std::string>{"earlier message"};
  SyncRun done = left;
  done.Id = "complete";
  done.Status = kRunComplete;
  ASSERT_TRUE(db_->WriteKeyValTTL(kSyncKeyPrefix + left.Id, json::Encode(left), kSyncRunTTLSeconds));
  ASSERT_TRUE(db_->WriteKeyValTTL(kSyncKeyPrefix + done.Id, json::Encode(done), kSyncRunTTLSeconds));
  ReleaseDB();

  StartBinary();
  ASSERT_FALSE(HasFatalFailure());
  const std::string cookie = Login();
  auto list = Request("GET", "/sync/list", cookie);
  ASSERT_EQ(list->Status(), 200) << list->Got();
  EXPECT_NE(list->Body().find(kRunInterruptedMessage), std::string::npos) << list->Body();
  const std::optional<int> status = SignalAndWait(SIGTERM, 15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);

  OpenDB();
  const SyncRun mended = LoadPreviousSync(store_, left.Id);
  EXPECT_EQ(mended.Status, kRunFailed);
  EXPECT_EQ(mended.PercentComplete, 100);
  EXPECT_EQ(mended.StatusMessages,
            (NullableList<std::string>{std::vector<std::string>{"earlier message", kRunInterruptedMessage}}));
  EXPECT_EQ(mended.SyncTasks.AddUpdateGroups.Status, kTaskFailed);
  EXPECT_EQ(mended.SyncTasks.GatherData.Status, kTaskSuccess);
  EXPECT_EQ(mended.TotalTime.RuntimeSeconds, 12.5);
  EXPECT_EQ(mended.TotalTime.StartTime, left.TotalTime.StartTime);
  EXPECT_EQ(LoadPreviousSync(store_, done.Id).JSON(), done.JSON());
}

// The engine's side of the stop, in this process: a run whose requests
// outlast the wait is ended by EndStoppedRun, and its own thread, when its
// requests come back, neither saves over that end nor starts anything more.
// The stop holds for the fixture's engine; the next test has its own.
using RunStopTest = SyncFixture;

TEST_F(RunStopTest, ARunHeldUpPastTheWaitIsEndedOnceAsStopped) {
  Select({"Group 001", "Group 002"});
  SetBatchSize(2);
  standin_->AddFault({.Method = "PUT", .Path = "/groups/$", .Body = "{}", .HangMs = 4000});
  StartSync(LoadSyncConfig(config_));
  ASSERT_EQ(vl::Run().Snapshot().Status, kRunRunning);
  ASSERT_TRUE(testing::Eventually([&] { return !standin_->State(false).Users.empty(); }));

  StopSync();
  // The membership calls hang for four seconds: the run cannot end sooner.
  EXPECT_FALSE(WaitForSyncRunFor(1s));
  EXPECT_TRUE(EndStoppedRun());
  EXPECT_FALSE(EndStoppedRun());  // ended already
  const std::string id = vl::Run().Snapshot().Id;
  const SyncRun ended = LoadPreviousSync(store_, id);
  EXPECT_EQ(ended.Status, kRunFailed);
  EXPECT_TRUE(HasMessage(ended.StatusMessages, kRunStoppedMessage)) << ended.JSON();
  EXPECT_EQ(ended.SyncTasks.AddUpdateUsers.Status, kTaskFailed);

  standin_->ClearLog();
  EXPECT_TRUE(WaitForSyncRunFor(60s));
  EXPECT_EQ(LoadPreviousSync(store_, id).JSON(), ended.JSON());
  for (const std::string& r : Requests()) EXPECT_FALSE(r.starts_with("DELETE ")) << r;

  // No run starts while the service is stopping.
  StartSync(LoadSyncConfig(config_));
  EXPECT_EQ(vl::Run().Snapshot().Id, id);
}

}  // namespace
}  // namespace vl::testing
