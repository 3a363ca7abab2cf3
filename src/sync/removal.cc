#include "sync/removal.h"

#include "base/task_group.h"
#include "data/sync_config.h"
#include "data/users.h"
#include "log/log.h"
#include "sync/engine.h"

namespace vl {
namespace {

TaskGroup& removalTasks() {
  static TaskGroup* tasks = new TaskGroup();  // never destroyed: used until exit
  return *tasks;
}

}  // namespace

void RemoveVornData() {
  if (auto st = ClearGroupAndUserCache(); !st) Log(kError, st.error().Text(), false);
  SyncConfig config = LoadSyncConfig();
  for (Option& option : config.GroupOptions) option.Selected = false;
  StartSync(std::move(config), SyncStartOptions{.RemovalRun = true});
}

void StartVornDataRemoval() { removalTasks().Go(RemoveVornData); }

void WaitForVornDataRemoval() { removalTasks().Wait(); }

}  // namespace vl
