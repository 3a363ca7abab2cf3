/*
 * Tests SessionStore against a hand-moved clock and the fixture's data store: issued ids, the cap
 * and which entry it evicts, expiry, refresh and background purge. They also cover the encrypted
 * set saved under "adminSessions" and reloaded by a new store, what happens when that saved set
 * cannot be read, what the store logs, and concurrent additions. Every store comes from NewStore,
 * so each one shares the fixture's config_ and clock_ and has a one-hour lifetime. Persisted reads
 * back what the store wrote, so each test can check memory and storage together.
 */
#include "server/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../server/web_fixture.h"
#include "util/crypto.h"
#include "codec/json.h"
#include "support/eventually.h"

namespace vl {
namespace {

using namespace std::chrono_literals;
using SystemClock = std::chrono::system_clock;

// A clock the test moves by hand.
struct SessionTestClock {
  // Holds system_clock ticks, starting at the real current time and moving only through Advance;
  // atomic because the store's purge task may read it while the test thread advances it.
  std::atomic<int64_t> nanos{SystemClock::now().time_since_epoch().count()};
  // The returned function captures this, so the clock must outlive every store built from it; each
  // store here is a test local, destroyed before the fixture.
  SessionStore::Clock fn() {
    return [this] { return SystemClock::time_point(SystemClock::duration(nanos.load())); };
  }
  // Converts to system_clock's tick unit before adding, so Advance(1min) moves the clock by
  // exactly sixty seconds whatever that unit is.
  void Advance(std::chrono::nanoseconds d) { nanos += std::chrono::duration_cast<SystemClock::duration>(d).count(); }
};

class SessionTest : public testing::WebFixture {
 protected:
  // limit is the most sessions kept and cleanup is the purge interval; the lifetime is always one
  // hour.
  std::unique_ptr<SessionStore> NewStore(int limit = 100, std::chrono::nanoseconds cleanup = 1s) {
    return std::make_unique<SessionStore>(config_, limit, 1h, cleanup, clock_.fn());
  }
  // The persisted set, decrypted.
  std::map<std::string, SessionItem> Persisted() {
    // Reads the saved set, decrypts it with the fixture's key and decodes the JSON into a map from
    // id to item; any failing step is recorded as a non-fatal failure.
    auto raw = store_.Get()->GetVal("adminSessions");
    EXPECT_TRUE(raw.has_value());
    // EXPECT_TRUE does not stop the test, so a missing value returns an empty map instead of being
    // dereferenced.
    if (!raw) return {};
    auto text = Decrypt(kKey, *raw);
    EXPECT_TRUE(text.has_value());
    std::map<std::string, SessionItem> items;
    EXPECT_TRUE(json::Decode(*text, items).has_value());
    return items;
  }
  SessionTestClock clock_;
};

TEST_F(SessionTest, IdsOfAnyOtherLengthAreNeverValid) {
  auto store = NewStore();
  auto id = store->AddSession();
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->size(), 36u);
  EXPECT_TRUE(store->ValidSession(*id));
  EXPECT_FALSE(store->ValidSession(id->substr(0, 35)));
  EXPECT_FALSE(store->ValidSession(*id + "0"));
  EXPECT_FALSE(store->ValidSession(""));
  // A string of the right length that was never issued is refused, so length alone does not make
  // an id valid.
  EXPECT_FALSE(store->ValidSession(std::string(36, 'A')));
}

TEST_F(SessionTest, CapEvictsTheLeastRecentlyActiveSession) {
  auto store = NewStore(/*limit=*/3);
  std::vector<std::string> ids;
  // The sessions start one minute apart: ids[0] at t, ids[1] at t+1m, ids[2] at t+2m.
  for (int i = 0; i < 3; ++i) {
    ids.push_back(store->AddSession().value());
    clock_.Advance(1min);
  }
  ASSERT_TRUE(store->RefreshSession(ids[0]).has_value());  // ids[1] is now the least recently used
  clock_.Advance(1min);
  // The store is at its limit of three, so this addition evicts ids[1], last active at t+1m, and
  // keeps ids[0], refreshed at t+3m.
  auto fresh = store->AddSession();
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(store->ItemCount(), 3u);
  EXPECT_TRUE(store->ValidSession(*fresh));
  EXPECT_TRUE(store->ValidSession(ids[0]));
  EXPECT_FALSE(store->ValidSession(ids[1]));
  EXPECT_TRUE(store->ValidSession(ids[2]));
  // The eviction also reaches the saved set, not only memory.
  EXPECT_EQ(Persisted().size(), 3u);
}

TEST_F(SessionTest, ExpiredEntriesCountAgainstTheCapUntilEvictedFirst) {
  // A one-hour purge interval keeps the purge task from removing the expired entry during the
  // test.
  auto store = NewStore(/*limit=*/2, /*cleanup=*/1h);
  auto old = store->AddSession().value();
  clock_.Advance(30min);
  auto live = store->AddSession().value();
  // old was made at t and expires at t+60m; live was made at t+30m and expires at t+90m; the clock
  // now reads t+61m.
  clock_.Advance(31min);  // `old` expired, not yet purged
  EXPECT_FALSE(store->ValidSession(old));
  // The expired entry still occupies one of the two places.
  EXPECT_EQ(store->ItemCount(), 2u);
  auto fresh = store->AddSession().value();
  EXPECT_TRUE(store->ValidSession(live));  // the expired entry went, not the live one
  EXPECT_TRUE(store->ValidSession(fresh));
}

TEST_F(SessionTest, ExpiryRefreshAndPurge) {
  auto store = NewStore(100, /*cleanup=*/5ms);
  auto a = store->AddSession().value();
  auto b = store->AddSession().value();
  // Both sessions expire at t+60m; refreshing a at t+59m moves its expiry to t+119m, so at t+61m
  // only b has lapsed.
  clock_.Advance(59min);
  ASSERT_TRUE(store->RefreshSession(a).has_value());
  clock_.Advance(2min);
  EXPECT_TRUE(store->ValidSession(a));
  EXPECT_FALSE(store->ValidSession(b));
  EXPECT_FALSE(store->RefreshSession(b).has_value());  // not live: refused, nothing changes
  EXPECT_FALSE(store->ValidSession(b));
  // The purge task removes the expired entry within a few intervals.
  EXPECT_TRUE(testing::Eventually([&] { return store->ItemCount() == 1; })) << store->ItemCount();
  // The next write leaves the expired session out of the persisted set.
  store->RemoveSession("not-a-session");
  auto persisted = Persisted();
  ASSERT_EQ(persisted.size(), 1u);
  EXPECT_EQ(persisted.begin()->first, a);
  // Each saved item repeats its id in the Object field.
  EXPECT_EQ(persisted.begin()->second.Object, a);
}

TEST_F(SessionTest, PersistedEncryptedAndRestored) {
  std::string kept, removed;
  {
    auto store = NewStore();
    kept = store->AddSession().value();
    removed = store->AddSession().value();
    store->RemoveSession(removed);
    auto raw = store_.Get()->GetVal("adminSessions").value();
    // The raw stored value must not contain the id in plain text.
    EXPECT_EQ(raw.find(kept), std::string::npos) << "the set must be stored encrypted";
    auto persisted = Persisted();
    ASSERT_EQ(persisted.size(), 1u);
    // The clock has not moved since the sessions were added, so the expiry is the current tick
    // count plus one hour in nanoseconds.
    const int64_t want = std::chrono::duration_cast<std::chrono::nanoseconds>(1h).count() + clock_.nanos.load();
    EXPECT_EQ(persisted[kept].Expiration, want);
    // The saved JSON is keyed by id, and each item lists Object before Expiration.
    EXPECT_EQ(json::Encode(persisted),
              "{\"" + kept + "\":{\"Object\":\"" + kept + "\",\"Expiration\":" + std::to_string(want) + "}}");
  }
  // A new store over the same data store loads the saved set when it is built: the kept id is
  // valid again and the removed one is not.
  auto restarted = NewStore();
  EXPECT_TRUE(restarted->ValidSession(kept));
  EXPECT_FALSE(restarted->ValidSession(removed));
  clock_.Advance(61min);  // expired while "down"
  // Expiry is checked against the clock at load time: kept expired at +60m and the clock is now at
  // +61m.
  auto later = NewStore();
  EXPECT_FALSE(later->ValidSession(kept));
}

TEST_F(SessionTest, UnreadableStoredSetStartsEmpty) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* logLine;
  } cases[] = {
      {"missing", [] {}, "Could not load previous sessions"},
      {"other key",
       [&] {
         // This set is encrypted under a key other than the configured one, so it cannot be read;
         // only part of the log line is checked.
         ASSERT_TRUE(store_.Get()
                         ->WriteKeyVal("adminSessions", Encrypt("fedcba9876543210fedcba9876543210", "{}").value())
                         .has_value());
       },
       "previous sessions"},
      {"not json",
       [&] { ASSERT_TRUE(store_.Get()->WriteKeyVal("adminSessions", Encrypt(kKey, "{nope").value()).has_value()); },
       "Could not unmarshal previous sessions json, error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)store_.Get()->DeleteKey("adminSessions");
    c.prepare();
    ::testing::internal::CaptureStdout();
    auto store = NewStore();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.logLine), std::string::npos) << out;
    EXPECT_TRUE(store->GetSessions().empty());
  }
}

TEST_F(SessionTest, NoSessionIdInAnyLogLine) {
  ::testing::internal::CaptureStdout();
  auto store = NewStore();
  auto id = store->AddSession().value();
  (void)store->RefreshSession(id);
  (void)store->RefreshSession(id.substr(1) + "X");
  store_.Set(nullptr);  // persisting now fails and is logged
  (void)store->RefreshSession(id);
  store->RemoveSession(id);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find(id), std::string::npos) << out;
}

TEST_F(SessionTest, ConcurrentLoginsStayNearTheCap) {
  auto store = NewStore(/*limit=*/10);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Four threads each add twenty sessions, eighty additions in all against a limit of ten.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(store->AddSession().has_value());
    });
  }
  // Clearing the vector joins every jthread before the count is read.
  threads.clear();
  // A cap check and the following addition are not one step: at most one
  // extra per concurrent caller.
  EXPECT_LE(store->ItemCount(), 10u + 3u);
  EXPECT_GE(store->ItemCount(), 9u);
}

}  // namespace
}  // namespace vl
