#include "sync/run_credentials.h"

#include <algorithm>
#include <chrono>

#include "cloud/tokens.h"

namespace vl {
namespace {

// Renewed a little before it expires (a quarter of its lifetime, at most
// 30 s), so a request in flight does not arrive with a token the cloud has
// just expired.
bool needsRenewal(const OAuth& auth, Time now) {
  const auto lifetime = auth.ExpireDate.Sub(auth.GrantDate);
  const auto margin =
      std::clamp<std::chrono::nanoseconds>(lifetime / 4, std::chrono::nanoseconds(0), std::chrono::seconds(30));
  return auth.AccessToken.empty() || auth.ExpireDate.Sub(now) < margin;
}

}  // namespace

VornConnParams RunCredentials::Params() {
  const RequestContext ctx = Context("");
  VornConnParams current;
  {
    MutexLock lock(mu_);
    if (!needsRenewal(params_.Auth, ctx.Now())) return params_;
    current = params_;
  }
  // Renewed without the lock: callers that meet here share one grant in
  // the service's renewals. A renewal that fails leaves the parameters as they
  // are, so the request reports the failure itself.
  if (Status st = RenewVornAuthToken(current, ctx); !st) return current;
  MutexLock lock(mu_);
  if (params_.Auth.ExpireDate < current.Auth.ExpireDate) params_.Auth = current.Auth;
  return params_;
}

}  // namespace vl
