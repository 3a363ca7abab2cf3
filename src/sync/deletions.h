// Deletion of departed users and groups: the last two tasks of a sync run.
//
// Candidates are cache entries only, matched by external id: a cached group
// that is not among the selected directory groups of this run, a cached user
// that is not among the filtered directory users. A cloud object without a
// cache entry is never deleted. The lists are decided during gathering, and
// a failed read there fails the run before anything is deleted.
//
// The tasks batch like the add/update tasks (sync/batches.h). A
// deleted object's cache entry is removed; 404 counts as done and removes it
// too; any other failure is counted and keeps it, so the next run tries again.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "data/sync_config.h"
#include "data/users.h"
#include "sync/batches.h"

namespace vl {

// Cached users whose external id is not that of any directory user, and
// cached groups that are not among the selected directory groups, in the
// cache listing of the run's gathering. An entry whose record disagrees
// with its key (a damaged entry) is judged, and removed, by the external
// id in its key.
std::vector<User> departedUsers(const std::map<std::string, User>& cache, const std::vector<User>& directoryUsers);
std::vector<Group> departedGroups(const std::map<std::string, Group>& cache,
                                  const std::map<std::string, Group>& selectedGroups);

// The two tasks. A non-empty `held` says why this run deletes nothing of
// the kind: the task then handles no item (one empty batch), and ends
// "Failures" with `held` as its status message.
void deleteGroups(const std::vector<Group>& groups, RunCredentials& cloud, const std::string& held = {});
void deleteUsers(const std::vector<User>& users, RunCredentials& cloud, const std::string& held = {});

}  // namespace vl
