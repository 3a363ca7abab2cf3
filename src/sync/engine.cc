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

#include "base/process_metrics.h"
#include "base/strings.h"
#include "data/app_config.h"
#include "data/crypto.h"
#include "data/print.h"
#include "data/removal_hold.h"
#include "data/store.h"
#include "log/log.h"
#include "status/perf.h"
#include "sync/batches.h"
#include "sync/deletions.h"
#include "sync/plan.h"
#include "sync/run_state.h"
#include "sync/snapshot.h"
#include "sync/tasks.h"
#include "sync/worker_pool.h"
#include "cloud/objects.h"

namespace vl {
namespace {

// The run status of a run whose tasks counted failed items (see EndRun).
constexpr const char* kRunFailures = "Failures";

// The engine serving the process: set by SyncEngine's constructor, cleared
// by its Stop. An atomic pointer rather than a mutex: it is read on every
// step of a run, and written only while no run can be going.
std::atomic<SyncEngine*> g_serving{nullptr};

[[noreturn]] void noEngine(const char* what) {
  std::fprintf(stderr, "vornlink: %s without a sync engine\n", what);
  std::abort();
}

}  // namespace

// The engine's state; its fields are reached through engine() below.
struct SyncEngine::State {
  explicit State(const Options& opts)
      : run(opts.status, opts.clock ? *opts.clock : SteadyClock()), workers(kMaxConcurrentBatches) {}

  CurrentRun run;
  std::atomic<bool> stop{false};            // the service's stop (requestRunStop)
  std::atomic<int> batchSize{kDefaultBatchSize};

  Mutex mu;                                  // guards background
  std::thread background GUARDED_BY(mu);    // the current run's task sequence

  Mutex doneMu;  // guards running
  std::condition_variable_any doneCv;
  bool running GUARDED_BY(doneMu) = false;  // the background thread has not finished its work

