// The real binary and its two files: a start killed at any point keeps a
// readable configuration with its key; a second process on the same data
// file stops before it writes anything; the files are owner-only whatever
// the umask; start-up errors name the file at fault.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "data/app_config.h"
#include "codec/json.h"
#include "support/process.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ModeOf;
using testing::ReadFileOr;
using testing::RunVornlink;
using testing::TempDir;

// The key of the configuration file at `path`; "" when it does not parse.
std::string KeyIn(const std::string& path) {
  AppConfig cfg;
  if (!json::Decode(ReadFileOr(path), cfg)) return "";
  return cfg.AesKey;
}

// The file still holds `before`, byte for byte (reported by size: the data
// file is binary and long).
::testing::AssertionResult Unchanged(const std::string& path, const std::string& before) {
  const std::string now = ReadFileOr(path);
  if (now == before) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << path << " changed: " << before.size() << " bytes before, " << now.size()
                                       << " after";
}

// Counts the file system events in one folder on names that begin with a
// prefix (creations, opens, writes, closes after writing, renames).
class FolderEvents {
 public:
  FolderEvents(const std::string& dir, std::string prefix) : prefix_(std::move(prefix)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) {
      ::inotify_add_watch(fd_, dir.c_str(),
                          IN_CREATE | IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO);
    }
  }
  ~FolderEvents() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Waits until `n` events were seen or `child` has ended.
  void WaitFor(int n, Child& child) {
    while (seen_ < n && child.Running()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      alignas(inotify_event) char buf[4096];
      const ssize_t len = ::read(fd_, buf, sizeof buf);
      for (ssize_t off = 0; off < len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && std::string(ev->name).starts_with(prefix_)) ++seen_;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

 private:
  int fd_ = -1;
  std::string prefix_;
  int seen_ = 0;
};

TEST(ProcessSafetyTest, KilledDuringStartupKeepsTheConfigurationAndItsKey) {
  TempDir dir;
  ASSERT_EQ(RunVornlink(testing::kNoListen, dir.path()).exitCode, 1);
  const std::string config = dir.File("vlx/vornLink.config");
  const std::string key = KeyIn(config);
  ASSERT_EQ(key.size(), 32u);

  // Each start loads and saves the configuration; the kill lands after a
  // varying number of the events that the load and the save cause (0: at
  // once), so it hits every step of a save over the rounds.
  for (int round = 0; round < 40; ++round) {
    FolderEvents events(dir.File("vlx"), "vornLink.config");
    ASSERT_TRUE(events.ok());
    Child child({VORNLINK_BINARY, "-port", "9"}, dir.path());
    events.WaitFor(round % 8, child);
    ::kill(child.pid(), SIGKILL);
    child.Stop();
    ASSERT_EQ(KeyIn(config), key) << "round " << round << ": [" << ReadFileOr(config) << "]";
    ASSERT_EQ(ModeOf(config), 0600u);
  }
  // A temporary file left by a kill does not disturb the next start.
  auto r = RunVornlink(testing::kNoListen, dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Ready and listening"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(KeyIn(config), key);
  EXPECT_FALSE(std::filesystem::exists(config + ".tmp"));
}

TEST(ProcessSafetyTest, SecondProcessOnTheDataFileStopsAndWritesNothing) {
  TempDir dir;
  const int port = testing::FreePort();
  Child first({VORNLINK_BINARY, "-port", ":" + std::to_string(port)}, dir.path());
  ASSERT_TRUE(first.WaitForOutput("Ready and listening", 60s)) << first.Out() << first.Err();
  ASSERT_TRUE(testing::WaitForPort(port, 60s));
  const std::string config = dir.File("vlx/vornLink.config");
  const std::string data = dir.File("vlx/vornLink.data");
  const std::string log = dir.File("vlx/logs/vornLink.log");
  const std::string configBefore = ReadFileOr(config);
  const std::string dataBefore = ReadFileOr(data);
  const std::string logBefore = ReadFileOr(log);
  ASSERT_FALSE(dataBefore.empty());

  const std::string other = ":" + std::to_string(testing::FreePort());
  const std::vector<std::string> seconds[] = {
      {"-port", ":" + std::to_string(port)},  // the same port as well
      {"-port", other},
      {"-port", other, "-clean", "true"},  // would remove the running process's files
      {"-port", other, "-data-path", "elsewhere.data"},  // ignored: the file names the data file
  };
  for (const auto& args : seconds) {
    auto r = RunVornlink(args, dir.path());
    EXPECT_EQ(r.exitCode, 1) << args.back();
    EXPECT_NE(r.err.find("vornLink.data is in use by another vornlink process (pid " + std::to_string(first.pid())),
              std::string::npos)
        << args.back() << ": " << r.err;
    EXPECT_TRUE(Unchanged(config, configBefore)) << args.back();
    EXPECT_TRUE(Unchanged(data, dataBefore)) << args.back();
    EXPECT_TRUE(Unchanged(log, logBefore)) << args.back();
    EXPECT_TRUE(first.Running());
  }
  EXPECT_TRUE(testing::WaitForPort(port, 10s)) << "the first process still serves";
}

TEST(ProcessSafetyTest, FilesAreOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  const mode_t old = ::umask(0);
  auto r = RunVornlink(testing::kNoListen, dir.path());
  ::umask(old);
  EXPECT_EQ(r.exitCode, 1);
  for (const char* name : {"vlx/vornLink.config", "vlx/vornLink.data", "vlx/vornLink.data.lock"}) {
    EXPECT_EQ(ModeOf(dir.File(name)), 0600u) << name;
  }
}

TEST(ProcessSafetyTest, StartupErrorsNameTheFileAtFault) {
  TempDir dir;
  ASSERT_EQ(RunVornlink(testing::kNoListen, dir.path()).exitCode, 1);
  const std::string config = dir.File("vlx/vornLink.config");
  const std::string data = dir.File("vlx/vornLink.data");

  // A data file whose last command is torn: its path and where the damage is.
  const std::string good = ReadFileOr(data);
  ASSERT_FALSE(good.empty());
  testing::WriteFileOrDie(data, good + "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$9\r\ntorn");
  const std::string configBefore = ReadFileOr(config);
  auto r = RunVornlink(testing::kNoListen, dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Could not open data file pathunexpected EOF in the command at byte offset " +
                       std::to_string(good.size()) + " of "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("vornLink.data\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Ready and listening"), std::string::npos);
  EXPECT_TRUE(Unchanged(data, good + "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$9\r\ntorn"));
  EXPECT_TRUE(Unchanged(config, configBefore));

  // A configuration file that is not JSON: its path, then the parser's text.
  testing::WriteFileOrDie(config, "{ not json");
  r = RunVornlink(testing::kNoListen, dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind(config + ": invalid JSON at line 1", 0), 0u) << r.err;
}

}  // namespace
}  // namespace vl
