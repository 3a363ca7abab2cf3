// One store per data file: the claim is taken before the file is read, holds
// across a rewrite and follows a move; the files a store creates are
// owner-only; a damaged file is reported with its path and the offset of the
// command that could not be read.
#include "store/lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "store/store.h"
#include "store/engine.h"
#include "store/format.h"
#include "support/process.h"

namespace vl {
namespace {

using testing::ModeOf;
using testing::ReadFileOr;
using testing::WriteFileOrDie;


class StoreLockTest : public ::testing::Test {
 protected:
  static StoreOptions Options() {
    StoreOptions o;
    o.startUpkeep = false;
    return o;
  }
  std::unique_ptr<StoreEngine> Open(const std::string& path) {
    auto e = StoreEngine::Open(path, Options());
    EXPECT_TRUE(e) << e.error().Text();
    return e ? std::move(*e) : nullptr;
  }
  // Expects a second open of `path` to be refused as in use, naming `named`.
  void ExpectInUse(const std::string& path, const std::string& named) {
    const bool existed = std::filesystem::exists(path);
    const std::string before = existed ? ReadFileOr(path) : "";
    auto second = StoreEngine::Open(path, Options());
    ASSERT_FALSE(second) << path;
    EXPECT_NE(second.error().Text().find("the data file " + named + " is in use by another vornlink process (pid " +
                                         std::to_string(::getpid()) + ", lock file " + named + ".lock)"),
              std::string::npos)
        << second.error().Text();
    EXPECT_EQ(std::filesystem::exists(path), existed) << path;
    if (existed) {
      EXPECT_EQ(ReadFileOr(path), before) << path;
    }
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("data.db");
  StoreSlot store_;
};

// A standby's probe sees a claim without taking it: the holder keeps the
// file while it is probed, and the probe answers false once it is free.
TEST_F(StoreLockTest, HeldElsewhereSeesAClaimWithoutTakingIt) {
  EXPECT_FALSE(DataFileLock::HeldElsewhere(path_));  // no lock file yet
  {
    auto held = DataFileLock::Acquire(path_);
    ASSERT_TRUE(held) << held.error().Text();
    EXPECT_TRUE(DataFileLock::HeldElsewhere(path_));
    EXPECT_TRUE(DataFileLock::HeldElsewhere(path_));
    EXPECT_FALSE(DataFileLock::Acquire(path_));
  }
  EXPECT_FALSE(DataFileLock::HeldElsewhere(path_));
  auto next = DataFileLock::Acquire(path_);
  EXPECT_TRUE(next) << next.error().Text();
}

TEST_F(StoreLockTest, SecondOpenIsRefusedUntilTheFirstCloses) {
  auto first = Open(path_);
  ASSERT_TRUE(first->Set("k", "v"));
  ExpectInUse(path_, path_);
  // Another spelling of the same place shares the claim.
  ASSERT_EQ(::symlink(path_.c_str(), dir_.File("alias.db").c_str()), 0);
  ExpectInUse(dir_.File("alias.db"), path_);
  ExpectInUse(dir_.path() + "/./data.db", path_);

  first.reset();
  auto again = Open(path_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get("k").value_or(""), "v");
}

TEST_F(StoreLockTest, ClaimHoldsAcrossARewriteAndFollowsAMove) {
  auto e = Open(path_);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(e->Set("k", std::to_string(i)));
  ASSERT_TRUE(e->Rewrite());
  ExpectInUse(path_, path_);

  const std::string moved = dir_.File("moved/data.db");
  std::filesystem::create_directories(dir_.File("moved"));
  ASSERT_TRUE(e->MoveTo(moved));
  ExpectInUse(moved, moved);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".lock")) << "the old place is given up";
  {
    // The old file is free again (the caller removes it later).
    auto old = Open(path_);
    ASSERT_TRUE(old);
  }

