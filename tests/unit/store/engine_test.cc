#include "store/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "store/format.h"
#include "support/process.h"
#include "support/eventually.h"

namespace vl {
namespace {

using testing::ReadFileOr;

constexpr int64_t kSecond = 1000000000;

class StoreEngineTest : public ::testing::Test {
 protected:
  StoreOptions Options() {
    StoreOptions o;
    o.startUpkeep = false;
    o.clock = [c = clock_] { return c->load(); };
    o.pwriteFn = [f = failWrites_](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
      if (f->load()) {
        errno = EIO;
        return -1;
      }
      return ::pwrite(fd, buf, n, off);
    };
    return o;
  }

  std::unique_ptr<StoreEngine> Open(StoreOptions o) {
    auto e = StoreEngine::Open(path_, std::move(o));
    EXPECT_TRUE(e) << e.error().Text();
    return e ? std::move(*e) : nullptr;
  }

  bool TmpFileExists() { return ::access((path_ + ".tmp").c_str(), F_OK) == 0; }

  testing::TempDir dir_;
  std::string path_ = dir_.File("data.db");
  std::shared_ptr<std::atomic<int64_t>> clock_ = std::make_shared<std::atomic<int64_t>>(1000 * kSecond);
  std::shared_ptr<std::atomic<bool>> failWrites_ = std::make_shared<std::atomic<bool>>(false);
};

// A listing in bounded steps: every live key of the prefix once, in order,
// with the seconds it has left, whatever the step size and whatever is
// written between the steps.
TEST_F(StoreEngineTest, ScanEachVisitsEveryLiveKeyOnceInBoundedSteps) {
  auto e = Open(Options());
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(e->Set(Sprintf("user:%d", i), Sprintf("v%d", i), i == 3 ? 5 : 100 + i));
  ASSERT_TRUE(e->Set("user", "not under the prefix"));
  ASSERT_TRUE(e->Set("userz", "after the prefix"));
  ASSERT_TRUE(e->Set("group:1", "other prefix"));
  *clock_ += 10 * kSecond + kSecond / 2;  // "user:3" expired, not yet deleted

  for (size_t step : {1, 2, 3, 6, 7, 100}) {
    std::vector<std::string> seen;
    e->ScanEach(
        "user:",
        [&](StoreEngine::Entry& entry) {
          seen.push_back(entry.key + "=" + entry.value + "/" + std::to_string(entry.secondsLeft));
          EXPECT_TRUE(entry.expires);
        },
        step);
    EXPECT_EQ(seen, (std::vector<std::string>{"user:0=v0/89", "user:1=v1/90", "user:2=v2/91", "user:4=v4/93",
                                              "user:5=v5/94", "user:6=v6/95"}))
        << "step " << step;
  }

  // Writes between steps: a key behind the scan is not seen again, one
  // ahead is seen with its new value, one deleted ahead is not seen.
  ASSERT_TRUE(e->Set("user:7", "permanent"));
  std::vector<std::string> seen;
  e->ScanEach(
      "user:",
      [&](StoreEngine::Entry& entry) {
        seen.push_back(entry.key + "=" + entry.value);
        if (entry.key == "user:1") {
          EXPECT_TRUE(e->Set("user:0", "rewritten behind"));
          EXPECT_TRUE(e->Set("user:6", "rewritten ahead"));
          EXPECT_TRUE(e->Delete("user:5"));
          EXPECT_TRUE(e->Set("user:55", "inserted ahead"));
        }
        // Only the first values were written with a lifetime.
        EXPECT_EQ(entry.expires, entry.value.starts_with("v")) << entry.key;
      },
      2);
  EXPECT_EQ(seen, (std::vector<std::string>{"user:0=v0", "user:1=v1", "user:2=v2", "user:4=v4",
                                            "user:55=inserted ahead", "user:6=rewritten ahead", "user:7=permanent"}));
}

TEST_F(StoreEngineTest, RewriteWritesEachLiveKeyOnce) {
  auto e = Open(Options());
  for (const char* v : {"1", "2", "3"}) ASSERT_TRUE(e->Set("a", v));
  ASSERT_TRUE(e->Set("b", "timed", 100));
  ASSERT_TRUE(e->Set("c", "deleted"));
  ASSERT_TRUE(e->Delete("c"));
  ASSERT_TRUE(e->Set("d", "about to expire", 10));
  *clock_ += 40 * kSecond;  // "d" expired but not yet deleted; "b" has 60 s left

  ASSERT_TRUE(e->Rewrite());
  std::string want;
  storefmt::AppendSet(want, "a", "3");
  storefmt::AppendSetEx(want, "b", "timed", 60);
  EXPECT_EQ(ReadFileOr(path_), want);
  EXPECT_EQ(e->FileSize(), static_cast<int64_t>(want.size()));
  EXPECT_EQ(e->BaseSize(), e->FileSize());
  EXPECT_FALSE(TmpFileExists());

  // Appends continue on the new file.
  ASSERT_TRUE(e->Set("z", "after"));
  e.reset();
  auto reopened = Open(Options());
  EXPECT_EQ(reopened->Scan(""), (std::map<std::string, std::string>{{"a", "3"}, {"b", "timed"}, {"z", "after"}}));
}

TEST_F(StoreEngineTest, FailedRewriteKeepsTheOldFile) {
  auto e = Open(Options());
  ASSERT_TRUE(e->Set("a", "1"));
  ASSERT_TRUE(e->Set("a", "2"));
  const std::string before = ReadFileOr(path_);
  *failWrites_ = true;
  EXPECT_FALSE(e->Rewrite());
  *failWrites_ = false;
  EXPECT_FALSE(TmpFileExists());
  EXPECT_EQ(ReadFileOr(path_), before);
  ASSERT_TRUE(e->Set("b", "3"));
  EXPECT_EQ(e->Get("a").value_or(""), "2");
  e.reset();
  EXPECT_EQ(Open(Options())->Scan(""), (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
}

TEST_F(StoreEngineTest, UpkeepReportsAFailureAndRecovers) {
  auto e = Open(Options());
  ASSERT_TRUE(e->Set("k", "v", 1));
  *clock_ += 2 * kSecond;
  *failWrites_ = true;
  e->Tick();
  EXPECT_NE(e->LastUpkeepError().find("write " + path_), std::string::npos) << e->LastUpkeepError();
  EXPECT_EQ(e->KeyCount(), 1u);
  *failWrites_ = false;
  e->Tick();
  EXPECT_EQ(e->LastUpkeepError(), "");
  EXPECT_EQ(e->KeyCount(), 0u);
}

// Writers keep going through every step of a rewrite; afterwards the file
// must replay to exactly what memory holds.
TEST_F(StoreEngineTest, RewriteWithConcurrentWritersKeepsEveryKey) {
  StoreOptions o = Options();
  o.rewriteStepKeys = 7;
  auto e = Open(o);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(e->Set(Sprintf("k%04d", i), Sprintf("v%d-%d", round, i)));
  }
  std::atomic<bool> rewritten{false};
  std::atomic<int> opsDuring{0};
  auto writer = [&](int id) {
    // Keep writing until the rewrite is over, then a little more.
    for (int i = 0, after = 0; after < 50; ++i) {
      if (rewritten) {
        ++after;
      } else {
        ++opsDuring;
      }
      std::string k = Sprintf("k%04d", (i * 37 + id * 11) % 2000);
      switch (i % 4) {
        case 0: EXPECT_TRUE(e->Set(k, Sprintf("w%d-%d", id, i))); break;
        case 1: (void)e->Delete(k); break;
        case 2: EXPECT_TRUE(e->Set(Sprintf("n%d-%d", id, i), "new")); break;
        case 3: EXPECT_TRUE(e->Set(k, "ttl", 1000)); break;
      }
    }
  };
  std::thread w1(writer, 1), w2(writer, 2);
  Status st = e->Rewrite();
  rewritten = true;
  w1.join();
  w2.join();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_GT(opsDuring.load(), 0);

  const auto inMemory = e->Scan("");
  e.reset();
  auto reopened = Open(Options());
  EXPECT_EQ(reopened->Scan(""), inMemory);
}

TEST_F(StoreEngineTest, SecondRewriteWhileOneRunsIsRefused) {
  StoreOptions o = Options();
  std::atomic<bool> block{false};
  std::atomic<bool> blocked{false};
  // Holds the first rewrite inside its write to the temporary file.
  o.pwriteFn = [&](int fd, const void* buf, size_t n, off_t off) -> ssize_t {
    if (block) {
      blocked = true;
      while (block) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return ::pwrite(fd, buf, n, off);
  };
  auto e = Open(o);
  ASSERT_TRUE(e->Set("a", "1"));
  block = true;
  std::thread first([&] { EXPECT_TRUE(e->Rewrite()); });
  while (!blocked) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto second = e->Rewrite();
  block = false;
  first.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "rewrite already in progress");
}

// The upkeep task on its own thread: expiry, then a rewrite once the file
// has outgrown the threshold and doubled.
TEST_F(StoreEngineTest, UpkeepTaskExpiresAndRewrites) {
  StoreOptions o = Options();
  o.startUpkeep = true;
  o.tickInterval = std::chrono::milliseconds(5);
  o.rewriteMinSize = 4096;
  auto e = Open(o);
  // A generous bound: the upkeep thread competes with other tests for CPU.
  auto waitFor = [](const std::function<bool()>& done) { return testing::Eventually(done); };

  ASSERT_TRUE(e->Set("session", "s", 1));
  *clock_ += 2 * kSecond;
  EXPECT_TRUE(waitFor([&] { return e->KeyCount() == 0; }));

  const std::string big(100, 'x');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(e->Set("same", big));
  // The base size is 0 until a rewrite. A rewrite may start while the sets
  // above are still being appended and copy those as its tail, so the
  // rewritten file can exceed the threshold; it is still far smaller than
  // the hundred sets it replaces.
  EXPECT_TRUE(waitFor([&] { return e->BaseSize() > 0 && e->BaseSize() < 100 * static_cast<int64_t>(big.size()); }))
      << e->BaseSize();
  EXPECT_EQ(e->LastUpkeepError(), "");
  e.reset();
  EXPECT_EQ(Open(Options())->Scan(""), (std::map<std::string, std::string>{{"same", big}}));
}

TEST_F(StoreEngineTest, RewriteDueOnlyAboveTheSizeAndAfterDoubling) {
  StoreOptions o = Options();
  o.rewriteMinSize = 1000;
  auto e = Open(o);
  const std::string v(200, 'v');
  ASSERT_TRUE(e->Set("k0", v));
  EXPECT_FALSE(e->RewriteDue());  // grew from nothing, but below the minimum
  for (int i = 1; i < 10; ++i) ASSERT_TRUE(e->Set(Sprintf("k%d", i), v));
  EXPECT_TRUE(e->RewriteDue());
  ASSERT_TRUE(e->Rewrite());
  const int64_t base = e->BaseSize();
  ASSERT_GT(base, 1000);
  // Above the minimum, but due only once grown by more than the base size.
  while (e->FileSize() + 250 <= 2 * base) {
    EXPECT_FALSE(e->RewriteDue()) << e->FileSize();
    ASSERT_TRUE(e->Set("k0", v));
  }
  while (e->FileSize() <= 2 * base) ASSERT_TRUE(e->Set("k0", v));
  EXPECT_TRUE(e->RewriteDue());
}

}  // namespace
}  // namespace vl
