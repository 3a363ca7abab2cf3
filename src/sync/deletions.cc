/*
 * Runs the group and user deletion tasks of a sync run. deleteTask starts the task, appends any
 * users to suspend after the deletions, and cuts the combined list into batches. Each batch
 * deletes a record in the cloud and drops its cache entry, or suspends the user once past the
 * deletions' count. DeletionKind carries the task field and log formats for each kind, and
 * overloads choose the per-type calls. Each batch stores its counters after every record. A held
 * kind gets an empty deletion list and ends "Failures" with the hold's message.
 */
#include "sync/deletions.h"

#include <span>
#include <string_view>
#include <type_traits>

#include "base/process_metrics.h"
#include "base/strings.h"
#include "codec/print.h"
#include "codec/json.h"
#include "data/suspensions.h"
#include "log/log.h"
#include "sync/run_state.h"
#include "sync/tasks.h"
#include "sync/batches.h"
#include "sync/outcome.h"
#include "sync/outcomes.h"
#include "cloud/objects.h"
#include "sync/engine.h"
#include "data/service_data.h"

namespace vl {
namespace {

// What differs between the group and the user deletion.
struct DeletionKind {
  // Pointer to the member of SyncTasks holding this kind's task record.
  SyncTaskField task;
  const char* entity;          // for summarizeTask
  const char* cachePrefix;     // "group:" / "user:"
  const char* batchStart;      // %d batch
  const char* notFound;        // %v record, %d status
  const char* notDeleted;      // %v record, %d status, %s error
  const char* deleted;         // %s external id, %d cloud id, %s name
  const char* batchCompleted;  // %d batch, %v records
  const char* batchEnd;        // %d batch
};

constexpr DeletionKind kGroupDeletion{
    &SyncTasks::DeleteGroups,
    "deleteGroups",
    kGroupKeyPrefix,
    "Start delete group batch: %d",
    "Group not found in Vorn, removing from app cache: %s. Status: %d",
    "Group not deleted: %s. Status: %d, Error: %s",
    "Group deleted: DirectoryUUID %s, Vorn ID: %lld, Name: %s",
    "Group delete batch completed --> %d: %s",
    "End delete group batch: %d",
};

constexpr DeletionKind kUserDeletion{
    &SyncTasks::DeleteUsers,
    "deleteUsers",
    kUserKeyPrefix,
    "Start delete user batch: %d",
    "User not found in Vorn, removing from app cache: %s. Status: %d",
    "User not deleted: %s. Status: %d, Error: %s",
    "User deleted: DirectoryUUID %s, Vorn ID: %lld, Username: %s",
    "User delete batch completed --> %d: %s",
    "End delete user batch: %d",
};

const std::string& nameOf(const Group& g) { return g.DisplayName; }
const std::string& nameOf(const User& u) { return u.UserName; }
VornReply deleteInCloud(const Group& g, const VornConnParams& p, const RequestContext& c) {
  return deleteVornGroup(g, p, c);
}
VornReply deleteInCloud(const User& u, const VornConnParams& p, const RequestContext& c) {
  return deleteVornUser(u, p, c);
}

// The suspension of a user (suspend mode): its cached record patched
// inactive, the answer cached, and the suspension stored with its deletion
// date. 404: the user is gone from the cloud; its entry goes, and nothing
// is suspended.
struct SuspendDates {
  Time At;
  Time DeleteAfter;
};

// Returns whether the record counts as completed; a 404 counts as completed.
bool suspendUser(const User& record, const SuspendDates& dates, const TaskContext& ctx) {
  User patch = record;
  patch.Active = false;
  VornReply reply = patchVornUser(patch, ctx.Cloud.Params(), ctx.Request());
  if (reply.StatusCode == 404) {
    // Gone from the cloud already: nothing is left to suspend or delete.
    LogId(kError, ctx.RunId, Sprintf(kUserDeletion.notFound, FormatV(record).c_str(), reply.StatusCode), Echo::kFileOnly);
    record.Delete(runData().store);
    noteObject(record, SyncAction::kRemove, reply.StatusCode, Ok());
    return true;
  }
  Status outcome = reply.Outcome;
  User decoded;
  // Each step runs only while the ones before succeeded, so `outcome` holds the first error.
  if (outcome) outcome = json::Decode(reply.Body, decoded);
  if (outcome) {
    // The cached entry keeps the old record's group list, and its external id when the decoded
    // answer has none.
    decoded.Groups = record.Groups;
    if (decoded.ExternalId.empty()) decoded.ExternalId = record.ExternalId;
    outcome = decoded.Save(runData().store);
  }
  if (outcome) {
    outcome =
        SaveSuspension(runData().store, {record.ExternalId, record.Id, record.UserName, dates.At, dates.DeleteAfter});
  }
  if (!outcome) {
    LogId(kError, ctx.RunId,
          Sprintf("User not suspended: %s. Status: %d, Error: %s", FormatV(record).c_str(), reply.StatusCode,
                  outcome.error().Text().c_str()),
          Echo::kFileOnly);
    // The reply body is attached only when the request itself failed, not when decoding or saving
    // failed.
    noteObject(record, SyncAction::kSuspend, reply.StatusCode, outcome, reply.Outcome ? std::string() : reply.Body);
    return false;
  }
  noteObject(record, SyncAction::kSuspend, reply.StatusCode, Ok(), {}, dates.DeleteAfter.Format());
  LogId(kInfo, ctx.RunId,
        Sprintf("User suspended: DirectoryUUID %s, Vorn ID: %lld, Username: %s, to be deleted after %s",
                record.ExternalId.c_str(), static_cast<long long>(record.Id), record.UserName.c_str(),
                dates.DeleteAfter.Format().c_str()),
        Echo::kFileOnly);
  return true;
}

// A deleted user's suspension, if any, ends with it.
void forgetSuspension(const Group&, const TaskContext&) {}
void forgetSuspension(const User& u, const TaskContext& ctx) {
  if (auto st = DropSuspension(runData().store, u.ExternalId); !st) {
    LogId(kError, ctx.RunId,
          Sprintf("Could not remove the suspension of deleted user %s: %s", u.ExternalId.c_str(),
                  st.error().Text().c_str()),
          Echo::kConsole);
  }
}

// The records of one batch: those before `firstSuspended` (an index into
// the task's list) are deleted, the rest suspended.
template <class T>
void deleteBatch(int k, std::span<const T> records, size_t first, size_t firstSuspended, const SuspendDates& dates,
                 const DeletionKind& kind, const TaskContext& ctx) {
  Log(kDebug, Sprintf(kind.batchStart, k), Echo::kConsole);
  // Starts from the stored counters (Items set, zeros) and stores them again after each record, so
  // progress shows mid-batch.
  SyncBatch counters = ctx.Batches.Get(k).first;
  size_t index = first;
  (void)dates;  // groups are never suspended
  for (const T& record : records) {
    // A stop leaves the rest of the batch uncounted; the engine then sees fewer items processed
    // than Items and marks the task cut.
    if (runStopRequested()) break;
    // With 3 deletions and a batch of first=0, count=5, indexes 0..2 are deleted and 3..4
    // suspended; when held, firstSuspended is 0 and every record is suspended.
    if (index++ >= firstSuspended) {
      if constexpr (std::is_same_v<T, User>) {
        const bool ok = suspendUser(record, dates, ctx);
        // The ternary yields the field itself, so exactly one counter is incremented.
        ++(ok ? counters.Completed : counters.Failed);
        ctx.Batches.Store(k, counters);
      }
      continue;
    }
    VornReply reply = deleteInCloud(record, ctx.Cloud.Params(), ctx.Request());
    // 404 is treated as done: the entry is removed and the outcome noted as Ok.
    if (reply.StatusCode == 404) {
      LogId(kError, ctx.RunId, Sprintf(kind.notFound, FormatV(record).c_str(), reply.StatusCode), Echo::kFileOnly);
      record.Delete(runData().store);
      forgetSuspension(record, ctx);
      ++counters.Completed;
    } else if (!reply.Outcome) {
      LogId(kError, ctx.RunId,
            Sprintf(kind.notDeleted, FormatV(record).c_str(), reply.StatusCode, reply.Outcome.error().Text().c_str()),
            Echo::kFileOnly);
      ++counters.Failed;
    } else {
      LogId(kInfo, ctx.RunId,
            Sprintf(kind.deleted, record.ExternalId.c_str(), static_cast<long long>(record.Id),
                    nameOf(record).c_str()),
            Echo::kFileOnly);
      record.Delete(runData().store);
      forgetSuspension(record, ctx);
      ++counters.Completed;
    }
    noteObject(record, SyncAction::kRemove, reply.StatusCode, reply.StatusCode == 404 ? Ok() : reply.Outcome);
    ctx.Batches.Store(k, counters);
  }
  // The copy of the batch's records is built only at debug level.
  if (CurrentLogLevel() == kDebug) {
    LogId(kDebug, ctx.RunId,
          Sprintf(kind.batchCompleted, k, FormatV(std::vector<T>(records.begin(), records.end())).c_str()), Echo::kFileOnly);
  }
  Log(kDebug, Sprintf(kind.batchEnd, k), Echo::kConsole);
}

template <class T>
void deleteTask(const std::vector<T>& deletions, RunCredentials& cloud, const DeletionKind& kind,
                const std::string& held, const std::vector<T>& suspensions = {}, const SuspendDates& dates = {}) {
  const TaskContext ctx = beginTask(kind.task, cloud);
  std::vector<T> records = deletions;
  // Suspensions must come after the deletions: deleteBatch splits on the deletions' count.
  records.insert(records.end(), suspensions.begin(), suspensions.end());
  // When held, Items becomes the number of suspensions only.
  Run().Update([&](SyncRun& r) { (r.SyncTasks.*kind.task).Items = static_cast<int64_t>(records.size()); });
  runInBatches(records.size(), ctx.Batches, [&](int k, size_t first, size_t count) {
    deleteBatch(k, std::span<const T>(records).subspan(first, count), first, deletions.size(), dates, kind, ctx);
  });
  // The held status is set after finishTask, so it overrides whatever status finishTask gave.
  finishTask(kind.task, kind.entity);
  if (held.empty()) return;
  // The run, too, says why it deleted nothing, and does not end "Complete".
  Run().Update([&](SyncRun& r) {
    SyncTask& t = r.SyncTasks.*kind.task;
    t.Status = kTaskFailures;
    t.AddStatusMessage(held);
    r.AddStatusMessage(held);
  });
}

}  // namespace

void deleteGroups(const std::vector<Group>& groups, RunCredentials& cloud, const std::string& held) {
  // Held: the empty list gives one empty batch.
  deleteTask(held.empty() ? groups : std::vector<Group>{}, cloud, kGroupDeletion, held);
}

void deleteUsers(const std::vector<User>& users, RunCredentials& cloud, const std::string& held,
                 const std::vector<User>& suspend, Time suspendedAt, Time deleteAfter) {
  // Suspensions are passed on even when deletions are held.
  deleteTask(held.empty() ? users : std::vector<User>{}, cloud, kUserDeletion, held, suspend,
             SuspendDates{suspendedAt, deleteAfter});
}

}  // namespace vl
