#include "sync/plan.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "base/strings.h"
#include "data/json.h"

namespace vl {
namespace {

// The store keys of `cache` whose external id `cloud` does not hold.
template <class T>
std::vector<std::string> vanished(const std::map<std::string, T>& cache, const std::map<std::string, T>& cloud,
                                  std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& [key, record] : cache) {
    if (!cloud.contains(key.substr(prefix.size()))) out.push_back(key);
  }
  return out;
}

// The sorted cloud ids of a group list.
std::vector<int64_t> groupIds(const std::vector<Shared<Group>>& groups) {
  std::vector<int64_t> ids;
  ids.reserve(groups.size());
  for (const Group& g : groups) ids.push_back(g.Id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

CacheRefresh<Group> planGroupRefresh(const std::map<std::string, Group>& cache, std::map<std::string, Group> cloud,
                                     const std::map<std::string, Group>& directoryGroupsByExtId) {
  CacheRefresh<Group> out;
  out.Drop = vanished(cache, cloud, kGroupKeyPrefix);
  for (auto& [extId, group] : cloud) {
    auto dir = directoryGroupsByExtId.find(extId);
    if (dir == directoryGroupsByExtId.end()) continue;
    group.DistinguishedName = dir->second.DistinguishedName;
    out.Save.push_back(std::move(group));
  }
  return out;
}

CacheRefresh<User> planUserRefresh(const std::map<std::string, User>& cache, std::map<std::string, User> cloud,
                                   const std::set<std::string>& directoryUserIds) {
  CacheRefresh<User> out;
  out.Drop = vanished(cache, cloud, kUserKeyPrefix);
  for (auto& [extId, user] : cloud) {
    if (!directoryUserIds.contains(extId)) continue;
    auto cached = cache.find(kUserKeyPrefix + extId);
    user.Groups = refreshedGroups(cached == cache.end() ? nullptr : &cached->second, user);
    out.Save.push_back(std::move(user));
  }
  return out;
}

NullableList<Shared<Group>> refreshedGroups(const User* cached, const User& cloud) {
  if (cached == nullptr || !cached->Groups) return std::nullopt;
  if (!cloud.Groups) return cached->Groups;
  if (groupIds(*cached->Groups) != groupIds(*cloud.Groups)) return std::nullopt;
  return cached->Groups;
}

SyncDecision<Group> decideGroup(const Group& group, const std::string& entry) {
  SyncDecision<Group> d;
  if (entry.empty()) return d;
  if (auto st = json::Decode(entry, d.Cached); !st) {
    d.Action = SyncAction::kUnreadable;
    d.Outcome = st;
    return d;
  }
  d.Action = group.Hash() == d.Cached.Hash() ? SyncAction::kUnchanged : SyncAction::kUpdate;
  return d;
}

SyncDecision<User> decideUser(const User& user, const std::string& entry) {
  SyncDecision<User> d;
  if (entry.empty()) return d;
  // An entry without "id" counts as an empty record; one that is not JSON
  // fails to decode below.
  auto id = json::RawMember(entry, "id");
  if (id || !id.error().IsNotFound()) {
    if (auto st = json::Decode(entry, d.Cached); !st) {
      d.Action = SyncAction::kUnreadable;
      d.Outcome = st;
      return d;
    }
  }
  // The hash leaves out the cloud id, so the directory's record compares as it is.
  d.Action = user.Hash() == d.Cached.Hash() ? SyncAction::kUnchanged : SyncAction::kUpdate;
  return d;
}

DeletionHolds missingIdHolds(const DirectorySnapshot::MissingIds& missing, const std::string& externalIdAttr) {
  DeletionHolds out;
  const size_t total = missing.GroupDNs.size() + missing.UserDNs.size();
  if (total == 0) return out;
  auto reason = [&](const char* kind) {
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
  if (limit.Allows(groups, cachedGroups) && limit.Allows(users, cachedUsers)) return {};
  auto reason = [&](const char* kind, int64_t n, int64_t cached) {
    return Sprintf("Deletion limit exceeded: this run would delete %lld %s of %lld cached, the limit is %s; "
                   "nothing was deleted",
                   static_cast<long long>(n), kind, static_cast<long long>(cached), limit.Text().c_str());
  };
  return {reason("groups", groups, cachedGroups), reason("users", users, cachedUsers)};
}

}  // namespace vl
