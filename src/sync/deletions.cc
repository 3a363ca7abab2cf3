#include "sync/deletions.h"

#include <set>
#include <string_view>

#include "base/process_metrics.h"
#include "base/strings.h"
#include "data/print.h"
#include "log/log.h"
#include "sync/run_state.h"
#include "sync/tasks.h"
#include "sync/batches.h"
#include "cloud/objects.h"

namespace vl {
namespace {

// What differs between the group and the user deletion.
struct DeletionKind {
  SyncTaskField task;
  const char* entity;          // for summarizeTask
  const char* cachePrefix;     // "group:" / "user:"
  const char* unloadable;      // the cache cannot be listed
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
    "Unable to load previously sync'd groups",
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
    "Unable to load previously sync'd users",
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

// Cached records not named by `keep`. The key's external id counts (see the
// header), so a damaged entry is judged and removed under its own key.
template <class T>
std::vector<T> departed(const std::map<std::string, T>& cache, const std::set<std::string, std::less<>>& keep,
                        std::string_view prefix) {
  std::vector<T> out;
  for (const auto& [key, record] : cache) {
    std::string_view id = std::string_view(key).substr(prefix.size());
    if (keep.contains(id)) continue;
    out.push_back(record);
    if (record.ExternalId != id) out.back().ExternalId = std::string(id);
  }
  return out;
}

template <class T>
void deleteBatch(int k, const std::vector<T>& records, const DeletionKind& kind,
                 const TaskContext& ctx) {
  Log(kDebug, Sprintf(kind.batchStart, k), true);
  SyncBatch counters = ctx.Batches.Get(k).first;
  for (const T& record : records) {
    if (runStopRequested()) break;
    VornReply reply = deleteInCloud(record, ctx.Cloud.Params(), {ctx.RunId});
    if (reply.StatusCode == 404) {
      LogId(kError, ctx.RunId, Sprintf(kind.notFound, FormatV(record).c_str(), reply.StatusCode), false);
      record.Delete();
      ++counters.Completed;
    } else if (!reply.Outcome) {
      LogId(kError, ctx.RunId,
            Sprintf(kind.notDeleted, FormatV(record).c_str(), reply.StatusCode, reply.Outcome.error().Text().c_str()),
            false);
      ++counters.Failed;
    } else {
      LogId(kInfo, ctx.RunId,
            Sprintf(kind.deleted, record.ExternalId.c_str(), static_cast<long long>(record.Id),
                    nameOf(record).c_str()),
            false);
      record.Delete();
      ++counters.Completed;
    }
    metrics::CountDeletion(std::is_same_v<T, User> ? metrics::kUserKind : metrics::kGroupKind,
                           reply.StatusCode == 404 || reply.Outcome.has_value());
    ctx.Batches.Store(k, counters);
  }
  if (LogLevel() == kDebug) {
    LogId(kDebug, ctx.RunId, Sprintf(kind.batchCompleted, k, FormatV(records).c_str()), false);
  }
  Log(kDebug, Sprintf(kind.batchEnd, k), true);
}

template <class T>
void deleteTask(const std::vector<T>& records, RunCredentials& cloud, const DeletionKind& kind,
                const std::string& held) {
  TaskContext ctx{CurrentRunId(), cloud, startTask(kind.task, Time::Now())};
  Run().Update([&](SyncRun& r) { (r.SyncTasks.*kind.task).Items = static_cast<int64_t>(records.size()); });

  const std::vector<size_t> sizes = cutBatches(records.size(), batchSize());
  storeBatchCounters(ctx.Batches, sizes);
  std::vector<size_t> starts;
  for (size_t at = 0, k = 0; k < sizes.size(); at += sizes[k], ++k) starts.push_back(at);
  BatchDispatcher dispatcher(
      static_cast<int>(sizes.size()),
      [&](int k) {
        auto first = records.begin() + static_cast<std::ptrdiff_t>(starts[k]);
        deleteBatch(k, std::vector<T>(first, first + static_cast<std::ptrdiff_t>(sizes[k])), kind, ctx);
      },
      ctx.Batches);
  dispatcher.Join();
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

std::vector<User> departedUsers(const std::map<std::string, User>& cache, const std::vector<User>& directoryUsers) {
  std::set<std::string, std::less<>> keep;
  for (const User& u : directoryUsers) keep.insert(u.ExternalId);
  return departed(cache, keep, kUserKeyPrefix);
}

std::vector<Group> departedGroups(const std::map<std::string, Group>& cache,
                                  const std::map<std::string, Group>& selectedGroups) {
  std::set<std::string, std::less<>> keep;
  for (const auto& [id, g] : selectedGroups) keep.insert(g.ExternalId);
  return departed(cache, keep, kGroupKeyPrefix);
}

Result<std::vector<User>> findUsersToDelete(const std::vector<User>& directoryUsers) {
  auto cache = GetUserHashes();
  if (!cache) {
    LogId(kError, CurrentRunId(), kUserDeletion.unloadable, true);
    return Fail(cache.error());
  }
  return departedUsers(*cache, directoryUsers);
}

Result<std::vector<Group>> findGroupsToDelete(const std::map<std::string, Group>& selectedGroups) {
  auto cache = GetGroupHashes();
  if (!cache) {
    LogId(kError, CurrentRunId(), kGroupDeletion.unloadable, true);
    return Fail(cache.error());
  }
  return departedGroups(*cache, selectedGroups);
}

void deleteGroups(const std::vector<Group>& groups, RunCredentials& cloud, const std::string& held) {
  deleteTask(held.empty() ? groups : std::vector<Group>{}, cloud, kGroupDeletion, held);
}

void deleteUsers(const std::vector<User>& users, RunCredentials& cloud, const std::string& held) {
  deleteTask(held.empty() ? users : std::vector<User>{}, cloud, kUserDeletion, held);
}

}  // namespace vl
