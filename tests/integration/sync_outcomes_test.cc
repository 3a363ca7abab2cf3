// The per-object outcomes of runs against a real slapd and the stand-in:
// what a run with creations, updates, failures, deletions and held
// deletions lists, the bound on the list, its lifetime beside the run
// record, and the gated JSON and CSV routes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "data/deletion_limit.h"
#include "codec/json.h"
#include "data/run_outcomes.h"
#include "store/store.h"
#include "integration/web_fixture.h"
#include "sync/outcomes.h"

namespace vl::testing {
namespace {

// external id -> the entry of that object (one per object in these runs).
std::map<std::string, ObjectOutcome> outcomesById(const RunOutcomes& out) {
  std::map<std::string, ObjectOutcome> by;
  // Each external id may appear only once; a second entry for the same object fails the test, and
  // the map keeps the first.
  for (const ObjectOutcome& o : out.Objects) EXPECT_TRUE(by.emplace(o.ExternalId, o).second) << o.ExternalId;
  return by;
}

std::map<std::string, int64_t> actionTally(const RunOutcomes& out) {
  std::map<std::string, int64_t> n;
  // Tallies the listed entries by their action string, so an action that never occurs has no key
  // at all.
  for (const ObjectOutcome& o : out.Objects) ++n[o.Action];
  return n;
}

class SyncOutcomesTest : public SyncFixture {
 protected:
  // Loads the outcomes stored under the run's id. A failed load is recorded as a test failure and
  // an empty RunOutcomes is returned, so the caller's own checks then fail as well.
  RunOutcomes OutcomesOf(const SyncRun& run) {
    auto out = LoadRunOutcomes(store_, run.Id);
    EXPECT_TRUE(out) << out.error().Text();
    return out ? *out : RunOutcomes{};
  }
  // The listed entries agree with the run's counts, unchanged objects are
  // counted and not listed, and failures come first.
  static void ExpectMatchesCounts(const RunOutcomes& out, const SyncRun& run) {
    const auto n = actionTally(out);
    // Actions absent from the tally count as 0. This lets a run without, say, deletions still
    // match a Deleted count of 0.
    auto at = [&](const char* a) { return n.contains(a) ? n.at(a) : 0; };
    EXPECT_EQ(at("created"), run.Counts.Created);
    EXPECT_EQ(at("updated"), run.Counts.Updated);
    EXPECT_EQ(at("deleted"), run.Counts.Deleted);
    EXPECT_EQ(at("failed"), run.Counts.Failed);
    EXPECT_EQ(at("held"), run.Counts.Held);
    EXPECT_EQ(out.Unchanged, run.Counts.Unchanged);
    EXPECT_EQ(out.Omitted, 0);
    // Once any non-failed entry has been seen, a later failed entry means failures were not placed
    // first.
    bool seenOther = false;
    for (const ObjectOutcome& o : out.Objects) {
      if (o.Action != "failed") {
        seenOther = true;
      } else {
        EXPECT_FALSE(seenOther) << "failure after a success: " << o.ExternalId;
      }
    }
  }
  // Parses the limit text first and stops the test on a parse error. Only then is it written into
  // the application configuration for the next run.
  void SetDeletionLimit(const std::string& text) {
    auto limit = DeletionLimit::Parse(text);
    ASSERT_TRUE(limit) << limit.error().Text();
    AppConfig cfg = config_.Get();
    cfg.DeletionLimit = *limit;
    config_.Set(cfg);
  }
};

TEST_F(SyncOutcomesTest, ListsCreationsUpdatesFailuresAndDeletionsButOnlyCountsUnchanged) {
  Select({"Group 001", "Group 002"});
  // The fault answers only the first two user POSTs, so exactly two members end up missing from
  // the cloud.
  standin_->AddFault({.Method = "POST", .Path = "^/api/scim/Users/$", .Status = 500, .Body = R"({"error":"boom"})",
                      .Times = 2});
  const SyncRun first = RunSync();
  ASSERT_EQ(first.Status, "Failures");
  const RunOutcomes out1 = OutcomesOf(first);
  ExpectMatchesCounts(out1, first);
  EXPECT_EQ(out1.SyncId, first.Id);

  // The failed users are found from the cloud's side: every selected member that the cloud has no
  // record of.
  const auto cloudUsers = CloudUsers();
  const std::set<std::string> members = MembersOf({"Group 001", "Group 002"});
  std::set<std::string> failedIds;
  for (const std::string& id : members) {
    if (!cloudUsers.contains(id)) failedIds.insert(id);
  }
  ASSERT_EQ(failedIds.size(), 2u);
  const auto by1 = outcomesById(out1);
  // Expects one entry per member plus one per group. With 8 members that is 10 entries.
  EXPECT_EQ(by1.size(), members.size() + 2) << "every user and both groups";
  for (const std::string& id : members) {
    ASSERT_TRUE(by1.contains(id)) << id;
    const ObjectOutcome& o = by1.at(id);
    EXPECT_EQ(o.Kind, "user");
    if (failedIds.contains(id)) {
      EXPECT_EQ(o.Action, "failed");
      EXPECT_EQ(o.Status, 500);
      // The expected error text is built from the status code, its reason phrase and the body the
      // fault returned.
      EXPECT_EQ(o.Error, R"(Vorn request could not be completed: 500, 500 Internal Server Error: {"error":"boom"})");
      EXPECT_FALSE(o.Name.empty());
    } else {
      EXPECT_EQ(o.Action, "created");
      EXPECT_EQ(o.Name, cloudUsers.at(id).UserName);
      EXPECT_EQ(o.Status, 0);
      EXPECT_EQ(o.Error, "");
    }
  }
  for (const char* cn : {"Group 001", "Group 002"}) {
    const ObjectOutcome& g = by1.at(GroupGuid(cn));
    EXPECT_EQ(g.Kind, "group");
    EXPECT_EQ(g.Name, cn);
    EXPECT_EQ(g.Action, "created");
  }
  // The first listed entry must be a failure, because failures sort ahead of every other action.
  EXPECT_EQ(out1.Objects.front().Action, "failed");

  // Second run: the failed users of Group 001 are created, one user is updated,
  // Group 002 is deselected (its deletion fails once), its only members
  // are deleted, and the rest is unchanged.
  standin_->ClearFaults();
  // A user of Group 001 that the first run created.
  const SeededUser* updated = nullptr;
  // Picks the first seeded user in Group 001 that the first run created, so that changing its mail
  // turns into an update.
  for (const auto& su : slapd_->Model().users) {
    if (!updated && MembersOf({"Group 001"}).contains(su.guidHex) && !failedIds.contains(su.guidHex)) updated = &su;
  }
  ASSERT_NE(updated, nullptr);
  const SeededUser& u1 = *updated;
  ASSERT_EQ(slapd_->Modify("dn: " + u1.dn + "\nchangetype: modify\nreplace: mail\nmail: renamed@example.com\n"), "");
  // The DELETE fault is keyed on the cloud's numeric id for Group 002. It fires only once, so the
  // retry in the third run succeeds.
  const int64_t group2Id = CloudGroups().at(GroupGuid("Group 002")).Id;
  standin_->AddFault({.Method = "DELETE", .Path = "^/api/scim/Groups/" + std::to_string(group2Id) + "/$",
                      .Status = 503, .Times = 1});
  Select({"Group 001"});
  const SyncRun second = RunSync();
  ASSERT_EQ(second.Status, "Failures");
  const RunOutcomes out2 = OutcomesOf(second);
  ExpectMatchesCounts(out2, second);
  // Members of Group 001 that the first run created and that were not modified are counted here
  // and not listed.
  EXPECT_GT(out2.Unchanged, 0);
  const auto by2 = outcomesById(out2);

  // Failed users who belong to Group 001 are still selected, so this run creates them.
  for (const std::string& id : failedIds) {
    if (MembersOf({"Group 001"}).contains(id)) {
      EXPECT_EQ(by2.at(id).Action, "created") << id;
    }
  }
  ASSERT_TRUE(by2.contains(u1.guidHex));
  EXPECT_EQ(by2.at(u1.guidHex).Action, "updated");
  const ObjectOutcome& g2 = by2.at(GroupGuid("Group 002"));
  EXPECT_EQ(g2.Kind, "group");
  EXPECT_EQ(g2.Action, "failed");
  EXPECT_EQ(g2.Status, 503);
  // The cloud client keeps no body of a DELETE's answer.
  EXPECT_EQ(g2.Error, "Vorn request could not be completed: 503, 503 Service Unavailable");
  const std::set<std::string> kept = MembersOf({"Group 001"});
  int64_t deleted = 0;
  for (const std::string& id : members) {
    // Skips members still kept. Also skips failed users, who never reached the cloud and so have
    // nothing to delete.
    if (kept.contains(id) || failedIds.contains(id)) continue;
    ASSERT_TRUE(by2.contains(id)) << id;
    EXPECT_EQ(by2.at(id).Action, "deleted");
    EXPECT_FALSE(CloudUsers().contains(id));
    ++deleted;
  }
  EXPECT_GT(deleted, 0);
  // The failed deletion of Group 002 comes ahead of the creations, the update and the deletions.
  EXPECT_EQ(out2.Objects.front().ExternalId, GroupGuid("Group 002")) << "the failure comes first";

  // A third run changes nothing: nothing is listed, everything is counted.
  standin_->ClearFaults();
  const SyncRun third = RunSync();
  const RunOutcomes out3 = OutcomesOf(third);
  EXPECT_EQ(third.Status, kRunComplete);
  // Only the group whose deletion failed in the second run is left to act on. The retry succeeds
  // and is listed as deleted.
  ASSERT_EQ(out3.Objects.size(), 1u) << json::Encode(out3) << " (the group whose deletion failed)";
  EXPECT_EQ(out3.Objects[0].Action, "deleted");
  // Everything kept is counted as unchanged: each member of Group 001 plus Group 001 itself, hence
  // the +1.
  EXPECT_EQ(out3.Unchanged, static_cast<int64_t>(kept.size()) + 1);
}

TEST_F(SyncOutcomesTest, DeletionsHeldByTheLimitAreListedAsHeld) {
  Select({"Group 001", "Group 002"});
  ASSERT_EQ(RunSync().Status, kRunComplete);
  SetDeletionLimit("1");
  Select({"Group 001"});
  const SyncRun run = RunSync();
  ASSERT_EQ(run.Status, "Failures");
  // With a limit of 1, holding more than one deletion shows the limit held the whole batch back
  // rather than letting a single deletion through.
  ASSERT_GT(run.Counts.Held, 1);
  const RunOutcomes out = OutcomesOf(run);
  ExpectMatchesCounts(out, run);
  const auto by = outcomesById(out);
  EXPECT_EQ(by.at(GroupGuid("Group 002")).Action, "held");
  const std::set<std::string> kept = MembersOf({"Group 001"});
  int64_t departed = 0;
  for (const std::string& id : MembersOf({"Group 002"})) {
    if (kept.contains(id)) continue;
    EXPECT_EQ(by.at(id).Action, "held") << id;
    EXPECT_EQ(by.at(id).Kind, "user") << id;
    ++departed;
  }
  // The held entries are the users found only in Group 002 plus Group 002 itself. For example, 6
  // departed users give 7 held.
  EXPECT_EQ(departed + 1, run.Counts.Held);
}

TEST_F(SyncOutcomesTest, TheListIsBoundedFailuresFirstAndWhatIsLeftOutIsCounted) {
  Select({"Group 001"});
  // A cap of 5 entries is set, and three user POSTs fail, so the three failures fill the list
  // first.
  runOutcomes().SetCap(5);
  standin_->AddFault({.Method = "POST", .Path = "^/api/scim/Users/$", .Status = 500, .Times = 3});
  const SyncRun run = RunSync();
  const RunOutcomes out = OutcomesOf(run);
  // Every touched object is counted, including the created group. With 11 touched, the list shows
  // 5 and Omitted reports 6.
  const int64_t touched = run.Counts.Created + run.Counts.Failed;
  ASSERT_GT(touched, 5);
  ASSERT_EQ(out.Objects.size(), 5u);
  EXPECT_EQ(out.Limit, 5);
  EXPECT_EQ(out.Omitted, touched - 5);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(out.Objects[i].Action, "failed") << i;
  for (int i = 3; i < 5; ++i) EXPECT_EQ(out.Objects[i].Action, "created") << i;
}

// The outcomes get the run record's lifetime, so the store's expiry prunes
// both together (the expiry itself: data unit tests, on a fake clock).
TEST_F(SyncOutcomesTest, StoredForTheRunRecordsLifetime) {
  Select({"Group 001"});
  const SyncRun run = RunSync();
  std::map<std::string, int64_t> left;
  // Both the run record and its outcomes must carry an expiry. Each key is collected with its
  // remaining seconds.
  for (const char* prefix : {kSyncKeyPrefix, kOutcomesKeyPrefix}) {
    store_.Get()->ForEachPair(prefix, [&](DataStore::Entry& e) {
      EXPECT_TRUE(e.expires) << e.key;
      left[e.key] = e.secondsLeft;
    });
  }
  // The fixture's store is fresh, so this single run leaves exactly one run record and one
  // outcomes entry.
  ASSERT_EQ(left.size(), 2u);
  const int64_t runLeft = left.at(kSyncKeyPrefix + run.Id);
  const int64_t outcomesLeft = left.at(kOutcomesKeyPrefix + run.Id);
  // The run record keeps almost all of its lifetime: at most 120 seconds may have passed since it
  // was written.
  EXPECT_GT(runLeft, kSyncRunTTLSeconds - 120);
  // The outcomes expire within a second of the run record, so pruning removes both together.
  EXPECT_LE(std::abs(runLeft - outcomesLeft), 1);
}

class SyncOutcomesWebTest : public WebFixture {};

TEST_F(SyncOutcomesWebTest, JsonAndCsvRoutesBehindTheGateAndUnknownRuns) {
  Select({"Group 001"});
  standin_->AddFault({.Method = "POST", .Path = "^/api/scim/Users/$", .Status = 500, .Body = R"({"error":"boom"})",
                      .Times = 1});
  const SyncRun run = RunSync();
  auto stored = LoadRunOutcomes(store_, run.Id);
  ASSERT_TRUE(stored);

  const HttpAnswer a = Get("/sync/outcomes/" + run.Id);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.Header("Content-Type"), "application/json");
  EXPECT_EQ(a.body, json::Encode(*stored));
  // The encoded body begins with the syncId member, quoted by the same encoder.
  EXPECT_EQ(a.body.find("{\"syncId\":" + json::Quote(run.Id)), 0u) << a.body;

