#include "sync/batches.h"

#include <algorithm>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/process_metrics.h"
#include "base/strings.h"
#include "data/json.h"
#include "data/print.h"
#include "data/store.h"
#include "log/log.h"
#include "sync/plan.h"
#include "sync/run_state.h"
#include "sync/tasks.h"
#include "sync/worker_pool.h"
#include "cloud/tokens.h"
#include "cloud/objects.h"

namespace vl {
namespace {

bool debugOn() { return LogLevel() == kDebug; }

// The cache entry under `key`, or "" when there is none or it cannot be read.
std::string cacheEntry(const std::string& key) {
  auto db = DB();
  if (!db) return {};
  auto val = db->GetVal(key);
  return val ? std::move(*val) : std::string();
}

// Decodes the cloud's answer about `sent`. An answer without an external id
// (an error object, say) describes no entity and would be cached under a
// key of no object, so it counts as undecodable.
template <class T>
Status decodeEntity(const std::string& body, const T& sent, T& out) {
  if (auto st = json::Decode(body, out); !st) return st;
  if (out.ExternalId.empty() && !sent.ExternalId.empty()) {
    return Fail("the answer holds no externalId", ErrorKind::kParse);
  }
  return Ok();
}

std::string errText(const Status& st) { return st ? std::string() : st.error().Text(); }

// Counts one item of batch k as completed or failed.
void countItem(SyncBatch& counters, const Status& outcome) {
  if (outcome) {
    ++counters.Completed;
  } else {
    ++counters.Failed;
  }
}

// The items of batch k, in place.
template <class T>
std::span<const T> takeBatch(const std::vector<T>& items, const std::vector<size_t>& starts,
                             const std::vector<size_t>& sizes, int k) {
  return std::span<const T>(items).subspan(starts[k], sizes[k]);
}

std::vector<size_t> startsOf(const std::vector<size_t>& sizes) {
  std::vector<size_t> starts;
  size_t at = 0;
  for (size_t s : sizes) {
    starts.push_back(at);
    at += s;
  }
  return starts;
}

// Each batch writes the processed groups of its own items into `out` (the
// batch's slice of the task's results).
void syncGroupBatch(int k, std::span<const Group> groups, Group* out, const TaskContext& ctx) {
  Log(kDebug, Sprintf("Start group batch: %d", k), true);
  SyncBatch counters = ctx.Batches.Get(k).first;
  for (const Group& group : groups) {
    if (runStopRequested()) break;
    GroupResult r = syncGroup(group, ctx);
    if (!r.Outcome) {
      LogId(kError, ctx.RunId,
            Sprintf("Group not sync'd: %s. Status: %d, Error: %s", r.Record.DisplayName.c_str(), r.StatusCode,
                    errText(r.Outcome).c_str()),
            false);
    } else {
      LogId(kDebug, ctx.RunId, Sprintf("Group sync'd: %s", r.Record.DisplayName.c_str()), false);
    }
    countItem(counters, r.Outcome);
    metrics::CountAddUpdate(metrics::kGroupKind, r.Outcome.has_value(), r.StatusCode, r.StatusCode != 201);
    ctx.Batches.Store(k, counters);
    *out++ = std::move(r.Record);
  }
  if (debugOn()) {
    LogId(kDebug, ctx.RunId, Sprintf("Group sync batch completed --> %d: %s", k,
                                     FormatV(std::vector<Group>(groups.begin(), groups.end())).c_str()), false);
  }
  Log(kDebug, Sprintf("End group batch: %d", k), true);
}

void syncUserBatch(int k, std::span<const User> users, const CacheListing<User>& cachedUsers,
                   const TaskContext& ctx) {
  Log(kDebug, Sprintf("Start user batch: %d", k), true);
  SyncBatch counters = ctx.Batches.Get(k).first;
  std::string key = kUserKeyPrefix;
  for (const User& user : users) {
    if (runStopRequested()) break;
    key.resize(std::string_view(kUserKeyPrefix).size());
    key += user.ExternalId;
    const CacheEntryView<User> cached = viewOf(cachedUsers, key);
    UserResult r = syncUser(user, cached, ctx);
    if (!r.Outcome) {
      const User existing = cached.Record == nullptr ? User{} : *cached.Record;
      LogId(kError, ctx.RunId,
            Sprintf("User not sync'd: adUser: %s, existingVornUser: %s. Status: %d, Error: %s",
                    FormatV(r.Record).c_str(), FormatV(existing).c_str(), r.StatusCode, errText(r.Outcome).c_str()),
            false);
    } else if (debugOn()) {
      LogId(kDebug, ctx.RunId, Sprintf("User sync'd: %lld", static_cast<long long>(r.Record.Id)), false);
    }
    countItem(counters, r.Outcome);
    metrics::CountAddUpdate(metrics::kUserKind, r.Outcome.has_value(), r.StatusCode, cached.Record != nullptr);
    ctx.Batches.Store(k, counters);
  }
  LogId(kDebug, ctx.RunId,
        Sprintf("User sync batch results --> %d: Completed %lld, Failed %lld", k,
                static_cast<long long>(counters.Completed), static_cast<long long>(counters.Failed)),
        false);
  Log(kDebug, Sprintf("End user batch: %d", k), true);
}

}  // namespace

// ---- the run's cloud connection

namespace {

// Renewed a little before it expires (a quarter of its lifetime, at most
// 30 s), so a request in flight does not arrive with a token the cloud has
// just expired.
bool needsRenewal(const OAuth& auth) {
  const auto lifetime = auth.ExpireDate.Sub(auth.GrantDate);
  const auto margin =
      std::clamp<std::chrono::nanoseconds>(lifetime / 4, std::chrono::nanoseconds(0), std::chrono::seconds(30));
  return auth.AccessToken.empty() || auth.ExpireDate.Sub(Time::Now()) < margin;
}

}  // namespace

VornConnParams RunCredentials::Params() {
  VornConnParams current;
  {
    std::lock_guard lock(mu_);
    if (!needsRenewal(params_.Auth)) return params_;
    current = params_;
  }
  // Renewed without the lock: callers that meet here share one grant in
  // RenewVornAuthToken. A renewal that fails leaves the parameters as they
  // are, so the request reports the failure itself.
  if (Status st = RenewVornAuthToken(current); !st) return current;
  std::lock_guard lock(mu_);
  if (params_.Auth.ExpireDate < current.Auth.ExpireDate) params_.Auth = current.Auth;
  return params_;
}

// ---- batching

std::vector<size_t> cutBatches(size_t n, int b) {
  const size_t size = b > 0 ? static_cast<size_t>(b) : static_cast<size_t>(kDefaultBatchSize);
  std::vector<size_t> sizes;
  while (n > size) {
    sizes.push_back(size);
    n -= size;
  }
  sizes.push_back(n);
  return sizes;
}

void storeBatchCounters(BatchMap& batches, const std::vector<size_t>& sizes) {
  for (size_t k = 0; k < sizes.size(); ++k) {
    batches.Store(static_cast<int>(k), SyncBatch{static_cast<int64_t>(sizes[k]), 0, 0});
  }
}

BatchDispatcher::BatchDispatcher(int count, std::function<void(int)> runBatch, std::optional<BatchMap> counters)
    : runBatch_(std::move(runBatch)), counters_(std::move(counters)), left_(count) {
  for (int k = 0; k < count; ++k) {
    runWorkers().Submit([this, k] {
      runOne(k);
      MutexLock lock(mu_);
      if (--left_ == 0) done_.notify_all();
    });
  }
}

void BatchDispatcher::runOne(int k) {
  if (runStopRequested()) return;
  try {
    runBatch_(k);
  } catch (const std::exception& e) {
    failBatch(k, e.what());
  } catch (...) {
    failBatch(k, "unknown exception");
  }
}

void BatchDispatcher::failBatch(int k, const char* what) {
  int64_t unfinished = 0;
  if (counters_) {
    counters_->Update(k, [&](SyncBatch& b) {
      unfinished = std::max<int64_t>(0, b.Items - b.Completed - b.Failed);
      b.Failed += unfinished;
    });
  }
  LogId(kError, CurrentRunId(),
        Sprintf("Batch %d ended by an error: %s; its %lld unfinished items count as failed", k, what,
                static_cast<long long>(unfinished)),
        true);
}

BatchDispatcher::~BatchDispatcher() { Join(); }

void BatchDispatcher::Join() {
  MutexLock lock(mu_);
  while (left_ != 0) done_.wait(mu_);
}

// ---- groups

GroupResult groupCreateOrUpdateResp(const VornReply& reply, const Group& group, const TaskContext& ctx) {
  if (!reply.Outcome) {
    LogId(kError, ctx.RunId,
          Sprintf("Error in group resp: %s, status code: %d, response: %s, group: %s", errText(reply.Outcome).c_str(),
                  reply.StatusCode, reply.Body.c_str(), FormatV(group).c_str()),
          true);
    return {reply.StatusCode, reply.Outcome, group};
  }
  Group decoded;
  if (auto st = decodeEntity(reply.Body, group, decoded); !st) {
    LogId(kError, ctx.RunId,
          Sprintf("Error unmarshaling group json from Vorn: %s, response: %s, group: %s", st.error().Text().c_str(),
                  reply.Body.c_str(), FormatV(group).c_str()),
          true);
    // The group as sent, not the undecodable answer: it names the object in
    // the batch's log line and keeps its identity for the memberships.
    return {reply.StatusCode, st, group};
  }
  if (auto st = decoded.Save(); !st) {
    LogId(kError, ctx.RunId,
          Sprintf("Error saving group to local database: %s, group name: %s", st.error().Text().c_str(),
                  decoded.DisplayName.c_str()),
          true);
    return {reply.StatusCode, st, std::move(decoded)};
  }
  return {reply.StatusCode, Ok(), std::move(decoded)};
}

GroupResult syncGroup(const Group& group, const TaskContext& ctx) {
  SyncDecision<Group> d = decideGroup(group, cacheEntry(kGroupKeyPrefix + group.ExternalId));
  if (d.Action == SyncAction::kCreate) {
    LogId(kInfo, ctx.RunId,
          Sprintf("Create new Group: %s %s", group.ExternalId.c_str(), group.DisplayName.c_str()), false);
    return groupCreateOrUpdateResp(postVornGroup(group, ctx.Cloud.Params(), {ctx.RunId}), group, ctx);
  }
  if (d.Action == SyncAction::kUnreadable) {
    LogId(kError, ctx.RunId,
          Sprintf("Could not load Group: %s %s, from DB: %s", group.ExternalId.c_str(), group.DisplayName.c_str(),
                  d.Outcome.error().Text().c_str()),
          false);
    return {500, d.Outcome, group};
  }
  Group& cached = d.Cached;
  if (d.Action == SyncAction::kUnchanged) {
    LogId(kDebug, ctx.RunId,
          Sprintf("Group already exists: ADGUID: %s, VornGroupId: %lld, DisplayName: %s", group.ExternalId.c_str(),
                  static_cast<long long>(cached.Id), group.DisplayName.c_str()),
          false);
    return {304, Ok(), std::move(cached)};
  }
  Group patch = group;
  patch.Id = cached.Id;
  LogId(kInfo, ctx.RunId,
        Sprintf("Update/patch existing group: ADGUID: %s, VornGroupId: %lld, GroupName: %s",
                patch.ExternalId.c_str(), static_cast<long long>(patch.Id), patch.DisplayName.c_str()),
        false);
  return groupCreateOrUpdateResp(patchVornGroup(patch, ctx.Cloud.Params(), {ctx.RunId}), patch, ctx);
}

std::vector<Group> syncGroups(const std::map<std::string, Group>& selectedGroups, RunCredentials& cloud) {
  const SyncTaskField task = &SyncTasks::AddUpdateGroups;
  TaskContext ctx{CurrentRunId(), cloud, startTask(task, Time::NowUTC())};

  std::vector<Group> groups;
  groups.reserve(selectedGroups.size());
  for (const auto& [id, group] : selectedGroups) groups.push_back(group);
  if (groups.empty()) {
    finishTask(task, "groups");
    return {};
  }
  Run().Update([&](SyncRun& r) { (r.SyncTasks.*task).Items = static_cast<int64_t>(groups.size()); });

  // Every group yields one processed group, failed ones included; once the
  // dispatcher has joined, every slot and every counter is final. A slot
  // starts as the group itself, so a group whose batch ended early (the
  // service's stop, an error) is handed on as it was, like a failed one.
  std::vector<Group> processed = groups;
  const std::vector<size_t> sizes = cutBatches(groups.size(), batchSize());
  const std::vector<size_t> starts = startsOf(sizes);
  storeBatchCounters(ctx.Batches, sizes);
  BatchDispatcher dispatcher(
      static_cast<int>(sizes.size()),
      [&](int k) { syncGroupBatch(k, takeBatch(groups, starts, sizes, k), processed.data() + starts[k], ctx); },
      ctx.Batches);
  dispatcher.Join();
  finishTask(task, "groups");
  return processed;
}

// ---- users

void assignProcessedGroups(std::vector<User>& users, const std::vector<Group>& processedGroups) {
  // Each processed group once, without members, shared by all the users
  // that list it; a user gets its groups in processed order.
  std::vector<Shared<Group>> shared;
  shared.reserve(processedGroups.size());
  std::unordered_map<std::string_view, std::vector<size_t>> byExtId;
  for (size_t i = 0; i < processedGroups.size(); ++i) {
    Group g = processedGroups[i];
    g.Members.emplace();
    shared.emplace_back(std::move(g));
    byExtId[processedGroups[i].ExternalId].push_back(i);
  }
  std::vector<size_t> picked;
  for (User& user : users) {
    picked.clear();
    if (user.Groups) {
      for (const Group& g : *user.Groups) {
        auto it = byExtId.find(g.ExternalId);
        if (it != byExtId.end()) picked.insert(picked.end(), it->second.begin(), it->second.end());
      }
    }
    // Processed order, each processed group once however often the user lists it.
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    std::vector<Shared<Group>> groups;
    groups.reserve(picked.size());
    for (size_t i : picked) groups.push_back(shared[i]);
    user.Groups = std::move(groups);
  }
}

UserResult finalizeUserCreateOrUpdate(const VornReply& reply, const User& user, const TaskContext& ctx) {
  if (!reply.Outcome) {
    LogId(kError, ctx.RunId,
          Sprintf("Error in resp: %s, status code: %d, response: %s, user: %s", errText(reply.Outcome).c_str(),
                  reply.StatusCode, reply.Body.c_str(), FormatV(user).c_str()),
          true);
    return {reply.StatusCode, reply.Outcome, user};
  }
  User decoded;
  if (auto st = decodeEntity(reply.Body, user, decoded); !st) {
    LogId(kError, ctx.RunId,
          Sprintf("Error unmarshaling user json from Vorn: %s, response: %s, user: %s", st.error().Text().c_str(),
                  reply.Body.c_str(), FormatV(user).c_str()),
          true);
    return {reply.StatusCode, st, user};
  }
  decoded.Groups = user.Groups;
  // Until the memberships are confirmed, the cache entry records them as
  // unknown (no group list), so a failed or interrupted membership call
  // leaves an entry that no longer matches the directory's record and the
  // next run sends the memberships again.
  User pending = decoded;
  pending.Groups.reset();
  if (auto st = pending.Save(); !st) {
    LogId(kError, ctx.RunId,
          Sprintf("Error saving user to local database: %s, user name: %s", st.error().Text().c_str(),
                  decoded.UserName.c_str()),
          true);
    return {reply.StatusCode, st, std::move(decoded)};
  }
  VornReply put = putUserGroups(decoded, ctx.Cloud.Params(), {ctx.RunId});
  // Only a status below 400 confirms the memberships.
  if (put.Outcome && put.StatusCode >= 400) {
    put.Outcome = Fail(Sprintf("Vorn request could not be completed: %d", put.StatusCode));
  }
  if (!put.Outcome) return {put.StatusCode, std::move(put.Outcome), std::move(decoded)};
  Status saved = decoded.Save();
  return {put.StatusCode, saved, std::move(decoded)};
}

UserResult createUser(const User& user, const TaskContext& ctx) {
  return finalizeUserCreateOrUpdate(postVornUser(user, ctx.Cloud.Params(), {ctx.RunId}), user, ctx);
}

UserResult updateUser(const User& user, const TaskContext& ctx) {
  LogId(kInfo, ctx.RunId,
        Sprintf("Update/patch existing user: ADGUID: %s, VornUserId: %lld, username: %s", user.ExternalId.c_str(),
                static_cast<long long>(user.Id), user.UserName.c_str()),
        false);
  return finalizeUserCreateOrUpdate(patchVornUser(user, ctx.Cloud.Params(), {ctx.RunId}), user, ctx);
}

UserResult syncUser(User user, const CacheEntryView<User>& cached, const TaskContext& ctx) {
  SyncDecision<User> d = decideUser(user, cached);
  if (d.Action == SyncAction::kCreate) {
    LogId(kInfo, ctx.RunId, Sprintf("Create new User: %s %s", user.ExternalId.c_str(), user.UserName.c_str()),
          false);
    return createUser(user, ctx);
  }
  if (d.Action == SyncAction::kUnreadable) {
    LogId(kError, ctx.RunId,
          Sprintf("Could not load User: %s %s, from DB: %s", user.ExternalId.c_str(), user.UserName.c_str(),
                  d.Outcome.error().Text().c_str()),
          false);
    return {500, d.Outcome, std::move(user)};
  }
  User& known = d.Cached;
  user.Id = known.Id;
  if (d.Action == SyncAction::kUnchanged) {
    // Formatted only when written: an unchanged run meets this line for every user.
    if (debugOn()) {
      LogId(kDebug, ctx.RunId,
            Sprintf("User already exists: ADGUID: %s, VornUserId: %lld, username: %s", user.ExternalId.c_str(),
                    static_cast<long long>(user.Id), user.UserName.c_str()),
            false);
    }
    return {304, Ok(), std::move(known)};
  }
  return updateUser(user, ctx);
}

void syncUsers(std::vector<User> users, const CacheListing<User>& cachedUsers,
               const std::vector<Group>& processedGroups, RunCredentials& cloud) {
  const SyncTaskField task = &SyncTasks::AddUpdateUsers;
  TaskContext ctx{CurrentRunId(), cloud, startTask(task, Time::Now())};
  assignProcessedGroups(users, processedGroups);
  Run().Update([&](SyncRun& r) { (r.SyncTasks.*task).Items = static_cast<int64_t>(users.size()); });

  const std::vector<size_t> sizes = cutBatches(users.size(), batchSize());
  const std::vector<size_t> starts = startsOf(sizes);
  storeBatchCounters(ctx.Batches, sizes);
  BatchDispatcher dispatcher(
      static_cast<int>(sizes.size()),
      [&](int k) { syncUserBatch(k, takeBatch(users, starts, sizes, k), cachedUsers, ctx); }, ctx.Batches);
  dispatcher.Join();
  finishTask(task, "users");
}

}  // namespace vl
