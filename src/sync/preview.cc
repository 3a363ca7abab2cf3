#include "sync/preview.h"

#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/strings.h"
#include "cloud/objects.h"
#include "data/app_config.h"
#include "data/json.h"
#include "data/store.h"
#include "data/users.h"
#include "log/log.h"
#include "sync/batches.h"
#include "sync/deletions.h"
#include "sync/plan.h"
#include "sync/run_state.h"
#include "sync/snapshot.h"
#include "sync/tasks.h"

namespace vl {
namespace {

// Whether a run is starting or running, and the current run's id.
struct RunMark {
  bool Busy = false;
  std::string Id;
};

RunMark runMark() {
  return Run().Update([](SyncRun& r) { return RunMark{r.Status == kRunRunning || r.Status == kRunStarting, r.Id}; });
}

// The raw cache entry under `key` as the store holds it ("" when there is
// none or it cannot be read).
std::string storeEntry(const std::string& key) {
  auto db = DB();
  if (!db) return {};
  auto val = db->GetVal(key);
  return val ? std::move(*val) : std::string();
}

// The cache as a run would find it after its refresh, without writing it:
// the listing it would hold, and the raw entries it would read (the
// refreshed and dropped ones from here, the rest from the store).
template <class T>
class CacheView {
 public:
  CacheView(std::map<std::string, T> listing, CacheRefresh<T> refresh, const char* prefix)
      : listing_(std::move(listing)) {
    for (const std::string& key : refresh.Drop) {
      listing_.erase(key);
      changed_[key] = std::nullopt;
    }
    for (T& record : refresh.Save) {
      cacheForm(record);
      std::string entry = json::Encode(record);
      // What reading the entry back gives (fields left out of the JSON are lost).
      T reread;
      (void)json::Decode(entry, reread);
      const std::string key = prefix + record.ExternalId;
      listing_[key] = std::move(reread);
      changed_[key] = std::move(entry);
    }
  }

  const std::map<std::string, T>& Listing() const { return listing_; }

  std::string Entry(const std::string& key) const {
    auto it = changed_.find(key);
    if (it != changed_.end()) return it->second.value_or(std::string());
    return storeEntry(key);
  }

 private:
  // As the record's Save would store it.
  static void cacheForm(Group&) {}
  static void cacheForm(User& u) {
    if (!u.Groups) return;
    for (auto& g : *u.Groups)
      if (!g->Members || !g->Members->empty()) g.Edit().Members.emplace();
  }

