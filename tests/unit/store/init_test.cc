/*
 * Tests StoreSlot::Open, which creates the data file's missing directories and opens a DataStore
 * there. Opening the same path again keeps the open store, and opening another path swaps in a new
 * one while handles still held keep using the old file. A directory that cannot be created, or a
 * damaged or foreign file, gives an error text, leaves the slot empty and does not change the
 * file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "store/store.h"
#include "store/format.h"
#include "support/pattern.h"
#include "support/process.h"

namespace vl {
namespace {

using testing::ReadFileOr;
using testing::WriteFileOrDie;

class InitDbTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  StoreSlot store_;
};

TEST_F(InitDbTest, CreatesTheDirectoryAndSwitchesFiles) {
  const std::string first = dir_.File("a/b/data.db");
  ASSERT_TRUE(store_.Open(first));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("a/b").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set and put straight back; with umask 077 the
  // expected mode is 0740 & ~077 = 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0740u & ~mask);

  auto db = store_.Get();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->Path(), first);
  ASSERT_TRUE(db->WriteKeyVal("k", "first"));
  // The same path again keeps the open store.
  ASSERT_TRUE(store_.Open(first));
  // The very same shared handle comes back, not a second store on the same file.
  EXPECT_EQ(store_.Get(), db);

  const std::string second = dir_.File("c/data.db");
  ASSERT_TRUE(store_.Open(second));
  EXPECT_NE(store_.Get(), db);
  EXPECT_EQ(store_.Get()->Path(), second);
  // The new file starts empty, so the key written to the first file is NotFound here.
  EXPECT_TRUE(store_.Get()->GetVal("k").error().IsNotFound());
  ASSERT_TRUE(store_.Get()->WriteKeyVal("k", "second"));
  // A caller that still held the old handle finishes on the old file.
  EXPECT_EQ(db->GetVal("k").value_or(""), "first");
  // Once the last old handle is dropped, the first file holds exactly the one set command written
  // through it.
  db.reset();
  std::string want;
  storefmt::AppendSet(want, "k", "first");
  EXPECT_EQ(ReadFileOr(first), want);
}

TEST_F(InitDbTest, ReportsADirectoryThatCannotBeCreated) {
  // A plain file where a directory must go makes the directory creation fail with "Not a
  // directory".
  WriteFileOrDie(dir_.File("blocker"), "a file, not a directory");
  auto st = store_.Open(dir_.File("blocker/sub/data.db"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "Errors: Could not create path for data file, mkdir " + dir_.File("blocker") + ": Not a directory");
  EXPECT_FALSE(store_.Get());
}

TEST_F(InitDbTest, DamagedFileIsAnErrorAndStaysAsItWas) {
  const std::string path = dir_.File("data.db");
  std::string torn;
  storefmt::AppendSet(torn, "k", "v");
  // good is the length of the complete first command, the offset at which the damage is reported.
  const size_t good = torn.size();
  // The final part announces five bytes but only two follow, so the file ends inside a command.
  torn += "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$5\r\nva";
  WriteFileOrDie(path, torn);
  auto st = store_.Open(path);
  ASSERT_FALSE(st);
  // The error text begins with a date and time stamp.
  EXPECT_TRUE(testing::FullMatch(st.error().Text(),
                                 "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                 "Could not open data file pathunexpected EOF in the command at byte "
                                 "offset " +
                                     std::to_string(good) + " of .*/data\\.db"))
      << st.error().Text();
  // A failed open neither truncates nor repairs the file.
  EXPECT_EQ(ReadFileOr(path), torn);
  EXPECT_FALSE(store_.Get());

  // A file that is not in the command format fails at offset 0, the first byte.
  WriteFileOrDie(path, "not a data file\r\n");
  st = store_.Open(path);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find(" Could not open data file pathinvalid database in the command at byte offset 0"),
            std::string::npos)
      << st.error().Text();
}

}  // namespace
}  // namespace vl
