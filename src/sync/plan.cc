/*
 * Builds a sync run's plan from the directory's answer and the group and user caches, and plans
 * the refresh of those caches from the cloud's listings. Cache keys are a kind prefix followed by
 * an external id, and departure and vanishing are judged by the key's id, not the stored record's.
 * PlanSync decides each selected group against its entry, lists the departed groups and users, and
 * splits the departed users by their suspensions. Except in a removal run, it then attaches the
 * reasons that hold deletions back, a missing external id taking precedence over the deletion
 * limit.
 */
#include "sync/plan.h"

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "codec/json.h"

namespace vl {
namespace {

// The store keys of `cache` whose external id `cloud` does not hold.
template <class T>
std::vector<std::string> vanished(const std::map<std::string, T>& cache, const std::map<std::string, T>& cloud,
                                  std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& [key, record] : cache) {
    // Assumes every key starts with prefix; the rest is looked up among the cloud map's keys.
    if (!cloud.contains(key.substr(prefix.size()))) out.push_back(key);
  }
  return out;
}

// Whether two group lists name the same cloud ids, in any order.
bool sameGroupIds(const std::vector<Shared<Group>>& a, const std::vector<Shared<Group>>& b) {
  if (a.size() != b.size()) return false;
  bool inOrder = true;  // the usual case, found without sorting
  // The loop stops at the first differing position; only then are both id lists sorted and
  // compared, so [1,2] and [2,1] match, while [1,1,2] and [1,2,2] do not.
  for (size_t i = 0; i < a.size() && inOrder; ++i) inOrder = a[i]->Id == b[i]->Id;
  if (inOrder) return true;
  std::vector<int64_t> x, y;
  x.reserve(a.size());
  y.reserve(b.size());
  for (const Group& g : a) x.push_back(g.Id);
  for (const Group& g : b) y.push_back(g.Id);
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

// Whether the entry holds `record` already, whole, and is not due.
template <class T>
bool entryCurrent(const CacheEntryView<T>& entry, const T& record) {
  // A due entry is never current, so it is saved again even when its JSON equals the refreshed
  // record.
  if (entry.Record == nullptr || entry.Unreadable != nullptr || entry.WithoutId || entry.Due) return false;
  return json::SameJson(*entry.Record, record);
}

template <class T>
CacheEntryView<T> viewOf(const std::map<std::string, T>& cache, const std::string& key) {
  auto it = cache.find(key);
  // Only Record is given; the view's other members keep their defaults.
  return {it == cache.end() ? nullptr : &it->second};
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
    // For example, key "user:42" holding a record whose ExternalId is empty yields a copy with
    // ExternalId "42".
    if (record.ExternalId != id) out.back().ExternalId = std::string(id);
  }
  return out;
}

}  // namespace

RefreshAction refreshGroup(Group& cloud, const CacheEntryView<Group>& entry,
                           const std::map<std::string, Group>& directoryGroupsByExtId) {
  auto dir = directoryGroupsByExtId.find(cloud.ExternalId);
  if (dir == directoryGroupsByExtId.end()) return RefreshAction::kLeave;
  // Only a cloud group whose external id names a directory group is refreshed; it takes that
  // group's distinguished name before being put in cache form and compared with the entry.
  cloud.DistinguishedName = dir->second.DistinguishedName;
  ToCacheForm(cloud);
  return entryCurrent(entry, cloud) ? RefreshAction::kKeep : RefreshAction::kWrite;
}

RefreshAction refreshUser(User& cloud, const CacheEntryView<User>& entry,
                          const std::set<std::string>& directoryUserIds) {
  if (!directoryUserIds.contains(cloud.ExternalId)) return RefreshAction::kLeave;
  // The group list comes from the cached entry (see refreshedGroups) before the comparison, so a
  // membership list the cloud reports in another order does not by itself cause a write.
  cloud.Groups = refreshedGroups(entry.Record, cloud);
  ToCacheForm(cloud);
  return entryCurrent(entry, cloud) ? RefreshAction::kKeep : RefreshAction::kWrite;
}

