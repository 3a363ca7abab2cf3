// Moving the data file while writers are busy: nothing acknowledged is lost.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "support/process.h"

namespace vl {
namespace {

class StoreMoveTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  StoreSlot store_;
};

TEST_F(StoreMoveTest, WritesDuringTheMoveAllReachTheNewFile) {
  const std::string oldPath = dir_.File("old/data.db");
  const std::string newPath = dir_.File("new/data.db");
  ASSERT_TRUE(store_.Open(oldPath));
  ASSERT_EQ(::mkdir(dir_.File("new").c_str(), 0700), 0);
  // Enough data that the bulk copy takes a while.
  const std::string bulk(4096, 'b');
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(store_.Get()->WriteKeyVal("bulk:" + std::to_string(i), bulk));

  constexpr int kWriters = 4;
  std::atomic<int> written{0};
  std::atomic<bool> moved{false};
  std::atomic<int> afterMove{0};
  std::vector<std::vector<std::string>> acked(kWriters);
  std::vector<std::jthread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Each writer goes on until it has written 200 keys after the switch.
      for (int i = 0; afterMove.load() < 200 * kWriters; ++i) {
        const bool switched = moved.load();
        const std::string key = "w" + std::to_string(w) + ":" + std::to_string(i);
        if (store_.Get()->WriteKeyVal(key, std::to_string(i))) {
          acked[w].push_back(key);
          ++written;
          if (switched) ++afterMove;
        }
      }
    });
  }
  while (written.load() < 500) std::this_thread::yield();
  ASSERT_TRUE(store_.Move(newPath));
  moved = true;
  writers.clear();  // joins

  EXPECT_EQ(store_.Get()->Path(), newPath);
  EXPECT_TRUE(store_.Open(newPath));  // the handle already names the new file
  store_.Set(nullptr);                // closes it

  auto reopened = DataStore::Open(newPath);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  size_t n = 0;
  for (const auto& keys : acked) {
    for (const auto& key : keys) {
      ASSERT_TRUE((*reopened)->GetVal(key)) << key;
      ++n;
    }
  }
  EXPECT_GE(n, 500u + 200u * kWriters);
  EXPECT_EQ((*reopened)->GetVal("bulk:1999").value_or(""), bulk);
  // The old file stays, complete up to the switch, for the caller to remove.
  auto old = DataStore::Open(oldPath);
  ASSERT_TRUE(old) << old.error().Text();
  EXPECT_EQ((*old)->GetVal("bulk:0").value_or(""), bulk);
}

TEST_F(StoreMoveTest, FailedOrSelfMovesKeepTheOldFile) {
  const std::string path = dir_.File("data.db");
  ASSERT_TRUE(store_.Open(path));
  ASSERT_TRUE(store_.Get()->WriteKeyVal("k", "v"));
  ::symlink(path.c_str(), dir_.File("alias.db").c_str());
  for (const std::string& target : {path, dir_.File("alias.db"), dir_.File("missing/dir/data.db"), dir_.path()}) {
    EXPECT_FALSE(store_.Move(target)) << target;
    EXPECT_EQ(store_.Get()->Path(), path) << target;
    ASSERT_TRUE(store_.Get()->WriteKeyVal("k", target)) << target;
    EXPECT_EQ(store_.Get()->GetVal("k").value_or(""), target);
  }
  struct stat st {};
  EXPECT_NE(::stat(dir_.File("missing").c_str(), &st), 0);
  store_.Set(nullptr);
  auto again = DataStore::Open(path);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->GetVal("k").value_or(""), dir_.path());
  EXPECT_FALSE(store_.Move(dir_.File("x.db")));  // nothing open
}

}  // namespace
}  // namespace vl
