// The record of one sync run: status, five tasks with their item counters,
// per-batch counters, messages, timing and the percentage of completion. Its
// JSON is stored under "sync:<id>" for 30 days and pushed to the browsers.
//
// These are plain values, not thread-safe by themselves, except BatchMap.
// The sync engine's current run, its lock and its status notifier live in
// sync/run_state.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fields.h"
#include "base/thread_annotations.h"
#include "base/time.h"

namespace vl {

class StoreSlot;  // store/store.h

// Status texts. A run: "" before the first run of the process, then
// Starting, Running, Complete or Failed. A task: Not Started, Running,
// Success, Failures or Failed.
using SyncRunStatus = std::string;
inline constexpr const char* kRunStarting = "Starting";
inline constexpr const char* kRunRunning = "Running";
inline constexpr const char* kRunComplete = "Complete";
inline constexpr const char* kRunFailed = "Failed";
inline constexpr const char* kTaskNotStarted = "Not Started";
inline constexpr const char* kTaskRunning = "Running";
inline constexpr const char* kTaskSuccess = "Success";
inline constexpr const char* kTaskFailures = "Failures";
inline constexpr const char* kTaskFailed = "Failed";

inline constexpr const char* kSyncKeyPrefix = "sync:";
inline constexpr int64_t kSyncRunTTLSeconds = 2592000;  // 30 days

struct SyncTime {
  Time StartTime;  // keeps the zone it was taken in
  double RuntimeSeconds = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("StartTime", "startTime", self.StartTime);
    v("RuntimeSeconds", "runtimeSeconds", self.RuntimeSeconds);
  }
};

// The size of one batch and how many of its items succeeded and failed.
struct SyncBatch {
  int64_t Items = 0;
  int64_t Completed = 0;
  int64_t Failed = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Items", "items", self.Items);
    v("Completed", "completed", self.Completed);
    v("Failed", "failed", self.Failed);
  }
};

// Batch number -> SyncBatch, safe for concurrent use. A handle: copies share
// one map (a copied task or run record sees the same counters), so batch
// tasks may keep a copy and count into it without the run record's lock.
// A default-constructed BatchMap is a new empty map. Its JSON is always {}
// and reading JSON leaves it untouched; %v prints "map[1:{10 9 1} ...]".
class BatchMap {
 public:
  BatchMap();

  // Every operation is const: a const BatchMap is a const handle, and the
  // map behind it stays writable (like a const shared_ptr).

  // Inserts or replaces.
  void Store(int k, SyncBatch v) const;
  // The record and true; a zero record and false when absent.
  std::pair<SyncBatch, bool> Get(int k) const;
  // Changes one record in place under the map's lock (a zero record when
  // absent), so concurrent counters never lose an increment.
  void Update(int k, const std::function<void(SyncBatch&)>& change) const;
  // Calls f with each number and record (a snapshot, in no defined order)
  // until f returns false. f may use the map.
  void Range(const std::function<bool(int, const SyncBatch&)>& f) const;

  // Field protocol (a custom field type, see base/fields.h).
  std::string JsonText() const { return "{}"; }
  std::string PrintText() const;

 private:
  struct State {
    mutable Mutex mu;
    std::map<int, SyncBatch> batches GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_;
};

struct SyncTask {
  SyncTime Time;
  int64_t ProcessedItems = 0;
  int64_t Items = 0;
  SyncRunStatus Status;
  bool Done = false;
  BatchMap Batches;
  NullableList<std::string> StatusMessages;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Time", "time", self.Time);
    v("ProcessedItems", "processedItems", self.ProcessedItems);
    v("Items", "items", self.Items);
    v("Status", "status", self.Status);
    v("Done", "done", self.Done);
    v("Batches", "batches", self.Batches);
    v("StatusMessages", "statusMessage", self.StatusMessages);
  }

  // Appends msg to the task's messages.
  void AddStatusMessage(std::string msg);
};

struct SyncTasks {
  SyncTask GatherData;
  SyncTask AddUpdateUsers;
  SyncTask DeleteUsers;
  SyncTask AddUpdateGroups;
  SyncTask DeleteGroups;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("GatherData", "gatherData", self.GatherData);
    v("AddUpdateUsers", "addUpdateUsers", self.AddUpdateUsers);
    v("DeleteUsers", "deleteUsers", self.DeleteUsers);
    v("AddUpdateGroups", "addUpdateGroups", self.AddUpdateGroups);
    v("DeleteGroups", "deleteGroups", self.DeleteGroups);
  }
};

