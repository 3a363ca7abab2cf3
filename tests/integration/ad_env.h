// Shared set-up of the directory client tests: the fixture's own store and
// configuration (with a known cipher key), a log file the tests
// read back, and helpers that point a sync configuration at a test
// directory (with the test's client time-outs).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data/app_config.h"
#include "data/service_data.h"
#include "store/store.h"
#include "data/sync_config.h"
#include "log/log.h"
#include "directory/connection.h"
#include "support/ldap_responder.h"
#include "support/process.h"
#include "support/slapd.h"

namespace vl::testing {

class ADEnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedLevel_ = CurrentLogLevel();
    AppConfig cfg;
    cfg.AesKey = "0123456789abcdefghijklmnopqrstuv";
    cfg.VornHost = "vorn.example.com";
    cfg.VornPort = "443";
    config_.Set(cfg);
    ASSERT_TRUE(InitLogger(dir_.File("logs/test.log"), 10, 30));
    SetLogLevel(kInfo);
    auto db = DataStore::Open(dir_.File("vornlink.db"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    store_.Set(db_);
  }

  void TearDown() override {
    store_.Set(nullptr);
    db_.reset();
    CloseLogger();
    SetLogLevel(savedLevel_);
  }

  std::string LogText() const { return ReadFileOr(LogFileName()); }

  // A stored-defaults configuration pointed at host:port with `method`
  // selected ("" selects nothing).
  SyncConfig ConfigFor(const std::string& host, int port, const std::string& method, const std::string& bindDN,
                       const std::string& password, const std::string& baseDN) {
    SyncConfig c = LoadSyncConfig(config_);
    ADConnParams& p = c.ADConnParams;
    p.Host = host;
    p.Port = std::to_string(port);
    p.ADEncryptions = {{"none", ADNoEncryption}, {"tls", ADTLSEncryption}, {"ssl", ADSSLEncryption}};
    if (!method.empty()) p.ADEncryptions[method].Selected = true;
    if (p.ADEncryptions[method].Method.empty()) p.ADEncryptions[method].Method = method;
    if (method.empty()) p.ADEncryptions.erase("");
    p.ADTLSInsecureSkipVerify = false;
    p.BindUsername = bindDN;
    p.BindPassword = password;
    p.BaseDN = baseDN;
    p.Timeouts = adTimeouts_;
    return c;
  }

  SyncConfig ConfigFor(const Slapd& slapd, const std::string& method = "none") {
    int port = method == "ssl" ? slapd.LdapsPort() : slapd.LdapPort();
    return ConfigFor(slapd.Host(), port, method, Slapd::BindDN(), Slapd::BindPassword(), Slapd::BaseDN());
  }

  SyncConfig ConfigFor(const LdapResponder& r, const ResponderOptions& o, const std::string& baseDN) {
    return ConfigFor("127.0.0.1", r.Port(), "none", o.bindDN, o.bindPassword, baseDN);
  }

  TempDir dir_;
  // The time-outs of the connections ConfigFor's configurations make.
  ADTimeouts adTimeouts_;
  // The configuration and the store under test, the fixture's own.
  ServiceData data_;
  ConfigFile& config_ = data_.config;
  StoreSlot& store_ = data_.store;
  std::shared_ptr<DataStore> db_;

 private:
  LogLevel savedLevel_ = kInfo;
};

// One directory for every read-only test of the process, started on first
// use: 1,200 generated users (paging), 4 generated groups, the edge cases.
class SharedSlapd {
 public:
  static Slapd& Get() {
    static SharedSlapd instance;
    return *instance.slapd_;
  }
  static Slapd::Options Options() {
    Slapd::Options o;
    o.seed.users = 1200;
    o.seed.groups = 4;
    return o;
  }

 private:
  SharedSlapd() : slapd_(std::make_unique<Slapd>(dir_.path(), Options())) {
    std::string err = slapd_->Start();
    if (!err.empty()) ADD_FAILURE() << err;
    slapd_->TrustCaInProcess();
  }
  TempDir dir_;
  // The time-outs of the connections ConfigFor's configurations make.
  ADTimeouts adTimeouts_;
  std::unique_ptr<Slapd> slapd_;
};

}  // namespace vl::testing