  Mutex endMu;                            // held while a run's end is set and saved
  std::string endedId GUARDED_BY(endMu);  // the last run whose end was set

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

std::string membersText(const NullableList<Shared<User>>& members) { return FormatPlusV(members); }
std::string groupsText(const NullableList<Shared<Group>>& groups) { return FormatPlusV(groups); }
const char* tf(bool b) { return b ? "true" : "false"; }

void logGroup(const std::string& runId, const char* what, const Group& g) {
  LogId(kInfo, runId,
        Sprintf("%s Attributes: id=%lld, externalId=%s, displayName=%s, distinguishedName=%s, device=%s, "
                "description=%s, members=%s",
                what, static_cast<long long>(g.Id), g.ExternalId.c_str(), g.DisplayName.c_str(),
                g.DistinguishedName.c_str(), tf(g.Device), g.Description.c_str(), membersText(g.Members).c_str()),
        false);
}

void logUser(const std::string& runId, const char* what, const User& u) {
  LogId(kInfo, runId,
        Sprintf("%s Attributes: id=%lld, externalId=%s, userName=%s, name=%s, emails=%s, phoneNumbers=%s, "
                "groups=%s",
                what, static_cast<long long>(u.Id), u.ExternalId.c_str(), u.UserName.c_str(),
                FormatV(u.Name).c_str(), FormatV(u.Emails).c_str(), FormatV(u.PhoneNumbers).c_str(),
                groupsText(u.Groups).c_str()),
        false);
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
       [&] { processed = syncGroups(data.SelectedGroups, *cloud); }},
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
void backgroundMain(Engine& engineState, GatheredSyncData data, std::shared_ptr<RunCredentials> cloud) {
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

// The gathering step's bookkeeping.
class Gathering {
 public:
  Gathering() : runId_(CurrentRunId()) { startTask(kTask, Time::NowUTC()); }

  const std::string& RunId() const { return runId_; }

  // Begins a step; with the service stopping, fails the gathering instead
  // (its error is to be returned).
  Status Step(const char* message) {
    if (runStopRequested()) return Fail(Fatal(kRunStoppedMessage, Error("the service is stopping")));
    LogId(kInfo, runId_, message, true);
    Run().Update([&](SyncRun& r) { (r.SyncTasks.*kTask).AddStatusMessage(message); });
    return Ok();
  }
  void Processed() {
    Run().Update([](SyncRun& r) { ++(r.SyncTasks.*kTask).ProcessedItems; });
  }
  // The fatal path: answers the error to return.
  Error Fatal(const char* message, const Error& cause) {
    Error out = reportFatalGatherDataErr(message, kTask);
    LogId(kError, runId_, Sprintf("%s: %s", message, cause.Text().c_str()), true);
    finishTask(kTask, "gatherSyncData", nullptr);
    return out;
  }
  Status Succeed() {
    if (auto st = Step("Done"); !st) return st;
    finishTask(kTask, "gatherSyncData", kTaskSuccess);
    return Ok();
  }

 private:
  static constexpr SyncTaskField kTask = &SyncTasks::GatherData;
  const std::string runId_;
};

Result<GatheredSyncData> gatherWith(const SyncConfig& config, RunCredentials& cloud, SyncStartOptions options);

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

SyncEngine::SyncEngine(Options opts) : state_(std::make_unique<State>(opts)) { g_serving.store(this); }

SyncEngine::~SyncEngine() { (void)Stop(std::chrono::steady_clock::now()); }

SyncEngine* SyncEngine::Serving() { return g_serving.load(); }

CurrentRun& SyncEngine::run() { return state_->run; }

bool SyncEngine::Stop(std::chrono::steady_clock::time_point deadline) {
  State& e = *state_;
  if (!e.stop.exchange(true)) {
    Log(kInfo, "Sync engine stopping: no new run starts, the current one ends after its requests in flight", true);
  }
  const bool settled = waitForBackgroundUntil(e, deadline);
  if (!settled) {
    Log(kError, "The sync run's requests did not end in time; the run is ended without them", true);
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
  Log(kInfo, "Sync engine stopping: no new run starts, the current one ends after its requests in flight", true);
}

bool WaitForSyncRunFor(std::chrono::milliseconds bound) {
  Engine* e = servingState();
  return e == nullptr || waitForBackgroundUntil(*e, std::chrono::steady_clock::now() + bound);
}

bool EndStoppedRun() {
  if (servingState() == nullptr) return false;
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
    data = gatherWith(config, *cloud, options);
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

// ---- gathering

namespace {

// The refresh of one kind of cache, entry by entry: each entry is read and
// decoded once (forEach), checked against its cloud record, which is taken
// out of `cloud` (so the two never both stand in full), and dropped, kept
// or written again (refresh, plan.h); the cloud objects left without an
// entry follow. Answers the listing as a second reading would find it.
// `save` writes a record and answers whether it was written (a failure is
// logged there, and the entry keeps what it held).
template <class T, class ForEach, class Refresh, class Save>
Result<CacheListing<T>> refreshCache(std::map<std::string, T> cloud, const char* prefix, const char* what,
                                     ForEach forEach, Refresh refresh, Save save) {
  CacheListing<T> listing;
  const size_t prefixLen = std::string_view(prefix).size();
  std::string extId;
  auto st = forEach([&](CacheEntry<T>& entry) {
    extId.assign(entry.Key, prefixLen);
    auto node = cloud.extract(extId);
    if (node.empty()) {
      // A complete listing of the cloud no longer holds the object.
      Log(kInfo, Sprintf("%s no longer in Vorn, removing from app cache: %s", what, entry.Key.c_str()), false);
      if (processDelete(entry.Key)) return;  // else logged, and the entry stays
    } else {
      T& record = node.mapped();
      if (refresh(record, viewOf(entry)) == RefreshAction::kWrite && save(record)) {
        listing.Add(std::move(entry.Key), std::move(record));
        return;
      }
    }
    listing.Add(std::move(entry));
  });
  if (!st) return Fail(st.error());
  for (auto& [id, record] : cloud) {
    if (refresh(record, CacheEntryView<T>{}) == RefreshAction::kWrite && save(record)) {
      listing.Add(prefix + id, std::move(record));
    }
  }
  return listing;
}

Result<CacheListing<Group>> refreshGroupCache(RunCredentials& cloudConn, const RequestContext& ctx,
                                              const std::map<std::string, Group>& directoryGroupsByExtId) {
  if (!DB()) return Fail("the data store is not open", ErrorKind::kIO);
  VornListing<Group> cloud = GetVornGroups(cloudConn.Params(), ctx);
  if (!cloud.Outcome) return Fail(cloud.Outcome.error());
  return refreshCache<Group>(
      std::move(cloud.Items), kGroupKeyPrefix, "Group", ForEachCachedGroup,
      [&](Group& g, const CacheEntryView<Group>& e) { return refreshGroup(g, e, directoryGroupsByExtId); },
      // A failure is logged by Save and does not stop the refresh.
      [](const Group& g) { return g.Save().has_value(); });
}

Result<CacheListing<User>> refreshUserCache(RunCredentials& cloudConn, const RequestContext& ctx,
                                            const Result<std::set<std::string>>& directoryUserIds) {
  if (!DB()) return Fail("the data store is not open", ErrorKind::kIO);
  VornListing<User> cloud = GetVornUsers(cloudConn.Params(), ctx);
  if (!cloud.Outcome) return Fail(cloud.Outcome.error());
  if (!directoryUserIds) {
    Log(kError, "Error getting all users from AD, returning empty user list.", true);
    return Fail(directoryUserIds.error());
  }
  return refreshCache<User>(
      std::move(cloud.Items), kUserKeyPrefix, "User", ForEachCachedUser,
      [&](User& u, const CacheEntryView<User>& e) { return refreshUser(u, e, *directoryUserIds); },
      [](User& u) {
        if (auto st = u.Save(); !st) {
          Log(kError,
              Sprintf("Could not save user to cache, Directory UUID: %s, Vorn ID: %lld, error: %s",
                      u.ExternalId.c_str(), static_cast<long long>(u.Id), st.error().Text().c_str()),
              false);
          return false;
        }
        return true;
      });
}

}  // namespace

Result<std::map<std::string, Group>> GetFilteredVornGroupList(const SyncConfig& config) {
  RunCredentials cloud(config.VornConnParams);
  auto groups = refreshGroupCache(cloud, {}, DirectoryGroupsByExtId());
  if (!groups) return Fail(groups.error());
  return std::move(static_cast<std::map<std::string, Group>&>(*groups));
}

Result<std::map<std::string, User>> GetFilteredVornUserList(const SyncConfig& config) {
  RunCredentials cloud(config.VornConnParams);
  auto users = refreshUserCache(cloud, {}, DirectoryUserIds(config));
  if (!users) return Fail(users.error());
  return std::move(static_cast<std::map<std::string, User>&>(*users));
}

Result<GatheredSyncData> gatherSyncData(const SyncConfig& config, SyncStartOptions options) {
  RunCredentials cloud(config.VornConnParams);
  return gatherWith(config, cloud, options);
}

namespace {

// Up to ten DNs, for a log line.
std::string someDNs(const std::vector<std::string>& dns) {
  std::string out;
  for (size_t i = 0; i < dns.size() && i < 10; ++i) out += (i == 0 ? "" : "; ") + dns[i];
  if (dns.size() > 10) out += "; ...";
  return out;
}

// Entries without an external id: logged once, and the deletions they make
// unsafe held back.
void holdForMissingIds(const DirectorySnapshot& dir, const SyncConfig& config, const std::string& runId,
                       GatheredSyncData& out) {
  const DirectorySnapshot::MissingIds m = dir.Missing(config);
  const size_t total = m.GroupDNs.size() + m.UserDNs.size();
  if (total == 0) return;
  std::vector<std::string> dns = m.GroupDNs;
  dns.insert(dns.end(), m.UserDNs.begin(), m.UserDNs.end());
  LogId(kError, runId,
        Sprintf("Left out of this run: %zu directory entries without an external id (attribute \"%s\"), "
                "%zu groups and %zu users: %s",
                total, config.ExternalIdAttr().c_str(), m.GroupDNs.size(), m.UserDNs.size(), someDNs(dns).c_str()),
        true);
  const DeletionHolds held = missingIdHolds(m, config.ExternalIdAttr());
  out.GroupDeletionsHeld = held.Groups;
  out.UserDeletionsHeld = held.Users;
}

// The deletion limit: when either kind would exceed it, nothing is deleted.
void holdForDeletionLimit(const DeletionLimit& limit, const std::string& runId, GatheredSyncData& out) {
  const auto groups = static_cast<int64_t>(out.GroupsToDelete.size());
  const auto users = static_cast<int64_t>(out.UsersToDelete.size());
  const auto cachedGroups = static_cast<int64_t>(out.CachedGroups.size());
  const auto cachedUsers = static_cast<int64_t>(out.CachedUsers.size());
  const DeletionHolds held = deletionLimitHolds(limit, groups, cachedGroups, users, cachedUsers);
  if (held.Groups.empty()) return;
  if (out.GroupDeletionsHeld.empty()) out.GroupDeletionsHeld = held.Groups;
  if (out.UserDeletionsHeld.empty()) out.UserDeletionsHeld = held.Users;
  LogId(kError, runId, out.UserDeletionsHeld, true);
  LogId(kError, runId, out.GroupDeletionsHeld, true);
}

Result<GatheredSyncData> gatherWith(const SyncConfig& config, RunCredentials& cloud, SyncStartOptions options) {
  Gathering g;
  const std::string& runId = g.RunId();
  GatheredSyncData out;

  // One read of the directory serves every question of this run.
  if (auto st = g.Step("Get selected directory groups"); !st) return Fail(st.error());
  if (!options.RemovalRun && !config.GroupOptionsUnreadable.empty()) {
    // Not the same as nothing selected: deleting on it would delete everything.
    return Fail(g.Fatal("Fatal Error: Could not read the selected groups", Error(config.GroupOptionsUnreadable)));
  }
  const DirectorySnapshot dir = ReadDirectory(config);
  out.SelectedGroups = dir.SelectedGroups(config);
  for (const auto& [id, group] : out.SelectedGroups) logGroup(runId, "AD Group", group);
  g.Processed();

  if (auto st = g.Step("Get filtered directory users"); !st) return Fail(st.error());
  if (!dir.Outcome) return Fail(g.Fatal("Fatal Error: Could not get users from AD/LDAP", dir.Outcome.error()));
  out.DirectoryUsers = dir.FilteredUsers(config);
  for (const User& user : out.DirectoryUsers) logUser(runId, "AD User", user);
  if (!options.RemovalRun) holdForMissingIds(dir, config, runId, out);
  g.Processed();

  if (auto st = g.Step("Get group list from Vorn"); !st) return Fail(st.error());
  auto groups = refreshGroupCache(cloud, {runId}, dir.GroupsByExtId());
  if (!groups) return Fail(g.Fatal("Fatal Error: Could not get adGroups from Vorn", groups.error()));
  out.CachedGroups = std::move(*groups);
  for (const auto& [key, group] : out.CachedGroups) logGroup(runId, "Vorn Group", group);
  g.Processed();

  if (auto st = g.Step("Get user list from Vorn"); !st) return Fail(st.error());
  auto users = refreshUserCache(cloud, {runId}, dir.UserIds());
  if (!users) return Fail(g.Fatal("Fatal Error: Could not get users from Vorn", users.error()));
  out.CachedUsers = std::move(*users);
  for (const auto& [key, user] : out.CachedUsers) logUser(runId, "Vorn User", user);
  g.Processed();

  // The departed objects are decided on the cache listings just read (no
  // other writer touches the cache while a run gathers), so the listing
  // errors have already failed the run above.
  if (auto st = g.Step("Find adGroups that should be deleted in Vorn"); !st) return Fail(st.error());
  out.GroupsToDelete = departedGroups(out.CachedGroups, out.SelectedGroups);
  for (const Group& group : out.GroupsToDelete) logGroup(runId, "To Delete AD Group", group);
  g.Processed();

  if (auto st = g.Step("Find users that should be deleted in Vorn"); !st) return Fail(st.error());
  out.UsersToDelete = departedUsers(out.CachedUsers, out.DirectoryUsers);
  for (const User& user : out.UsersToDelete) logUser(runId, "To Delete AD User", user);
  if (!options.RemovalRun) holdForDeletionLimit(AppCfg().DeletionLimit, runId, out);
  if (!out.GroupDeletionsHeld.empty()) out.GroupsToDelete.clear();
  if (!out.UserDeletionsHeld.empty()) out.UsersToDelete.clear();
  g.Processed();

  if (auto st = g.Succeed(); !st) return Fail(st.error());
  return out;
}

}  // namespace

}  // namespace vl
