// End-to-end set-up of the sync engine tests: a private slapd seeded with a
// few generated groups and users (plus the edge-case entries), the stand-in
// cloud, the fixture's own store and configuration, the log in a private
// file, a stored sync configuration pointing at both, and a sync engine on
// that data whose status pushes a receiver takes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "cloud/request_context.h"
#include "data/app_config.h"
#include "data/service_data.h"
#include "store/store.h"
#include "data/sync_config.h"
#include "data/users.h"
#include "log/log.h"
#include "directory/objects.h"
#include "sync/engine.h"
#include "support/process.h"
#include "support/slapd.h"
#include "support/standin.h"

namespace vl::testing {

class SyncFixture : public ::testing::Test {
 protected:
  static constexpr int kUsers = 30;
  static constexpr int kGroups = 3;

  void SetUp() override { SetUpWith(kUsers, kGroups); }

  void SetUpWith(int users, int groups, StandinOptions cloud = {}) {
    savedLevel_ = CurrentLogLevel();
    Slapd::Options o;
    o.seed.users = users;
    o.seed.groups = groups;
    slapd_ = std::make_unique<Slapd>(dir_.File("slapd"), o);
    std::filesystem::create_directories(dir_.File("slapd"));
    const std::string err = slapd_->Start();
    ASSERT_TRUE(err.empty()) << err;
    standin_ = std::make_unique<Standin>(cloud);

    AppConfig cfg;
    cfg.AesKey = "0123456789abcdef0123456789abcdef";
    cfg.VornHost = "127.0.0.1";
    cfg.VornPort = std::to_string(standin_->port());
    cfg.LogFilePath = dir_.File("logs/vornLink.log");
    cfg.SyncInterval = 3600000;
    config_.Set(cfg);
    ASSERT_TRUE(InitLogger(cfg.LogFilePath, 10, 30));
    SetLogLevel(kInfo);
    auto db = DataStore::Open(dir_.File("vornlink.db"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    store_.Set(db_);

    channel_ = std::make_shared<StatusNotifierChannel>();
    drain_ = std::jthread([this](std::stop_token st) {
      while (channel_->Receive(st)) ++pushes_;
    });
    RestartEngine(channel_);

    SyncConfig c = LoadSyncConfig(config_);
    c.VornConnParams.VornUseTLS = false;
    c.VornConnParams.Username = standin_->options().username;
    c.VornConnParams.Password = standin_->options().password;
    slapd_->FillConnParams(c.ADConnParams);
    c.GroupOptions = GetGroupOptionList(c);
    ASSERT_FALSE(c.GroupOptions.empty());
    ASSERT_TRUE(c.Save(config_));
  }

  void TearDown() override {
    WaitForSyncRun();
    engine_.reset();  // before the receiver its pushes wait for
    drain_.request_stop();
    if (drain_.joinable()) drain_.join();
    store_.Set(nullptr);
    db_.reset();
    CloseLogger();
    SetLogLevel(savedLevel_);
  }

  // A fresh engine in place of the fixture's, pushing to `status`, raising
  // alerts through alerts_ and sending with cloud_.
  void RestartEngine(std::shared_ptr<StatusNotifierChannel> status) {
    engine_.reset();
    engine_ = std::make_unique<SyncEngine>(
        SyncEngine::Options{.data = &data_, .status = std::move(status), .alerts = alerts_, .cloud = &cloud_});
  }

  // Marks exactly the named groups (by cn) selected in the stored configuration.
  void Select(const std::set<std::string>& names) {
    SyncConfig c = LoadSyncConfig(config_);
    for (Option& o : c.GroupOptions) o.Selected = names.contains(o.Name);
    ASSERT_TRUE(c.Save(config_));
  }

  void SetBatchSize(int n) {
    AppConfig cfg = config_.Get();
    cfg.BatchSize = n;
    config_.Set(cfg);
  }

  // One run with the stored configuration, waited for.
  SyncRun RunSync() {
    StartSync(LoadSyncConfig(config_));
    WaitForSyncRun();
    return vl::Run().Snapshot();
  }

  // External ids of the seeded users that are members of the named groups.
  std::set<std::string> MembersOf(const std::set<std::string>& groupNames) const {
    std::set<std::string> dns;
    for (const auto& g : slapd_->Model().groups) {
      if (groupNames.contains(g.cn)) dns.insert(g.members.begin(), g.members.end());
    }
    std::set<std::string> out;
    for (const auto& u : slapd_->Model().users) {
      if (u.inBase && !u.guidHex.empty() && dns.contains(u.dn)) out.insert(u.guidHex);
    }
    return out;
  }

  // The cloud's users / groups by external id.
  std::map<std::string, User> CloudUsers() {
    std::map<std::string, User> out;
    for (const User& u : standin_->State(false).Users) out[u.ExternalId] = u;
    return out;
  }
  std::map<std::string, Group> CloudGroups() {
    std::map<std::string, Group> out;
    for (const Group& g : standin_->State(false).Groups) out[g.ExternalId] = g;
    return out;
  }

  // "METHOD target" of every cloud request since the last ClearLog.
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    for (const auto& r : standin_->Requests("/api/")) out.push_back(r.Method + " " + r.Target);
    return out;
  }

  std::string LogText() const { return ReadFileOr(LogFileName()); }
  bool Logged(const std::string& text) const { return LogText().find(text) != std::string::npos; }

  std::string GroupGuid(const std::string& cn) const { return slapd_->Model().GroupByCn(cn)->guidHex; }
  const SeededUser& UserByCn(const std::string& cn) const { return *slapd_->Model().UserByCn(cn); }

  TempDir dir_;
  // The configuration and the store under test, the fixture's own.
  ServiceData data_;
  ConfigFile& config_ = data_.config;
  StoreSlot& store_ = data_.store;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<Standin> standin_;
  std::shared_ptr<DataStore> db_;
  std::shared_ptr<StatusNotifierChannel> channel_;
  std::atomic<int> pushes_{0};
  std::jthread drain_;
  // The engine's cloud client options; changed only while no run is going.
  CloudClientOptions cloud_;
  std::unique_ptr<SyncEngine> engine_;
  AlertSender* alerts_ = nullptr;  // the engine's (RestartEngine); must outlive it

 private:
  LogLevel savedLevel_ = kInfo;
};

}  // namespace vl::testing
