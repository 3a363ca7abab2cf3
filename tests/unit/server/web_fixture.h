// Shared set-up for the web tests: a private data file as DB(), an AppCfg
// with a cipher key and an admin account, and a fresh session store.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data/app_config.h"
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
    SetDB(*db);
    ASSERT_TRUE(InitLogger(dir_.File("vl.log"), 10, 30).has_value());
    SetAdmin("admin", "s3cret-pass");
    sessions_ = std::make_unique<SessionStore>(100, std::chrono::hours(1), std::chrono::seconds(1));
  }
  void TearDown() override {
    throttle_.reset();
    sessions_.reset();
    SetDB(nullptr);
    CloseLogger();
    SetAppCfg(AppConfig{});
  }

  void SetAdmin(const std::string& name, const std::string& password) {
    AppConfig cfg;
    cfg.LocalAdminName = name;
    cfg.LocalAdminPassword = password;
    cfg.AesKey = kKey;
    SetAppCfg(cfg);
  }

  // The web application's sessions and login throttle, as the handlers
  // under test see them.
  SessionStore& sessions() { return *sessions_; }
  AdminAccess access() { return {*sessions_, throttle_.get()}; }

  TempDir dir_;
  std::unique_ptr<SessionStore> sessions_;
  std::unique_ptr<LoginThrottle> throttle_;  // none unless a test of the throttle makes one
};

}  // namespace vl::testing
