// Removal of the program's data from the cloud: a sync run with no group
// selected, whose deletion steps remove every cached (and so every cloud)
// user and group that belongs to the directory.
//
// Starting it sets the removal hold (data/removal_hold.h) and turns the
// schedule off, so that nothing creates again what it deletes until the
// administrator saves a group selection.
//
// Thread-safe. The background task belongs to the sync engine's task group.
#pragma once

#include <functional>

#include "sync/engine.h"

namespace vl {

// The removal task, run on the caller's thread: loads the sync
// configuration, unselects every group option in that copy only (the stored
// selection is kept) and starts a removal run with it. Once the engine has
// claimed the run, and only then, it sets the removal hold, clears the
// cache of synced groups and users (failures of both are logged at ERROR
// and the removal goes on) and turns the schedule off. A start the engine
// refuses (a run is going, the service is stopping) changes nothing.
// `began`, when given, learns the engine's answer before gathering begins
// (or at once on a refusal).
SyncStart RemoveVornData(const std::function<void(SyncStart)>& began = {});
// Runs RemoveVornData on a task of its own and returns as soon as the
// engine has claimed the run or refused it, with that answer.
SyncStart StartVornDataRemoval();
// Waits for the removal tasks started so far (tests).
void WaitForVornDataRemoval();

}  // namespace vl