namespace {

template <class T, class Refresh>
CacheRefresh<T> planRefresh(const std::map<std::string, T>& cache, std::map<std::string, T> cloud,
                            std::string_view prefix, Refresh refresh) {
  CacheRefresh<T> out;
  out.Drop = vanished(cache, cloud, prefix);
  for (auto& [extId, record] : cloud) {
    // Without the entries' notes every refreshed record is saved.
    if (refresh(record, viewOf(cache, std::string(prefix) + extId)) == RefreshAction::kLeave) continue;
    out.Save.push_back(std::move(record));
  }
  return out;
}

}  // namespace

CacheRefresh<Group> planGroupRefresh(const std::map<std::string, Group>& cache, std::map<std::string, Group> cloud,
                                     const std::map<std::string, Group>& directoryGroupsByExtId) {
  return planRefresh(cache, std::move(cloud), kGroupKeyPrefix, [&](Group& g, const CacheEntryView<Group>& e) {
    return refreshGroup(g, e, directoryGroupsByExtId);
  });
}

CacheRefresh<User> planUserRefresh(const std::map<std::string, User>& cache, std::map<std::string, User> cloud,
                                   const std::set<std::string>& directoryUserIds) {
  return planRefresh(cache, std::move(cloud), kUserKeyPrefix, [&](User& u, const CacheEntryView<User>& e) {
    return refreshUser(u, e, directoryUserIds);
  });
}

NullableList<Shared<Group>> refreshedGroups(const User* cached, const User& cloud) {
  // Without a cached entry or without a cached group list, nothing is kept. A cloud record without
  // groups keeps the cached list; differing ids drop it, and the same ids in any order keep the
  // cached list rather than the cloud's.
  if (cached == nullptr || !cached->Groups) return std::nullopt;
  if (!cloud.Groups) return cached->Groups;
  if (!sameGroupIds(*cached->Groups, *cloud.Groups)) return std::nullopt;
  return cached->Groups;
}

SyncDecision<Group> decideGroup(const Group& group, const std::string& entry) {
  SyncDecision<Group> d;
  if (entry.empty()) return d;
  if (auto st = json::Decode(entry, d.Cached); !st) {
    d.Action = SyncAction::kUnreadable;
    // The decode status itself becomes the outcome, so the group fails with the decoder's error.
    d.Outcome = st;
    return d;
  }
  d.Action = group.HashesLike(d.Cached) ? SyncAction::kUnchanged : SyncAction::kUpdate;
  return d;
}

SyncDecision<User> decideUser(const User& user, const CacheEntryView<User>& entry) {
  SyncDecision<User> d;
  if (entry.Record == nullptr) return d;
  // An entry without "id" counts as an empty record, whatever else it
  // holds; any other entry that does not decode makes the user fail.
  if (!entry.WithoutId) {
    if (entry.Unreadable != nullptr) {
      d.Action = SyncAction::kUnreadable;
      d.Outcome = Fail(*entry.Unreadable);
      return d;
    }
    d.Cached = *entry.Record;
  }
  // The hash leaves out the cloud id, so the directory's record compares as it is.
  d.Action = user.HashesLike(d.Cached) ? SyncAction::kUnchanged : SyncAction::kUpdate;
  return d;
}

SyncDecision<User> decideUser(const User& user, const std::string& entry) {
  if (entry.empty()) return decideUser(user, CacheEntryView<User>{});
  User record;
  json::MemberNote id = json::MemberNote::kNoObject;
  // DecodeNoting reports whether the "id" member is present; an absent id marks the view
  // WithoutId, which the other overload treats as an empty record even when decoding failed.
  const Status st = json::DecodeNoting(entry, record, "id", id);
  CacheEntryView<User> view;
  view.Record = &record;
  view.Unreadable = st ? nullptr : &st.error();
  view.WithoutId = id == json::MemberNote::kAbsent;
  return decideUser(user, view);
}

