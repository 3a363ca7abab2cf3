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

// A cache entry as a decision sees it: taken from a listing or from the
// entry being read (viewOf), so that it is not read and decoded again.
template <class T>
struct CacheEntryView {
  const T* Record = nullptr;          // nullptr: no entry
  const Error* Unreadable = nullptr;  // the entry does not decode: why
  bool WithoutId = false;             // the entry has no "id" member
  bool Due = false;                   // less than half of its lifetime left
};

template <class T>
CacheEntryView<T> viewOf(const CacheListing<T>& cache, const std::string& key) {
  CacheEntryView<T> v;
  auto it = cache.find(key);
  if (it == cache.end()) return v;
  v.Record = &it->second;
  if (auto bad = cache.Unreadable.find(key); bad != cache.Unreadable.end()) v.Unreadable = &bad->second;
  v.WithoutId = cache.WithoutId.contains(key);
  v.Due = cache.Due.contains(key);
  return v;
}

template <class T>
CacheEntryView<T> viewOf(const CacheEntry<T>& e) {
  return {&e.Record, e.Unreadable ? &*e.Unreadable : nullptr, e.WithoutId, e.Due};
}

// What the refresh before a run does with one cloud object and its entry.
enum class RefreshAction {
  kLeave,  // not a directory object: its entry, if any, is left as it is
  kKeep,   // the entry holds the refreshed record already and is not due
  kWrite,  // the entry is written with the refreshed record
};

// The refresh of one cloud group / user. A cloud object whose external id
// names a directory object becomes the record its entry is to hold (a
// group with the directory's distinguished name, a user with the group
// list refreshedGroups() keeps, both as their entries hold them,
// ToCacheForm). Its entry is written only when that changes it or it is
// due: when there is none, when it differs (json::SameJson), does not
// decode, has no "id" or has less than half of its lifetime left. So an
// unchanged re-sync writes nothing, and an entry never expires while its
// object stays in the directory and the cloud and runs come at least every
// half lifetime.
RefreshAction refreshGroup(Group& cloud, const CacheEntryView<Group>& entry,
                           const std::map<std::string, Group>& directoryGroupsByExtId);
RefreshAction refreshUser(User& cloud, const CacheEntryView<User>& entry,
                          const std::set<std::string>& directoryUserIds);

// The whole refresh of one kind of cache, planned at once (the preview):
// the entries to drop (objects a complete listing of the cloud no longer
// holds; keys of `cache`) and the cloud records to save in their place.
// Without the entries' notes every refreshed record is saved. `cache` is
// the cache listing (store key -> record), `cloud` the cloud's objects by
// external id.
template <class T>
struct CacheRefresh {
  std::vector<std::string> Drop;  // store keys
  std::vector<T> Save;
};
CacheRefresh<Group> planGroupRefresh(const std::map<std::string, Group>& cache, std::map<std::string, Group> cloud,
                                     const std::map<std::string, Group>& directoryGroupsByExtId);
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
// A user entry without an "id" member counts as an empty record. The raw
// form decodes the entry and decides as the view does.
SyncDecision<User> decideUser(const User& user, const CacheEntryView<User>& entry);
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
