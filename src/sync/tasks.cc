/*
 * Each function changes one SyncTask of the current run record inside Run().Update, and a value
 * returned from the lambda is passed back to the caller. The task is chosen through a pointer to a
 * member of SyncTasks. finishTask records the runtime and then calls summarizeTask, which runs as
 * its own update.
 */
#include "sync/tasks.h"

#include <chrono>
#include <cstdint>

#include "base/strings.h"
#include "log/log.h"
#include "sync/run_state.h"

namespace vl {

BatchMap startTask(SyncTaskField task, const Time& start) {
  return Run().Update([&](SyncRun& r) {
    SyncTask& t = r.SyncTasks.*task;
    t.Status = kTaskRunning;
    t.Time.StartTime = start;
    return t.Batches;
  });
}

void finishTask(SyncTaskField task, const std::string& entity, const char* status) {
  Run().Update([&](SyncRun& r) {
    SyncTask& t = r.SyncTasks.*task;
    if (status) t.Status = status;
    t.Done = true;
    // This is measured from the StartTime set by startTask and stored as fractional seconds, so
    // 2.5 s is stored as 2.5.
    t.Time.RuntimeSeconds = std::chrono::duration<double>(Time::Now().Sub(t.Time.StartTime)).count();
  });
  summarizeTask(task, entity);
}

void summarizeTask(SyncTaskField task, const std::string& entity) {
  Run().Update([&](SyncRun& r) {
    SyncTask& t = r.SyncTasks.*task;
    int64_t failed = 0;
    // Returning true keeps the walk going, so all batches are summed; failures of 2 and 3 give "5
    // users failed".
    t.Batches.Range([&](int, const SyncBatch& b) {
      failed += b.Failed;
      return true;
    });
    if (failed > 0) {
      t.Status = kTaskFailures;
      t.AddStatusMessage(Sprintf("%lld %s failed", static_cast<long long>(failed), entity.c_str()));
    }
  });
}

Error reportFatalGatherDataErr(const std::string& message, SyncTaskField task) {
  Run().Update([&](SyncRun& r) {
    SyncTask& t = r.SyncTasks.*task;
    t.Status = kTaskFailed;
    t.AddStatusMessage(message);
    // The failed task is shown with all its items processed.
    t.ProcessedItems = t.Items;
  });
  // The task's failure is pushed first; the run is then marked failed in a separate update.
  Run().SendStatus();
  const std::string runId = Run().Update([](SyncRun& r) {
    r.Status = kRunFailed;
    r.PercentComplete = 100;
    return r.Id;
  });
  LogId(kInfo, runId, "Sync Complete: Failed", Echo::kConsole);
  return Error(message);
}

}  // namespace vl
