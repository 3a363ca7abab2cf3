// The configuration file: whole-file replacement that survives a crash at
// any moment, owner-only permissions, one read-modify-write at a time, and
// load errors that name the file.
#include "data/app_config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "data/service_data.h"
#include "codec/json.h"
#include "store/store.h"
#include "support/process.h"

namespace vl {
namespace {

using testing::ModeOf;
using testing::ReadFileOr;
using testing::WriteFileOrDie;


AppConfig OnlyPath(const std::string& path) {
  AppConfig c;
  c.AppConfigFilePath = path;
  return c;
}

// Sets the process's file-creation mask for one scope.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

class AppConfigTest : public ::testing::Test {
 protected:
  // The configuration and the store under test, the test's own.
  ServiceData data_;
  ConfigFile& config_ = data_.config;
  StoreSlot& store_ = data_.store;

  void SetUp() override {
    cfg_.LocalAdminName = "admin";
    cfg_.AppConfigFilePath = path_;
    cfg_.BatchSize = 0;
    cfg_.SyncInterval = 3600000;
    cfg_.AesKey = std::string(32, 'k');
    cfg_.Theme = "default";
  }

  // The file as it is on disk, decoded; fails the test when it does not parse.
  AppConfig OnDisk() {
    AppConfig got;
    const std::string text = ReadFileOr(path_);
    auto st = json::Decode(text, got);
    EXPECT_TRUE(st) << "unparsable configuration file: [" << text << "]";
    return got;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("vl.config");
  std::string tmp_ = path_ + ".tmp";
  AppConfig cfg_;
};

TEST_F(AppConfigTest, ConcurrentUpdatesLoseNoChange) {
  ASSERT_TRUE(config_.Save(cfg_));
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        // Two fields per change: one counted by everybody, one per thread.
        ASSERT_TRUE(config_.Update([t](AppConfig& c) {
          ++c.BatchSize;
          c.Theme = "t" + std::to_string(t);
        }));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(config_.Get().BatchSize, kThreads * kEach);
  const AppConfig disk = OnDisk();
  EXPECT_EQ(disk.BatchSize, kThreads * kEach);
  EXPECT_EQ(disk.Theme, config_.Get().Theme);
  EXPECT_EQ(disk.AesKey, cfg_.AesKey);
}

// A process killed while it saves, over and over: each time the file parses
// and keeps its key. The child saves in a tight loop and reports each
// finished save on a pipe; the parent kills it after a varying number of
// them, so the kill lands at varying points of a save.
TEST_F(AppConfigTest, KilledWhileSavingLeavesACompleteFile) {
  ASSERT_TRUE(config_.Save(cfg_));
  for (int round = 0; round < 30; ++round) {
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(done[0]);
      AppConfig c = cfg_;
      for (int i = 0;; ++i) {
        // Records of different sizes, so a torn write cannot look whole.
        c.Theme = std::string(static_cast<size_t>(1 + (i % 7) * 300), static_cast<char>('a' + i % 7));
        c.BatchSize = i;
        if (!config_.Save(c)) ::_exit(3);
        if (::write(done[1], "s", 1) != 1) ::_exit(4);
      }
    }
    ::close(done[1]);
    char buf[64];
    ssize_t seen = 0;
    const ssize_t want = 1 + round % 5;
    while (seen < want) {
      const ssize_t n = ::read(done[0], buf, std::min<size_t>(sizeof buf, static_cast<size_t>(want - seen)));
      if (n <= 0) break;
      seen += n;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(done[0]);
    ASSERT_EQ(seen, want) << "the child stopped saving: status " << status;

    const AppConfig disk = OnDisk();
    ASSERT_EQ(disk.AesKey, cfg_.AesKey) << "round " << round;
    ASSERT_EQ(disk.Theme.size(), static_cast<size_t>(1 + (disk.BatchSize % 7) * 300)) << "round " << round;
    EXPECT_EQ(ModeOf(path_), 0600u);
  }
  // Whatever the last kill left beside the file does not stop the next save.
  ASSERT_TRUE(config_.Save(cfg_));
  EXPECT_FALSE(std::filesystem::exists(tmp_));
  config_.Set(OnlyPath(path_));
  ASSERT_TRUE(config_.Load());
  EXPECT_EQ(config_.Get().AesKey, cfg_.AesKey);
}

TEST_F(AppConfigTest, LeftoverTemporaryFileIsIgnoredAndReplaced) {
  const Umask open(0);
  ASSERT_TRUE(config_.Save(cfg_));
  WriteFileOrDie(tmp_, "{ half a record");
  ASSERT_EQ(::chmod(tmp_.c_str(), 0666), 0);

  config_.Set(OnlyPath(path_));
  ASSERT_TRUE(config_.Load());
  EXPECT_EQ(config_.Get().AesKey, cfg_.AesKey);

  ASSERT_TRUE(config_.Update([](AppConfig& c) { c.Theme = "darkly"; }));
  EXPECT_FALSE(std::filesystem::exists(tmp_));
  EXPECT_EQ(OnDisk().Theme, "darkly");
  EXPECT_EQ(ModeOf(path_), 0600u) << "owner-only even with umask 0";
}

TEST_F(AppConfigTest, FailedSaveKeepsTheFileAndTheRecord) {
  ASSERT_TRUE(config_.Save(cfg_));
  const std::string before = ReadFileOr(path_);
  // A directory where the temporary file goes: the save cannot write.
  ASSERT_TRUE(std::filesystem::create_directories(tmp_ + "/inside"));

  auto st = config_.Update([](AppConfig& c) { c.Theme = "dropped"; });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(tmp_), std::string::npos) << st.error().Text();
  EXPECT_EQ(ReadFileOr(path_), before);
  EXPECT_EQ(config_.Get().Theme, "default");

  // Kept in force, unsaved, when the caller asks for it.
  EXPECT_FALSE(config_.Update([](AppConfig& c) { c.Theme = "kept"; }, UnsavedChange::kKeep));
  EXPECT_EQ(config_.Get().Theme, "kept");
  EXPECT_EQ(ReadFileOr(path_), before);
}

TEST_F(AppConfigTest, SaveThroughASymbolicLinkReplacesItsTarget) {
  const std::string real = dir_.File("real.config");
  cfg_.AppConfigFilePath = real;
  ASSERT_TRUE(config_.Save(cfg_));
  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
  cfg_.AppConfigFilePath = path_;
  cfg_.Theme = "through the link";
  ASSERT_TRUE(config_.Save(cfg_));
  EXPECT_TRUE(std::filesystem::is_symlink(path_));
  EXPECT_EQ(OnDisk().Theme, "through the link");
}

TEST_F(AppConfigTest, LoadErrorsNameTheFile) {
  struct Case {
    const char* content;  // nullptr: no file
    std::string errStart;
  } cases[] = {
      {"{ not json", path_ + ": invalid JSON at line 1"},
      {"", path_ + ": invalid JSON"},
      {nullptr, "open " + path_ + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path_);
    if (c.content != nullptr) WriteFileOrDie(path_, c.content);
    config_.Set(OnlyPath(path_));
    auto st = config_.Load();
    ASSERT_FALSE(st) << c.errStart;
    EXPECT_EQ(st.error().Text().rfind(c.errStart, 0), 0u) << st.error().Text();
  }
}

}  // namespace
}  // namespace vl
