// The whole service in this process: started from its flags on its own
// files (configuration, data file, log), synced over its web application
// against the test's directory and the stand-in cloud, stopped, and started
// again on other files, twice. Each stop leaves no thread of the service
// behind and its data file with the run it made.
#include "app/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/flags.h"
#include "data/app_config.h"
#include "store/store.h"
#include "data/sync_config.h"
#include "data/sync_run.h"
#include "integration/admin_http.h"
#include "integration/sync_fixture.h"
#include "sync/engine.h"

namespace vl::testing {
namespace {

using namespace std::chrono_literals;

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class ServiceLifecycleTest : public SyncFixture {
 protected:
  const std::set<std::string> kSelected = {"Group 001", "Group 002"};

  void SetUp() override {
    SyncFixture::SetUp();
    if (HasFatalFailure()) return;
    Select(kSelected);
    sync_ = LoadSyncConfig(config_);
    base_ = config_.Get();
    // The service brings its own engine, store and log.
    engine_.reset();
    store_.Set(nullptr);
    db_.reset();
    CloseLogger();
  }

  // A configuration file and a data file holding the fixture's sync
  // settings, in `folder`; answers the service's flags.
  Flags Files(const std::string& folder) {
    std::filesystem::create_directories(folder);
    AppConfig cfg = base_;
    cfg.AppConfigFilePath = folder + "/vl.config";
    cfg.DataFilePath = folder + "/vornlink.db";
    cfg.LogFilePath = folder + "/logs/vornLink.log";
    cfg.LocalAdminName = "admin";
    cfg.LocalAdminPassword = kServiceAdminPassword;
    cfg.BatchSize = 2;
    {
      // The admin password is kept in the data file, beside the settings.
      auto db = DataStore::Open(cfg.DataFilePath);
      EXPECT_TRUE(db) << db.error().Text();
      if (!db) return {};
      store_.Set(*db);
      EXPECT_TRUE(sync_.Save(config_));
      EXPECT_TRUE(config_.Save(cfg));
      store_.Set(nullptr);
    }
    ParsedCommandLine parsed = getCommandLineFlags(
        "vornlink", {"-hostname", "127.0.0.1", "-port", ":0", "-conf-path", cfg.AppConfigFilePath, "-vorn-host",
                     "127.0.0.1", "-vorn-port", std::to_string(standin_->port()), "vorn-use-tls=false"});
    EXPECT_EQ(parsed.exitCode, -1) << parsed.errText;
    return parsed.flags;
  }

  // The runs stored in the data file at `path`.
  std::vector<SyncRun> StoredRuns(const std::string& path) {
    auto db = DataStore::Open(path);
    EXPECT_TRUE(db) << db.error().Text();
    if (!db) return {};
    store_.Set(*db);
    std::vector<SyncRun> runs = GetSyncRunList(store_);
    store_.Set(nullptr);
    return runs;
  }

  SyncConfig sync_;
  AppConfig base_;
};

TEST_F(ServiceLifecycleTest, StartsSyncsAndStopsTwiceOnOtherFilesInOneProcess) {
  const size_t threadsBefore = threadCount();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    standin_->Reset();
    const std::string folder = dir_.File("service" + std::to_string(round));
    const Flags flags = Files(folder);
    ASSERT_FALSE(HasFailure());

    auto service = Service::Start(flags);
    ASSERT_TRUE(service) << service.error().Text();
    Status served = Ok();
    std::thread serving([&] { served = (*service)->Serve(); });
    const int port = (*service)->Port();
    ASSERT_GT(port, 0);

    const std::string cookie = AdminLogin(port, kServiceAdminPassword);
    auto started = AdminRequest(port, "POST", "/sync/users", cookie);
    EXPECT_EQ(started->Status(), 200) << started->Got();
    WaitForSyncRun();
    const SyncRun run = vl::Run().Snapshot();
    EXPECT_EQ(run.Status, kRunComplete) << run.JSON();

    (*service)->StopServing();
    serving.join();
    EXPECT_TRUE(served);
    EXPECT_TRUE((*service)->Stop(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(SyncEngine::Serving(), nullptr);
    EXPECT_EQ(store_.Get(), nullptr);
    service->reset();
    EXPECT_EQ(threadCount(), threadsBefore) << "a thread of the service outlived its stop";

    // What the run did is in this round's data file and in the cloud.
    const std::vector<SyncRun> runs = StoredRuns(folder + "/vornlink.db");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Id, run.Id);
    EXPECT_EQ(runs[0].Status, kRunComplete);
    std::set<std::string> cloudUsers;
    for (const auto& [ext, u] : CloudUsers()) cloudUsers.insert(ext);
    EXPECT_EQ(cloudUsers, MembersOf(kSelected));
    for (const std::string& name : kSelected) EXPECT_TRUE(CloudGroups().contains(GroupGuid(name))) << name;
  }
}

}  // namespace
}  // namespace vl::testing
