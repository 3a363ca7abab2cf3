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
// cache listing) and the cloud records to save in their place, in the form
// their entries hold (ToCacheForm).
template <class T>
struct CacheRefresh {
  std::vector<std::string> Drop;  // store keys
  std::vector<T> Save;
};

// Groups: every cloud group whose external id names a directory group, with
// the directory's distinguished name. `cache` is the group cache listing
// (store key -> record), `cloud` the cloud's groups by external id.
//
// Given the listing's notes (CacheListing), a refreshed record is saved
// only when its entry would change or is due: no entry, one that differs
// from it (json::SameJson), one that does not decode or has no "id", or one
// with less than half of its lifetime left. So an unchanged re-sync writes
// nothing, and an entry still never expires while its object stays in the
// directory and the cloud and runs come at least every half lifetime.
// Without the notes (a plain map) every refreshed record is saved.
CacheRefresh<Group> planGroupRefresh(const CacheListing<Group>& cache, std::map<std::string, Group> cloud,
                                     const std::map<std::string, Group>& directoryGroupsByExtId);
CacheRefresh<Group> planGroupRefresh(const std::map<std::string, Group>& cache, std::map<std::string, Group> cloud,
                                     const std::map<std::string, Group>& directoryGroupsByExtId);

// Users: every cloud user whose external id is a directory user's, with the
// group list refreshedGroups() keeps; saved as for groups.
CacheRefresh<User> planUserRefresh(const CacheListing<User>& cache, std::map<std::string, User> cloud,
                                   const std::set<std::string>& directoryUserIds);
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

// A cache entry as a decision sees it, taken from a listing (viewOf) so
// that it is not read and decoded again.
template <class T>
struct CacheEntryView {
  const T* Record = nullptr;          // nullptr: no entry
  const Error* Unreadable = nullptr;  // the entry does not decode: why
  bool WithoutId = false;             // the entry has no "id" member
};

template <class T>
CacheEntryView<T> viewOf(const CacheListing<T>& cache, const std::string& key) {
  CacheEntryView<T> v;
  auto it = cache.find(key);
  if (it == cache.end()) return v;
  v.Record = &it->second;
  if (auto bad = cache.Unreadable.find(key); bad != cache.Unreadable.end()) v.Unreadable = &bad->second;
  v.WithoutId = cache.WithoutId.contains(key);
  return v;
}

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
