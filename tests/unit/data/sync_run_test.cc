/*
 * Checks SyncRun records: their JSON form, the percent-complete calculation, running-time updates,
 * the BatchMap of per-batch counters, and storage under "sync:" plus the run id with a 30-day
 * expiry. The runs built here have gathering complete, so their progress comes from batch
 * counters. updateStatus recomputes ProcessedItems from those counters and then refreshes the
 * percentage and runtime; Save calls it before writing, and GetSyncRunList reads the stored runs
 * back newest first.
 */
#include "data/sync_run.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "codec/print.h"
#include "records_fixture.h"

namespace vl {
namespace {

using testing::RecordsTest;

// The JSON for a task with nothing set: a zero start time, null statusMessage, and batches written
// as {}.
constexpr const char* kFreshTask =
    R"({"time":{"startTime":"0001-01-01T00:00:00Z","runtimeSeconds":0},"processedItems":0,"items":0,)"
    R"("status":"","done":false,"batches":{},"statusMessage":null})";

// A run past gathering with the given item counts and processed counts
// (recorded as batch counters, half completed, half failed).
SyncRun RunWith(int64_t items, int64_t processed) {
  SyncRun r;
  r.Status = kRunRunning;
  // GatherData has processed all 6 of its items, so gathering counts as done; with fewer
  // processed, the percentage stays 0.
  r.SyncTasks.GatherData.Items = 6;
  r.SyncTasks.GatherData.ProcessedItems = 6;
  r.SyncTasks.AddUpdateUsers.Items = items;
  // Stores one batch at key 0 whose completed and failed counts add up to processed; for example,
  // 29 becomes 15 completed and 14 failed.
  r.SyncTasks.AddUpdateUsers.Batches.Store(0, SyncBatch{items, processed - processed / 2, processed / 2});
  return r;
}

// An empty run writes every key in a fixed order, and storing a batch leaves the JSON unchanged
// because batches are always written as {}.
TEST(SyncRunJsonTest, FreshRecordHasEveryKeyAndEmptyBatches) {
  const std::string want = std::string(R"({"status":"","statusMessage":null,"syncTasks":{"gatherData":)") + kFreshTask +
                           R"(,"addUpdateUsers":)" + kFreshTask + R"(,"deleteUsers":)" + kFreshTask +
                           R"(,"addUpdateGroups":)" + kFreshTask + R"(,"deleteGroups":)" + kFreshTask +
                           R"(},"percentComplete":0,"time":{"startTime":"0001-01-01T00:00:00Z","runtimeSeconds":0},)"
                           R"("id":""})";
  SyncRun r;
  EXPECT_EQ(r.JSON(), want);
  r.SyncTasks.DeleteGroups.Batches.Store(1, SyncBatch{5, 5, 0});
  EXPECT_EQ(r.JSON(), want) << "batches are always written as {}";
}

// Checks escaping, number and time output, and a decode and re-encode round trip.
TEST(SyncRunJsonTest, MessagesTimesAndNumbers) {
  SyncRun r = RunWith(100, 29);
  r.PercentComplete = calculatePercentageComplete(r);
  // An empty vector, unlike an unset one, encodes as [] rather than null.
  r.StatusMessages = std::vector<std::string>{};
  r.SyncTasks.GatherData.AddStatusMessage("Get selected directory groups");
  r.SyncTasks.GatherData.AddStatusMessage("line\nbreak <b>");
  r.TotalTime = SyncTime{Time(1714572153, 120000000, 2 * 3600), 1.5};
  r.SyncTasks.AddUpdateUsers.Time.StartTime = Time(1714572153, 0, 0);
  r.Id = "ABC";
  const std::string j = r.JSON();
  EXPECT_EQ(j.find('\n'), std::string::npos);
  // 29 of 100 keeps the floating error 28.999999999999996 rather than being rounded.
  EXPECT_EQ(json::RawMember(j, "percentComplete").value(), "28.999999999999996");
  EXPECT_EQ(json::RawMember(j, "statusMessage").value(), "[]");
  EXPECT_EQ(json::RawMember(j, "time").value(), R"({"startTime":"2024-05-01T16:02:33.12+02:00","runtimeSeconds":1.5})");
  const std::string tasks = json::RawMember(j, "syncTasks").value();
  EXPECT_EQ(json::RawMember(tasks, "gatherData").value(),
            R"({"time":{"startTime":"0001-01-01T00:00:00Z","runtimeSeconds":0},"processedItems":6,"items":6,)"
            R"("status":"","done":false,"batches":{},)"
            R"("statusMessage":["Get selected directory groups","line\nbreak \u003cb\u003e"]})");
  // A zero offset prints as Z, and a whole second prints without a fraction.
  EXPECT_NE(tasks.find(R"("startTime":"2024-05-01T14:02:33Z")"), std::string::npos);

  SyncRun back;
  ASSERT_TRUE(json::Decode(j, back));
  EXPECT_EQ(back.TotalTime.StartTime.OffsetSec(), 2 * 3600);
  EXPECT_EQ(back.PercentComplete, 28.999999999999996);
  // Re-encoding the decoded run gives the same JSON, since batches are neither written nor read
  // back.
  EXPECT_EQ(back.JSON(), j) << "the batch counters are not read back, and none are written";
}

// The cases pin exact float results, so any change in how the formula computes shows up here.
TEST(SyncRunPercentTest, Formula) {
  struct Case {
    const char* what;
    SyncRun run;
    double want;
  };
  // Gathering at 3 of 6 gives 0 even though half the user items are processed.
  SyncRun gathering = RunWith(10, 5);
  gathering.SyncTasks.GatherData.ProcessedItems = 3;
  SyncRun nothing = RunWith(0, 0);
  SyncRun failed = RunWith(10, 1);
  failed.Status = kRunFailed;
  SyncRun failedGathering = failed;
  failedGathering.SyncTasks.GatherData.ProcessedItems = 2;
  SyncRun reached = RunWith(10, 1);
  reached.PercentComplete = 100;
  SyncRun spread = RunWith(4, 0);
  spread.SyncTasks.DeleteGroups.Items = 4;
  // In the spread run the items total 4 + 4 = 8, and only the two DeleteGroups batches count as
  // processed (1 completed plus 1 failed), so 2 of 8 gives 25.
  spread.SyncTasks.DeleteGroups.Batches.Store(0, SyncBatch{2, 1, 0});
  spread.SyncTasks.DeleteGroups.Batches.Store(1, SyncBatch{2, 0, 1});
  spread.SyncTasks.GatherData.ProcessedItems = 6;
  const Case cases[] = {
      {"gathering counts nothing", gathering, 0},
      {"nothing to do", nothing, 100},
      {"3 of 10", RunWith(10, 3), 30},
      {"29 of 100", RunWith(100, 29), 28.999999999999996},
      {"7 of 100", RunWith(100, 7), 7.000000000000001},
      {"999 of 1000", RunWith(1000, 999), 100},
      {"1 of 8 rounds half away from zero", RunWith(8, 1), 13},
      {"failed run", failed, 100},
      {"failed run still gathering", failedGathering, 0},
      {"100 never goes back", reached, 100},
      {"batches of several tasks", spread, 25},
  };
  for (const auto& c : cases) EXPECT_EQ(calculatePercentageComplete(c.run), c.want) << c.what;
}

// Batch counters decide the processed count: 2 completed plus 2 failed out of 10 gives 40, even
// though the task's own field says 9.
TEST(SyncRunPercentTest, ProcessedItemsComeFromBatchCounters) {
  SyncRun r = RunWith(10, 4);
  r.SyncTasks.AddUpdateUsers.ProcessedItems = 9;  // the engine's own count is not used
  EXPECT_EQ(calculatePercentageComplete(r), 40);
  r.SyncTasks.GatherData.ProcessedItems = 2;
  // updateStatus rewrites ProcessedItems from the counters for the phases after gathering
  // (DeleteUsers becomes 2 + 1 = 3) but leaves GatherData's count alone.
  r.SyncTasks.DeleteUsers.Batches.Store(3, SyncBatch{3, 2, 1});
  // Starting 1.5 seconds in the past lets the test check that the runtime is measured from
  // StartTime up to now.
  r.TotalTime.StartTime = Time::Now().Add(std::chrono::milliseconds(-1500));
  r.updateStatus();
  EXPECT_EQ(r.PercentComplete, 0);
  EXPECT_EQ(r.SyncTasks.AddUpdateUsers.ProcessedItems, 4);
  EXPECT_EQ(r.SyncTasks.DeleteUsers.ProcessedItems, 3);
  EXPECT_EQ(r.SyncTasks.GatherData.ProcessedItems, 2) << "gathering counts are the engine's";
  EXPECT_GE(r.TotalTime.RuntimeSeconds, 1.5);
  EXPECT_LT(r.TotalTime.RuntimeSeconds, 60);
}

// The end of a run fixes its running time: later updates (the notifier's
// ticks, the save) must not move it, or the live page and the logs differ.
TEST(SyncRunPercentTest, RunningTimeMovesOnlyWhileTheRunGoes) {
  // The statuses kRunComplete, kRunFailed and the literal "Failures" stop the clock; the empty
  // status, kRunStarting and kRunRunning keep it moving.
  const struct {
    const char* status;
    bool moves;
  } cases[] = {{"", true},          {kRunStarting, true}, {kRunRunning, true},
               {kRunComplete, false}, {"Failures", false},  {kRunFailed, false}};
  for (const auto& c : cases) {
    SyncRun r = RunWith(10, 4);
    r.Status = c.status;
    r.TotalTime = SyncTime{Time::Now().Add(std::chrono::milliseconds(-1500)), 0.25};
    r.updateStatus();
    if (c.moves) {
      EXPECT_GE(r.TotalTime.RuntimeSeconds, 1.5) << c.status;
    } else {
      EXPECT_EQ(r.TotalTime.RuntimeSeconds, 0.25) << c.status;
    }
  }
}

// Get on an absent key returns a zero batch and false, and Store replaces an existing entry.
TEST(BatchMapTest, StoreGetRangeAndSharedCopies) {
  BatchMap m;
  auto [zero, found] = m.Get(1);
  EXPECT_FALSE(found);
  EXPECT_EQ(zero.Items, 0);
  m.Store(1, SyncBatch{10, 2, 1});
  m.Store(2, SyncBatch{5, 0, 0});
  m.Store(1, SyncBatch{10, 3, 1});
  // Copies share one underlying map, so an Update made through the copy is seen through m.
  BatchMap copy = m;
  copy.Update(2, [](SyncBatch& b) { b.Completed += 4; });
  EXPECT_EQ(m.Get(2).first.Completed, 4) << "copies share one map";
  EXPECT_TRUE(m.Get(1).second);
  EXPECT_EQ(m.Get(1).first.Completed, 3);
  int calls = 0;
  m.Range([&](int, const SyncBatch&) { return ++calls < 1; });
  EXPECT_EQ(calls, 1) << "Range stops when f answers false";
  // Each entry prints as key:{Items Completed Failed}.
  EXPECT_EQ(FormatV(m), "map[1:{10 3 1} 2:{5 4 0}]");
  EXPECT_TRUE(SyncTask{}.Batches.Get(1).second == false) << "a fresh task has a fresh map";
}

// Eight workers each capture a copy of task.Batches that shares the map, and each updates four
// common keys and its own key, 500 times each, while the main thread reads totals at the same
// time. 8 × 500 × 2 = 8000 processed items is expected, so no increment may be lost.
TEST(BatchMapTest, ConcurrentCountersLoseNothing) {
  SyncTask task;
  std::vector<std::jthread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([batches = task.Batches, w]() mutable {
      batches.Store(100 + w, SyncBatch{50, 0, 0});
      for (int i = 0; i < 500; ++i) {
        batches.Update(i % 4, [](SyncBatch& b) { b.Completed++; });
        batches.Update(100 + w, [i](SyncBatch& b) { (i % 10 == 0 ? b.Failed : b.Completed)++; });
      }
    });
  }
  for (int i = 0; i < 200; ++i) (void)taskItemsProcessed(task);
  // Clearing the jthread vector joins every worker before the final count is taken.
  workers.clear();
  EXPECT_EQ(taskItemsProcessed(task), 8 * 500 * 2);
}

class SyncRunStoreTest : public RecordsTest {};

// Builds complete runs whose start times are whole hours apart, for the ordering test.
SyncRun StartedAt(const std::string& id, int hour) {
  SyncRun r;
  r.Id = id;
  r.Status = kRunComplete;
  r.TotalTime.StartTime = Time(1714521600 + hour * 3600, 0, 0);  // 2024-05-01
  return r;
}

// Save runs updateStatus first, so 10 of 10 becomes 100, and then writes a single SET under
// sync:RUN-1 that expires after 2592000 seconds. Once the fixture clock advances that far, the run
// loads with an empty Id.
TEST_F(SyncRunStoreTest, SaveUpdatesAndStoresFor30Days) {
  SyncRun r = RunWith(10, 10);
  r.Id = "RUN-1";
  r.TotalTime.StartTime = Time::Now();
  ASSERT_TRUE(r.Save(store_));
  EXPECT_EQ(r.PercentComplete, 100) << "Save updates first";
  auto cmds = Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].key, "sync:RUN-1");
  EXPECT_EQ(cmds[0].exSeconds, 2592000);
  SyncRun back = LoadPreviousSync(store_, "RUN-1");
  EXPECT_EQ(back.JSON(), r.JSON());
  Advance(2592000);
  EXPECT_EQ(LoadPreviousSync(store_, "RUN-1").Id, "");
}

