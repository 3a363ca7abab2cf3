// Shared set-up for the cloud client tests: one stand-in cloud per test
// suite (reset before each test), the fixture's own data file and a
// configuration with a cipher key, the log in a private file, and client
// options that tests may change (Ctx() carries them, with the configuration
// a token obtained is saved to).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data/app_config.h"
#include "data/service_data.h"
#include "store/store.h"
#include "data/sync_config.h"
#include "log/log.h"
#include "cloud/http_client.h"
#include "cloud/tokens.h"
#include "support/process.h"
#include "support/standin.h"

namespace vl::testing {

inline constexpr const char* kTestAesKey = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kTestClientId = "Zq4T9kVb2LmW8xYc1NpR5sDf7GhJ3aKe6UoI0tBy";

class VornFixture : public ::testing::Test {
 protected:

  static void SetUpTestSuite() { standin_ = new Standin(); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }

  void SetUp() override {
    standin_->Reset();
    standin_->Configure(R"({"latencyMs":0,"failRate":0,"failPath":"","gatherCount":0,"tokenLifetime":3600,"username":")" +
                        standin_->options().username + R"(","password":")" + standin_->options().password +
                        R"("})");
    auto db = DataStore::Open(dir_.File("vl.data"));
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    store_.Set(*db);
    AppConfig cfg;
    cfg.AesKey = kTestAesKey;
    cfg.VornHost = "127.0.0.1";
    cfg.VornPort = std::to_string(standin_->port());
    config_.Set(cfg);
    savedLevel_ = CurrentLogLevel();
    SetLogLevel(kInfo);
    ASSERT_TRUE(InitLogger(dir_.File("vl.log"), 10, 30));
  }

  void TearDown() override {
    CloseLogger();
    SetLogLevel(savedLevel_);
    store_.Set(nullptr);
  }

  // Connection parameters for the stand-in with the right credentials and
  // no token yet.
  VornConnParams Params() const {
    VornConnParams p;
    p.Protocol = "http://";
    p.Host = "127.0.0.1";
    p.Port = std::to_string(standin_->port());
    p.Username = standin_->options().username;
    p.Password = standin_->options().password;
    p.ClientId = kTestClientId;
    p.Auth.TokenType = "Bearer";
    return p;
  }

  // Parameters holding a fresh token obtained from the stand-in.
  VornConnParams ParamsWithToken() {
    VornConnParams p = Params();
    auto st = AssignVornAuthToken(p, Ctx());
    EXPECT_TRUE(st) << st.error().Text();
    return p;
  }

  std::string LogText() const { return ReadFileOr(LogFileName()); }

  static Standin* standin_;
  TempDir dir_;
  // The configuration and the store under test, the fixture's own.
  ServiceData data_;
  ConfigFile& config_ = data_.config;
  StoreSlot& store_ = data_.store;
  LogLevel savedLevel_ = kInfo;
  CloudClientOptions client_;  // the defaults until a test changes them
  // The client options, and the configuration an obtained token is saved to.
  RequestContext Ctx() { return {.Client = &client_, .Config = &config_}; }
};

inline Standin* VornFixture::standin_ = nullptr;

}  // namespace vl::testing
