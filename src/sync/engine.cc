// DESIGN: threads of a sync run.
//
//  - StartSync runs on its caller's thread (a web request, the schedule's
//    tick loop, the cloud-data removal task). Under the run record's lock it
//    checks that no run is starting or running and resets the record, in one
//    step, so of two simultaneous callers exactly one starts a run. The
//    gathering step then runs on the same thread.
//  - The status notifier (data/current_run.h) pushes the record every 300 ms
//    from its own threads until the run reaches 100 %.
//  - If gathering succeeds, one background thread runs the four tasks in
//    sequence. It belongs to the process-wide engine below and is joined
//    before the next run's background thread starts (by then it has at most
//    its final push left) or by WaitForSyncRun.
//  - Each task queues its batches, in order, to the process-wide pool of 20
//    long-lived batch workers and waits for all of them before the next
//    task begins (sync/batches.h), so deletions never overlap additions.
//  - The service's stop (StopSync) raises a flag that gathering, the
//    dispatchers and the batches read between their steps; the background
//    thread then ends the run as stopped. A run is ended (its final state
//    set and saved) once only: whichever of the background thread and
//    EndStoppedRun comes first.
//
// Only the thread running the current step writes the run record's fields;
// batch threads write only their own batch counters (shared BatchMap
// handles). A run's final record is saved from a copy taken in the same
// locked step that sets its final status, so a new run starting at that
// moment can never be saved in its place.
#include "sync/engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "base/allocator.h"
#include "base/process_metrics.h"
#include "base/strings.h"
#include "data/app_config.h"
#include "data/crypto.h"
#include "data/current_run.h"
#include "data/print.h"
#include "data/removal_hold.h"
#include "data/store.h"
#include "log/log.h"
#include "status/perf.h"
#include "sync/alerts.h"
#include "sync/batches.h"
#include "sync/deletions.h"
#include "sync/gather.h"
#include "sync/plan.h"
#include "sync/run_counts.h"
#include "sync/snapshot.h"
#include "sync/tasks.h"
#include "sync/upsert.h"
#include "cloud/objects.h"

namespace vl {
namespace {

// The run status of a run whose tasks counted failed items (see EndRun).
constexpr const char* kRunFailures = "Failures";

struct Engine {
  std::mutex mu;            // guards background
  std::thread background;   // the current run's task sequence

  std::mutex doneMu;  // guards running
  std::condition_variable doneCv;
  bool running = false;  // the background thread has not finished its work

  std::mutex endMu;     // guards endedId; held while a run's end is set and saved
  std::string endedId;  // the last run whose end was set

