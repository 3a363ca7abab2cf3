// A start that finds a data file with content but no configuration file
// beside it (the configuration file was moved, the command line was not
// changed): it refuses, rather than start afresh with a new key and an admin
// password anyone reaching the port could set.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"

namespace vl {
namespace {

using testing::ReadFileOr;
using testing::RunVornlink;
using testing::TempDir;

TEST(OrphanedDataTest, NoConfigBesideADataFileStopsUnlessClean) {
  TempDir dir;
  ASSERT_EQ(RunVornlink(testing::kNoListen, dir.path()).exitCode, 1);
  const std::string config = dir.File("vlx/vornLink.config");
  const std::string data = dir.File("vlx/vornLink.data");
  // The configuration moves as the App Configuration page moves it (the
  // file names its new place); the command line stays as it was.
  const std::string moved = dir.File("moved.config");
  std::string text = ReadFileOr(config);
  const size_t at = text.find(config);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, config.size(), moved);
  testing::WriteFileOrDie(moved, text);
  std::filesystem::remove(config);
  const std::string key = text.substr(text.find("\"aesKey\""), 45);
  const std::string dataBefore = ReadFileOr(data);
  ASSERT_FALSE(dataBefore.empty());

  auto r = RunVornlink(testing::kNoListen, dir.path());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(config), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(data), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-conf-path"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("-clean true"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Ready and listening"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(config)) << "no new configuration, no new key";
  EXPECT_EQ(ReadFileOr(data), dataBefore);

  // The flag that names the moved file: the start goes on with the old key.
  r = RunVornlink({"-port", "9", "-conf-path", moved}, dir.path());
  EXPECT_NE(r.out.find("Ready and listening"), std::string::npos) << r.out << r.err;
  EXPECT_NE(ReadFileOr(moved).find(key), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(config));

  // -clean true: the data file goes and the start is a fresh one.
  r = RunVornlink({"-port", "9", "-clean", "true"}, dir.path());
  EXPECT_NE(r.out.find("Clean - removing:\n  data: " + data + "\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("Creating app config file: " + config), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Ready and listening"), std::string::npos) << r.out << r.err;
}

TEST(OrphanedDataTest, AnEmptyDataFileIsNoObstacle) {
  TempDir dir;
  std::filesystem::create_directories(dir.File("vlx"));
  testing::WriteFileOrDie(dir.File("vlx/vornLink.data"), "");
  auto r = RunVornlink(testing::kNoListen, dir.path());
  EXPECT_NE(r.out.find("Creating app config file: "), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("Ready and listening"), std::string::npos) << r.out << r.err;
}

}  // namespace
}  // namespace vl
