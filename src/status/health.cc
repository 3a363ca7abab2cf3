#include "status/health.h"

#include "data/sync_config.h"
#include "directory/connection.h"
#include "directory/tcp_probe.h"
#include "cloud/objects.h"

namespace vl {

HealthStats LoadHealthStats() {
  const SyncConfig cfg = LoadSyncConfig();
  HealthStats h;
  h.Vorn.AuthStatus = GetCurrentUser(cfg.VornConnParams).StatusCode;
  h.Vorn.Ping = ReachableTCPHost(cfg.VornConnParams.Host, cfg.VornConnParams.Port);
  h.ActiveDirectory.Ping = ReachableTCPHost(cfg.ADConnParams.Host, cfg.ADConnParams.Port);
  h.ActiveDirectory.Auth = ADAuthSuccess(cfg.ADConnParams);
  return h;
}

}  // namespace vl