  // The object counters when the current run was reset; written and read
  // only inside Run().Update (the run record's lock guards it).
  ObjectTally startTally;
};

// Never destroyed: a run may still be going when the process exits.
Engine& engine() {
  static Engine* e = new Engine;
  return *e;
}

bool isBusy(const SyncRun& r) { return r.Status == kRunRunning || r.Status == kRunStarting; }

void resetRecord(SyncRun& r) {
  r.Status = kRunStarting;
  r.StatusMessages.emplace();
  r.PercentComplete = 0;
  r.TotalTime = SyncTime{Time::NowUTC(), 0};
  r.Id = PseudoUuid();
  r.SyncTasks = SyncTasks{};
  for (SyncTaskField f : {&SyncTasks::GatherData, &SyncTasks::AddUpdateUsers, &SyncTasks::DeleteUsers,
                          &SyncTasks::AddUpdateGroups, &SyncTasks::DeleteGroups}) {
    SyncTask& t = r.SyncTasks.*f;
    t.Status = kTaskNotStarted;
    t.StatusMessages.emplace();
  }
  r.SyncTasks.GatherData.Items = 6;
  r.Counts = SyncCounts{};
  engine().startTally = ReadObjectTally();
}

void publishReset() {
  Run().SendStatus();
  Run().StartStatusNotifier();
}

// Sets the final state of run `runId` in one locked step and saves that
// state (a copy), then pushes the current record. A run is ended once: a
// second end of the same run (the background thread after EndStoppedRun)
// changes nothing.
void endRun(const std::string& runId, const std::function<void(SyncRun&)>& finalState) {
  Engine& e = engine();
  {
    std::lock_guard lock(e.endMu);
    if (e.endedId == runId) return;
    std::optional<SyncRun> final = Run().Update([&](SyncRun& r) -> std::optional<SyncRun> {
      if (r.Id != runId) return std::nullopt;
      finalState(r);
      CountsBetween(e.startTally, ReadObjectTally(), r.Counts);
      // The end fixes the running time: updateStatus keeps an ended run's,
      // so the saved record, the pushed one and any later push all agree.
      r.TotalTime.RuntimeSeconds = std::chrono::duration<double>(Time::Now().Sub(r.TotalTime.StartTime)).count();
      r.updateStatus();
      return r;
    });
    if (!final) return;
    e.endedId = runId;
    (void)final->Save();
    metrics::CountRunEnd(final->Status, final->TotalTime.StartTime.UnixMilli() / 1e3, final->TotalTime.RuntimeSeconds);
    AlertRunEnded(*final);
  }
  Run().SendStatus();
}

// The end of a run cut short by the service's stop; `cut` is the task that
// was going when it stopped, if any.
void stoppedState(SyncRun& r, SyncTaskField cut) {
  r.Status = kRunFailed;
  r.PercentComplete = 100;
  r.AddStatusMessage(kRunStoppedMessage);
  SyncTasks& t = r.SyncTasks;
  for (SyncTask* task : {&t.GatherData, &t.AddUpdateGroups, &t.AddUpdateUsers, &t.DeleteGroups, &t.DeleteUsers}) {
    if (task->Status == kTaskRunning || (cut != nullptr && task == &(t.*cut))) {
      task->Status = kTaskFailed;
      task->AddStatusMessage(kRunStoppedMessage);
    }
  }
}

void failedState(SyncRun& r) {
  r.Status = kRunFailed;
  r.PercentComplete = 100;
}

void writeSyncPerf(const PerfDataEntry& e) {
  syncPerf().Update([&](SyncServicePerformance& p) { p.SyncUsers = e; });
}

// The background sequence of one run.
void runTasks(const std::string& runId, GatheredSyncData data, std::shared_ptr<RunCredentials> cloud) {
  struct Step {
    const char* start;
    const char* done;
    const char* failedOn;
    SyncTaskField task;
    std::function<void()> run;
  };
  std::vector<Group> processed;
  const Step steps[] = {
      {"Sync adGroups start", "Sync adGroups done", "Sync Groups", &SyncTasks::AddUpdateGroups,
       [&] { processed = syncGroups(data.SelectedGroups, std::move(data.GroupDecisions), *cloud); }},
      {"Sync users start", "Sync users done", "Sync Users", &SyncTasks::AddUpdateUsers,
       [&] { syncUsers(std::move(data.DirectoryUsers), data.CachedUsers, processed, *cloud); }},
      {"Delete adGroups start", "Delete adGroups done", "Delete Groups", &SyncTasks::DeleteGroups,
       [&] { deleteGroups(data.GroupsToDelete, *cloud, data.GroupDeletionsHeld); }},
      {"Delete users start", "Delete users done", "Delete Users", &SyncTasks::DeleteUsers,
       [&] { deleteUsers(data.UsersToDelete, *cloud, data.UserDeletionsHeld); }},
  };
  for (const Step& step : steps) {
    if (runStopRequested()) {
      LogId(kInfo, runId, Sprintf("Sync stopped before %s: the service is stopping", step.failedOn), true);
      endRun(runId, [](SyncRun& r) { stoppedState(r, nullptr); });
      return;
    }
    LogId(kInfo, runId, step.start, true);
    step.run();
    LogId(kInfo, runId, step.done, true);
    // Items left unhandled by the stop: the task was cut short.
    const bool cut = runStopRequested() && Run().Update([&](SyncRun& r) {
      const SyncTask& t = r.SyncTasks.*step.task;
      return taskItemsProcessed(t) < t.Items;
    });
    if (cut) {
      LogId(kInfo, runId, Sprintf("Sync stopped on %s: the service is stopping", step.failedOn), true);
      endRun(runId, [&](SyncRun& r) { stoppedState(r, step.task); });
      return;
    }
    const bool failed = Run().Update([](SyncRun& r) { return r.Status == kRunFailed; });
    if (failed) {
      LogId(kInfo, runId, Sprintf("Sync Complete, failed on %s", step.failedOn), true);
      endRun(runId, [](SyncRun& r) { r.PercentComplete = 100; });
      return;
    }
  }
  // A run whose tasks counted failed items is not reported as a clean
  // success: it ends "Failures" rather than "Complete".
  const bool failures = Run().Update([](SyncRun& r) {
    const SyncTasks& t = r.SyncTasks;
    for (const SyncTask* task : {&t.AddUpdateGroups, &t.AddUpdateUsers, &t.DeleteGroups, &t.DeleteUsers}) {
      if (task->Status == kTaskFailures) return true;
    }
    return false;
  });
  LogId(kInfo, runId, failures ? "Sync Complete, Sync Failures occurred" : "Sync Complete", true);
  endRun(runId, [failures](SyncRun& r) { r.Status = failures ? kRunFailures : kRunComplete; });
}

// runTasks, made sure to end the run whatever escapes it.
void backgroundMain(GatheredSyncData data, std::shared_ptr<RunCredentials> cloud) {
  const std::string runId = CurrentRunId();
  try {
    runTasks(runId, std::move(data), std::move(cloud));
  } catch (const std::exception& e) {
    LogId(kError, runId, Sprintf("Sync aborted: %s", e.what()), true);
    endRun(runId, failedState);
  } catch (...) {
    LogId(kError, runId, "Sync aborted: unknown exception", true);
    endRun(runId, failedState);
  }
  // The run's data is gone now: its freed memory goes back to the system
  // rather than staying with the allocator until the next run.
  ReleaseFreeMemory();
  Engine& e = engine();
  {
    std::lock_guard lock(e.doneMu);
    e.running = false;
  }
  e.doneCv.notify_all();
}

void startBackground(GatheredSyncData data, std::shared_ptr<RunCredentials> cloud) {
  Engine& e = engine();
  std::lock_guard lock(e.mu);
  if (e.background.joinable()) e.background.join();
  {
    std::lock_guard done(e.doneMu);
    e.running = true;
  }
  e.background = std::thread(backgroundMain, std::move(data), std::move(cloud));
}

}  // namespace

// ---- orchestration

void WaitForSyncRun() {
  Engine& e = engine();
  std::lock_guard lock(e.mu);
  if (e.background.joinable()) e.background.join();
}

void StopSync() {
  if (!requestRunStop()) return;
  Log(kInfo, "Sync engine stopping: no new run starts, the current one ends after its requests in flight", true);
}

void ResumeSync() { clearRunStop(); }

bool WaitForSyncRunFor(std::chrono::milliseconds bound) {
  Engine& e = engine();
  {
    std::unique_lock lock(e.doneMu);
    if (!e.doneCv.wait_for(lock, bound, [&] { return !e.running; })) return false;
  }
  WaitForSyncRun();
  return true;
}

bool EndStoppedRun() {
  const std::string runId = Run().Update([](SyncRun& r) { return isBusy(r) ? r.Id : std::string(); });
  if (runId.empty()) return false;
  LogId(kInfo, runId, "Sync stopped: the service stopped before the run ended", true);
  endRun(runId, [](SyncRun& r) { stoppedState(r, nullptr); });
  return true;
}

SyncStart StartSync(SyncConfig config, SyncStartOptions options) {
  if (runStopRequested()) {
    Log(kInfo, "SyncStart() invoked while the service is stopping.  New sync will not be started.", true);
    return SyncStart::kStopping;
  }
  if (!options.RemovalRun) {
    if (const RemovalHold hold = GetRemovalHold(); hold.Held) {
      Log(kInfo, "SyncStart() invoked while syncing is paused.  New sync will not be started. " +
                     RemovalHoldMessage(hold), true);
      return SyncStart::kHeld;
    }
  }
  const bool started = Run().Update([](SyncRun& r) {
    if (isBusy(r)) return false;
    resetRecord(r);
    return true;
  });
  if (!started) {
    Log(kInfo, "SyncStart() invoked while is sync already running.  New sync will not be started.", true);
    return SyncStart::kBusy;
  }
  PerfTimer timer(writeSyncPerf, "vl::StartSync");
  publishReset();
  const std::string runId = CurrentRunId();
  if (!options.RemovalRun) {
    // A whole removal may have begun and ended between the check above and
    // the claim; this run must not create again what it deleted.
    if (const RemovalHold hold = GetRemovalHold(); hold.Held) {
      const std::string why = RemovalHoldMessage(hold);
      LogId(kInfo, runId, "Sync not started. " + why, true);
      endRun(runId, [&](SyncRun& r) {
        failedState(r);
        r.AddStatusMessage(why);
      });
      return SyncStart::kHeld;
    }
  }
  if (options.OnStarted) options.OnStarted();
  LogId(kInfo, runId, "Starting directory user sync to Vorn...", true);

  auto cloud = std::make_shared<RunCredentials>(config.VornConnParams);
  Result<GatheredSyncData> data = Fail("gathering did not finish");
  try {
    data = gatherSyncData(config, *cloud, options.RemovalRun);
  } catch (const std::exception& e) {
    data = Fail(Sprintf("gathering aborted: %s", e.what()));
  }
  if (!data) {
    LogId(kError, runId, Sprintf("Sync failed to gather sync data: %s", data.error().Text().c_str()), true);
    if (runStopRequested()) {
      endRun(runId, [](SyncRun& r) { stoppedState(r, nullptr); });
    } else {
      endRun(runId, failedState);
    }
    return SyncStart::kStarted;
  }

  Run().Update([&](SyncRun& r) {
    r.SyncTasks.AddUpdateUsers.Items = static_cast<int64_t>(data->DirectoryUsers.size());
    r.SyncTasks.DeleteUsers.Items = static_cast<int64_t>(data->UsersToDelete.size());
    r.SyncTasks.AddUpdateGroups.Items = static_cast<int64_t>(data->SelectedGroups.size());
    r.SyncTasks.DeleteGroups.Items = static_cast<int64_t>(data->GroupsToDelete.size());
    r.Status = kRunRunning;
  });
  setBatchSize(AppCfg().BatchSize);
  // The run's own copy, saved before the background task can end it.
  SyncRun running = Run().Snapshot();
  (void)running.Save();
  startBackground(std::move(*data), std::move(cloud));
  Run().SendStatus();
  return SyncStart::kStarted;
}

}  // namespace vl
