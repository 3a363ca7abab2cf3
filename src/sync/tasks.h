// Task bookkeeping of the current run, shared by the gathering step and the
// four tasks: marking a task running, finished or failed, summing its failed
// batch items, and the reach to the serving engine's run state (below).
// Everything works on Run() (sync/run_state.h) under its lock. Thread-safe.
#pragma once

#include <string>

#include "base/error.h"
#include "base/time.h"
#include "data/sync_run.h"

namespace vl {

class BatchWorkers;
class CurrentRun;

// A task of the run record, named by its member (&SyncTasks::AddUpdateUsers).
using SyncTaskField = SyncTask SyncTasks::*;

inline constexpr int kDefaultBatchSize = 500;

// Marks `task` and the run failed (100 %), pushes the run, logs
// "Sync Complete: Failed" and answers an error whose text is `message`.
Error reportFatalGatherDataErr(const std::string& message, SyncTaskField task);

// Sums the task's failed batch items; above zero the task becomes "Failures"
// with the status message "<n> <entity> failed".
void summarizeTask(SyncTaskField task, const std::string& entity);

// startTask marks the task "Running" from `start` and answers its batch
// counters (a shared handle); finishTask sets `status` (unless null), Done
// and the run time in seconds, then runs summarizeTask(task, entity).
BatchMap startTask(SyncTaskField task, const Time& start);
void finishTask(SyncTaskField task, const std::string& entity, const char* status = kTaskSuccess);

// ---- the serving engine's state (sync/engine.h)
//
// The functions below reach the state of the engine that serves the process
// (SyncEngine, registered from its construction to its Stop); the tasks of
// a run call them from wherever they are, without an engine handed down.
// Calling Run, runWorkers or setBatchSize with no engine serving is a
// programming error (the process aborts with a message); the others answer
// as if no run could be going.

// The current run's record and notifier.
CurrentRun& Run();
// The batch workers.
BatchWorkers& runWorkers();

// The batch size of the current run (500 before the first run); a run sets
// it from the application configuration (values below 1 mean the default).
int batchSize();
void setBatchSize(int configured);

// The service's stop (see StopSync, sync/engine.h): once requested, no
// gathering step, no batch and no further item of a batch starts.
// requestRunStop answers whether this call raised it. Thread-safe.
bool requestRunStop();
bool runStopRequested();

// The current run's id ("" before the first run). The run's cloud requests
// carry it in their RequestContext (cloud/request_context.h).
std::string CurrentRunId();

}  // namespace vl
