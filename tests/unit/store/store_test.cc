#include "store/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "store/format.h"
#include "support/process.h"

namespace vl {
namespace {

using testing::ReadFileOr;
using testing::WriteFileOrDie;

constexpr int64_t kSecond = 1000000000;

// Writes to the data file go through a seam that can fail on demand.
enum class WriteFault { kNone, kFail, kHalfThenFail };

class StoreTest : public ::testing::Test {
 protected:
  StoreOptions Options() {
    StoreOptions o;
    o.startUpkeep = false;
    o.clock = [c = clock_] { return c->load(); };
    o.pwriteFn = [f = fault_](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
      switch (f->load()) {
        case WriteFault::kNone:
          break;
        case WriteFault::kFail:
          errno = ENOSPC;
          return -1;
        case WriteFault::kHalfThenFail:
          if (n > 1) return ::pwrite(fd, buf, n / 2, off);
          errno = ENOSPC;
          return -1;
      }
      return ::pwrite(fd, buf, n, off);
    };
    return o;
  }

  std::shared_ptr<DataStore> OpenStore() {
    auto s = DataStore::Open(path_, Options());
    EXPECT_TRUE(s) << s.error().Text();
    return s ? *s : nullptr;
  }

  void Advance(int64_t seconds) { *clock_ += seconds * kSecond; }

  // Sets the data file's modification time `seconds` into the past.
  void AgeFile(int64_t seconds) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    struct timespec times[2] = {now, now};
    times[1].tv_sec -= seconds;
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  }

  std::string File() { return ReadFileOr(path_); }

  testing::TempDir dir_;
  std::string path_ = dir_.File("data.db");
  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(1000 * kSecond);
  std::shared_ptr<std::atomic<WriteFault>> fault_ = std::make_shared<std::atomic<WriteFault>>(WriteFault::kNone);
};

TEST_F(StoreTest, WritesTheCommandFormat) {
  auto db = OpenStore();
  ASSERT_TRUE(db->WriteKeyVal("vornUseTLS", "true"));
  EXPECT_EQ(File(), "*3\r\n$3\r\nset\r\n$10\r\nvornUseTLS\r\n$4\r\ntrue\r\n");
  ASSERT_TRUE(db->WriteKeyValTTL("user:1", "{}", 2678400));
  ASSERT_TRUE(db->DeleteKey("vornUseTLS"));
  std::string want = "*3\r\n$3\r\nset\r\n$10\r\nvornUseTLS\r\n$4\r\ntrue\r\n";
  storefmt::AppendCommand(want, {"set", "user:1", "{}", "ex", "2678400"});
  storefmt::AppendCommand(want, {"del", "vornUseTLS"});
  EXPECT_EQ(File(), want);
}

TEST_F(StoreTest, BinaryValuesSurviveAReopen) {
  const std::string values[] = {
      "line\r\nbreaks\r\n", std::string("nul\0byte", 8), "*3\r\n$3\r\nset\r\n", "", std::string(70000, '\n'),
  };
  {
    auto db = OpenStore();
    for (size_t i = 0; i < std::size(values); ++i) ASSERT_TRUE(db->WriteKeyVal("k" + std::to_string(i), values[i]));
    ASSERT_TRUE(db->WriteKeyVal("key\r\nwith CR LF", "v"));
  }
  auto db = OpenStore();
  for (size_t i = 0; i < std::size(values); ++i) {
    auto got = db->GetVal("k" + std::to_string(i));
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(*got, values[i]) << i;
  }
  EXPECT_EQ(db->GetVal("key\r\nwith CR LF").value_or(""), "v");
}

TEST_F(StoreTest, ReplaysHandWrittenCommands) {
  std::string file;
  storefmt::AppendCommand(file, {"set", "gone", "1"});
  storefmt::AppendCommand(file, {"FLUSHDB"});
  storefmt::AppendCommand(file, {"SET", "a", "old"});
  storefmt::AppendCommand(file, {"Set", "a", "new"});
  storefmt::AppendCommand(file, {"set", "b", "x", "EX", "3600"});
  storefmt::AppendCommand(file, {"set", "c", "y"});
  storefmt::AppendCommand(file, {"Del", "c"});
  storefmt::AppendCommand(file, {"del", "never-there"});
  WriteFileOrDie(path_, file);
  auto db = OpenStore();
  auto all = db->GetPairs("");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"a", "new"}, {"b", "x"}}));
  EXPECT_EQ(db->Engine().BaseSize(), static_cast<int64_t>(file.size()));
  // "b" kept its lifetime: gone an hour later.
  Advance(3600);
  EXPECT_TRUE(db->GetVal("b").error().IsNotFound());
}

