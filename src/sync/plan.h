// The decisions of a sync run, apart from their effects: how the cache
// refresh changes the cache, whether an object is created, patched or left
// alone, which departed objects are deleted and why deletions are held
// back, all brought together in the plan of a run (PlanSync). The run
// (gather, upsert, deletions) carries them out on the store and the cloud;
// the preview (sync/preview.h) applies them to copies and displays them, so
// both decide alike.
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
#include "data/deprovision.h"
#include "data/suspensions.h"
#include "data/sync_config.h"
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

// What a run does with one object (and, in a task's result, what it did).
enum class SyncAction {
  kCreate,      // no cache entry: created in the cloud
  kUpdate,      // the entry hashes otherwise: patched with the cached cloud id
  kUnchanged,   // the entry hashes alike: skipped, nothing sent
  kUnreadable,  // the entry does not decode: the object fails, nothing sent
  kRemove,      // a departed object: deleted in the cloud
  kSuspend,     // a departed user, suspend mode: made inactive, deleted after its grace period
  kReactivate,  // a suspended user back in the directory: patched active again
  kHold,        // a departed object whose deletion the deletion limit held back
};

template <class T>
struct SyncDecision {
  SyncAction Action = SyncAction::kCreate;
  T Cached;        // the decoded entry (kUpdate, kUnchanged)
  Status Outcome;  // the decode error (kUnreadable)
};

// `entry` is the raw cache entry ("" when there is none or it cannot be
// read), or the entry in a cache listing (an entry without an "id" member
// counts as the record it holds).
SyncDecision<Group> decideGroup(const Group& group, const std::string& entry);
SyncDecision<Group> decideGroup(const Group& group, const CacheEntryView<Group>& entry);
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

// ---- departed objects

// Cached users whose external id is not that of any directory user, and
// cached groups that are not among the selected directory groups, in the
// cache listing of the run's gathering. An entry whose record disagrees
// with its key (a damaged entry) is judged, and removed, by the external
// id in its key.
std::vector<User> departedUsers(const std::map<std::string, User>& cache, const std::vector<User>& directoryUsers);
std::vector<Group> departedGroups(const std::map<std::string, Group>& cache,
                                  const std::map<std::string, Group>& selectedGroups);

// ---- the plan of a run

// Whether a run may be planned with `config`: a stored group list that
// could not be read (SyncConfig::GroupOptionsUnreadable) is not the same as
// nothing selected, and planning on it would delete everything. The error
// is the read's; a removal run, whose purpose deleting everything is, may.
Status groupListReadable(const SyncConfig& config, bool removalRun);

// What a run decides on: the directory's answers (from one
// DirectorySnapshot: SelectedGroups, FilteredUsers, Missing), the caches as
// the refresh before the run leaves them, and the deletion limit.
struct PlanInputs {
  const std::map<std::string, Group>& SelectedGroups;  // external id -> directory group
  const std::vector<User>& DirectoryUsers;             // members of the selected groups
  const DirectorySnapshot::MissingIds& Missing;        // entries without an external id
  const std::string& ExternalIdAttr;                   // names the attribute in the reasons
  const CacheListing<Group>& CachedGroups;             // "group:<id>" -> cached cloud group
  const CacheListing<User>& CachedUsers;               // "user:<id>" -> cached cloud user
  const DeletionLimit& Limit;
  // The removal run (sync/engine.h, SyncStartOptions): removing everything
  // is its purpose, so it holds no deletion back, and deletes suspended
  // users at once.
  bool RemovalRun = false;
  // The deprovisioning mode (data/deprovision.h), the stored suspensions
  // (external id -> suspension; null: none) and the wall time that their
  // deletion dates are compared with.
  DeprovisionMode Deprovision = {};
  const std::map<std::string, Suspension>* Suspensions = nullptr;
  Time Now = {};
};

// What a run does, decided at once:
//  - each selected group, in external id order, is created, patched,
//    skipped or failed as unreadable by its cache entry (decideGroup);
//  - each directory user is decided the same way (decideUser) once its
//    groups are processed, since a user's memberships name the groups'
//    cloud ids: the users task decides each user on its entry in
//    CachedUsers, and the preview on the groups it expects back;
//  - cached objects that departed from the directory are deleted, unless
//    deletions are held back: entries without an external id could stand
//    for cached objects (that kind is held), or either kind would exceed
//    the deletion limit (both are held, the first reason of each kind
//    kept). Held-back departed objects stay listed, and nothing of that
//    kind is deleted;
//  - suspended users (Suspensions) that are not directory users count as
//    departed even without a cache entry (a cleared cache forgets nothing),
//    a record made from the suspension standing in for the entry;
//  - in suspend mode, outside the removal run, a departed user is deleted
//    only once its suspension's deletion date has come (DepartedUsers);
//    one without a suspension is suspended (UsersToSuspend, made inactive
//    with the deletion date Now + grace) and one whose date is to come is
//    left as it is (Waiting). Suspensions are reversible, so the deletion
//    limit neither counts nor holds them; entries without an external id
//    hold them as they hold user deletions (SuspensionsHeld). A directory
//    user with a suspension has returned (Returning): the users task
//    reactivates it with the ordinary update, sent whatever the hashes say.
struct SyncPlan {
  std::vector<SyncDecision<Group>> Groups;  // one per selected group, in its order
  std::vector<Group> DepartedGroups;        // in key order
  std::vector<User> DepartedUsers;          // to delete unless held; in key order
  DeletionHolds Held;                       // why deletions are held back ("" when they are not)
  bool LimitExceeded = false;               // the deletion limit holds both kinds back
  std::vector<User> UsersToSuspend;         // suspend mode: departed users without a suspension
  std::string SuspensionsHeld;              // why none is suspended ("" when they may be)
  std::vector<Suspension> Waiting;          // suspended, deletion date still to come
  std::set<std::string> Returning;          // external ids of suspended users back in the directory
  Time DeleteAfter;                         // the deletion date of a suspension made now

  // The departed objects the run deletes: none of a kind held back.
  std::vector<Group> GroupsToDelete() const { return Held.Groups.empty() ? DepartedGroups : std::vector<Group>{}; }
  std::vector<User> UsersToDelete() const { return Held.Users.empty() ? DepartedUsers : std::vector<User>{}; }
  std::vector<User> UsersSuspendedNow() const {
    return SuspensionsHeld.empty() ? UsersToSuspend : std::vector<User>{};
  }
};

SyncPlan PlanSync(const PlanInputs& in);

// Enters a planned refresh into a cache listing (the preview's copy of what
// the run writes): the dropped entries leave it, the saved records replace
// their entries as whole, fresh ones.
template <class T>
void applyRefresh(CacheListing<T>& listing, CacheRefresh<T> refresh, const char* prefix) {
  for (const std::string& key : refresh.Drop) listing.Erase(key);
  for (T& record : refresh.Save) {
    std::string key = prefix + record.ExternalId;
    listing.Add(std::move(key), std::move(record));
  }
}

}  // namespace vl