// What a run did, users and groups together: objects created, updated,
// left unchanged, deleted, suspended (made inactive, to be deleted after a
// grace period), held back (deletions a hold kept), and failed.
// Counted once the run ends (held: when gathering decides the hold). Left
// out of the JSON while all are zero, so records of runs that did nothing
// (or were stored before the counts existed) read the same as ever.
struct SyncCounts {
  int64_t Created = 0;
  int64_t Updated = 0;
  int64_t Unchanged = 0;
  int64_t Deleted = 0;
  int64_t Held = 0;
  int64_t Failed = 0;
  int64_t Suspended = 0;

  // Field protocol (a custom field type, see base/fields.h).
  std::string JsonText() const;
  void ReadJson(std::string_view json);
  bool OmitFromJson() const { return *this == SyncCounts{}; }
  bool operator==(const SyncCounts&) const = default;
};

// The run record. The status notifier's channel is not part of it: it
// belongs to the engine's holder (sync/run_state.h).
struct SyncRun {
  SyncRunStatus Status;
  NullableList<std::string> StatusMessages;
  vl::SyncTasks SyncTasks;
  double PercentComplete = 0;
  SyncTime TotalTime;
  std::string Id;
  SyncCounts Counts;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("Status", "status", self.Status);
    v("StatusMessages", "statusMessage", self.StatusMessages);
    v("SyncTasks", "syncTasks", self.SyncTasks);
    v("PercentComplete", "percentComplete", self.PercentComplete);
    v("TotalTime", "time", self.TotalTime);
    v("Id", "id", self.Id);
    v("Counts", "counts", self.Counts);
  }

  // Appends msg to the run's messages.
  void AddStatusMessage(std::string msg);
  // Recomputes PercentComplete, TotalTime.RuntimeSeconds (only while the
  // run is unset, "Starting" or "Running": an ended run keeps the running
  // time its end set) and the four non-gathering tasks' ProcessedItems from
  // the batch counters.
  void updateStatus();
  // The JSON the browsers receive (one line).
  std::string JSON() const;
  // updateStatus(), then stores the run under "sync:<Id>" for 30 days.
  // Failures are logged (INFO, echoed) and returned.
  vl::Status Save(const StoreSlot& store);
};

struct SyncRunList {
  std::vector<SyncRun> SyncMetaData;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v("SyncMetaData", "syncMetaData", self.SyncMetaData);
  }
};

// Completed plus Failed over the task's batches.
int64_t taskItemsProcessed(const SyncTask& task);
// 100 once reached; 0 while gathering; 100 with nothing to do or a failed
// run; otherwise the whole percentage computed in double arithmetic
// (29 of 100 gives 28.999999999999996).
double calculatePercentageComplete(const SyncRun& sr);

// The status message of a stored run that start-up found still "Starting"
// or "Running": the process ended (a crash, a kill) before the run did.
inline constexpr const char* kRunInterruptedMessage = "Failed: interrupted, the service ended during the run";

// Start-up, before anything can start a run: every stored run still
// "Starting" or "Running" is marked "Failed" at 100 % with
// kRunInterruptedMessage among its status messages (and among those of each
// task that was "Running", which becomes "Failed"), and stored again for
// another 30 days; nothing else in it changes (its running time stays as it
// was last saved). A record that does not parse whole is left as it is.
// Each mended run is logged (INFO, echoed). Answers how many were mended;
// errors: the listing of runs fails (nothing mended), or a store write
// fails (the runs before it stay mended).
Result<int> MendInterruptedRuns(const StoreSlot& store);

// The stored run with that id; an empty record when absent (logged at ERROR)
// or the record as far as it parsed.
SyncRun LoadPreviousSync(const StoreSlot& store, const std::string& syncId);
// Every stored run, latest start time first, stable among equal times;
// empty (logged) when the listing fails.
std::vector<SyncRun> GetSyncRunList(const StoreSlot& store);
SyncRunList SyncRunListAsInterface(const StoreSlot& store);

}  // namespace vl
