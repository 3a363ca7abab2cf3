// A test fixture for the record layers: a private store on a fake expiry
// clock and a configuration with a known cipher key (the fixture's own
// ServiceData), and a log file whose lines the tests can read back.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data/app_config.h"
#include "data/service_data.h"
#include "store/store.h"
#include "store/loader.h"
#include "log/log.h"
#include "support/process.h"

namespace vl::testing {

inline constexpr const char* kTestAesKey = "0123456789abcdefghijklmnopqrstuv";

class RecordsTest : public ::testing::Test {
 protected:
  static constexpr int64_t kSecond = 1000000000;

  void SetUp() override {
    savedLevel_ = CurrentLogLevel();
    AppConfig cfg;
    cfg.AesKey = kTestAesKey;
    cfg.VornHost = "vorn.example.com";
    cfg.VornPort = "8443";
    config_.Set(cfg);
    ASSERT_TRUE(InitLogger(dir_.File("logs/test.log"), 10, 30));
    SetLogLevel(kDebug);
    Reopen();
  }

  void TearDown() override {
    store_.Set(nullptr);
    db_.reset();
    CloseLogger();
    SetLogLevel(savedLevel_);
  }

  // (Re)opens the store on the same file, replaying it.
  void Reopen() {
    store_.Set(nullptr);
    db_.reset();
    StoreOptions o;
    o.startUpkeep = false;
    o.clock = [c = clock_] { return c->load(); };
    o.pwriteFn = [this](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
      {
        std::lock_guard lock(faultMu_);
        if (failWrite_ && failWrite_(std::string_view(static_cast<const char*>(buf), n))) {
          errno = ENOSPC;
          return -1;
        }
      }
      return ::pwrite(fd, buf, n, off);
    };
    auto s = DataStore::Open(DataPath(), o);
    ASSERT_TRUE(s) << s.error().Text();
    db_ = *s;
    store_.Set(db_);
  }

  std::string DataPath() const { return dir_.File("vornlink.db"); }
  std::string DataFile() const { return ReadFileOr(DataPath()); }
  std::string LogText() const { return ReadFileOr(LogFileName()); }
  // Every command appended to the data file so far, in order.
  std::vector<ReplayCommand> Commands() const {
    const std::string data = DataFile();
    BufferSource src(data);
    std::vector<ReplayCommand> out;
    auto r = ReplayCommands(src, [&](ReplayCommand& c) {
      out.push_back(c);
      return Ok();
    });
    EXPECT_TRUE(r) << r.error().Text();
    return out;
  }
  void Advance(int64_t seconds) { *clock_ += seconds * kSecond; }

  // Makes every append whose command bytes satisfy `pred` fail (ENOSPC).
  void FailWritesWhere(std::function<bool(std::string_view)> pred) {
    std::lock_guard lock(faultMu_);
    failWrite_ = std::move(pred);
  }

  std::string Get(const std::string& key) {
    auto v = db_->GetVal(key);
    return v ? *v : "<absent>";
  }

  TempDir dir_;
  // The configuration and the store under test, the fixture's own.
  ServiceData data_;
  ConfigFile& config_ = data_.config;
  StoreSlot& store_ = data_.store;
  std::shared_ptr<DataStore> db_;
  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(1000 * kSecond);

 private:
  LogLevel savedLevel_ = kInfo;
  std::mutex faultMu_;  // guards failWrite_
  std::function<bool(std::string_view)> failWrite_;
};

}  // namespace vl::testing