DeletionHolds missingIdHolds(const DirectorySnapshot::MissingIds& missing, const std::string& externalIdAttr) {
  DeletionHolds out;
  const size_t total = missing.GroupDNs.size() + missing.UserDNs.size();
  if (total == 0) return out;
  auto reason = [&](const char* kind) {
    // The count covers both kinds: one group and two users without an id give "3 directory entries
    // have no external id" in each kind's reason, and a kind is held only when its flag is set.
    return Sprintf("No %s deleted: %zu directory %s no external id (attribute \"%s\"), so departed %s cannot be "
                   "told apart",
                   kind, total, total == 1 ? "entry has" : "entries have", externalIdAttr.c_str(), kind);
  };
  if (missing.HoldGroupDeletions) out.Groups = reason("groups");
  if (missing.HoldUserDeletions) out.Users = reason("users");
  return out;
}

DeletionHolds deletionLimitHolds(const DeletionLimit& limit, int64_t groups, int64_t cachedGroups, int64_t users,
                                 int64_t cachedUsers) {
  // Either kind over the limit fills both reasons, so groups and users are held together: if the
  // limit allows the groups but not the users, no group is deleted either.
  if (limit.Allows(groups, cachedGroups) && limit.Allows(users, cachedUsers)) return {};
  auto reason = [&](const char* kind, int64_t n, int64_t cached) {
    return Sprintf("Deletion limit exceeded: this run would delete %lld %s of %lld cached, the limit is %s; "
                   "nothing was deleted",
                   static_cast<long long>(n), kind, static_cast<long long>(cached), limit.Text().c_str());
  };
  return {reason("groups", groups, cachedGroups), reason("users", users, cachedUsers)};
}

std::vector<User> departedUsers(const std::map<std::string, User>& cache, const std::vector<User>& directoryUsers) {
  std::set<std::string, std::less<>> keep;
  for (const User& u : directoryUsers) keep.insert(u.ExternalId);
  return departed(cache, keep, kUserKeyPrefix);
}

std::vector<Group> departedGroups(const std::map<std::string, Group>& cache,
                                  const std::map<std::string, Group>& selectedGroups) {
  std::set<std::string, std::less<>> keep;
  // Matched by each group's ExternalId, not by the map's key.
  for (const auto& [id, g] : selectedGroups) keep.insert(g.ExternalId);
  return departed(cache, keep, kGroupKeyPrefix);
}

SyncDecision<Group> decideGroup(const Group& group, const CacheEntryView<Group>& entry) {
  SyncDecision<Group> d;
  if (entry.Record == nullptr) return d;
  if (entry.Unreadable != nullptr) {
    d.Action = SyncAction::kUnreadable;
    d.Outcome = Fail(*entry.Unreadable);
    return d;
  }
  d.Cached = *entry.Record;
  d.Action = group.HashesLike(d.Cached) ? SyncAction::kUnchanged : SyncAction::kUpdate;
  return d;
}

Status groupListReadable(const SyncConfig& config, bool removalRun) {
  // A removal run proceeds even when the stored group list could not be read; otherwise that
  // recorded text fails the run.
  if (removalRun || config.GroupOptionsUnreadable.empty()) return Ok();
  return Fail(config.GroupOptionsUnreadable);
}

