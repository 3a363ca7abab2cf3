// Group and user synchronisation, the first two tasks of a sync run, and the
// batching machinery all four tasks share.
//
// Batching: N items are cut into batches of batchSize(); the counters of
// every batch (Items = its size) are stored in the task's BatchMap before any
// batch runs; the batches are then queued, in batch order, to a fixed pool of
// kMaxConcurrentBatches long-lived worker threads (so each worker's HTTP
// connection stays open from batch to batch and from run to run). Each batch
// handles its items one after the other, so at most kMaxConcurrentBatches
// cloud requests of one task are in flight at once.
//
// Per object: the cache entry decides. No entry: create. An entry whose
// record hashes like the directory's: skip (304, nothing sent). Otherwise:
// patch with the cached cloud id. The cloud's answer becomes the cache entry.
// A group's entry is read from the store when the group is processed; a
// user's is taken from the run's cache listing, read and decoded once in
// gathering (no other writer touches user entries in between).
#pragma once

#include <cstddef>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "data/sync_config.h"
#include "data/sync_run.h"
#include "data/users.h"
#include "sync/plan.h"
#include "cloud/request.h"

namespace vl {

inline constexpr int kMaxConcurrentBatches = 20;

// Batch sizes for n items: while more than b remain, b; the rest (1 to b)
// is the last batch. n == 0 gives one empty batch. b <= 0 counts as 500.
std::vector<size_t> cutBatches(size_t n, int b);

// Stores the counters of every batch (Items = size, none completed or
// failed) under its number, counted from 0.
void storeBatchCounters(BatchMap& batches, const std::vector<size_t>& sizes);

// Runs runBatch(k) for k = 0 .. count-1 on the serving engine's
// kMaxConcurrentBatches batch workers (runWorkers, sync/tasks.h), started in
// batch order (first in, first out). The destructor (or Join) waits until every batch has ended.
//
// A batch that has not begun when the service's stop is requested
// (runStopRequested, sync/tasks.h) is skipped. An exception escaping
// runBatch(k) ends that batch only: it is logged (ERROR, tagged with the
// run id) and, with `counters` given, every item of batch k not yet counted
// counts as failed, so the task's summary stays true. The worker goes on.
class BatchDispatcher {
 public:
  BatchDispatcher(int count, std::function<void(int)> runBatch, std::optional<BatchMap> counters = std::nullopt);
  ~BatchDispatcher();
  BatchDispatcher(const BatchDispatcher&) = delete;
  BatchDispatcher& operator=(const BatchDispatcher&) = delete;
  void Join();

 private:
  void runOne(int k);
  void failBatch(int k, const char* what);

  const std::function<void(int)> runBatch_;
  const std::optional<BatchMap> counters_;
  Mutex mu_;  // guards left_
  std::condition_variable_any done_;
  int left_ GUARDED_BY(mu_);  // batches not yet finished
};

// What one object's sync came to: the cloud's status (304 for an unchanged
// object, 500 for a cache entry that does not decode), the outcome (Ok, or
// why the object failed) and the resulting record.
template <class T>
struct SyncResult {
  int StatusCode = 0;
  Status Outcome;  // true when the object is in step with the directory
  T Record;
};
using GroupResult = SyncResult<Group>;
using UserResult = SyncResult<User>;

// The cloud connection of one run, shared by its gathering and its tasks.
// Every request takes a copy of the parameters; a token that is missing or
// about to expire is renewed through RenewVornAuthToken (cloud/tokens.h),
// the one renewal path, where concurrent batches share one grant. A renewal
// that fails leaves the parameters as they are, so the request reports the
// failure itself. Thread-safe.
class RunCredentials {
 public:
  explicit RunCredentials(VornConnParams params) : params_(std::move(params)) {}
  VornConnParams Params();

 private:
  std::mutex mu_;  // guards params_; held only to copy or replace them, never across a renewal
  VornConnParams params_;
};

// Shared by the batch threads of one task, read-only while they run.
struct TaskContext {
  std::string RunId;      // tags the task's log lines
  RunCredentials& Cloud;  // each request takes its own copy of the parameters
  BatchMap Batches;       // the task's counters (a shared handle)
};

// One object against the cache and the cloud. Thread-safe.
GroupResult syncGroup(const Group& group, const TaskContext& ctx);
// `cached`: the user's entry in the run's cache listing (plan.h, viewOf).
UserResult syncUser(User user, const CacheEntryView<User>& cached, const TaskContext& ctx);
UserResult createUser(const User& user, const TaskContext& ctx);
UserResult updateUser(const User& user, const TaskContext& ctx);
// Decodes and caches a create/patch answer.
GroupResult groupCreateOrUpdateResp(const VornReply& reply, const Group& group, const TaskContext& ctx);
// Decodes and caches a create/patch answer (with `user`'s group list), then
// replaces the user's memberships in the cloud and caches the record again.
UserResult finalizeUserCreateOrUpdate(const VornReply& reply, const User& user, const TaskContext& ctx);

// The add/update groups task: answers one processed group per selected
// group (failed ones included, with the id they had), in the order the
// batches delivered them.
std::vector<Group> syncGroups(const std::map<std::string, Group>& selectedGroups, RunCredentials& cloud);

// The add/update users task. Each user's groups are replaced by the
// processed groups it belongs to (by external id, with their cloud ids);
// each user is decided on its entry in `cachedUsers`, the cache listing of
// the run's gathering.
void syncUsers(std::vector<User> users, const CacheListing<User>& cachedUsers,
               const std::vector<Group>& processedGroups, RunCredentials& cloud);

// Gives every user the processed groups whose external id is one of its
// directory groups, in processed order, without members.
void assignProcessedGroups(std::vector<User>& users, const std::vector<Group>& processedGroups);

}  // namespace vl
