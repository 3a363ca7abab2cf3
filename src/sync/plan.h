// The decisions of a sync run, apart from their effects: how the cache
// refresh changes the cache, whether an object is created, patched or left
// alone, and why deletions are held back. The run (engine, batches) applies
// them to the store and the cloud; the preview (sync/preview.h) applies them
// to copies, so both decide alike.
//
// Everything here is pure: no store, no cloud, no log. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "data/deletion_limit.h"
#include "data/users.h"
#include "sync/snapshot.h"

namespace vl {

// ---- cache refresh

// What the refresh before a run does to one kind of cache: the entries to
// drop (objects a complete listing of the cloud no longer holds; keys of the
// cache listing) and the cloud records to save in their place.
template <class T>
struct CacheRefresh {
  std::vector<std::string> Drop;  // store keys
  std::vector<T> Save;
};

// Groups: every cloud group whose external id names a directory group, with
// the directory's distinguished name. `cache` is the group cache listing
// (store key -> record), `cloud` the cloud's groups by external id.
CacheRefresh<Group> planGroupRefresh(const std::map<std::string, Group>& cache, std::map<std::string, Group> cloud,
                                     const std::map<std::string, Group>& directoryGroupsByExtId);

// Users: every cloud user whose external id is a directory user's, with the
// group list refreshedGroups() keeps.
CacheRefresh<User> planUserRefresh(const std::map<std::string, User>& cache, std::map<std::string, User> cloud,
                                   const std::set<std::string>& directoryUserIds);

// The group list a refreshed user's cache entry keeps: the cached one while
// the cloud's report agrees with it (by cloud group id) or says nothing,
// else none, so the memberships are sent again. A cloud that echoes the
// groups it was sent and one that reports real memberships both disagree
// after a membership call that failed, since the entry then holds no list.
NullableList<Shared<Group>> refreshedGroups(const User* cached, const User& cloud);

// ---- one object against its cache entry

enum class SyncAction {
  kCreate,      // no cache entry: created in the cloud
  kUpdate,      // the entry hashes otherwise: patched with the cached cloud id
  kUnchanged,   // the entry hashes alike: nothing sent
  kUnreadable,  // the entry does not decode: the object fails (status 500)
};

template <class T>
struct SyncDecision {
  SyncAction Action = SyncAction::kCreate;
  T Cached;        // the decoded entry (kUpdate, kUnchanged)
  Status Outcome;  // the decode error (kUnreadable)
};

// `entry` is the raw cache entry ("" when there is none or it cannot be read).
SyncDecision<Group> decideGroup(const Group& group, const std::string& entry);
// A user entry without an "id" member counts as an empty record.
SyncDecision<User> decideUser(const User& user, const std::string& entry);

// ---- deletions held back

// Why a run deletes no group / no user ("" when it may).
struct DeletionHolds {
  std::string Groups;
  std::string Users;
};

// Entries without an external id make departed objects impossible to tell
// apart; `externalIdAttr` names the attribute in the reasons.
DeletionHolds missingIdHolds(const DirectorySnapshot::MissingIds& missing, const std::string& externalIdAttr);

// With the limit exceeded by either kind, both kinds are held back.
DeletionHolds deletionLimitHolds(const DeletionLimit& limit, int64_t groups, int64_t cachedGroups, int64_t users,
                                 int64_t cachedUsers);

}  // namespace vl