namespace {

// The record of a suspended user whose cache entry is gone.
User fromSuspension(const Suspension& s) {
  User u;
  u.Id = s.Id;
  u.ExternalId = s.ExternalId;
  u.UserName = s.UserName;
  return u;
}

// Splits the departed users by their suspensions (see SyncPlan).
void sortSuspensions(SyncPlan& plan, const PlanInputs& in) {
  static const std::map<std::string, Suspension> kNone;
  const std::map<std::string, Suspension>& suspended = in.Suspensions ? *in.Suspensions : kNone;
  std::set<std::string, std::less<>> inDirectory;
  for (const User& u : in.DirectoryUsers) inDirectory.insert(u.ExternalId);
  for (const auto& [extId, s] : suspended) {
    if (inDirectory.contains(extId)) plan.Returning.insert(extId);
  }
  std::set<std::string, std::less<>> listed;
  for (const User& u : plan.DepartedUsers) listed.insert(u.ExternalId);
  bool added = false;
  for (const auto& [extId, s] : suspended) {
    // A suspension whose cache entry is gone still counts as departed, rebuilt from the
    // suspension's id, external id and user name.
    if (inDirectory.contains(extId) || listed.contains(extId)) continue;
    plan.DepartedUsers.push_back(fromSuspension(s));
    added = true;
  }
  if (added) {
    // departed() yields users in key order, which is external id order after the shared prefix;
    // the sort restores that order after appending.
    std::sort(plan.DepartedUsers.begin(), plan.DepartedUsers.end(),
              [](const User& a, const User& b) { return a.ExternalId < b.ExternalId; });
  }
  // Outside suspend mode, and in any removal run, every departed user, suspended ones included,
  // stays in DepartedUsers for deletion.
  if (!in.Deprovision.Suspends() || in.RemovalRun) return;
  plan.DeleteAfter = in.Now.Add(in.Deprovision.Grace());
  std::vector<User> due;
  for (User& u : plan.DepartedUsers) {
    auto s = suspended.find(u.ExternalId);
    if (s == suspended.end()) {
      plan.UsersToSuspend.push_back(std::move(u));
    } else if (s->second.DeleteAfter <= in.Now) {
      due.push_back(std::move(u));
    } else {
      plan.Waiting.push_back(s->second);
    }
  }
  // Only due users remain departed, so the deletion limit below counts only them, not the users
  // being suspended.
  plan.DepartedUsers = std::move(due);
}

}  // namespace

SyncPlan PlanSync(const PlanInputs& in) {
  SyncPlan plan;
  plan.Groups.reserve(in.SelectedGroups.size());
  std::string key = kGroupKeyPrefix;
  for (const auto& [extId, group] : in.SelectedGroups) {
    // The buffer is cut back to the prefix and the group's ExternalId appended, reusing one
    // string; the map's own key is not used.
    key.resize(std::string_view(kGroupKeyPrefix).size());
    key += group.ExternalId;
    plan.Groups.push_back(decideGroup(group, viewOf(in.CachedGroups, key)));
  }
  plan.DepartedGroups = departedGroups(in.CachedGroups, in.SelectedGroups);
  plan.DepartedUsers = departedUsers(in.CachedUsers, in.DirectoryUsers);
  sortSuspensions(plan, in);
  // A removal run holds nothing back and sets no limit flag.
  if (in.RemovalRun) return plan;
  plan.Held = missingIdHolds(in.Missing, in.ExternalIdAttr);
  // Taken before the limit reasons are merged, so only a missing external id holds suspensions.
  plan.SuspensionsHeld = plan.Held.Users;
  const DeletionHolds overLimit = deletionLimitHolds(
      in.Limit, static_cast<int64_t>(plan.DepartedGroups.size()), static_cast<int64_t>(in.CachedGroups.size()),
      static_cast<int64_t>(plan.DepartedUsers.size()), static_cast<int64_t>(in.CachedUsers.size()));
  // Both reasons are filled whenever either kind exceeds the limit, so the group reason alone
  // tells whether it was exceeded.
  plan.LimitExceeded = !overLimit.Groups.empty();
  // For each kind, a missing-id reason stays ahead of the limit's.
  if (plan.Held.Groups.empty()) plan.Held.Groups = overLimit.Groups;
  if (plan.Held.Users.empty()) plan.Held.Users = overLimit.Users;
  return plan;
}

}  // namespace vl
