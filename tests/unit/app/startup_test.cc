// Start-up through the real binary: flags, exit statuses, the configuration
// file of a first start and the interval rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.h"

namespace vl {
namespace {

using testing::RunVornlink;
using testing::TempDir;

TEST(StartupTest, VersionFlagPrintsReleaseAndExits) {
  TempDir dir;
  // Each spelling of the version flag counts, with or without dashes and even after another flag
  // and its value; each exits 0 and prints only the release line.
  for (auto args : std::vector<std::vector<std::string>>{{"-v"}, {"--v"}, {"v"}, {"-port", ":1", "v"}}) {
    auto r = RunVornlink(args, dir.path());
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.out, "1.0.5\n") << args[0];
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("vlx"))) << "nothing is created after -v";
}

TEST(StartupTest, FlagErrorsPrintUsageAndExitTwo) {
  TempDir dir;
  // Each case names the flags, the expected exit status and a piece that standard error must
  // contain; -h and -help exit 0 but print the same usage text as the errors.
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string errHas;
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-clean"}, 2, "flag needs an argument: -clean"},
      {{"-v=maybe"}, 2, "invalid boolean value"},
      {{"-standby=maybe"}, 2, "invalid boolean value \"maybe\" for -standby"},
      {{"-h"}, 0, "-standby\tWaits for the data file"},
      {{"-h"}, 0, "Usage of"},
      {{"-help"}, 0, "-sync-interval string"},
  };
  for (const auto& c : cases) {
    auto r = RunVornlink(c.args, dir.path());
    EXPECT_EQ(r.exitCode, c.exit) << c.args[0];
    EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.args[0] << ": " << r.err;
    // The usage text, with the sync interval default in milliseconds (3600000 ms is one hour), is
    // expected in every case.
    EXPECT_NE(r.err.find("Scheduled interval for how often a sync will be automatically started (default \"3600000\")"),
              std::string::npos);
    EXPECT_EQ(r.out, "1.0.5\n");
  }
}

TEST(StartupTest, FirstStartWritesConfigFileOwnerOnly) {
  TempDir dir;
  // A negative batch size is accepted on a first start, and 90000 ms of sync interval is stored as
  // 60000, so only whole minutes are kept; the run still ends with status 1.
  auto r = RunVornlink({"-port", "9", "-batch-size", "-7", "-sync-interval", "90000"}, dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Starting up...\n"), std::string::npos);
  EXPECT_NE(r.out.find("Creating app config file: " + dir.File("vlx/vornLink.config")), std::string::npos);
  // The listen address is localhost followed by the -port value as given, so "9" shows as
  // localhost9.
  EXPECT_NE(r.out.find("INFO: Ready and listening on: http://localhost9"), std::string::npos) << r.out;

  std::string cfg = testing::ReadFileOr(dir.File("vlx/vornLink.config"));
  // rfind at position 0 is a starts-with check: the admin name comes first, then the config path.
  EXPECT_EQ(cfg.rfind("{\n    \"localAdminName\": \"admin\",\n    \"appConfigFilePath\": \"", 0), 0u) << cfg;
  EXPECT_NE(cfg.find("\"batchSize\": -7,\n    \"syncInterval\": 60000,\n    \"vornHost\": \"app.vorn.example\",\n"
                     "    \"vornPort\": \"80\",\n    \"aesKey\": \""),
            std::string::npos)
      << cfg;
  EXPECT_NE(cfg.find("\"theme\": \"default\"\n}"), std::string::npos);
  EXPECT_EQ(cfg.back(), '}');
  struct stat st {};
  ASSERT_EQ(stat(dir.File("vlx/vornLink.config").c_str(), &st), 0);
  // The permission bits must be exactly 0600: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(std::filesystem::exists(dir.File("vlx/vornLink.data")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("vlx/logs/vornLink.log")));
}

TEST(StartupTest, FirstStartRefusesBadValues) {
  // Intervals are milliseconds checked against d.hh:mm limits: 30000 is half a minute, under the
  // one-minute floor, and 2592060000 is 30 days and one minute; any bad value ends start-up before
  // a config file is written.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"-sync-interval", "30000"}, "interval cannot be less than 0.00:01\n"},
      {{"-sync-interval", "2592060000"}, "interval cannot exceed 30.00:00\n"},
      {{"-sync-interval", "2678400000"}, "invalid interval format, must be in d.hh:mm format\n"},
      {{"-sync-interval", "soon"}, "parsing \"soon\": invalid syntax\n"},
      {{"-batch-size", "many"}, "parsing \"many\": invalid syntax\n"},
      {{"-app-use-tls", "yes"}, "parsing \"yes\": invalid syntax\n"},
  };
  for (const auto& c : cases) {
    // A fresh directory per case, so the check that no config file exists is not spoiled by an
    // earlier case.
    TempDir dir;
    auto args = c.args;
    args.insert(args.end(), testing::kNoListen.begin(), testing::kNoListen.end());
    auto r = RunVornlink(args, dir.path());
    EXPECT_EQ(r.exitCode, 1) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_FALSE(std::filesystem::exists(dir.File("vlx/vornLink.config"))) << c.args[1];
  }
}

