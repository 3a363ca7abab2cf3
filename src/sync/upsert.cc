#include "sync/upsert.h"

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/process_metrics.h"
#include "base/strings.h"
#include "codec/json.h"
#include "codec/print.h"
#include "data/suspensions.h"
#include "log/log.h"
#include "sync/outcome.h"
#include "sync/outcomes.h"
#include "sync/run_state.h"
#include "sync/tasks.h"
#include "cloud/objects.h"
#include "sync/engine.h"
#include "data/service_data.h"

namespace vl {
namespace {

bool debugOn() { return CurrentLogLevel() == kDebug; }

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

using GroupResult = SyncResult<Group>;
using UserResult = SyncResult<User>;

// One object against the cache and the cloud. Thread-safe.
// `d`: the plan's decision for the group (plan.h, PlanSync).
GroupResult syncGroup(const Group& group, SyncDecision<Group> d, const TaskContext& ctx);
// `cached`: the user's entry in the run's cache listing (plan.h, viewOf).
// `returning`: a suspended user back in the directory (SyncPlan::Returning).
UserResult syncUser(User user, const CacheEntryView<User>& cached, const TaskContext& ctx, bool returning);

void countItem(SyncBatch& counters, const Status& outcome) {
  if (outcome) {
    ++counters.Completed;
  } else {
    ++counters.Failed;
  }
}

// ---- groups

GroupResult groupCreateOrUpdateResp(SyncAction action, const VornReply& reply, const Group& group,
                                    const TaskContext& ctx) {
  if (!reply.Outcome) {
    LogId(kError, ctx.RunId,
          Sprintf("Error in group resp: %s, status code: %d, response: %s, group: %s", errText(reply.Outcome).c_str(),
                  reply.StatusCode, reply.Body.c_str(), FormatV(group).c_str()),
          Echo::kConsole);
    return {action, reply.StatusCode, reply.Outcome, group, reply.Body};
  }
  Group decoded;
  if (auto st = decodeEntity(reply.Body, group, decoded); !st) {
    LogId(kError, ctx.RunId,
          Sprintf("Error unmarshaling group json from Vorn: %s, response: %s, group: %s", st.error().Text().c_str(),
                  reply.Body.c_str(), FormatV(group).c_str()),
          Echo::kConsole);
    // The group as sent, not the undecodable answer: it names the object in
    // the batch's log line and keeps its identity for the memberships.
    return {action, reply.StatusCode, st, group};
  }
  if (auto st = decoded.Save(runData().store); !st) {
    LogId(kError, ctx.RunId,
          Sprintf("Error saving group to local database: %s, group name: %s", st.error().Text().c_str(),
                  decoded.DisplayName.c_str()),
          Echo::kConsole);
    return {action, reply.StatusCode, st, std::move(decoded)};
  }
  return {action, reply.StatusCode, Ok(), std::move(decoded)};
}

// Each batch writes the processed groups of its own items into `out` (the
// batch's slice of the task's results).
void syncGroupBatch(int k, std::span<const Group> groups, std::span<SyncDecision<Group>> decisions, Group* out,
                    const TaskContext& ctx) {
  Log(kDebug, Sprintf("Start group batch: %d", k), Echo::kConsole);
  SyncBatch counters = ctx.Batches.Get(k).first;
  for (size_t i = 0; i < groups.size(); ++i) {
    if (runStopRequested()) break;
    GroupResult r = syncGroup(groups[i], std::move(decisions[i]), ctx);
    if (!r.Outcome) {
      LogId(kError, ctx.RunId,
            Sprintf("Group not sync'd: %s. Status: %d, Error: %s", r.Record.DisplayName.c_str(), r.CloudStatus,
                    errText(r.Outcome).c_str()),
            Echo::kFileOnly);
    } else {
      LogId(kDebug, ctx.RunId, Sprintf("Group sync'd: %s", r.Record.DisplayName.c_str()), Echo::kFileOnly);
    }
    countItem(counters, r.Outcome);
    noteObject(r.Record, r.Action, r.CloudStatus, r.Outcome, r.CloudText);
    ctx.Batches.Store(k, counters);
    *out++ = std::move(r.Record);
  }
  if (debugOn()) {
    LogId(kDebug, ctx.RunId, Sprintf("Group sync batch completed --> %d: %s", k,
                                     FormatV(std::vector<Group>(groups.begin(), groups.end())).c_str()), Echo::kFileOnly);
  }
  Log(kDebug, Sprintf("End group batch: %d", k), Echo::kConsole);
}

// ---- users

UserResult finalizeUserCreateOrUpdate(SyncAction action, const VornReply& reply, const User& user,
                                      const TaskContext& ctx) {
  if (!reply.Outcome) {
    LogId(kError, ctx.RunId,
          Sprintf("Error in resp: %s, status code: %d, response: %s, user: %s", errText(reply.Outcome).c_str(),
                  reply.StatusCode, reply.Body.c_str(), FormatV(user).c_str()),
          Echo::kConsole);
    return {action, reply.StatusCode, reply.Outcome, user, reply.Body};
  }
  User decoded;
  if (auto st = decodeEntity(reply.Body, user, decoded); !st) {
    LogId(kError, ctx.RunId,
          Sprintf("Error unmarshaling user json from Vorn: %s, response: %s, user: %s", st.error().Text().c_str(),
                  reply.Body.c_str(), FormatV(user).c_str()),
          Echo::kConsole);
    return {action, reply.StatusCode, st, user};
  }
  decoded.Groups = user.Groups;
  // Until the memberships are confirmed, the cache entry records them as
  // unknown (no group list), so a failed or interrupted membership call
  // leaves an entry that no longer matches the directory's record and the
  // next run sends the memberships again.
  User pending = decoded;
  pending.Groups.reset();
  if (auto st = pending.Save(runData().store); !st) {
    LogId(kError, ctx.RunId,
          Sprintf("Error saving user to local database: %s, user name: %s", st.error().Text().c_str(),
                  decoded.UserName.c_str()),
          Echo::kConsole);
    return {action, reply.StatusCode, st, std::move(decoded)};
  }
  VornReply put = putUserGroups(decoded, ctx.Cloud.Params(), ctx.Request());
  // Only a status below 400 confirms the memberships.
  if (put.Outcome && put.StatusCode >= 400) {
    put.Outcome = Fail(Sprintf("Vorn request could not be completed: %d", put.StatusCode));
  }
  if (!put.Outcome) return {action, put.StatusCode, std::move(put.Outcome), std::move(decoded), std::move(put.Body)};
  Status saved = decoded.Save(runData().store);
  return {action, put.StatusCode, saved, std::move(decoded)};
}

void syncUserBatch(int k, std::span<const User> users, const CacheListing<User>& cachedUsers,
                   const std::set<std::string>& returning, const TaskContext& ctx) {
  Log(kDebug, Sprintf("Start user batch: %d", k), Echo::kConsole);
  SyncBatch counters = ctx.Batches.Get(k).first;
  std::string key = kUserKeyPrefix;
  for (const User& user : users) {
    if (runStopRequested()) break;
    key.resize(std::string_view(kUserKeyPrefix).size());
    key += user.ExternalId;
    const CacheEntryView<User> cached = viewOf(cachedUsers, key);
    const bool back = returning.contains(user.ExternalId);
    UserResult r = syncUser(user, cached, ctx, back);
    // Back and synced: the suspension ends (a failure keeps it, and the
    // next run tries again).
    if (back && r.Outcome) {
      if (auto st = DropSuspension(runData().store, user.ExternalId); !st) {
        LogId(kError, ctx.RunId,
              Sprintf("Could not remove the suspension of returned user %s: %s", user.ExternalId.c_str(),
                      st.error().Text().c_str()),
              Echo::kConsole);
      } else {
        LogId(kInfo, ctx.RunId,
              Sprintf("Suspended user returned and reactivated: DirectoryUUID %s, Vorn ID: %lld, Username: %s",
                      user.ExternalId.c_str(), static_cast<long long>(r.Record.Id), user.UserName.c_str()),
              Echo::kFileOnly);
      }
    }
    if (!r.Outcome) {
      const User existing = cached.Record == nullptr ? User{} : *cached.Record;
      LogId(kError, ctx.RunId,
            Sprintf("User not sync'd: adUser: %s, existingVornUser: %s. Status: %d, Error: %s",
                    FormatV(r.Record).c_str(), FormatV(existing).c_str(), r.CloudStatus, errText(r.Outcome).c_str()),
            Echo::kFileOnly);
    } else if (debugOn()) {
      LogId(kDebug, ctx.RunId, Sprintf("User sync'd: %lld", static_cast<long long>(r.Record.Id)), Echo::kFileOnly);
    }
    countItem(counters, r.Outcome);
    noteObject(r.Record, r.Action, r.CloudStatus, r.Outcome, r.CloudText);
    ctx.Batches.Store(k, counters);
  }
  LogId(kDebug, ctx.RunId,
        Sprintf("User sync batch results --> %d: Completed %lld, Failed %lld", k,
                static_cast<long long>(counters.Completed), static_cast<long long>(counters.Failed)),
        Echo::kFileOnly);
  Log(kDebug, Sprintf("End user batch: %d", k), Echo::kConsole);
}

}  // namespace

namespace {

GroupResult syncGroup(const Group& group, SyncDecision<Group> d, const TaskContext& ctx) {
  switch (d.Action) {
    case SyncAction::kCreate:
      LogId(kInfo, ctx.RunId,
            Sprintf("Create new Group: %s %s", group.ExternalId.c_str(), group.DisplayName.c_str()), Echo::kFileOnly);
      return groupCreateOrUpdateResp(d.Action, postVornGroup(group, ctx.Cloud.Params(), ctx.Request()), group, ctx);
    case SyncAction::kUnreadable:
      LogId(kError, ctx.RunId,
            Sprintf("Could not load Group: %s %s, from DB: %s", group.ExternalId.c_str(), group.DisplayName.c_str(),
                    d.Outcome.error().Text().c_str()),
            Echo::kFileOnly);
      return {d.Action, 0, d.Outcome, group};
    case SyncAction::kUnchanged:
      LogId(kDebug, ctx.RunId,
            Sprintf("Group already exists: ADGUID: %s, VornGroupId: %lld, DisplayName: %s", group.ExternalId.c_str(),
                    static_cast<long long>(d.Cached.Id), group.DisplayName.c_str()),
            Echo::kFileOnly);
      return {d.Action, 0, Ok(), std::move(d.Cached)};
    case SyncAction::kUpdate:
    case SyncAction::kRemove:
    case SyncAction::kSuspend:
    case SyncAction::kReactivate:
    case SyncAction::kHold:
      break;
  }
  Group patch = group;
  patch.Id = d.Cached.Id;
  LogId(kInfo, ctx.RunId,
        Sprintf("Update/patch existing group: ADGUID: %s, VornGroupId: %lld, GroupName: %s",
                patch.ExternalId.c_str(), static_cast<long long>(patch.Id), patch.DisplayName.c_str()),
        Echo::kFileOnly);
  return groupCreateOrUpdateResp(SyncAction::kUpdate, patchVornGroup(patch, ctx.Cloud.Params(), ctx.Request()), patch, ctx);
}

}  // namespace

std::vector<Group> syncGroups(const std::map<std::string, Group>& selectedGroups,
                              std::vector<SyncDecision<Group>> decisions, RunCredentials& cloud) {
  const SyncTaskField task = &SyncTasks::AddUpdateGroups;
  const TaskContext ctx = beginTask(task, cloud);

  std::vector<Group> groups;
  groups.reserve(selectedGroups.size());
  for (const auto& [id, group] : selectedGroups) groups.push_back(group);
  if (groups.empty()) {
    finishTask(task, "groups");
    return {};
  }
  Run().Update([&](SyncRun& r) { (r.SyncTasks.*task).Items = static_cast<int64_t>(groups.size()); });

  // Every group yields one processed group, failed ones included; once the
  // batches have ended, every slot and every counter is final. A slot
  // starts as the group itself, so a group whose batch ended early (the
  // service's stop, an error) is handed on as it was, like a failed one.
  std::vector<Group> processed = groups;
  runInBatches(groups.size(), ctx.Batches, [&](int k, size_t first, size_t count) {
    syncGroupBatch(k, std::span<const Group>(groups).subspan(first, count),
                   std::span<SyncDecision<Group>>(decisions).subspan(first, count), processed.data() + first, ctx);
  });
  finishTask(task, "groups");
  return processed;
}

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

namespace {

UserResult syncUser(User user, const CacheEntryView<User>& cached, const TaskContext& ctx, bool returning) {
  SyncDecision<User> d = decideUser(user, cached);
  // A suspended user back in the directory is patched whatever the hashes
  // say: its cloud record may be inactive while the entry looks current.
  if (returning && (d.Action == SyncAction::kUnchanged || d.Action == SyncAction::kUpdate)) {
    d.Action = SyncAction::kReactivate;
  }
  switch (d.Action) {
    case SyncAction::kCreate:
      LogId(kInfo, ctx.RunId, Sprintf("Create new User: %s %s", user.ExternalId.c_str(), user.UserName.c_str()),
            Echo::kFileOnly);
      return finalizeUserCreateOrUpdate(d.Action, postVornUser(user, ctx.Cloud.Params(), ctx.Request()), user, ctx);
    case SyncAction::kUnreadable:
      LogId(kError, ctx.RunId,
            Sprintf("Could not load User: %s %s, from DB: %s", user.ExternalId.c_str(), user.UserName.c_str(),
                    d.Outcome.error().Text().c_str()),
            Echo::kFileOnly);
      return {d.Action, 0, d.Outcome, std::move(user)};
    case SyncAction::kUnchanged:
      // Formatted only when written: an unchanged run meets this line for every user.
      if (debugOn()) {
        LogId(kDebug, ctx.RunId,
              Sprintf("User already exists: ADGUID: %s, VornUserId: %lld, username: %s", user.ExternalId.c_str(),
                      static_cast<long long>(d.Cached.Id), user.UserName.c_str()),
              Echo::kFileOnly);
      }
      return {d.Action, 0, Ok(), std::move(d.Cached)};
    case SyncAction::kUpdate:
    case SyncAction::kRemove:
    case SyncAction::kSuspend:
    case SyncAction::kReactivate:
    case SyncAction::kHold:
      break;
  }
  user.Id = d.Cached.Id;
  const SyncAction action = d.Action == SyncAction::kReactivate ? d.Action : SyncAction::kUpdate;
  LogId(kInfo, ctx.RunId,
        Sprintf("%s existing user: ADGUID: %s, VornUserId: %lld, username: %s",
                action == SyncAction::kReactivate ? "Reactivate suspended" : "Update/patch", user.ExternalId.c_str(),
                static_cast<long long>(user.Id), user.UserName.c_str()),
        Echo::kFileOnly);
  return finalizeUserCreateOrUpdate(action, patchVornUser(user, ctx.Cloud.Params(), ctx.Request()), user, ctx);
}

}  // namespace

void syncUsers(std::vector<User> users, const CacheListing<User>& cachedUsers,
               const std::vector<Group>& processedGroups, RunCredentials& cloud,
               const std::set<std::string>& returning) {
  const SyncTaskField task = &SyncTasks::AddUpdateUsers;
  const TaskContext ctx = beginTask(task, cloud);
  assignProcessedGroups(users, processedGroups);
  Run().Update([&](SyncRun& r) { (r.SyncTasks.*task).Items = static_cast<int64_t>(users.size()); });
  runInBatches(users.size(), ctx.Batches, [&](int k, size_t first, size_t count) {
    syncUserBatch(k, std::span<const User>(users).subspan(first, count), cachedUsers, returning, ctx);
  });
  finishTask(task, "users");
}

}  // namespace vl
