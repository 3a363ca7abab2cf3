// DESIGN: threads of a sync run.
//
//  - StartSync runs on its caller's thread (a web request, the schedule's
//    tick loop, the cloud-data removal task). Under the run record's lock it
//    checks that no run is starting or running and resets the record, in one
//    step, so of two simultaneous callers exactly one starts a run. The
//    gathering step then runs on the same thread.
//  - The status notifier (sync/run_state.h) pushes the record every 300 ms
//    from its own threads until the run reaches 100 %.
//  - If gathering succeeds, one background thread runs the four tasks in
//    sequence. It belongs to the engine (SyncEngine) and is joined before
//    the next run's background thread starts (by then it has at most its
//    final push left), by WaitForSyncRun, or by the engine's Stop.
//  - Each task queues its batches, in order, to the engine's 20 long-lived
//    batch workers (sync/worker_pool.h) and waits for all of them before the
//    next task begins (sync/batches.h), so deletions never overlap additions.
//  - The removal and group refresh tasks run on the engine's task groups.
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
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "base/allocator.h"
#include "base/process_metrics.h"
#include "base/strings.h"
#include "data/app_config.h"
#include "util/crypto.h"
#include "codec/print.h"
#include "data/removal_hold.h"
#include "data/service_data.h"
#include "store/store.h"
#include "log/log.h"
#include "base/perf_timer.h"
#include "sync/alerts.h"
#include "sync/batches.h"
#include "sync/deletions.h"
#include "sync/gather.h"
#include "sync/outcomes.h"
#include "sync/plan.h"
#include "sync/run_counts.h"
#include "sync/run_state.h"
#include "sync/schedule.h"
#include "sync/snapshot.h"
#include "sync/tasks.h"
#include "sync/upsert.h"
#include "sync/worker_pool.h"
#include "cloud/objects.h"

namespace vl {
namespace {

// The run status of a run whose tasks counted failed items (see EndRun).
constexpr const char* kRunFailures = "Failures";

// The engine serving the process: set by SyncEngine's constructor, cleared
// by its Stop. The operations on a run are free functions (StartSync, Run(),
// the tasks' steps), called from the handlers, the schedule and the run's
// own threads; they act on the engine registered here, which owns all their
// state. An atomic pointer rather than a mutex: it is read on every step of
// a run, and written only while no run can be going.
std::atomic<SyncEngine*> g_serving{nullptr};

[[noreturn]] void noEngine(const char* what) {
  std::fprintf(stderr, "vornlink: %s without a sync engine\n", what);
  std::abort();
}

}  // namespace

// The engine's state; its fields are reached through engine() below.
struct SyncEngine::State {
  explicit State(const Options& opts)
      : data(*opts.data),
        run(opts.status, opts.clock ? *opts.clock : SteadyClock()),
        wallClock(opts.clock != nullptr && !opts.wallOrigin.IsZero() ? opts.clock : nullptr),
        wallOrigin(opts.wallOrigin),
        renewals(opts.renewals ? *opts.renewals : ownRenewals),
        alerts(opts.alerts),
        cloud(opts.cloud),
        workers(kMaxConcurrentBatches) {}

  ServiceData& data;
  CurrentRun run;
  Clock* const wallClock;  // null: grace periods use the system's wall time
  const Time wallOrigin;
  TokenRenewals ownRenewals;  // used when the options name none
  TokenRenewals& renewals;
  AlertSender* const alerts;  // null: no alerts
  const CloudClientOptions* const cloud;  // null: the defaults
  std::atomic<bool> stop{false};            // the service's stop (requestRunStop)
  std::atomic<int> batchSize{kDefaultBatchSize};

  Mutex mu;                                  // guards background
  std::thread background GUARDED_BY(mu);    // the current run's task sequence

  Mutex doneMu;  // guards running
  std::condition_variable_any doneCv;
  bool running GUARDED_BY(doneMu) = false;  // the background thread has not finished its work

  Mutex endMu;                            // held while a run's end is set and saved
  std::string endedId GUARDED_BY(endMu);  // the last run whose end was set

  // The object counters when the current run was reset; written and read
  // only inside run.Update (the run record's lock guards it).
  ObjectTally startTally;
  OutcomeCollector outcomes;  // the current run's per-object outcomes

