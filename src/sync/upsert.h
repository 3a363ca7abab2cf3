// The add/update tasks of a sync run, the first two: each selected group and
// each directory user is created, patched or skipped in the cloud.
//
// Per object: the cache entry decides (sync/plan.h). No entry: create. An
// entry whose record hashes like the directory's: skip (nothing sent).
// Otherwise: patch with the cached cloud id. An entry that does not decode
// fails the object, with nothing sent. The cloud's answer becomes the cache
// entry. The groups are decided in the run's plan; each user is decided
// when its batch reaches it, on its entry in the run's cache listing (read
// and decoded once in gathering; no other writer touches user entries in
// between), with the processed groups it belongs to.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "data/users.h"
#include "sync/batches.h"
#include "sync/plan.h"

namespace vl {

// The add/update groups task, carrying out the plan's `decisions` (one per
// selected group, in its order): answers one processed group per selected
// group (failed ones included, with the id they had), in that order.
std::vector<Group> syncGroups(const std::map<std::string, Group>& selectedGroups,
                              std::vector<SyncDecision<Group>> decisions, RunCredentials& cloud);

// The add/update users task. Each user's groups are replaced by the
// processed groups it belongs to (by external id, with their cloud ids);
// each user is decided on its entry in `cachedUsers`, the cache listing of
// the run's gathering. A user in `returning` (suspended, back in the
// directory) is reactivated: patched even when its entry hashes alike, and
// its suspension removed once that succeeds.
void syncUsers(std::vector<User> users, const CacheListing<User>& cachedUsers,
               const std::vector<Group>& processedGroups, RunCredentials& cloud,
               const std::set<std::string>& returning = {});

// Gives every user the processed groups whose external id is one of its
// directory groups, in processed order, without members.
void assignProcessedGroups(std::vector<User>& users, const std::vector<Group>& processedGroups);

}  // namespace vl