TEST(StartupTest, ExistingConfigRulesExceptCloudHostAndPort) {
  TempDir dir;
  // A first run with the shared kNoListen arguments creates the config file with defaults and a
  // key.
  ASSERT_EQ(RunVornlink(testing::kNoListen, dir.path()).exitCode, 1);
  std::string before = testing::ReadFileOr(dir.File("vlx/vornLink.config"));

  // Once a config file exists most flags are ignored: the batch size stays 500 and the data path
  // goes unused, but the cloud host and port replace the stored ones, the port even when written
  // without a leading dash.
  auto r = RunVornlink({"-port", "9", "-batch-size", "7", "-data-path", "other.data", "-vorn-host", "cloud.test",
                        "vorn-port=8443"},
                       dir.path());
  EXPECT_EQ(r.exitCode, 1);
  std::string after = testing::ReadFileOr(dir.File("vlx/vornLink.config"));
  EXPECT_NE(after.find("\"batchSize\": 500,"), std::string::npos);
  EXPECT_NE(after.find("\"vornHost\": \"cloud.test\",\n    \"vornPort\": \"8443\","), std::string::npos) << after;
  EXPECT_FALSE(std::filesystem::exists(dir.File("other.data")));
  // The key survives restarts.
  auto key = [](const std::string& s) { return s.substr(s.find("\"aesKey\"")); };
  // The first 45 characters from the aesKey name onward must match, so the stored key is reused
  // rather than made anew.
  EXPECT_EQ(key(before).substr(0, 45), key(after).substr(0, 45));
}

TEST(StartupTest, UnparsableConfigFileEndsStartup) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("vlx"));
  testing::WriteFileOrDie(dir.File("vlx/vornLink.config"), "{ not json");
  auto r = RunVornlink(testing::kNoListen, dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(r.err.empty());
  // The unreadable file is left as it was, not replaced with defaults.
  EXPECT_EQ(testing::ReadFileOr(dir.File("vlx/vornLink.config")), "{ not json");
}

TEST(StartupTest, UnwritableDirectoryEndsStartup) {
  TempDir dir;
  // blocker is a plain file, so no directory can be made beneath it.
  testing::WriteFileOrDie(dir.File("blocker"), "");
  auto r = RunVornlink({"-port", "9", "-conf-path", "blocker/sub/x.config"}, dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("Errors: Could not create path for app config file, ", 0), 0u) << r.err;
}

TEST(StartupTest, CleanStartRemovesFilesAndMakesANewKey) {
  TempDir dir;
  ASSERT_EQ(RunVornlink(testing::kNoListen, dir.path()).exitCode, 1);
  std::string before = testing::ReadFileOr(dir.File("vlx/vornLink.config"));
  // -clean true lists and removes the config, data and log files, then start-up writes a new
  // config with a new key, so before and after differ.
  auto r = RunVornlink({"-port", "9", "-clean", "true"}, dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.out.find("Clean - removing:\n  config: " + dir.File("vlx/vornLink.config") + "\n  data: " +
                       dir.File("vlx/vornLink.data") + "\n  log: " + dir.File("vlx/logs/vornLink.log") + "\n"),
            std::string::npos)
      << r.out;
  std::string after = testing::ReadFileOr(dir.File("vlx/vornLink.config"));
  EXPECT_NE(before, after);

  // A bare -clean followed by another flag takes that flag's name as its
  // value, which reads as false: nothing is removed.
  r = RunVornlink({"-port", "9", "-clean", "-hostname"}, dir.path());
  EXPECT_EQ(r.out.find("Clean - removing"), std::string::npos);
}

}  // namespace
}  // namespace vl
