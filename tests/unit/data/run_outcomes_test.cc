/*
 * Tests the per-run outcome records. CutUtf8 shortens text to a byte budget without splitting a
 * character. CsvCell and OutcomesCsv produce a spreadsheet export that cannot start a formula or
 * break a row. SortOutcomes fixes the order of the list. SaveRunOutcomes and LoadRunOutcomes store
 * the outcomes next to the run, and the same expiry removes both.
 */
#include "data/run_outcomes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/json.h"
#include "data/sync_run.h"
#include "records_fixture.h"

namespace vl {
namespace {

using testing::RecordsTest;

TEST(RunOutcomesCutTest, CutsOnACharacterBoundary) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  };
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The cut never goes past max bytes. If max falls inside a multi-byte character, the whole
  // character is dropped. For example, "ab" plus the 3-byte sign with max 4 keeps only "ab".
  const Case cases[] = {
      {"short", 300, "short"},
      {"abcdef", 3, "abc"},
      {"ab" + euro, 4, "ab"},          // would end inside the euro sign
      {"ab" + euro, 5, "ab" + euro},   // exactly fits
      {euro + euro, 3, euro},
      {euro + euro, 2, ""},
      {"a\xF0\x9F\x98\x80z", 4, "a"},  // inside a four-byte character
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutUtf8(c.text, c.max), c.want) << c.text << " / " << c.max;
  }
}

TEST(RunOutcomesCsvTest, HostileNamesCannotBecomeFormulasOrBreakTheRow) {
  struct Case {
    std::string name;
    std::string cell;
  };
  // A leading =, +, -, @, tab or carriage return gets an apostrophe in front. After that, a cell
  // is wrapped in quotes only when it holds a comma, a quote, CR or LF, and any inner quotes are
  // doubled. So "\tx" gets the apostrophe but no quotes, while "\rx" gets both.
  const Case cases[] = {
      {"plain", "plain"},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"=1+2", "'=1+2"},
      {"+1", "'+1"},
      {"-1", "'-1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"x=1", "x=1"},  // only a leading sign matters
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CsvCell(c.name), c.cell) << c.name;

  RunOutcomes out;
  out.Objects = {{"user", "-guid", "=cmd|' /C calc'!A0", "failed", 500, "boom, \"bad\"", ""},
                 {"group", "g1", "Staff", "created", 0, "", ""},
                 {"user", "u9", "sue", "suspended", 0, "", "2027-01-16T09:30:00Z"}};
  // Rows end in CRLF under a fixed header. A zero status becomes an empty cell, not 0, as in the
  // group row.
  EXPECT_EQ(OutcomesCsv(out),
            "Kind,External ID,Name,Action,Status,Error,Delete After\r\n"
            "user,'-guid,'=cmd|' /C calc'!A0,failed,500,\"boom, \"\"bad\"\"\",\r\n"
            "group,g1,Staff,created,,,\r\n"
            "user,u9,sue,suspended,,,2027-01-16T09:30:00Z\r\n");
}

TEST(RunOutcomesOrderTest, FailuresFirstThenKindNameAndId) {
  std::vector<ObjectOutcome> objects = {
      {"user", "u2", "bob", "created", 0, "", ""},   {"user", "u1", "zed", "failed", 500, "x", ""},
      {"group", "g1", "Staff", "held", 0, "", ""},   {"group", "g2", "Ops", "failed", 0, "y", ""},
      {"user", "u0", "bob", "deleted", 0, "", ""},
  };
  SortOutcomes(objects);
  std::vector<std::string> ids;
  for (const ObjectOutcome& o : objects) ids.push_back(o.ExternalId);
  // Failed rows come first (g2, u1). Within each group, rows are ordered by kind, so group comes
  // before user. After that comes name, and last the id, which is why u0 comes before u2 for the
  // two users named bob.
  EXPECT_EQ(ids, (std::vector<std::string>{"g2", "u1", "g1", "u0", "u2"}));
}

TEST(RunOutcomesLabelTest, EveryActionHasItsLabel) {
  const std::pair<OutcomeAction, const char*> cases[] = {
      {OutcomeAction::kCreated, "created"},     {OutcomeAction::kUpdated, "updated"},
      {OutcomeAction::kDeleted, "deleted"},     {OutcomeAction::kSuspended, "suspended"},
      {OutcomeAction::kReactivated, "reactivated"}, {OutcomeAction::kHeld, "held"},
      {OutcomeAction::kFailed, "failed"},
  };
  for (const auto& [action, label] : cases) EXPECT_EQ(OutcomeActionLabel(action), label);
}

class RunOutcomesStoreTest : public RecordsTest {};

// The outcomes live as long as their run: the store's expiry prunes both.
TEST_F(RunOutcomesStoreTest, SavedWithTheRunAndPrunedWithIt) {
  SyncRun run;
  run.Id = "run-old";
  run.Status = "Failures";
  ASSERT_TRUE(run.Save(store_));
  RunOutcomes out;
  out.SyncId = run.Id;
  out.Unchanged = 7;
  out.Objects = {{"user", "u1", "ann", "failed", 503, "busy", ""}};
  ASSERT_TRUE(SaveRunOutcomes(store_, out));

  auto back = LoadRunOutcomes(store_, "run-old");
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(json::Encode(*back), json::Encode(out));
  // The stored JSON holds every member, including omitted 0 and a limit of 5000 that the test
  // never set.
  EXPECT_EQ(json::Encode(*back),
            R"({"syncId":"run-old","unchanged":7,"omitted":0,"limit":5000,"objects":[{"kind":"user",)"
            R"("externalId":"u1","name":"ann","action":"failed","status":503,"error":"busy","deleteAfter":""}]})");

  // Ten seconds before the run's expiry both records are still there. Twenty seconds later both
  // are gone, and loading the outcomes gives a not-found error instead of an empty record.
  Advance(kSyncRunTTLSeconds - 10);
  EXPECT_TRUE(LoadRunOutcomes(store_, "run-old"));
  EXPECT_EQ(GetSyncRunList(store_).size(), 1u);
  Advance(20);
  EXPECT_TRUE(GetSyncRunList(store_).empty());
  auto gone = LoadRunOutcomes(store_, "run-old");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().IsNotFound()) << gone.error().Text();
  EXPECT_FALSE(LoadRunOutcomes(store_, "no-such-run"));
}

}  // namespace
}  // namespace vl
