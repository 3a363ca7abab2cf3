// Deletion of departed users and groups: the last two tasks of a sync run.
//
// Candidates are cache entries only, matched by external id (sync/plan.h,
// departedGroups and departedUsers): a cached group that is not among the
// selected directory groups of this run, a cached user that is not among the
// filtered directory users. A cloud object without a cache entry is never
// deleted. The lists are decided during gathering, and a failed read there
// fails the run before anything is deleted.
//
// The tasks batch like the add/update tasks (sync/batches.h). A
// deleted object's cache entry is removed; 404 counts as done and removes it
// too; any other failure is counted and keeps it, so the next run tries again.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "data/sync_config.h"
#include "data/users.h"
#include "sync/run_credentials.h"

namespace vl {

// The two tasks. A non-empty `held` says why this run deletes nothing of
// the kind: the task then handles no item (one empty batch), and ends
// "Failures" with `held` as its status message.
void deleteGroups(const std::vector<Group>& groups, RunCredentials& cloud, const std::string& held = {});
//
// Users in `suspend` (suspend mode, data/deprovision.h) are suspended in the
// same task, after the deletions and whether or not they are held: each is
// patched inactive, its answer cached, and a suspension stored as of
// `suspendedAt` with the deletion date `deleteAfter`. A deleted user's
// suspension is removed with its cache entry.
void deleteUsers(const std::vector<User>& users, RunCredentials& cloud, const std::string& held = {},
                 const std::vector<User>& suspend = {}, Time suspendedAt = {}, Time deleteAfter = {});

}  // namespace vl
