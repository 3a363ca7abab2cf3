// The gathering step of a sync run: one read of the directory, the group and
// user caches refreshed from the cloud's listings, the departed objects and
// the deletions held back. It runs on the thread that starts the run and
// reports its six steps in the run record's gathering task.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "data/held_deletions.h"
#include "data/sync_config.h"
#include "data/users.h"
#include "sync/plan.h"
#include "sync/run_credentials.h"

namespace vl {

// What the gathering step hands to the four tasks: the directory's answers
// and the plan of the run (sync/plan.h, PlanSync).
struct GatheredSyncData {
  std::vector<User> DirectoryUsers;              // members of the selected groups
  std::map<std::string, Group> SelectedGroups;   // external id -> directory group
  std::vector<SyncDecision<Group>> GroupDecisions;  // the plan's, one per selected group, in its order
  CacheListing<User> CachedUsers;                // "user:<id>" -> cached cloud user
  std::vector<User> UsersToDelete;               // cached users that departed
  std::vector<Group> GroupsToDelete;             // cached groups that departed
  // Why this run deletes no group / no user ("" when it may). The lists
  // above are then empty, and the delete task ends "Failures" with this text
  // as its status message.
  std::string GroupDeletionsHeld;
  std::string UserDeletionsHeld;
  // Suspend mode (data/deprovision.h): the departed users this run
  // suspends, as of SuspendedAt until DeleteAfter, and the suspended users
  // back in the directory, whom the users task reactivates.
  std::vector<User> UsersToSuspend;
  Time SuspendedAt;
  Time DeleteAfter;
  std::set<std::string> ReturningUsers;
  // The approval of held deletions: the run deletes and does nothing else.
  bool DeletionsOnly = false;
};

// The approved list of an approval run (see SyncStartOptions::Approved).
struct ApprovedDeletions {
  std::vector<HeldObject> Objects;
  std::string Fingerprint;  // of Objects; the stored list must still have it
  std::string By;           // the administrator who approved them
};

// The gathering step (six steps, status messages and log lines) with the
// run's cloud connection. The group / user caches are refreshed on the way:
// every cloud object whose external id names a directory object is saved
// to the cache when that changes its entry or the entry has less than half
// of its lifetime left (sync/plan.h, refreshUser), and the entries of
// objects the cloud no longer has are dropped. A removal run (see
// SyncStartOptions, sync/engine.h) holds none of its deletions back. On
// error the run and the gathering task are marked failed and the data are
// unusable.
//
// With `approved`, the run is the approval of held deletions: it deletes the
// listed objects that are still departed from the directory (the others
// are skipped and logged), and nothing else; the deletion limit does not
// hold them (entries without an external id still do). The stored list is
// cleared; when it no longer has the approved fingerprint (carried out by
// an approval run before this one, or held anew as a different set),
// nothing is deleted. A run that is
// neither records what the deletion limit held, or that nothing was
// (data/held_deletions.h).
Result<GatheredSyncData> gatherSyncData(const SyncConfig& config, RunCredentials& cloud, bool removalRun,
                                        const ApprovedDeletions* approved = nullptr);

}  // namespace vl
