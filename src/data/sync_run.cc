/*
 * Implements the run record's behaviour: the shared batch counters, message lists, progress and
 * running-time recomputation, storing and listing runs, and mending runs that a restart cut short.
 * Batch workers count into BatchMap handles that share one locked map with the run record, and
 * updateStatus folds those counters into ProcessedItems and PercentComplete. Save calls
 * updateStatus before encoding, so the stored JSON and the JSON pushed to browsers carry the same
 * figures. Every write under kSyncKeyPrefix sets the 30-day time-to-live again. SyncCounts passes
 * through a private record type so the generic JSON codec can read and write it.
 */
#include "data/sync_run.h"

#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "codec/json.h"
#include "store/store.h"
#include "log/log.h"

namespace vl {

// ---- BatchMap

BatchMap::BatchMap() : state_(std::make_shared<State>()) {}

// Replaces the whole record, so any increments made by Update on the same key before this call are
// lost.
void BatchMap::Store(int k, SyncBatch v) const {
  MutexLock lock(state_->mu);
  state_->batches.insert_or_assign(k, v);
}

// Answers a copy taken under the lock, so later counting does not change what the caller holds.
std::pair<SyncBatch, bool> BatchMap::Get(int k) const {
  MutexLock lock(state_->mu);
  auto it = state_->batches.find(k);
  if (it == state_->batches.end()) return {SyncBatch{}, false};
  return {it->second, true};
}

void BatchMap::Update(int k, const std::function<void(SyncBatch&)>& change) const {
  MutexLock lock(state_->mu);
  // operator[] creates an absent key as a zero SyncBatch, so the first increment of a new batch
  // starts from 0.
  change(state_->batches[k]);
}

// The snapshot is copied under the lock and released before f runs, so f can call Store or Update
// without waiting on the same lock; iteration here is in ascending batch number.
void BatchMap::Range(const std::function<bool(int, const SyncBatch&)>& f) const {
  std::map<int, SyncBatch> copy;
  {
    MutexLock lock(state_->mu);
    copy = state_->batches;
  }
  for (const auto& [k, v] : copy) {
    if (!f(k, v)) return;
  }
}

std::string BatchMap::PrintText() const {
  std::string out = "map[";
  bool first = true;
  Range([&](int k, const SyncBatch& b) {
    if (!first) out += ' ';
    first = false;
    // A batch 1 with 10 items, 9 completed and 1 failed prints as "1:{10 9 1}"; entries are
    // separated by single spaces.
    out += Sprintf("%d:{%lld %lld %lld}", k, static_cast<long long>(b.Items), static_cast<long long>(b.Completed),
                   static_cast<long long>(b.Failed));
    return true;
  });
  return out + "]";
}

// ---- SyncTask, SyncRun

namespace {

void appendMessage(NullableList<std::string>& list, std::string msg) {
  // The list is created on the first message and stays absent until then.
  if (!list) list.emplace();
  list->push_back(std::move(msg));
}

// Seconds from `from` to `to`, with a fraction; exact for any two instants.
double secondsBetween(const Time& from, const Time& to) {
  // Seconds and nanoseconds are subtracted separately: from 10.9 s to 12.1 s gives 2 + (-0.8e9 /
  // 1e9) = 1.2.
  return static_cast<double>(to.UnixSec() - from.UnixSec()) +
         static_cast<double>(to.Nanosecond() - from.Nanosecond()) / 1e9;
}

}  // namespace

void SyncTask::AddStatusMessage(std::string msg) { appendMessage(StatusMessages, std::move(msg)); }

void SyncRun::AddStatusMessage(std::string msg) { appendMessage(StatusMessages, std::move(msg)); }

int64_t taskItemsProcessed(const SyncTask& task) {
  int64_t n = 0;
  task.Batches.Range([&](int, const SyncBatch& b) {
    // Items is not read, so a batch still in progress adds only what it has finished.
    n += b.Completed + b.Failed;
    return true;
  });
  return n;
}

double calculatePercentageComplete(const SyncRun& sr) {
  // Once reached, 100 stays, whatever the counters say later.
  if (sr.PercentComplete == 100) return 100;
  const auto& t = sr.SyncTasks;
  // Checked before the failure test, so a run that fails while still gathering shows 0, not 100.
  if (t.GatherData.ProcessedItems != t.GatherData.Items) return 0;
  const int64_t total = t.AddUpdateUsers.Items + t.DeleteUsers.Items + t.AddUpdateGroups.Items + t.DeleteGroups.Items;
  const int64_t processed = taskItemsProcessed(t.AddUpdateUsers) + taskItemsProcessed(t.DeleteUsers) +
                            taskItemsProcessed(t.AddUpdateGroups) + taskItemsProcessed(t.DeleteGroups);
  // With no work in the four tasks, or a failed run, the bar is filled so the page shows the run
  // as ended.
  if (total <= 0 || sr.Status == kRunFailed) return 100;
  // Whole percent, computed as the browser has always received it: the
  // division by 100 and the multiplication back are not exact for every
  // value (29 gives 28.999999999999996).
  const double p = static_cast<double>(processed) / static_cast<double>(total) * 100;
  // For 2 of 3 items, p is 66.67 and is rounded to 67 before the scaling.
  return std::round(p) / 100 * 100;
}

void SyncRun::updateStatus() {
  // The percentage reads the batch counters directly, so it does not depend on the ProcessedItems
  // refresh below.
  PercentComplete = calculatePercentageComplete(*this);
  // A run that has ended keeps the running time its end set, so every later
  // update, save and push of it shows the same duration.
  if (Status.empty() || Status == kRunStarting || Status == kRunRunning) {
    TotalTime.RuntimeSeconds = secondsBetween(TotalTime.StartTime, Time::Now());
  }
  // GatherData is not in this list; its ProcessedItems is left as it was set.
  for (SyncTask* task : {&SyncTasks.AddUpdateUsers, &SyncTasks.DeleteUsers, &SyncTasks.AddUpdateGroups,
                         &SyncTasks.DeleteGroups}) {
    task->ProcessedItems = taskItemsProcessed(*task);
  }
}

std::string SyncRun::JSON() const { return json::Encode(*this); }

vl::Status SyncRun::Save(const StoreSlot& store) {
  // Runs first so the stored record has the current percentage and running time.
  updateStatus();
  auto db = store.Get();
  // A store that is not open gives a kIO failure, logged and returned just like a failed write.
  vl::Status st = db ? db->WriteKeyValTTL(kSyncKeyPrefix + Id, json::Encode(*this), kSyncRunTTLSeconds)
                     : Fail("the data store is not open", ErrorKind::kIO);
  if (!st) Log(kInfo, Sprintf("Could not save Previous Sync data: %s", st.error().Text().c_str()), Echo::kConsole);
  return st;
}

// ---- stored runs

SyncRun LoadPreviousSync(const StoreSlot& store, const std::string& syncId) {
  auto db = store.Get();
  auto value = db ? db->GetVal(kSyncKeyPrefix + syncId)
                  : Result<std::string>(Fail("the data store is not open", ErrorKind::kIO));
  // An absent key or a store error both answer an empty record.
  if (!value) {
    Log(kError, Sprintf("Could not load previous sync data: %s", value.error().Text().c_str()), Echo::kFileOnly);
    return SyncRun{};
  }
  SyncRun run;
  // A decode failure is logged, but the record is still returned with whatever fields were read
  // before the failure.
  if (auto st = json::Decode(*value, run); !st) {
    Log(kError, Sprintf("Could not unmarshall previous sync data: %s", st.error().Text().c_str()), Echo::kFileOnly);
  }
  return run;
}

std::vector<SyncRun> GetSyncRunList(const StoreSlot& store) {
  auto db = store.Get();
  auto pairs = db ? db->GetPairs(kSyncKeyPrefix)
                  : Result<std::map<std::string, std::string>>(Fail("the data store is not open", ErrorKind::kIO));
  if (!pairs) {
    Log(kError, "Could not load Sync Run List", Echo::kConsole);
    return {};
  }
  std::vector<SyncRun> runs;
  runs.reserve(pairs->size());
  for (const auto& [key, value] : *pairs) {
    SyncRun run;
    // A record that does not decode is still listed, as far as it parsed, so the list has one
    // entry per stored key.
    if (auto st = json::Decode(value, run); !st) Log(kDebug, st.error().Text(), Echo::kConsole);
    runs.push_back(std::move(run));
  }
  // Newest first; stable_sort keeps the store's order among equal start times, such as two records
  // with zero times.
  std::stable_sort(runs.begin(), runs.end(), [](const SyncRun& a, const SyncRun& b) {
    return b.TotalTime.StartTime < a.TotalTime.StartTime;
  });
  return runs;
}

SyncRunList SyncRunListAsInterface(const StoreSlot& store) { return SyncRunList{GetSyncRunList(store)}; }

Result<int> MendInterruptedRuns(const StoreSlot& store) {
  auto db = store.Get();
  if (!db) return Fail("the data store is not open", ErrorKind::kIO);
  auto pairs = db->GetPairs(kSyncKeyPrefix);
  if (!pairs) return Fail(pairs.error());
  int mended = 0;
  for (const auto& [key, value] : *pairs) {
    SyncRun run;
    // Unlike the listing, a record that does not parse whole is skipped and left unchanged in the
    // store.
    if (!json::Decode(value, run)) continue;
    if (run.Status != kRunStarting && run.Status != kRunRunning) continue;
    run.Status = kRunFailed;
    run.PercentComplete = 100;
    run.AddStatusMessage(kRunInterruptedMessage);
    SyncTasks& t = run.SyncTasks;
    // GatherData is included here, unlike in updateStatus.
    for (SyncTask* task : {&t.GatherData, &t.AddUpdateGroups, &t.AddUpdateUsers, &t.DeleteGroups, &t.DeleteUsers}) {
      if (task->Status != kTaskRunning) continue;
      task->Status = kTaskFailed;
      task->AddStatusMessage(kRunInterruptedMessage);
    }
    // Rewriting renews the time-to-live; the first write failure ends the loop, and runs mended
    // before it stay mended.
    if (auto st = db->WriteKeyValTTL(key, json::Encode(run), kSyncRunTTLSeconds); !st) return Fail(st.error());
    Log(kInfo, Sprintf("Sync run %s was interrupted; it is now marked failed", run.Id.c_str()), Echo::kConsole);
    ++mended;
  }
  return mended;
}

}  // namespace vl

