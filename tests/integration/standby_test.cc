// A standby process (-standby) on the data file of a running one, against
// the real binary on the fixture's directory, cloud and data file: it serves
// the standby notice while it waits, takes over when the active process is
// killed in the middle of a run (marking that run interrupted), and a stop
// while it waits ends it cleanly.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "data/app_config.h"
#include "store/store.h"
#include "data/sync_run.h"
#include "integration/admin_http.h"
#include "integration/binary_fixture.h"
#include "integration/sync_fixture.h"
#include "support/eventually.h"

namespace vl::testing {
namespace {

using namespace std::chrono_literals;

class StandbyTest : public BinaryFixture {
 protected:
  void TearDown() override {
    standby_.reset();
    active_.reset();
    SyncFixture::TearDown();
  }

  // Starts the binary on the fixture's configuration; with `standby` it
  // waits for the data file. Answers once something listens on its port.
  std::unique_ptr<Child> StartBinary(int port, bool standby) {
    std::vector<std::string> argv = {VORNLINK_BINARY, "-hostname", "127.0.0.1", "-port", ":" + std::to_string(port),
                                     "-conf-path", dir_.File("vl.config"), "-vorn-host", "127.0.0.1", "-vorn-port",
                                     std::to_string(standin_->port())};
    if (standby) argv.push_back("-standby");
    argv.push_back("vorn-use-tls=false");
    auto child = std::make_unique<Child>(argv, dir_.path());
    EXPECT_TRUE(WaitForPort(port, 60s)) << child->Out() << child->Err();
    return child;
  }

  static std::unique_ptr<RawConn> Get(int port, const std::string& path, const std::string& cookie = "") {
    return AdminRequest(port, "GET", path, cookie);
  }

  // Sends `sig` and answers the exit status, or nullopt when the process
  // is still running `limit` later.
  static std::optional<int> SignalAndWait(Child& child, int sig, std::chrono::seconds limit) {
    EXPECT_EQ(::kill(child.pid(), sig), 0);
    if (!testing::Eventually([&] { return !child.Running(); }, limit)) return std::nullopt;
    return child.Stop();  // reaped already: answers the exit status
  }

  // The standby's answers while it waits: the health route and a page
  // route as plain text, the sign-in page as the notice, each 503.
  void ExpectOnStandby(int port) {
    auto health = Get(port, "/metrics/health");
    EXPECT_EQ(health->Status(), 503) << health->Got();
    EXPECT_NE(health->Got().find("Retry-After: 5"), std::string::npos) << health->Got();
    EXPECT_NE(health->Body().find("This vornlink instance is on standby"), std::string::npos) << health->Got();
    auto status = Get(port, "/sync/list");
    EXPECT_EQ(status->Status(), 503) << status->Got();
    EXPECT_NE(status->Body().find("on standby"), std::string::npos) << status->Got();
    auto login = Get(port, "/login");
    EXPECT_EQ(login->Status(), 503) << login->Got();
    EXPECT_NE(login->Body().find("id=\"standby-notice\""), std::string::npos) << login->Got();
    auto css = Get(port, "/static/css/bootstrap-default.min.css");
    EXPECT_EQ(css->Status(), 200);
  }

  // The cloud holds exactly the selected groups and their members.
  void ExpectConverged() {
    const auto users = CloudUsers();
    const auto groups = CloudGroups();
    std::set<std::string> userIds;
    for (const auto& [ext, u] : users) userIds.insert(ext);
    EXPECT_EQ(userIds, MembersOf(kSelected));
    std::set<std::string> groupIds;
    for (const auto& [ext, g] : groups) groupIds.insert(ext);
    std::set<std::string> selectedIds;
    for (const std::string& name : kSelected) selectedIds.insert(GroupGuid(name));
    EXPECT_EQ(groupIds, selectedIds);
  }