  const HttpAnswer csv = Get("/sync/outcomes/" + run.Id + "/csv");
  ASSERT_EQ(csv.status, 200) << csv.body;
  EXPECT_EQ(csv.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.Header("Content-Disposition"), "attachment; filename=\"sync-outcomes-" + run.Id + ".csv\"");
  EXPECT_EQ(csv.body, OutcomesCsv(*stored));
  // The header row ends in CRLF. The first data row is a user because the failed user sorts first.
  EXPECT_EQ(csv.body.find("Kind,External ID,Name,Action,Status,Error,Delete After\r\nuser,"), 0u) << csv.body;
  // The error cell is quoted because it holds commas and quotes, and its inner quotes are doubled.
  // The trailing empty cell is the Delete After column.
  EXPECT_NE(csv.body.find(",failed,500,\"Vorn request could not be completed: 500, 500 Internal Server Error: "
                          "{\"\"error\"\":\"\"boom\"\"}\",\r\n"),
            std::string::npos)
      << csv.body;

  for (const std::string& path : {"/sync/outcomes/" + run.Id, "/sync/outcomes/" + run.Id + "/csv"}) {
    const HttpAnswer anonymous = Send("GET", path, "", "");
    // A request without credentials is redirected to the login page. Its body must not reveal the
    // run id.
    EXPECT_EQ(anonymous.status, 303) << path;
    EXPECT_EQ(anonymous.Header("Location"), "/login") << path;
    EXPECT_EQ(anonymous.body.find(run.Id), std::string::npos) << path;
  }
  for (const std::string& path : {std::string("/sync/outcomes/no-such-run"), std::string("/sync/outcomes/no-such-run/csv")}) {
    // Unknown run ids answer 404 with a JSON error naming the id, on both the JSON and the CSV
    // route.
    const HttpAnswer unknown = Get(path);
    EXPECT_EQ(unknown.status, 404) << path;
    EXPECT_EQ(unknown.Header("Content-Type"), "application/json");
    EXPECT_EQ(unknown.body, R"({"error":"No sync run with the id \"no-such-run\""})");
  }