TEST_F(StoreTest, DamagedFileIsRefusedAndLeftUntouched) {
  std::string good;
  storefmt::AppendSet(good, "k", "v");
  const std::pair<std::string, const char*> cases[] = {
      {good + "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$5\r\nval", "unexpected EOF"},
      {good + "*3\r\n$3\r", "unexpected EOF"},
      {"GARBAGE\r\n" + good, "invalid database"},
      {good + "*2\r\n$4\r\nincr\r\n$1\r\nk\r\n", "invalid database"},
  };
  for (const auto& [content, error] : cases) {
    WriteFileOrDie(path_, content);
    AgeFile(100);
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);
    auto db = DataStore::Open(path_, Options());
    ASSERT_FALSE(db) << error;
    EXPECT_EQ(db.error().Text().rfind(std::string(error) + " in the command at byte offset ", 0), 0u)
        << db.error().Text();
    EXPECT_EQ(File(), content);
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "file was written";
  }
}

TEST_F(StoreTest, OpenReportsUnusablePaths) {
  auto db = DataStore::Open(dir_.path(), Options());
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().Text().find("Is a directory"), std::string::npos) << db.error().Text();
}

// Lifetimes of "set .. ex N" run from the file's modification time.
TEST_F(StoreTest, ExpiryOnReplayCountsFromFileModification) {
  std::string file;
  storefmt::AppendCommand(file, {"set", "short", "v", "ex", "10"});
  storefmt::AppendCommand(file, {"set", "long", "v", "ex", "100"});
  storefmt::AppendCommand(file, {"set", "plain", "v"});
  // A value that expired replaced the older one: the key must not come back.
  storefmt::AppendCommand(file, {"set", "replaced", "older"});
  storefmt::AppendCommand(file, {"set", "replaced", "newer", "ex", "10"});
  WriteFileOrDie(path_, file);
  AgeFile(11);
  auto db = OpenStore();
  EXPECT_TRUE(db->GetVal("short").error().IsNotFound());
  EXPECT_TRUE(db->GetVal("replaced").error().IsNotFound());
  EXPECT_EQ(db->GetVal("plain").value_or(""), "v");
  EXPECT_EQ(db->GetVal("long").value_or(""), "v");
  // About 89 s of "long" remain.
  Advance(88);
  EXPECT_TRUE(db->GetVal("long"));
  Advance(2);
  EXPECT_FALSE(db->GetVal("long"));
}

TEST_F(StoreTest, ExpiredKeysReadAsAbsentAndUpkeepDeletesThem) {
  auto db = OpenStore();
  ASSERT_TRUE(db->WriteKeyValTTL("sync:1", "run", 30));
  ASSERT_TRUE(db->WriteKeyVal("sync:2", "kept"));
  Advance(31);
  EXPECT_TRUE(db->GetVal("sync:1").error().IsNotFound());
  // Deleting an expired key is "not found" and writes nothing.
  int64_t size = db->Engine().FileSize();
  EXPECT_TRUE(db->DeleteKey("sync:1").error().IsNotFound());
  EXPECT_EQ(db->Engine().FileSize(), size);
  EXPECT_EQ(db->GetPairs("sync:").value(), (std::map<std::string, std::string>{{"sync:2", "kept"}}));
  EXPECT_EQ(db->Engine().KeyCount(), 2u);

  db->Engine().Tick();
  EXPECT_EQ(db->Engine().LastUpkeepError(), "");
  EXPECT_EQ(db->Engine().KeyCount(), 1u);
  std::string del;
  storefmt::AppendDel(del, "sync:1");
  EXPECT_TRUE(File().ends_with(del));
}

TEST_F(StoreTest, WriteKeyValDropsAnEarlierExpiry) {
  {
    auto db = OpenStore();
    ASSERT_TRUE(db->WriteKeyValTTL("k", "temporary", 5));
    ASSERT_TRUE(db->WriteKeyVal("k", "permanent"));
    Advance(10);
    db->Engine().Tick();
    EXPECT_EQ(db->GetVal("k").value_or(""), "permanent");
  }
  AgeFile(10);
  EXPECT_EQ(OpenStore()->GetVal("k").value_or(""), "permanent");
}

