// A sync fixture whose configuration and data file belong to the vornlink
// binary that a test starts as a child process: the cloud answers slowly
// (100 ms a request) and batches are small (2), so a run lasts long enough
// to be cut short by a signal or a kill.
#pragma once

#include <set>
#include <string>

#include "data/app_config.h"
#include "integration/admin_http.h"
#include "integration/sync_fixture.h"

namespace vl::testing {

class BinaryFixture : public SyncFixture {
 protected:
  const std::set<std::string> kSelected = {"Group 001", "Group 002"};

  void SetUp() override {
    StandinOptions cloud;
    cloud.latencyMs = 100;
    SetUpWith(kUsers, kGroups, cloud);
    if (HasFatalFailure()) return;
    Select(kSelected);
    // The binary's configuration file: the fixture's key, data file and log.
    AppConfig cfg = config_.Get();
    cfg.AppConfigFilePath = dir_.File("vl.config");
    cfg.DataFilePath = dir_.File("vornlink.db");
    cfg.LocalAdminName = "admin";
    cfg.LocalAdminPassword = kServiceAdminPassword;
    cfg.BatchSize = 2;
    ASSERT_TRUE(config_.Save(cfg));
    ReleaseDB();
  }

  // The data file belongs to the binary while it runs.
  void ReleaseDB() {
    store_.Set(nullptr);
    db_.reset();
  }
};

}  // namespace vl::testing
