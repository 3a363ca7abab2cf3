/*
 * Tests InitDB, which creates the data file's directory and switches the global store that DB()
 * returns. It also checks what happens when the path cannot be created or the file is damaged.
 * Opening the same path again keeps the current store. A new path opens a new store, and holders
 * of the old handle keep using the old file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "data/store.h"
#include "data/store_format.h"
#include "support/process.h"

namespace vl {
namespace {

using testing::ReadFileOr;
using testing::WriteFileOrDie;

class InitDbTest : public ::testing::Test {
 protected:
  void TearDown() override { SetDB(nullptr); }
  testing::TempDir dir_;
};

TEST_F(InitDbTest, CreatesTheDirectoryAndSwitchesFiles) {
  const std::string first = dir_.File("a/b/data.db");
  ASSERT_TRUE(InitDB(first));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("a/b").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set and then restored right away. The directory
  // mode expected is 0740 minus that mask.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0740u & ~mask);

  auto db = DB();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Path(), first);
  ASSERT_TRUE(db->WriteKeyVal("k", "first"));
  // The same path again keeps the open store.
  ASSERT_TRUE(InitDB(first));
  EXPECT_EQ(DB(), db);

  const std::string second = dir_.File("c/data.db");
  ASSERT_TRUE(InitDB(second));
  EXPECT_NE(DB(), db);
  EXPECT_EQ(DB()->Path(), second);
  EXPECT_TRUE(DB()->GetVal("k").error().IsNotFound());
  ASSERT_TRUE(DB()->WriteKeyVal("k", "second"));
  // A caller that still held the old handle finishes on the old file.
  EXPECT_EQ(db->GetVal("k").value_or(""), "first");
  db.reset();
  std::string want;
  storefmt::AppendSet(want, "k", "first");
  EXPECT_EQ(ReadFileOr(first), want);
}

TEST_F(InitDbTest, ReportsADirectoryThatCannotBeCreated) {
  WriteFileOrDie(dir_.File("blocker"), "a file, not a directory");
  auto st = InitDB(dir_.File("blocker/sub/data.db"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Errors: Could not create path for data file, mkdir " + dir_.File("blocker") + ": Not a directory");
  // After a failed InitDB, DB() returns an empty handle.
  EXPECT_FALSE(DB());
}

TEST_F(InitDbTest, DamagedFileStopsTheProcessAndStaysAsItWas) {
  // The threadsafe style runs the death statement in a newly executed child process, so any
  // threads already running in this process do not get in the way of the fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = dir_.File("data.db");
  std::string torn;
  storefmt::AppendSet(torn, "k", "v");
  // The file is cut off in the middle of a second command. Opening it must end the process with
  // code 1 and an "unexpected EOF" log line, and the file must not be truncated to its last whole
  // command.
  torn += "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$5\r\nva";
  WriteFileOrDie(path, torn);
  EXPECT_EXIT(InitDB(path), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "Could not open data file pathunexpected EOF\n$");
  EXPECT_EQ(ReadFileOr(path), torn);

  WriteFileOrDie(path, "not a data file\r\n");
  EXPECT_EXIT(InitDB(path), ::testing::ExitedWithCode(1), " Could not open data file pathinvalid database\n$");
}

}  // namespace
}  // namespace vl