TEST_F(SyncRunStoreTest, SaveFailureIsLoggedAndReturned) {
  FailWritesWhere([](std::string_view) { return true; });
  SyncRun r = StartedAt("X", 1);
  auto st = r.Save(store_);
  ASSERT_FALSE(st);
  // A failed write is returned and also logged at INFO together with the error text.
  EXPECT_NE(LogText().find("INFO: Could not save Previous Sync data: " + st.error().Text()), std::string::npos);
}

// An unknown id loads as an empty run and logs an ERROR. A record with a mistyped field keeps the
// fields that did decode and logs the decode error.
TEST_F(SyncRunStoreTest, UnknownAndBrokenRunsComeBackEmptyOrPartial) {
  SyncRun none = LoadPreviousSync(store_, "never");
  EXPECT_EQ(none.JSON(), SyncRun{}.JSON());
  EXPECT_NE(LogText().find("ERROR: Could not load previous sync data: not found"), std::string::npos) << LogText();

  ASSERT_TRUE(db_->WriteKeyVal("sync:partial", R"({"status":"Complete","percentComplete":"x","id":"partial"})"));
  SyncRun partial = LoadPreviousSync(store_, "partial");
  EXPECT_EQ(partial.Status, "Complete");
  EXPECT_EQ(partial.Id, "partial");
  EXPECT_NE(LogText().find("ERROR: Could not unmarshall previous sync data: "), std::string::npos);
}