TEST_F(StoreTest, RefusesLifetimesBelowOneSecond) {
  auto db = OpenStore();
  for (int64_t ttl : {0, -1}) {
    auto st = db->WriteKeyValTTL("k", "v", ttl);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Kind(), ErrorKind::kInvalidArgument);
  }
  EXPECT_EQ(File(), "");
}

TEST_F(StoreTest, DeleteAnswersThePreviousValue) {
  auto db = OpenStore();
  ASSERT_TRUE(db->WriteKeyVal("k", "v"));
  EXPECT_EQ(db->DeleteKey("k").value_or(""), "v");
  int64_t size = db->Engine().FileSize();
  auto again = db->DeleteKey("k");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "not found");
  EXPECT_EQ(db->Engine().FileSize(), size);
  EXPECT_EQ(static_cast<int64_t>(File().size()), size);
}

TEST_F(StoreTest, GetPairsMatchesTheKeyPrefixOnly) {
  auto db = OpenStore();
  for (const char* k : {"user:a", "user:b", "sync:user:c", "xuser:d", "user", "users"}) {
    ASSERT_TRUE(db->WriteKeyVal(k, k));
  }
  EXPECT_EQ(db->GetPairs("user:").value(),
            (std::map<std::string, std::string>{{"user:a", "user:a"}, {"user:b", "user:b"}}));
  EXPECT_EQ(db->GetPairs("").value().size(), 6u);
  EXPECT_TRUE(db->GetPairs("group:").value().empty());
}

TEST_F(StoreTest, TypedReads) {
  auto db = OpenStore();
  ASSERT_TRUE(db->WriteKeyValAsInt("neg", -42));
  ASSERT_TRUE(db->WriteKeyVal("bad", "12a"));
  ASSERT_TRUE(db->WriteKeyVal("yes", "True"));
  EXPECT_EQ(db->GetVal("neg").value_or(""), "-42");
  EXPECT_EQ(db->GetValAsInt("neg").value_or(0), -42);

  auto bad = db->GetValAsInt("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Kind(), ErrorKind::kParse);
  EXPECT_TRUE(db->GetValAsInt("absent").error().IsNotFound());

  EXPECT_EQ(db->GetValAsBool("yes").value_or(false), true);
  EXPECT_EQ(db->GetValAsBool("bad").error().Kind(), ErrorKind::kParse);
  EXPECT_TRUE(db->GetValAsBool("absent").error().IsNotFound());

  Time t(1714573353, 500000000, 7200);
  ASSERT_TRUE(db->WriteKeyValAsTime("grantDate", t));
  EXPECT_EQ(db->GetVal("grantDate").value_or(""), "2024-05-01T16:22:33.5+02:00");
  auto back = db->GetValAsTime("grantDate");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(back->OffsetSec(), 7200);
  EXPECT_EQ(db->GetValAsTime("bad").error().Kind(), ErrorKind::kParse);
  EXPECT_TRUE(db->GetValAsTime("absent").error().IsNotFound());
}

TEST_F(StoreTest, FailedAppendChangesNothing) {
  auto db = OpenStore();
  ASSERT_TRUE(db->WriteKeyVal("a", "1"));
  ASSERT_TRUE(db->WriteKeyValTTL("b", "2", 60));
  const std::string before = File();
  for (WriteFault fault : {WriteFault::kFail, WriteFault::kHalfThenFail}) {
    *fault_ = fault;
    EXPECT_FALSE(db->WriteKeyVal("a", "changed"));
    EXPECT_FALSE(db->WriteKeyVal("new", "x"));
    EXPECT_FALSE(db->DeleteKey("b"));
    Advance(61);
    EXPECT_FALSE(db->Engine().ExpireDue());
    Advance(-61);
    *fault_ = WriteFault::kNone;
    EXPECT_EQ(File(), before);
    EXPECT_EQ(db->GetPairs("").value(), (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  }
  // The store goes on appending at the right place.
  ASSERT_TRUE(db->WriteKeyVal("c", "3"));
  db.reset();
  auto reopened = OpenStore();
  EXPECT_EQ(reopened->GetPairs("").value(),
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}, {"c", "3"}}));
}

}  // namespace
}  // namespace vl