  // A run stored without outcomes (from before they were kept) answers an
  // empty list with its unchanged count.
  SyncRun old;
  // A run record is saved with no outcomes entry beside it.
  old.Id = "older-run";
  old.Status = kRunComplete;
  old.Counts.Unchanged = 4;
  ASSERT_TRUE(old.Save(store_));
  const HttpAnswer empty = Get("/sync/outcomes/older-run");
  ASSERT_EQ(empty.status, 200);
  // The answer is still 200. It carries an empty object list, zero omitted, and the unchanged
  // count taken from the run record.
  EXPECT_EQ(empty.body, R"({"syncId":"older-run","unchanged":4,"omitted":0,"limit":5000,"objects":[]})");
}

// What a directory may hold reaches the download only as inert text.
TEST_F(SyncOutcomesWebTest, CsvDownloadOfHostileNames) {
  struct Case {
    std::string name;
    std::string cell;
  };
  // Per the expected cells, names starting with =, +, -, @, tab or CR gain a leading apostrophe.
  // Cells holding a quote, comma, CR or LF are wrapped in quotes with inner quotes doubled. Other
  // text, markup included, passes through as is.
  const Case cases[] = {
      {"=HYPERLINK(\"http://evil\",\"x\")", "\"'=HYPERLINK(\"\"http://evil\"\",\"\"x\"\")\""},
      {"+SUM(1,2)", "\"'+SUM(1,2)\""},
      {"-2+3", "'-2+3"},
      {"@cmd", "'@cmd"},
      {"\tTab", "'\tTab"},
      {"\rCR", "\"'\rCR\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"<script>alert(1)</script>", "<script>alert(1)</script>"},
  };
  SyncRun run;
  run.Id = "hostile-run";
  run.Status = kRunComplete;
  ASSERT_TRUE(run.Save(store_));
  RunOutcomes out;
  out.SyncId = run.Id;
  // Every entry shares the same kind, id and action and has status 0, so only the name cell
  // differs between rows.
  for (const Case& c : cases) out.Objects.push_back({"user", "id", c.name, "created", 0, "", ""});
  ASSERT_TRUE(SaveRunOutcomes(store_, out));

  const HttpAnswer csv = Get("/sync/outcomes/hostile-run/csv");
  ASSERT_EQ(csv.status, 200);
  std::string want = "Kind,External ID,Name,Action,Status,Error,Delete After\r\n";
  // A status of 0 and empty error and Delete After values are all written as empty cells, giving
  // the three trailing commas.
  for (const Case& c : cases) want += "user,id," + c.cell + ",created,,,\r\n";
  EXPECT_EQ(csv.body, want);
}

}  // namespace
}  // namespace vl::testing
