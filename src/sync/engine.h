// Sync run orchestration: StartSync, the gathering step and the background
// sequence of the four tasks (add/update groups, add/update users, delete
// groups, delete users). The current run's record is Run() (data/current_run.h).
//
// At most one run exists at a time: StartSync refuses (with a log line) while
// a run is starting or running; the check and the reset to "Starting" are
// one step under the run record's lock.
//
// Threads: gathering runs on the caller's thread; the four tasks run, one
// after the other, on one background thread owned by the process-wide engine
// (joined by the next StartSync or by WaitForSyncRun). Each task
// spreads its batches over the 20 long-lived batch workers
// (sync/batches.h).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "data/sync_config.h"
#include "data/sync_run.h"
#include "data/users.h"
#include "sync/tasks.h"

namespace vl {

// How a run is started.
struct SyncStartOptions {
  // The removal run of the cloud data page: the caller has cleared the
  // cache and passes a copy of the configuration with no group selected,
  // so that every object the refresh finds is deleted. Removing everything
  // is its purpose, so none of the guards against a misread holds its
  // deletions back: an unreadable stored group list, directory entries
  // without an external id, and the deletion limit (AppCfg().DeletionLimit).
  // A removal run also starts while the removal hold is set
  // (data/removal_hold.h), which refuses every other run.
  bool RemovalRun = false;
  // Called on the caller's thread once the run is claimed (no other run can
  // start any more) and before gathering begins; never for a refused start.
  // The removal sets its hold and clears the cache here, so a refused
  // removal changes nothing.
  std::function<void()> OnStarted = nullptr;
};

// What became of a StartSync call.
enum class SyncStart {
  kStarted,   // the run began; its outcome (gathering may fail) is in Run()
  kBusy,      // a run is starting or running: nothing started
  kStopping,  // the service is stopping: nothing started
  kHeld,      // the removal hold is set and this is no removal run: nothing started
};

// Starts a run with `config` (see the file comment). Returns after gathering;
// the outcome is in Run(). A refused start (see SyncStart) logs why, at
// INFO, and leaves Run() as it was. Thread-safe.
//
// Safety rules of every run but the removal run (see SyncStartOptions):
//  - A stored group list that could not be read
//    (config.GroupOptionsUnreadable) fails the run in gathering.
//  - Directory entries without an external id are left out of the run
//    (logged once at ERROR with up to ten DNs); when they could stand for
//    cached objects, the run deletes nothing of that kind and ends
//    "Failures" (DirectorySnapshot::Missing).
//  - With a deletion limit set, a run that would delete more users or more
//    groups than it allows deletes nothing at all and ends "Failures".
//  - While the removal hold is set, nothing starts: the removal deleted
//    what such a run would create again.
SyncStart StartSync(SyncConfig config, SyncStartOptions options = {});

// Waits until the background tasks of the current run (if any) have ended.
// Thread-safe.
void WaitForSyncRun();

// The status message of a run cut short by the service's stop.
inline constexpr const char* kRunStoppedMessage = "Failed: the service stopped";

// The service's stop, step one; returns at once. From now on StartSync
// refuses (with a log line), and the current run starts no further
// gathering step, batch or batch item; the requests in flight finish. A run
// that was cut short ends "Failed" at 100 % with kRunStoppedMessage among
// its status messages, its unfinished task "Failed" with the same message
// (tasks not begun stay "Not Started"), and is saved. A run whose work was
// all done by then ends as usual. Thread-safe.
void StopSync();
// Lets runs start again after StopSync (tests; the service never resumes).
void ResumeSync();
// Waits at most `bound` for the background tasks of the current run (if
// any) to end; true when they have (or there were none). Thread-safe.
bool WaitForSyncRunFor(std::chrono::milliseconds bound);
// The service's stop, last step, once the run has had its time to wind
// down: a run still "Starting" or "Running" (its background still inside a
// request, say) is ended now as stopped (see StopSync) and saved; its
// tasks, should they still end, save nothing over that record. Answers
// whether there was such a run. Thread-safe.
bool EndStoppedRun();

}  // namespace vl