namespace vl {
namespace {

// The JSON form of SyncCounts, read through the record codec.
struct CountsRecord {
  int64_t Created = 0;
  int64_t Updated = 0;
  int64_t Unchanged = 0;
  int64_t Deleted = 0;
  int64_t Held = 0;
  int64_t Failed = 0;
  int64_t Suspended = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Created", "created", self.Created);
    v("Updated", "updated", self.Updated);
    v("Unchanged", "unchanged", self.Unchanged);
    v("Deleted", "deleted", self.Deleted);
    v("Held", "held", self.Held);
    v("Failed", "failed", self.Failed);
    v("Suspended", "suspended", self.Suspended);
  }
};

}  // namespace

// Whether the object is written at all is decided by OmitFromJson.
std::string SyncCounts::JsonText() const {
  return json::Encode(CountsRecord{Created, Updated, Unchanged, Deleted, Held, Failed, Suspended});
}

void SyncCounts::ReadJson(std::string_view text) {
  CountsRecord r;
  // A failed decode resets every count to zero rather than keeping part of the values, so damaged
  // counts read as zero and are then omitted when the record is next encoded.
  if (!json::Decode(text, r)) r = CountsRecord{};
  *this = SyncCounts{r.Created, r.Updated, r.Unchanged, r.Deleted, r.Held, r.Failed, r.Suspended};
}

}  // namespace vl
