// Sync run orchestration: the engine (SyncEngine) that owns a service's run
// state, StartSync, the gathering step and the background sequence of the
// four tasks (add/update groups, add/update users, delete groups, delete
// users). The current run's record is Run() (sync/tasks.h, sync/run_state.h).
//
// At most one run exists at a time: StartSync refuses (with a log line) while
// a run is starting or running; the check and the reset to "Starting" are
// one step under the run record's lock.
//
// Threads: gathering runs on the caller's thread; the four tasks run, one
// after the other, on one background thread owned by the engine (joined by
// the next StartSync, by WaitForSyncRun or by the engine's Stop). Each task
// spreads its batches over the engine's 20 long-lived batch workers
// (sync/worker_pool.h, sync/batches.h).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/task_group.h"
#include "cloud/tokens.h"
#include "data/sync_config.h"
#include "data/sync_run.h"
#include "data/users.h"
#include "base/time.h"
#include "sync/gather.h"
#include "sync/run_state.h"
#include "sync/tasks.h"

namespace vl {

class AlertSender;
struct CloudClientOptions;
struct ServiceData;

// The sync engine of one service: the current run's record and its status
// notifier, the stop flag, the batch size, the batch workers, the task
// groups of the removal and of the group refreshes, and the background
// thread of a run's tasks. The functions of this header and of sync/tasks.h
// act on the engine that serves the process: the one last constructed,
// until its Stop. Construct one engine at a time.
class SyncEngine {
 public:
  struct Options {
    // The service's configuration and data file, which the runs read and
    // write; required, and must outlive the engine.
    ServiceData* data = nullptr;
    // Where the run record is pushed (the progress broker's channel, see
    // StatusChannel); null: nowhere, and no notifier runs.
    std::shared_ptr<StatusNotifierChannel> status{};
    // The notifier's clock; null for the steady clock. Must outlive the engine.
    Clock* clock = nullptr;
    // With a `clock` given: the wall time its reading zero stands for, so
    // that grace periods (SyncWallTime) move with it. Zero: the system's
    // wall time, whatever the clock.
    Time wallOrigin = {};
    // The service's token renewals, which the web application's requests
    // share; must outlive the engine. Null: the engine keeps its own.
    TokenRenewals* renewals = nullptr;
    // The service's alert sender: the run's end, the deletion limit and the
    // schedule's watcher raise their alerts through it. Must outlive the
    // engine. Null: no alerts.
    AlertSender* alerts = nullptr;
    // The cloud client's options for the runs' and previews' requests
    // (cloud/request_context.h); null: the defaults. Must outlive the engine.
    const CloudClientOptions* cloud = nullptr;
  };

  explicit SyncEngine(Options opts);
  ~SyncEngine();  // Stop(now)
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // The service's stop for the engine: no run starts any more and the
  // current one starts no further step (StopSync); its background gets
  // until `deadline` to end, then a run still going is ended as stopped
  // (EndStoppedRun). Then the removal and refresh tasks are waited for, the
  // background thread is joined (after its requests in flight, which end
  // on their own time-outs), the notifier and the workers are stopped and
  // joined, and the engine stops serving. Answers whether the background
  // ended by the deadline. Idempotent.
  bool Stop(std::chrono::steady_clock::time_point deadline);

  CurrentRun& run();

  // The engine that serves the process, or null.
  static SyncEngine* Serving();

  // The engine's fields, reached only from engine.cc.
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// The wall time that suspensions are dated and compared with
// (data/suspensions.h): the serving engine's wallOrigin plus its clock's
// reading when it was given both, else Time::NowUTC(). Thread-safe.
Time SyncWallTime();

// The token renewals of the serving engine's runs and previews.
TokenRenewals& runRenewals();

// The serving engine's configuration and data file (SyncEngine::Options).
ServiceData& runData();
// The same, or null without a serving engine (callers that may run without
// one, such as the pages' tests).
ServiceData* servingData();

// The serving engine's alert sender, or null (none given, or no engine serves).
AlertSender* runAlerts();

// The cloud client's options of the serving engine's runs and previews
// (null: the defaults).
const CloudClientOptions* runCloudClient();

// The serving engine's schedule slot (sync/schedule.h), or null when no
// engine serves.
struct ScheduleSlot;
ScheduleSlot* servingScheduleSlot();

// The serving engine's task groups (see SyncEngine).
TaskGroup& removalTasks();
TaskGroup& refreshTasks();

// How a run is started.
struct SyncStartOptions {
  // The removal run of the cloud data page: the caller has cleared the
  // cache and passes a copy of the configuration with no group selected,
  // so that every object the refresh finds is deleted. Removing everything
  // is its purpose, so none of the guards against a misread holds its
  // deletions back: an unreadable stored group list, directory entries
  // without an external id, and the deletion limit (the configuration's DeletionLimit).
  // A removal run also starts while the removal hold is set
  // (data/removal_hold.h), which refuses every other run.
  bool RemovalRun = false;
  // Called on the caller's thread once the run is claimed (no other run can
  // start any more) and before gathering begins; never for a refused start.
  // The removal sets its hold and clears the cache here, so a refused
  // removal changes nothing.
  std::function<void()> OnStarted = nullptr;
  // The approval of held deletions (data/held_deletions.h): the run deletes
  // those of the listed objects still departed from the directory, and does
  // nothing else; `Approved->By` is logged. Null for any other run.
  std::shared_ptr<const ApprovedDeletions> Approved = nullptr;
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
// all done by then ends as usual. The stop holds for the engine's life.
// Thread-safe.
void StopSync();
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