  // A move onto a file another store holds is refused before anything is
  // written there.
  const std::string taken = dir_.File("taken.db");
  auto other = Open(taken);
  ASSERT_TRUE(other->Set("mine", "yes"));
  const std::string takenBytes = ReadFileOr(taken);
  auto st = e->MoveTo(taken);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("is in use"), std::string::npos) << st.error().Text();
  EXPECT_EQ(ReadFileOr(taken), takenBytes);
  EXPECT_FALSE(std::filesystem::exists(taken + ".tmp"));
  EXPECT_EQ(e->Path(), moved);
  ASSERT_TRUE(e->Set("still", "here"));
}

TEST_F(StoreLockTest, CreatedFilesAreOwnerOnlyWhateverTheUmask) {
  struct OpenUmask {
    mode_t old = ::umask(0);
    ~OpenUmask() { ::umask(old); }
  } mask;
  {
    auto e = Open(path_);
    ASSERT_TRUE(e->Set("k", "v"));
    EXPECT_EQ(ModeOf(path_), 0600u);
    EXPECT_EQ(ModeOf(path_ + ".lock"), 0600u);
    ASSERT_TRUE(e->Rewrite());
    EXPECT_EQ(ModeOf(path_), 0600u) << "after a rewrite";
    ASSERT_TRUE(e->MoveTo(dir_.File("moved.db")));
    EXPECT_EQ(ModeOf(dir_.File("moved.db")), 0600u) << "after a move";
  }
}

TEST_F(StoreLockTest, StartupClaimIsUsedByInitDbAndRefusesOthers) {
  const std::string path = dir_.File("sub/data.db");
  ASSERT_TRUE(store_.Claim(path));
  EXPECT_TRUE(std::filesystem::is_directory(dir_.File("sub")));
  EXPECT_FALSE(std::filesystem::exists(path)) << "claiming writes nothing in the data file";
  ExpectInUse(path, path);
  ASSERT_TRUE(store_.Open(path));
  ASSERT_TRUE(store_.Get()->WriteKeyVal("k", "v"));
  ExpectInUse(path, path);
  store_.Set(nullptr);
  EXPECT_TRUE(Open(path));
}

TEST_F(StoreLockTest, NoLockFileBesideWhatCannotBeADataFile) {
  const std::string folder = dir_.File("folder");
  std::filesystem::create_directories(folder);
  for (const std::string& path : {folder, std::string()}) {
    auto e = StoreEngine::Open(path, Options());
    ASSERT_FALSE(e) << path;
    EXPECT_NE(e.error().Text().find(path.empty() ? "No such file" : "Is a directory"), std::string::npos)
        << e.error().Text();
  }
  EXPECT_FALSE(std::filesystem::exists(folder + ".lock"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::current_path().string() + ".lock"));
}

TEST_F(StoreLockTest, DamagedFileErrorsNameTheFileAndTheOffset) {
  std::string good;
  storefmt::AppendSet(good, "k", "v");
  storefmt::AppendSet(good, "other", "value");
  struct Case {
    std::string content;
    std::string text;
    size_t offset;
  } cases[] = {
      {good + "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$5\r\nva", "unexpected EOF", good.size()},
      {good + "*3\r\n$3\r\nset\r\n", "EOF", good.size()},
      {"GARBAGE\r\n" + good, "invalid database", 0},
      {good + "*2\r\n$4\r\nincr\r\n$1\r\nk\r\n" + good, "invalid database", good.size()},
  };
  for (const auto& c : cases) {
    WriteFileOrDie(path_, c.content);
    auto e = StoreEngine::Open(path_, Options());
    ASSERT_FALSE(e) << c.text;
    EXPECT_EQ(e.error().Text(),
              c.text + " in the command at byte offset " + std::to_string(c.offset) + " of " + path_);
    EXPECT_EQ(e.error().Kind(), ErrorKind::kCorruption);
    EXPECT_EQ(ReadFileOr(path_), c.content);
  }
  // Start-up reports it as an error (no exit from inside the store).
  auto st = store_.Open(path_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("Could not open data file pathinvalid database in the command at byte offset " +
                                   std::to_string(good.size()) + " of " + path_),
            std::string::npos)
      << st.error().Text();
  EXPECT_FALSE(store_.Get());
}

}  // namespace
}  // namespace vl
