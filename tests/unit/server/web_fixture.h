// Shared set-up for the web tests: the fixture's own data file and a
// configuration with a cipher key and an admin account, and a fresh session
// store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data/app_config.h"
#include "data/service_data.h"
#include "store/store.h"
#include "log/log.h"
#include "server/auth.h"
#include "server/login_throttle.h"
#include "server/sessions.h"
#include "support/process.h"

namespace vl::testing {

class WebFixture : public ::testing::Test {
 protected:
  static constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

  void SetUp() override {
    auto db = DataStore::Open(dir_.File("vl.data"));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    store_.Set(*db);
    ASSERT_TRUE(InitLogger(dir_.File("vl.log"), 10, 30).has_value());
    SetAdmin("admin", "s3cret-pass");
    sessions_ = std::make_unique<SessionStore>(config_, 100, std::chrono::hours(1), std::chrono::seconds(1));
  }
  void TearDown() override {
    throttle_.reset();
    sessions_.reset();
    store_.Set(nullptr);
    CloseLogger();
  }

  void SetAdmin(const std::string& name, const std::string& password) {
    AppConfig cfg;
    cfg.LocalAdminName = name;
    cfg.LocalAdminPassword = password;
    cfg.AesKey = kKey;
    config_.Set(cfg);
  }

  // The web application's sessions and login throttle, as the handlers
  // under test see them.
  SessionStore& sessions() { return *sessions_; }
  AdminAccess access() { return {config_, *sessions_, throttle_.get()}; }

  TempDir dir_;
  // The configuration and the store under test, the fixture's own.
  ServiceData data_;
  ConfigFile& config_ = data_.config;
  StoreSlot& store_ = data_.store;

  std::unique_ptr<SessionStore> sessions_;
  std::unique_ptr<LoginThrottle> throttle_;  // none unless a test of the throttle makes one
};

}  // namespace vl::testing