TEST_F(SyncRunStoreTest, RunListIsNewestFirstAndStable) {
  for (const auto& r : {StartedAt("a-nine", 9), StartedAt("b-eleven", 11), StartedAt("c-ten", 10),
                        StartedAt("d-ten", 10)}) {
    ASSERT_TRUE(db_->WriteKeyVal("sync:" + r.Id, json::Encode(r)));
  }
  ASSERT_TRUE(db_->WriteKeyVal("sync:e-broken", "{broken"));
  std::vector<std::string> ids;
  for (const auto& r : GetSyncRunList(store_)) ids.push_back(r.Id);
  // Runs are listed newest start first; the two runs at hour 10 keep their key order, and the
  // broken record appears last as an empty run with a zero start time.
  EXPECT_EQ(ids, (std::vector<std::string>{"b-eleven", "c-ten", "d-ten", "a-nine", ""}));
  EXPECT_NE(LogText().find("DEBUG: invalid JSON"), std::string::npos) << LogText();

  const std::string list = json::Encode(SyncRunListAsInterface(store_));
  EXPECT_EQ(list.rfind(R"({"syncMetaData":[{"status":"Complete")", 0), 0u) << list;
}

// Without a store the list is empty, encodes as an empty syncMetaData array, and logs an error;
// the store is set back afterwards.
TEST_F(SyncRunStoreTest, WithoutAStoreTheListIsEmpty) {
  store_.Set(nullptr);
  EXPECT_TRUE(GetSyncRunList(store_).empty());
  EXPECT_EQ(json::Encode(SyncRunListAsInterface(store_)), R"({"syncMetaData":[]})");
  EXPECT_NE(LogText().find("ERROR: Could not load Sync Run List"), std::string::npos);
  store_.Set(db_);
}

// FormatV prints field values bare, FormatPlusV adds field names, and a zero time prints in the
// long UTC form.
TEST(SyncRunPrintTest, PrintsForLogMessages) {
  SyncRun r;
  r.Status = kRunRunning;
  r.PercentComplete = 28.999999999999996;
  EXPECT_EQ(FormatV(r.PercentComplete), "28.999999999999996");
  EXPECT_EQ(FormatV(SyncBatch{3, 2, 1}), "{3 2 1}");
  EXPECT_EQ(FormatPlusV(SyncBatch{3, 2, 1}), "{Items:3 Completed:2 Failed:1}");
  EXPECT_EQ(FormatPlusV(r.TotalTime), "{StartTime:0001-01-01 00:00:00 +0000 UTC RuntimeSeconds:0}");
}

}  // namespace
}  // namespace vl
