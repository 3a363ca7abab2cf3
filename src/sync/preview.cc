/*
 * Computes a preview of the next sync by repeating a run's gathering reads (the stored group list,
 * a directory snapshot, the group and user cache listings with the cloud's listings, the
 * suspensions) and applying the planned cache refresh only to local copies of the listings. It
 * then plans with PlanSync and files each decision into per-kind lists and counts. Groups take
 * their decisions from plan.Groups. Users are decided again on the refreshed listing, once
 * assignProcessedGroups has given them the groups a run is expected to hand on. The run mark is
 * read before and after, and the result is discarded if a run was busy at either point or its id
 * changed in between.
 */
#include "sync/preview.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "cloud/objects.h"
#include "data/app_config.h"
#include "codec/json.h"
#include "data/users.h"
#include "log/log.h"
#include "sync/run_credentials.h"
#include "sync/upsert.h"
#include "sync/plan.h"
#include "sync/run_state.h"
#include "sync/snapshot.h"
#include "sync/tasks.h"
#include "sync/engine.h"
#include "data/service_data.h"

namespace vl {
namespace {

// Whether a run is starting or running, and the current run's id.
struct RunMark {
  bool Busy = false;
  std::string Id;
};

RunMark runMark() {
  // Starting counts as busy as well as running, and the id lets the second mark notice a run that
  // started and finished between the two reads.
  return Run().Update([](SyncRun& r) { return RunMark{r.Status == kRunRunning || r.Status == kRunStarting, r.Id}; });
}

// Changes and Warnings stay empty here; count fills them only for creations and updates.
PreviewItem itemOf(const Group& g) { return {g.ExternalId, g.DisplayName, {}, {}}; }
PreviewItem itemOf(const User& u) { return {u.ExternalId, u.UserName, {}, {}}; }

std::vector<std::string> warningsOf(const Group&) { return {}; }
std::vector<std::string> warningsOf(const User& u) { return UserWarnings(u); }

// Files one object under the action a run would take (`d`, decided on
// `record`), a creation with the fields it sends, an update with the
// fields that change.
template <class T>
void count(PreviewChanges& lists, PreviewCounts& counts, const SyncDecision<T>& d, const T& record) {
  PreviewItem item = itemOf(record);
  switch (d.Action) {
    case SyncAction::kCreate:
      // The size is checked before push_back, so with a limit of 1000 the items at indexes 0 to
      // 999 carry their fields and the 1001st onward carries none, though every one is still
      // listed, counted and given its warnings.
      if (lists.Create.size() < kPreviewDetailedItems) item.Changes = FieldsSent(record);
      item.Warnings = warningsOf(record);
      lists.Create.push_back(std::move(item));
      ++counts.Create;
      break;
    case SyncAction::kUpdate:
      if (lists.Update.size() < kPreviewDetailedItems) item.Changes = FieldChanges(d.Cached, record);
      item.Warnings = warningsOf(record);
      lists.Update.push_back(std::move(item));
      ++counts.Update;
      break;
    // Unchanged objects are only counted, never listed.
    case SyncAction::kUnchanged:
      ++counts.Unchanged;
      break;
    case SyncAction::kUnreadable:
      lists.Unreadable.push_back(std::move(item));
      ++counts.Unreadable;
      break;
    // Deletions are filed by countDeletions from the plan's departed lists, and suspensions and
    // reactivations by previewSuspensions, so these actions add nothing here.
    case SyncAction::kRemove:
    case SyncAction::kSuspend:  // departed users: listed apart (previewSuspensions)
    case SyncAction::kReactivate:
    case SyncAction::kHold:
      break;
  }
}

template <class T>
void countDeletions(PreviewChanges& lists, PreviewCounts& counts, const std::vector<T>& departed,
                    const std::string& held) {
  lists.DeletionsHeld = held;
  // All departed objects of a kind go to one list, Delete when no hold reason exists and
  // DeleteHeld otherwise; the counts are assigned from the list sizes, so it is called once per
  // kind.
  auto& list = held.empty() ? lists.Delete : lists.DeleteHeld;
  for (const T& record : departed) list.push_back(itemOf(record));
  counts.Delete = static_cast<int64_t>(lists.Delete.size());
  counts.DeleteHeld = static_cast<int64_t>(lists.DeleteHeld.size());
}

// The group a run would hand to the users task for `group`: the cached
// record when nothing is sent, else the cloud's answer, expected to be the
// group as sent (with no cloud id yet when it is created).
Group expectedProcessed(const Group& group, SyncDecision<Group>& d) {
  // Moves the cached record out of the plan's decision, so count must read `d` before this runs,
  // as the loop in PreviewSync does.
  if (d.Action == SyncAction::kUnchanged) return std::move(d.Cached);
  Group out = group;
  // An update keeps the cached cloud id, which the users' memberships then name; a creation keeps
  // the directory group's id as it is.
  if (d.Action == SyncAction::kUpdate) out.Id = d.Cached.Id;
  return out;
}

PreviewOutcome failed(const char* what, const Error& cause) {
  PreviewOutcome out;
  out.State = PreviewState::kFailed;
  // The read's name prefixes the cause's text while the cause's kind is kept; the message goes to
  // the log file only.
  out.Problem = Error(Sprintf("%s: %s", what, cause.Text().c_str()), cause.Kind());
  Log(kError, Sprintf("Sync preview failed: %s", out.Problem.Text().c_str()), Echo::kFileOnly);
  return out;
}

PreviewOutcome syncActive(const char* text) {
  PreviewOutcome out;
  out.State = PreviewState::kSyncActive;
  // Unlike a failure, a refusal because of a run is not logged.
  out.Problem = Error(text);
  return out;
}

constexpr const char* kRunActive = "A sync is running; preview the next one when it has finished.";
constexpr const char* kRunStarted = "A sync started while the preview was read; preview again when it has finished.";

}  // namespace

PreviewOutcome PreviewSync(const SyncConfig& config) {
  const RunMark before = runMark();
  if (before.Busy) return syncActive(kRunActive);

  // The reads of a run's gathering step, in its order.
  if (Status st = groupListReadable(config, false); !st) return failed("Could not read the selected groups", st.error());
  const DirectorySnapshot dir = ReadDirectory(config);
  if (!dir.Outcome) return failed("Could not get users from AD/LDAP", dir.Outcome.error());
  const std::map<std::string, Group> selected = dir.SelectedGroups(config);
  std::vector<User> users = dir.FilteredUsers(config);
  const DirectorySnapshot::MissingIds missing = dir.Missing(config);

  // The cache refresh a run does first, applied to copies of the listings.
  RunCredentials cloud(config.VornConnParams, runRenewals(), &runData().config, runCloudClient());
  auto groupCache = ListGroupCache(runData().store);
  if (!groupCache) return failed("Could not get groups from Vorn", groupCache.error());
  VornListing<Group> cloudGroups = GetVornGroups(cloud.Params(), cloud.Context(""));
  if (!cloudGroups.Outcome) return failed("Could not get groups from Vorn", cloudGroups.Outcome.error());
  // The listing is moved into a local, and the refresh edits only that copy; the store keeps its
  // entries.
  CacheListing<Group> groupListing = std::move(*groupCache);
  CacheRefresh<Group> groupRefresh = planGroupRefresh(groupListing, std::move(cloudGroups.Items), dir.GroupsByExtId());
  applyRefresh(groupListing, std::move(groupRefresh), kGroupKeyPrefix);

  auto userCache = ListUserCache(runData().store);
  if (!userCache) return failed("Could not get users from Vorn", userCache.error());
  VornListing<User> cloudUsers = GetVornUsers(cloud.Params(), cloud.Context(""));
  if (!cloudUsers.Outcome) return failed("Could not get users from Vorn", cloudUsers.Outcome.error());
  // A failure to collect the directory's user ids is reported under the same message as the cloud
  // user reads.
  const Result<std::set<std::string>> userIds = dir.UserIds();
  if (!userIds) return failed("Could not get users from Vorn", userIds.error());
  CacheListing<User> userListing = std::move(*userCache);
  CacheRefresh<User> userRefresh = planUserRefresh(userListing, std::move(cloudUsers.Items), *userIds);
  applyRefresh(userListing, std::move(userRefresh), kUserKeyPrefix);

  const std::string idAttr = config.ExternalIdAttr();
  const DeletionLimit limit = runData().config.Get().DeletionLimit;
  const DeprovisionMode mode = EffectiveDeprovisionMode(runData().config.Get());
  auto suspended = ListSuspensions(runData().store);
  if (!suspended) return failed("Could not read the suspended users", suspended.error());
  // PlanInputs holds references, so these locals must outlive the plan's use; RemovalRun is false
  // and Now is the current wall time.
  SyncPlan plan = PlanSync({selected, users, missing, idAttr, groupListing, userListing, limit, false, mode,
                            &*suspended, SyncWallTime()});

  PreviewOutcome out;
  out.State = PreviewState::kReady;
  SyncPreview& p = out.Preview;
  p.DeletionLimit = {limit.Text(), plan.LimitExceeded};

  std::vector<Group> processed;
  processed.reserve(selected.size());
  size_t i = 0;
  for (const auto& [extId, group] : selected) {
    // plan.Groups holds one decision per selected group in the map's order, so the running index
    // pairs each group with its decision.
    SyncDecision<Group>& d = plan.Groups[i++];
    count(p.Groups, p.Counts.Groups, d, group);
    processed.push_back(expectedProcessed(group, d));
  }
  // Each user decided as the users task decides it, on the groups the
  // groups task is expected to hand on.
  assignProcessedGroups(users, processed);
  // The key buffer is cut back to the prefix and extended with each external id, so each user is
  // looked up in the refreshed listing under its "user:" key.
  std::string key = kUserKeyPrefix;
  for (const User& user : users) {
    key.resize(std::string_view(kUserKeyPrefix).size());
    key += user.ExternalId;
    count(p.Users, p.Counts.Users, decideUser(user, viewOf(userListing, key)), user);
  }
  countDeletions(p.Groups, p.Counts.Groups, plan.DepartedGroups, plan.Held.Groups);
  countDeletions(p.Users, p.Counts.Users, plan.DepartedUsers, plan.Held.Users);
  p.Suspensions = previewSuspensions(plan, mode, users);

  const RunMark after = runMark();
  // A run that started meanwhile may have changed the cache these figures describe, so they are
  // dropped.
  if (after.Busy || after.Id != before.Id) return syncActive(kRunStarted);
  const PreviewCounts& g = p.Counts.Groups;
  const PreviewCounts& u = p.Counts.Users;
  Log(kInfo,
      Sprintf("Sync preview: groups %lld to create, %lld to update, %lld to delete; users %lld to create, %lld to "
              "update, %lld to delete",
              static_cast<long long>(g.Create), static_cast<long long>(g.Update), static_cast<long long>(g.Delete),
              static_cast<long long>(u.Create), static_cast<long long>(u.Update), static_cast<long long>(u.Delete)),
      Echo::kFileOnly);
  return out;
}

PreviewSuspensions previewSuspensions(const SyncPlan& plan, const DeprovisionMode& mode,
                                      const std::vector<User>& directoryUsers) {
  PreviewSuspensions out;
  out.Mode = mode.Text();
  // Every user suspended now shares the plan's one deletion date, formatted once; a held
  // suspension leaves UsersSuspendedNow empty.
  const std::string deleteAfter = plan.DeleteAfter.UTC().Format();
  for (const User& u : plan.UsersSuspendedNow()) out.Suspend.push_back({u.ExternalId, u.UserName, deleteAfter});
  for (const Suspension& s : plan.Waiting) {
    out.Suspended.push_back({s.ExternalId, s.UserName, s.DeleteAfter.UTC().Format()});
  }
  // Reactivations follow the directory order of `directoryUsers`, filtered by the plan's Returning
  // ids.
  for (const User& u : directoryUsers) {
    if (plan.Returning.contains(u.ExternalId)) out.Reactivate.push_back({u.ExternalId, u.UserName, {}, {}});
  }
  return out;
}

}  // namespace vl