  std::unique_ptr<Child> active_;
  std::unique_ptr<Child> standby_;
};

// kill -9 of the active process while its membership calls hang: the
// standby takes over within seconds, shows the cut run "Failed"
// (interrupted), and its next run makes the cloud equal to the directory.
TEST_F(StandbyTest, AStandbyTakesOverAfterKillNineMarksTheCutRunInterruptedAndConverges) {
  standin_->AddFault({.Method = "PUT", .Path = "/groups/$", .Status = 500, .Body = R"({"error":"busy"})",
                      .HangMs = 3000});

  const int activePort = FreePort();
  active_ = StartBinary(activePort, false);
  ASSERT_FALSE(HasFatalFailure());
  const int standbyPort = FreePort();
  standby_ = StartBinary(standbyPort, true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(standby_->WaitForOutput("On standby: waiting for the data file", 30s)) << standby_->Out();
  ExpectOnStandby(standbyPort);

  const std::string activeCookie = AdminLogin(activePort, kServiceAdminPassword);
  auto started = AdminRequest(activePort, "POST", "/sync/users", activeCookie);
  ASSERT_EQ(started->Status(), 200) << started->Got();
  ASSERT_TRUE(testing::Eventually([&] { return !standin_->State(false).Users.empty(); })) << active_->Out();
  // Still waiting: the active process holds the file for the whole run.
  EXPECT_EQ(Get(standbyPort, "/metrics/health")->Status(), 503);

  const std::optional<int> killed = SignalAndWait(*active_, SIGKILL, 15s);
  ASSERT_TRUE(killed.has_value());
  ASSERT_TRUE(testing::Eventually([&] { return Get(standbyPort, "/metrics/health")->Status() == 200; }, 30s))
      << standby_->Out() << standby_->Err();
  EXPECT_NE(standby_->Out().find("Taking over"), std::string::npos) << standby_->Out();

  const std::string cookie = AdminLogin(standbyPort, kServiceAdminPassword);
  auto list = Get(standbyPort, "/sync/list", cookie);
  ASSERT_EQ(list->Status(), 200) << list->Got();
  EXPECT_NE(list->Body().find(kRunInterruptedMessage), std::string::npos) << list->Body();
  auto appPage = Get(standbyPort, "/setup/app", cookie);
  EXPECT_NE(appPage->Body().find("This instance was started with <code>-standby</code>"), std::string::npos)
      << appPage->Body();

  standin_->ClearFaults();
  auto next = AdminRequest(standbyPort, "POST", "/sync/users", cookie);
  ASSERT_EQ(next->Status(), 200) << next->Got();
  ASSERT_TRUE(testing::Eventually([&] {
    return Get(standbyPort, "/sync/list", cookie)->Body().find("\"status\":\"Complete\"") != std::string::npos;
  })) << standby_->Out();
  const std::optional<int> stopped = SignalAndWait(*standby_, SIGTERM, 15s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(*stopped, 0) << standby_->Out() << standby_->Err();

  auto db = DataStore::Open(dir_.File("vornlink.db"));
  ASSERT_TRUE(db) << db.error().Text();
  db_ = *db;
  store_.Set(db_);
  std::vector<SyncRun> runs = GetSyncRunList(store_);
  ASSERT_EQ(runs.size(), 2u);
  std::sort(runs.begin(), runs.end(), [](const SyncRun& a, const SyncRun& b) { return a.Status > b.Status; });
  EXPECT_EQ(runs[0].Status, kRunFailed) << runs[0].JSON();
  EXPECT_TRUE(runs[0].StatusMessages && std::find(runs[0].StatusMessages->begin(), runs[0].StatusMessages->end(),
                                                  kRunInterruptedMessage) != runs[0].StatusMessages->end())
      << runs[0].JSON();
  EXPECT_EQ(runs[1].Status, kRunComplete) << runs[1].JSON();
  ExpectConverged();
}

// SIGTERM to a standby that waits ends it with status 0 and leaves the
// active process serving on the data file.
TEST_F(StandbyTest, AStopWhileWaitingEndsTheStandbyCleanly) {
  const int activePort = FreePort();
  active_ = StartBinary(activePort, false);
  ASSERT_FALSE(HasFatalFailure());
  const int standbyPort = FreePort();
  standby_ = StartBinary(standbyPort, true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(standby_->WaitForOutput("On standby: waiting for the data file", 30s)) << standby_->Out();

  const std::optional<int> status = SignalAndWait(*standby_, SIGTERM, 15s);
  ASSERT_TRUE(status.has_value()) << "still running 15 s after SIGTERM\n" << standby_->Out();
  EXPECT_EQ(*status, 0) << standby_->Out() << standby_->Err();
  EXPECT_NE(standby_->Out().find("Stopped on standby"), std::string::npos) << standby_->Out();
  EXPECT_EQ(standby_->Out().find("Ready and listening"), std::string::npos) << standby_->Out();

  EXPECT_EQ(Get(activePort, "/metrics/health")->Status(), 200);
  const std::string cookie = AdminLogin(activePort, kServiceAdminPassword);
  auto appPage = Get(activePort, "/setup/app", cookie);
  EXPECT_NE(appPage->Body().find("This instance was started without <code>-standby</code>"), std::string::npos)
      << appPage->Body();
}

}  // namespace
}  // namespace vl::testing
