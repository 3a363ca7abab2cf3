/*
 * Starts a sync run that deletes the program's cloud data by giving the engine a configuration
 * with no group selected, and reports the engine's start answer to the caller once. The hold, the
 * cache clearing and the schedule stop run inside the engine's OnStarted callback, so they happen
 * only after the run is claimed.
 */
#include "sync/removal.h"

#include <future>
#include <memory>
#include <utility>

#include "base/time.h"
#include "data/removal_hold.h"
#include "data/sync_config.h"
#include "data/users.h"
#include "log/log.h"
#include "sync/engine.h"
#include "sync/schedule.h"
#include "data/service_data.h"

namespace vl {
namespace {

// The removal's first effects, once its run is claimed.
void holdSyncing() {
  // Each step's failure is only logged, and the following steps still run.
  if (auto st = SetRemovalHold(runData().store, Time::NowUTC()); !st) {
    Log(kError, "Could not store the removal hold: " + st.error().Text(), Echo::kConsole);
  }
  if (auto st = ClearGroupAndUserCache(runData().store); !st) Log(kError, st.error().Text(), Echo::kFileOnly);
  if (GetNextSync().ScheduleEnabled) {
    StopSyncSchedule();
    Log(kInfo, "Sync schedule turned off: the removal of Vorn groups and users started", Echo::kConsole);
  }
}

}  // namespace

SyncStart RemoveVornData(const std::function<void(SyncStart)>& began) {
  SyncConfig config = LoadSyncConfig(runData().config);
  for (Option& option : config.GroupOptions) option.Selected = false;
  // `told` makes `began` hear one answer: from OnStarted when the run is claimed, otherwise the
  // outcome StartSync returns.
  bool told = false;
  auto tell = [&](SyncStart outcome) {
    told = true;
    if (began) began(outcome);
  };
  SyncStartOptions options{.RemovalRun = true, .OnStarted = [&] {
                             holdSyncing();
                             tell(SyncStart::kStarted);
                           }};
  const SyncStart outcome = StartSync(std::move(config), std::move(options));
  if (!told) tell(outcome);
  return outcome;
}

SyncStart StartVornDataRemoval() {
  // Shared so the task's copy keeps the promise alive. get() blocks only until RemoveVornData
  // first calls `began`, while the run goes on in the task.
  auto began = std::make_shared<std::promise<SyncStart>>();
  std::future<SyncStart> answer = began->get_future();
  removalTasks().Go([began] { RemoveVornData([&](SyncStart outcome) { began->set_value(outcome); }); });
  return answer.get();
}

void WaitForVornDataRemoval() { removalTasks().Wait(); }

}  // namespace vl