  ScheduleSlot schedule;  // the service's schedule (sync/schedule.h)
  TaskGroup removals;   // the cloud data removal's start (sync/removal.h)
  TaskGroup refreshes;  // group list refreshes (sync/group_refresh.h)
  BatchWorkers workers;  // last: stopped after everything that submits to it
};

namespace {

using Engine = SyncEngine::State;

Engine& engine(const char* what = "a sync run") {
  SyncEngine* e = g_serving.load();
  if (e == nullptr) noEngine(what);
  return e->state();
}

// The serving engine's state, or null.
Engine* servingState() {
  SyncEngine* e = g_serving.load();
  return e ? &e->state() : nullptr;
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
  engine().outcomes.Reset();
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
    MutexLock lock(e.endMu);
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
    if (auto st = SaveRunOutcomes(e.data.store, e.outcomes.Take(runId, final->Counts.Unchanged)); !st) {
      LogId(kError, runId, "Could not save the run's outcomes: " + st.error().Text(), Echo::kConsole);
    }
    (void)final->Save(e.data.store);
    metrics::CountRunEnd(final->Status, final->TotalTime.StartTime.UnixMilli() / 1e3, final->TotalTime.RuntimeSeconds);
    // Every run that got to its end resets the schedule's missed-run watch.
    if (final->Status != kRunFailed) NoteSyncRunEnded();
    if (e.alerts != nullptr) e.alerts->RunEnded(*final);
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
       [&] { syncUsers(std::move(data.DirectoryUsers), data.CachedUsers, processed, *cloud, data.ReturningUsers); }},
      {"Delete adGroups start", "Delete adGroups done", "Delete Groups", &SyncTasks::DeleteGroups,
       [&] { deleteGroups(data.GroupsToDelete, *cloud, data.GroupDeletionsHeld); }},
      {"Delete users start", "Delete users done", "Delete Users", &SyncTasks::DeleteUsers,
       [&] {
         deleteUsers(data.UsersToDelete, *cloud, data.UserDeletionsHeld, data.UsersToSuspend, data.SuspendedAt,
                     data.DeleteAfter);
       }},
  };
  for (const Step& step : steps) {
    // The approval of held deletions adds and updates nothing.
    if (data.DeletionsOnly && (step.task == &SyncTasks::AddUpdateGroups || step.task == &SyncTasks::AddUpdateUsers)) {
      continue;
    }
    if (runStopRequested()) {
      LogId(kInfo, runId, Sprintf("Sync stopped before %s: the service is stopping", step.failedOn), Echo::kConsole);
      endRun(runId, [](SyncRun& r) { stoppedState(r, nullptr); });
      return;
    }
    LogId(kInfo, runId, step.start, Echo::kConsole);
    step.run();
    LogId(kInfo, runId, step.done, Echo::kConsole);
    // Items left unhandled by the stop: the task was cut short.
    const bool cut = runStopRequested() && Run().Update([&](SyncRun& r) {
      const SyncTask& t = r.SyncTasks.*step.task;
      return taskItemsProcessed(t) < t.Items;
    });
    if (cut) {
      LogId(kInfo, runId, Sprintf("Sync stopped on %s: the service is stopping", step.failedOn), Echo::kConsole);
      endRun(runId, [&](SyncRun& r) { stoppedState(r, step.task); });
      return;
    }
    const bool failed = Run().Update([](SyncRun& r) { return r.Status == kRunFailed; });
    if (failed) {
      LogId(kInfo, runId, Sprintf("Sync Complete, failed on %s", step.failedOn), Echo::kConsole);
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
  LogId(kInfo, runId, failures ? "Sync Complete, Sync Failures occurred" : "Sync Complete", Echo::kConsole);
  endRun(runId, [failures](SyncRun& r) { r.Status = failures ? kRunFailures : kRunComplete; });
}

// runTasks, made sure to end the run whatever escapes it.
void backgroundMain(Engine& engineState, GatheredSyncData data, std::shared_ptr<RunCredentials> cloud) {
  const std::string runId = CurrentRunId();
  try {
    runTasks(runId, std::move(data), std::move(cloud));
  } catch (const std::exception& e) {
    LogId(kError, runId, Sprintf("Sync aborted: %s", e.what()), Echo::kConsole);
    endRun(runId, failedState);
  } catch (...) {
    LogId(kError, runId, "Sync aborted: unknown exception", Echo::kConsole);
    endRun(runId, failedState);
  }
  // The run's data is gone now: its freed memory goes back to the system
  // rather than staying with the allocator until the next run.
  ReleaseFreeMemory();
  {
    MutexLock lock(engineState.doneMu);
    engineState.running = false;
  }
  engineState.doneCv.notify_all();
}

void startBackground(GatheredSyncData data, std::shared_ptr<RunCredentials> cloud) {
  Engine& e = engine();
  MutexLock lock(e.mu);
  if (e.background.joinable()) e.background.join();
  {
    MutexLock done(e.doneMu);
    e.running = true;
  }
  e.background = std::thread(backgroundMain, std::ref(e), std::move(data), std::move(cloud));
}

}  // namespace

// ---- the engine and the reach to its state

namespace {

void joinBackground(Engine& e) {
  MutexLock lock(e.mu);
  if (e.background.joinable()) e.background.join();
}

bool waitForBackgroundUntil(Engine& e, std::chrono::steady_clock::time_point deadline) {
  {
    MutexLock lock(e.doneMu);
    while (e.running) {
      if (e.doneCv.wait_until(e.doneMu, deadline) == std::cv_status::timeout && e.running) return false;
    }
  }
  joinBackground(e);
  return true;
}

}  // namespace

SyncEngine::SyncEngine(Options opts) {
  if (opts.data == nullptr) noEngine("a sync engine without the service's data");
  state_ = std::make_unique<State>(opts);
  g_serving.store(this);
}

SyncEngine::~SyncEngine() { (void)Stop(std::chrono::steady_clock::now()); }

SyncEngine* SyncEngine::Serving() { return g_serving.load(); }

CurrentRun& SyncEngine::run() { return state_->run; }

bool SyncEngine::Stop(std::chrono::steady_clock::time_point deadline) {
  State& e = *state_;
  // The schedule first, so it starts no run any more (the service has
  // stopped it already; a test's engine may not have).
  ShutdownSchedule(e.schedule);
  if (!e.stop.exchange(true)) {
    Log(kInfo, "Sync engine stopping: no new run starts, the current one ends after its requests in flight", Echo::kConsole);
  }
  const bool settled = waitForBackgroundUntil(e, deadline);
  if (!settled) {
    Log(kError, "The sync run's requests did not end in time; the run is ended without them", Echo::kConsole);
  }
  SyncEngine* self = this;
  if (g_serving.load() == self) (void)EndStoppedRun();
  // A removal or refresh still going ends soon: no run starts any more.
  e.removals.Wait();
  e.refreshes.Wait();
  joinBackground(e);  // the stopped run's thread saves nothing more; its requests end on their own
  e.run.StopStatusNotifier();
  e.workers.Stop();
  g_serving.compare_exchange_strong(self, nullptr);
  return settled;
}

CurrentRun& Run() { return engine("the current run").run; }

BatchWorkers& runWorkers() { return engine("the batch workers").workers; }

OutcomeCollector& runOutcomes() { return engine("the run's outcomes").outcomes; }
Time SyncWallTime() {
  Engine* e = servingState();
  if (e == nullptr || e->wallClock == nullptr) return Time::NowUTC();
  return e->wallOrigin.Add(std::chrono::duration_cast<Time::Nanos>(e->wallClock->Now().time_since_epoch()));
}

ScheduleSlot* servingScheduleSlot() {
  Engine* e = servingState();
  return e ? &e->schedule : nullptr;
}

TokenRenewals& runRenewals() { return engine("a cloud request").renewals; }

ServiceData& runData() { return engine("the service's data").data; }

ServiceData* servingData() {
  Engine* e = servingState();
  return e ? &e->data : nullptr;
}

AlertSender* runAlerts() {
  Engine* e = servingState();
  return e ? e->alerts : nullptr;
}

const CloudClientOptions* runCloudClient() {
  Engine* e = servingState();
  return e ? e->cloud : nullptr;
}

TaskGroup& removalTasks() { return engine("a removal").removals; }

TaskGroup& refreshTasks() { return engine("a group refresh").refreshes; }

int batchSize() {
  Engine* e = servingState();
  return e ? e->batchSize.load() : kDefaultBatchSize;
}

void setBatchSize(int configured) {
  engine("the batch size").batchSize.store(configured > 0 ? configured : kDefaultBatchSize);
}

bool requestRunStop() {
  Engine* e = servingState();
  return e != nullptr && !e->stop.exchange(true);
}

bool runStopRequested() {
  Engine* e = servingState();
  return e == nullptr || e->stop.load();
}

std::string CurrentRunId() {
  Engine* e = servingState();
  return e ? e->run.Update([](SyncRun& r) { return r.Id; }) : std::string();
}

// ---- orchestration

void WaitForSyncRun() {
  if (Engine* e = servingState()) joinBackground(*e);
}

void StopSync() {
  if (!requestRunStop()) return;
  Log(kInfo, "Sync engine stopping: no new run starts, the current one ends after its requests in flight", Echo::kConsole);
}

bool WaitForSyncRunFor(std::chrono::milliseconds bound) {
  Engine* e = servingState();
  return e == nullptr || waitForBackgroundUntil(*e, std::chrono::steady_clock::now() + bound);
}

bool EndStoppedRun() {
  if (servingState() == nullptr) return false;
  const std::string runId = Run().Update([](SyncRun& r) { return isBusy(r) ? r.Id : std::string(); });
  if (runId.empty()) return false;
  LogId(kInfo, runId, "Sync stopped: the service stopped before the run ended", Echo::kConsole);
  endRun(runId, [](SyncRun& r) { stoppedState(r, nullptr); });
  return true;
}

SyncStart StartSync(SyncConfig config, SyncStartOptions options) {
  if (runStopRequested()) {
    Log(kInfo, "SyncStart() invoked while the service is stopping.  New sync will not be started.", Echo::kConsole);
    return SyncStart::kStopping;
  }
  if (!options.RemovalRun) {
    if (const RemovalHold hold = GetRemovalHold(runData().store); hold.Held) {
      Log(kInfo, "SyncStart() invoked while syncing is paused.  New sync will not be started. " +
                     RemovalHoldMessage(hold), Echo::kConsole);
      return SyncStart::kHeld;
    }
  }
  const bool started = Run().Update([](SyncRun& r) {
    if (isBusy(r)) return false;
    resetRecord(r);
    return true;
  });
  if (!started) {
    Log(kInfo, "SyncStart() invoked while is sync already running.  New sync will not be started.", Echo::kConsole);
    return SyncStart::kBusy;
  }
  PerfTimer timer(writeSyncPerf, "vl::StartSync");
  publishReset();
  const std::string runId = CurrentRunId();
  if (!options.RemovalRun) {
    // A whole removal may have begun and ended between the check above and
    // the claim; this run must not create again what it deleted.
    if (const RemovalHold hold = GetRemovalHold(runData().store); hold.Held) {
      const std::string why = RemovalHoldMessage(hold);
      LogId(kInfo, runId, "Sync not started. " + why, Echo::kConsole);
      endRun(runId, [&](SyncRun& r) {
        failedState(r);
        r.AddStatusMessage(why);
      });
      return SyncStart::kHeld;
    }
  }
  if (options.OnStarted) options.OnStarted();
  LogId(kInfo, runId, "Starting directory user sync to Vorn...", Echo::kConsole);

  auto cloud = std::make_shared<RunCredentials>(config.VornConnParams, engine().renewals, &engine().data.config,
                                                engine().cloud);
  Result<GatheredSyncData> data = Fail("gathering did not finish");
  try {
    data = gatherSyncData(config, *cloud, options.RemovalRun, options.Approved.get());
  } catch (const std::exception& e) {
    data = Fail(Sprintf("gathering aborted: %s", e.what()));
  }
  if (!data) {
    LogId(kError, runId, Sprintf("Sync failed to gather sync data: %s", data.error().Text().c_str()), Echo::kConsole);
    if (runStopRequested()) {
      endRun(runId, [](SyncRun& r) { stoppedState(r, nullptr); });
    } else {
      endRun(runId, failedState);
    }
    return SyncStart::kStarted;
  }

  Run().Update([&](SyncRun& r) {
    const bool upserts = !data->DeletionsOnly;
    r.SyncTasks.AddUpdateUsers.Items = upserts ? static_cast<int64_t>(data->DirectoryUsers.size()) : 0;
    r.SyncTasks.DeleteUsers.Items = static_cast<int64_t>(data->UsersToDelete.size() + data->UsersToSuspend.size());
    r.SyncTasks.AddUpdateGroups.Items = upserts ? static_cast<int64_t>(data->SelectedGroups.size()) : 0;
    r.SyncTasks.DeleteGroups.Items = static_cast<int64_t>(data->GroupsToDelete.size());
    r.Status = kRunRunning;
  });
  setBatchSize(runData().config.Get().BatchSize);
  // The run's own copy, saved before the background task can end it.
  SyncRun running = Run().Snapshot();
  (void)running.Save(runData().store);
  startBackground(std::move(*data), std::move(cloud));
  Run().SendStatus();
  return SyncStart::kStarted;
}

}  // namespace vl
