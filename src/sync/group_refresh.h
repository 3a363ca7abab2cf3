// The directory group list of the filter form, refreshed without reverting
// a concurrent save: the directory is read outside the sync configuration's
// update lock, and the result is merged into a freshly loaded configuration
// under it (UpdateSyncConfig), so a setup form saved while the directory
// answers keeps what it saved, group selections included.
//
// Thread-safe. Background refreshes belong to the sync engine's task group.
#pragma once

#include <vector>

#include "base/error.h"
#include "data/sync_config.h"

namespace vl {

// Reads the directory's groups with the configuration stored in `config`,
// then, under
// the update lock: keeps the stored selection of every group whose
// ObjectGUID is unchanged (the last matching stored option decides), makes
// the fresh list the group filter list and saves. When the settings that
// decide the read (directory connection, base DN, object classes, group
// name and external id attributes) changed while the directory was read,
// the read is repeated with the new ones (three attempts, then a kGeneric
// error and nothing saved). A failed directory read ("Could not load group
// option list: <error>" at ERROR, log file only) leaves the store untouched.
// Answers the saved list.
Result<std::vector<Option>> RefreshGroupOptions(ConfigFile& config);
// RefreshGroupOptions on a task of the serving engine's own; the result is
// not looked at. `config` must outlive the engine.
void StartGroupRefresh(ConfigFile& config);
// Waits for the background refreshes started so far (tests).
void WaitForGroupRefresh();

}  // namespace vl
