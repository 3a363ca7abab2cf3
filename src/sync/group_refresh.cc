/*
 * Reads the directory with a configuration loaded before the read, then, under the update lock,
 * checks that the settings the read depends on are still the stored ones. On a mismatch the update
 * callback fails, `stale` is set, and the loop reads again with the newly loaded configuration, up
 * to kAttempts times.
 */
#include "sync/group_refresh.h"

#include <string>

#include "directory/objects.h"
#include "log/log.h"
#include "sync/engine.h"
#include "data/service_data.h"

namespace vl {
namespace {

constexpr int kAttempts = 3;

// What the group read depends on; equal texts mean an equal read.
std::string readSettings(const SyncConfig& c) {
  const ADConnParams& ad = c.ADConnParams;
  std::string out;
  for (const std::string& part :
       {ad.Host, ad.Port, ad.ADEncryptionSelected().Method, std::string(ad.ADTLSInsecureSkipVerify ? "1" : "0"),
        ad.BindUsername, ad.BindPassword, ad.BaseDN, c.GroupObjectClass(), c.GroupNameAttr(), c.UserObjectClass(),
        c.ExternalIdAttr()}) {
    // Each part is written as its byte length, a colon and the text, so parts cannot run together:
    // Host "ab" with Port "1" gives "2:ab1:1", while Host "a" with Port "b1" gives "1:a2:b1".
    out += std::to_string(part.size()) + ":" + part;
  }
  return out;
}

}  // namespace

Result<std::vector<Option>> RefreshGroupOptions(ConfigFile& configFile) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const SyncConfig readWith = LoadSyncConfig(configFile);
    auto all = GetGroupAndUserList(readWith);
    if (!all) {
      Log(kError, "Could not load group option list: " + all.error().Text(), Echo::kFileOnly);
      return std::unexpected(all.error());
    }
    std::vector<Option> fresh;
    fresh.reserve(all->Groups.size());
    for (const Group& g : all->Groups) fresh.push_back(optionFromGroup(g));

    bool stale = false;
    Status st = UpdateSyncConfig(configFile, [&](SyncConfig& config) -> Status {
      if (readSettings(config) != readSettings(readWith)) {
        stale = true;
        return Fail("the directory settings changed while the groups were read");
      }
      for (Option& option : fresh) {
        if (option.ObjectGUID.empty()) continue;
        // Every matching stored option overwrites Selected, so the last match decides; an option
        // without an ObjectGUID keeps what optionFromGroup set.
        for (const Option& old : config.GroupOptions) {
          if (old.ObjectGUID == option.ObjectGUID) option.Selected = old.Selected;
        }
      }
      config.GroupOptions = fresh;
      return Ok();
    });
    // Checked before st because the stale case also makes st a failure; only other update failures
    // end the refresh.
    if (stale) continue;
    if (!st) return std::unexpected(st.error());
    return fresh;
  }
  return Fail("the directory settings kept changing while the groups were read");
}

void StartGroupRefresh(ConfigFile& config) {
  refreshTasks().Go([&config] { (void)RefreshGroupOptions(config); });
}

void WaitForGroupRefresh() { refreshTasks().Wait(); }

}  // namespace vl
