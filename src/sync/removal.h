// Removal of the program's data from the cloud: a sync run with no group
// selected, whose deletion steps remove every cached (and so every cloud)
// user and group that belongs to the directory.
//
// Thread-safe. The background task belongs to a process-wide task group.
#pragma once

namespace vl {

// The removal task, run on the caller's thread: clears the cache of synced
// groups and users (a failure is logged at ERROR and the task goes on),
// loads the sync configuration, unselects every group option in that copy
// only (the stored selection is kept) and starts a run with it. A run already
// going refuses the start (the engine logs it); nothing is then removed.
void RemoveVornData();
// Runs RemoveVornData on a task of its own and returns at once.
void StartVornDataRemoval();
// Waits for the removal tasks started so far (tests).
void WaitForVornDataRemoval();

}  // namespace vl
