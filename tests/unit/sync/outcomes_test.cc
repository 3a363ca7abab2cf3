/*
 * Tests how sync results are reported: outcomeActionOf turns a sync action and its success into
 * the action listed for an object, and OutcomeCollector gathers those records under a cap until
 * Take hands them out with the run's id and unchanged count. The cap test fills the collector,
 * then shows failures pushing kept successes out and Omitted counting everything not kept. A
 * second test records from eight threads at once and checks that no record is lost and that an
 * overlong error text is cut.
 */
#include "sync/outcomes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vl {
namespace {

// Lists each kept record's ExternalId in order, so a whole result compares in one assertion.
std::vector<std::string> collectedIds(const RunOutcomes& out) {
  std::vector<std::string> ids;
  for (const ObjectOutcome& o : out.Objects) ids.push_back(o.ExternalId);
  return ids;
}

TEST(OutcomeActionOfTest, EverySyncActionMapsInOnePlace) {
  struct Case {
    SyncAction action;
    bool ok;
    std::optional<OutcomeAction> want;
  };
  // A successful kUnchanged maps to no outcome at all, so unchanged objects are not listed; any
  // failed action maps to kFailed whatever it was.
  const Case cases[] = {
      {SyncAction::kCreate, true, OutcomeAction::kCreated},   {SyncAction::kUpdate, true, OutcomeAction::kUpdated},
      {SyncAction::kRemove, true, OutcomeAction::kDeleted},   {SyncAction::kUnchanged, true, std::nullopt},
      {SyncAction::kUnreadable, false, OutcomeAction::kFailed}, {SyncAction::kCreate, false, OutcomeAction::kFailed},
      {SyncAction::kUpdate, false, OutcomeAction::kFailed},   {SyncAction::kRemove, false, OutcomeAction::kFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcomeActionOf(c.action, c.ok), c.want) << static_cast<int>(c.action) << " " << c.ok;
  }
}

// Over the cap, failures displace kept successes, and whatever is left out
// is counted.
TEST(OutcomeCollectorTest, BoundKeepsFailuresFirstAndCountsWhatItLeftOut) {
  OutcomeCollector c;
  c.SetCap(3);
  c.Record("user", "c1", "a", OutcomeAction::kCreated);
  c.Record("user", "c2", "b", OutcomeAction::kCreated);
  c.Record("user", "c3", "c", OutcomeAction::kUpdated);
  c.Record("user", "c4", "d", OutcomeAction::kCreated);             // full: left out
  c.Record("user", "f1", "e", OutcomeAction::kFailed, 500, "boom");  // displaces c3
  c.Record("user", "f2", "f", OutcomeAction::kFailed, 500, "boom");  // displaces c2
  c.Record("user", "f3", "g", OutcomeAction::kFailed, 500, "boom");  // displaces c1
  c.Record("user", "f4", "h", OutcomeAction::kFailed, 500, "boom");  // only failures kept: left out
  // Omitted is 5: c4 left out while full, c3, c2 and c1 pushed out by failures, and f4 left out
  // once only failures are kept. The second argument of Take comes back as Unchanged.
  RunOutcomes out = c.Take("run", 12);
  EXPECT_EQ(collectedIds(out), (std::vector<std::string>{"f1", "f2", "f3"}));
  EXPECT_EQ(out.Omitted, 5);
  EXPECT_EQ(out.Limit, 3);
  EXPECT_EQ(out.Unchanged, 12);
  EXPECT_EQ(out.SyncId, "run");

  // Taking empties the collector; a reset forgets, the cap stays.
  EXPECT_TRUE(c.Take("run", 0).Objects.empty());
  c.Record("group", "g1", "Staff", OutcomeAction::kHeld);
  c.Reset();
  c.Record("group", "g2", "Ops", OutcomeAction::kDeleted);
  out = c.Take("next", 0);
  EXPECT_EQ(collectedIds(out), (std::vector<std::string>{"g2"}));
  EXPECT_EQ(out.Omitted, 0);
  EXPECT_EQ(out.Limit, 3);
}

TEST(OutcomeCollectorTest, ErrorTextIsCutAndConcurrentRecordsAreAllKept) {
  OutcomeCollector c;
  c.Record("user", "x", "long", OutcomeAction::kFailed, 500, std::string(1000, 'e'));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 200; ++i) {
        c.Record("user", std::to_string(t) + "-" + std::to_string(i), "n", OutcomeAction::kUpdated);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  const RunOutcomes out = c.Take("run", 0);
  // No cap is set here, and all 1 + 8 * 200 = 1601 records are kept with nothing omitted, so
  // records made at the same time on different threads are all kept.
  ASSERT_EQ(out.Objects.size(), 1u + 8 * 200);
  EXPECT_EQ(out.Objects.front().ExternalId, "x");
  // The 1000-byte error text is cut to exactly kMaxOutcomeErrorBytes.
  EXPECT_EQ(out.Objects.front().Error.size(), kMaxOutcomeErrorBytes);
  EXPECT_EQ(out.Omitted, 0);
}

}  // namespace
}  // namespace vl