  std::map<std::string, T> listing_;
  std::map<std::string, std::optional<std::string>> changed_;  // nullopt: dropped
};

PreviewItem itemOf(const Group& g) { return {g.ExternalId, g.DisplayName}; }
PreviewItem itemOf(const User& u) { return {u.ExternalId, u.UserName}; }

// Files one object under the action a run would take.
template <class T>
void count(PreviewChanges& lists, PreviewCounts& counts, SyncAction action, const T& record) {
  switch (action) {
    case SyncAction::kCreate:
      lists.Create.push_back(itemOf(record));
      ++counts.Create;
      break;
    case SyncAction::kUpdate:
      lists.Update.push_back(itemOf(record));
      ++counts.Update;
      break;
    case SyncAction::kUnchanged:
      ++counts.Unchanged;
      break;
    case SyncAction::kUnreadable:
      lists.Unreadable.push_back(itemOf(record));
      ++counts.Unreadable;
      break;
  }
}

template <class T>
void countDeletions(PreviewChanges& lists, PreviewCounts& counts, const std::vector<T>& departed,
                    const std::string& held) {
  lists.DeletionsHeld = held;
  auto& list = held.empty() ? lists.Delete : lists.DeleteHeld;
  for (const T& record : departed) list.push_back(itemOf(record));
  counts.Delete = static_cast<int64_t>(lists.Delete.size());
  counts.DeleteHeld = static_cast<int64_t>(lists.DeleteHeld.size());
}

// The group a run would hand to the users task for `group`: the cached
// record when nothing is sent, else the cloud's answer, expected to be the
// group as sent (with no cloud id yet when it is created).
Group expectedProcessed(const Group& group, SyncDecision<Group>& d) {
  if (d.Action == SyncAction::kUnchanged) return std::move(d.Cached);
  Group out = group;
  if (d.Action == SyncAction::kUpdate) out.Id = d.Cached.Id;
  return out;
}

PreviewOutcome failed(const char* what, const Error& cause) {
  PreviewOutcome out;
  out.State = PreviewState::kFailed;
  out.Problem = Error(Sprintf("%s: %s", what, cause.Text().c_str()), cause.Kind());
  Log(kError, Sprintf("Sync preview failed: %s", out.Problem.Text().c_str()), false);
  return out;
}

PreviewOutcome syncActive(const char* text) {
  PreviewOutcome out;
  out.State = PreviewState::kSyncActive;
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
  if (!config.GroupOptionsUnreadable.empty()) {
    return failed("Could not read the selected groups", Error(config.GroupOptionsUnreadable));
  }
  const DirectorySnapshot dir = ReadDirectory(config);
  if (!dir.Outcome) return failed("Could not get users from AD/LDAP", dir.Outcome.error());
  const std::map<std::string, Group> selected = dir.SelectedGroups(config);
  std::vector<User> users = dir.FilteredUsers(config);
  DeletionHolds held = missingIdHolds(dir.Missing(config), config.ExternalIdAttr());

  RunCredentials cloud(config.VornConnParams);
  auto groupCache = GetGroupHashes();
  if (!groupCache) return failed("Could not get groups from Vorn", groupCache.error());
  VornListing<Group> cloudGroups = GetVornGroups(cloud.Params());
  if (!cloudGroups.Outcome) return failed("Could not get groups from Vorn", cloudGroups.Outcome.error());
  const CacheView<Group> groupView(
      *groupCache, planGroupRefresh(*groupCache, std::move(cloudGroups.Items), dir.GroupsByExtId()), kGroupKeyPrefix);

  auto userCache = GetUserHashes();
  if (!userCache) return failed("Could not get users from Vorn", userCache.error());
  VornListing<User> cloudUsers = GetVornUsers(cloud.Params());
  if (!cloudUsers.Outcome) return failed("Could not get users from Vorn", cloudUsers.Outcome.error());
  const Result<std::set<std::string>> userIds = dir.UserIds();
  if (!userIds) return failed("Could not get users from Vorn", userIds.error());
  const CacheView<User> userView(*userCache, planUserRefresh(*userCache, std::move(cloudUsers.Items), *userIds),
                                 kUserKeyPrefix);

  const std::vector<Group> departedG = departedGroups(groupView.Listing(), selected);
  const std::vector<User> departedU = departedUsers(userView.Listing(), users);
  const DeletionLimit limit = AppCfg().DeletionLimit;
  const DeletionHolds overLimit =
      deletionLimitHolds(limit, static_cast<int64_t>(departedG.size()), static_cast<int64_t>(groupView.Listing().size()),
                         static_cast<int64_t>(departedU.size()), static_cast<int64_t>(userView.Listing().size()));
  if (held.Groups.empty()) held.Groups = overLimit.Groups;
  if (held.Users.empty()) held.Users = overLimit.Users;

  PreviewOutcome out;
  out.State = PreviewState::kReady;
  SyncPreview& p = out.Preview;
  p.DeletionLimit = {limit.Text(), !overLimit.Groups.empty()};

  std::vector<Group> processed;
  processed.reserve(selected.size());
  for (const auto& [extId, group] : selected) {
    SyncDecision<Group> d = decideGroup(group, groupView.Entry(kGroupKeyPrefix + group.ExternalId));
    count(p.Groups, p.Counts.Groups, d.Action, group);
    processed.push_back(expectedProcessed(group, d));
  }
  assignProcessedGroups(users, processed);
  for (const User& user : users) {
    const SyncDecision<User> d = decideUser(user, userView.Entry(kUserKeyPrefix + user.ExternalId));
    count(p.Users, p.Counts.Users, d.Action, user);
  }
  countDeletions(p.Groups, p.Counts.Groups, departedG, held.Groups);
  countDeletions(p.Users, p.Counts.Users, departedU, held.Users);

  const RunMark after = runMark();
  if (after.Busy || after.Id != before.Id) return syncActive(kRunStarted);
  const PreviewCounts& g = p.Counts.Groups;
  const PreviewCounts& u = p.Counts.Users;
  Log(kInfo,
      Sprintf("Sync preview: groups %lld to create, %lld to update, %lld to delete; users %lld to create, %lld to "
              "update, %lld to delete",
              static_cast<long long>(g.Create), static_cast<long long>(g.Update), static_cast<long long>(g.Delete),
              static_cast<long long>(u.Create), static_cast<long long>(u.Update), static_cast<long long>(u.Delete)),
      false);
  return out;
}

}  // namespace vl
