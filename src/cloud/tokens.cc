/*
 * Obtains Vorn OAuth tokens by the password grant and shares renewals between concurrent requests.
 * RenewVornAuthToken goes through TokenRenewals when the context has one, otherwise through
 * renewOnce. renewOnce picks AssignVornAuthToken for a missing token or refreshVornAuthToken for
 * an existing one. Both post the same grant and hand a 200 body to updateAuthToken, which stamps
 * the dates by the context clock and saves through saveAuthToken. TokenRenewals keeps under mu_
 * whether a renewal is in flight, for which account, a count of finished renewals and the last
 * outcome and token, so that waiters can take a leader's result.
 */
#include "cloud/tokens.h"

#include <condition_variable>
#include <cstdint>

#include "base/strings.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "codec/json.h"
#include "cloud/http_client.h"
#include "cloud/retry.h"

namespace vl {
namespace {

constexpr const char* kTokenPath = "/oauth/token/";

// Posts the password grant; the answer or the transport error (its cause
// in `failure`, when given).
Result<HttpResponse> postPasswordGrant(const VornConnParams& params, const RequestContext& ctx,
                                       TransportFailure* failure = nullptr) {
  // Untagged, as a grant serves whoever needs the token.
  return SendWithRetries("POST", kTokenPath, [&] {
    // Runs once per attempt of the retry loop, rebuilding the URL each time.
    return DoHttpFormPost(vornUrl(kTokenPath, params), params.PasswordGrantFormData(), ctx.Http(), failure);
  }, {.Client = ctx.Client});
}

// The account a token belongs to: a token is shared only between callers
// with the same one. Kept in memory only.
std::string accountOf(const VornConnParams& p) {
  // Newline separators keep fields from running together: host "ab" with port "1" differs from
  // host "a" with port "b1". The password is included, so a changed password counts as another
  // account.
  return p.Protocol + '\n' + p.SubDomain + '\n' + p.Host + '\n' + p.Port + '\n' + p.Username + '\n' + p.Password;
}

// Obtains or renews the token of `params`, alone.
Status renewOnce(VornConnParams& params, const RequestContext& ctx) {
  // The choice depends only on whether a token exists, not on its expiry.
  return params.Auth.AccessToken.empty() ? AssignVornAuthToken(params, ctx) : refreshVornAuthToken(params, ctx);
}

}  // namespace

Status TokenRenewals::Renew(VornConnParams& params, const RequestContext& ctx) {
  const std::string account = accountOf(params);
  {
    MutexLock lock(mu_);
    for (;;) {
      if (!inFlight_) {
        // The caller's token ran out, and someone else renewed it a moment
        // ago: take that token. A caller without any token leads a grant.
        if (lastAccount_ == account && lastOutcome_ && !params.Auth.AccessToken.empty() &&
            params.Auth.GrantDate < lastAuth_.GrantDate && ctx.Now() < lastAuth_.ExpireDate) {
          // A caller's token granted at 10:00, with the last renewal granted at 10:05 and expiring
          // at 11:05, is replaced at 10:06 without any request.
          params.Auth = lastAuth_;
          return Ok();
        }
        // Otherwise this caller leads; inFlight_ makes later callers wait until lead() publishes.
        inFlight_ = true;
        flightAccount_ = account;
        break;
      }
      // Recording finished_ lets the wait end only when this flight completes, not on a spurious
      // wakeup.
      const uint64_t flight = finished_;
      // The account is read before waiting, because flightAccount_ may change once this flight
      // ends.
      const bool same = flightAccount_ == account;
      while (finished_ == flight) done_.wait(mu_);
      // A waiter for another account loops and may lead its own renewal. A waiter for the same
      // account takes the outcome, and takes the token only if one was obtained.
      if (same) {
        if (lastTokenObtained_) params.Auth = lastAuth_;
        return lastOutcome_;
      }
    }
  }
  return lead(params, account, ctx);
}

Status TokenRenewals::lead(VornConnParams& params, const std::string& account, const RequestContext& ctx) {
  // The renewal works on a copy, so a failed renewal leaves params unchanged, as the in-place
  // contract requires.
  VornConnParams renewed = params;
  const std::string before = renewed.Auth.AccessToken;
  Status st = renewOnce(renewed, ctx);
  // A token counts as obtained on success, or when it changed despite an error, as when
  // updateAuthToken sets Auth and its save then fails.
  const bool obtained = renewed.Auth.AccessToken != before || st;
  {
    MutexLock lock(mu_);
    // The outcome is published under the lock and waiters are notified after it is released; each
    // waiter rechecks finished_.
    inFlight_ = false;
    ++finished_;
    lastAccount_ = account;
    lastOutcome_ = st;
    lastTokenObtained_ = obtained;
    lastAuth_ = renewed.Auth;
  }
  done_.notify_all();
  if (obtained) params.Auth = std::move(renewed.Auth);
  return st;
}

Status RenewVornAuthToken(VornConnParams& params, const RequestContext& ctx) {
  return ctx.Renewals != nullptr ? ctx.Renewals->Renew(params, ctx) : renewOnce(params, ctx);
}

Status saveAuthToken(const VornConnParams& params, const RequestContext& ctx) {
  // Without a configuration the token lives only in params, and Ok is returned.
  if (ctx.Config == nullptr) return Ok();
  return UpdateSyncConfig(*ctx.Config, [&](SyncConfig& stored) {
    // Only Auth is written into the freshly loaded configuration; every other stored field keeps
    // its saved value.
    stored.VornConnParams.Auth = params.Auth;
    return Status(Ok());
  });
}

std::string vornUrl(std::string_view path, const VornConnParams& params) {
  std::string url = params.Protocol;
  if (!params.SubDomain.empty()) url += params.SubDomain + ".";
  url += params.Host;
  // The port is compared as text: "8443" gives "host:8443", while "443" and "80" are omitted
  // whatever the protocol.
  if (params.Port != "443" && params.Port != "80") url += ":" + params.Port;
  url += path;
  return url;
}

Status updateAuthToken(std::string_view body, VornConnParams& params, const RequestContext& ctx) {
  OAuth auth;
  // Decoding into a local record leaves params untouched when decoding fails.
  if (auto st = json::Decode(body, auth); !st) return st;
  const Time now = ctx.Now();
  auth.GrantDate = now;
  // ExpiresIn 3600 at 12:00 gives an ExpireDate of 13:00 by the context's clock.
  auth.ExpireDate = now.Add(std::chrono::seconds(auth.ExpiresIn));
  params.Auth = std::move(auth);
  return saveAuthToken(params, ctx);
}

Status AssignVornAuthToken(VornConnParams& params, const RequestContext& ctx, TokenFailure* failure) {
  TokenFailure unused;
  // A local record takes the caller's place when none is passed, so the code below writes through
  // why unconditionally.
  TokenFailure& why = failure != nullptr ? *failure : unused;
  // The reset makes a reused record report only this attempt.
  why = TokenFailure{};
  auto res = postPasswordGrant(params, ctx, &why.Transport);
  if (!res) return std::unexpected(res.error());
  if (res->StatusCode != 200) {
    why.StatusCode = res->StatusCode;
    why.Status = res->Status;
  }
  // A 200 whose body broke off returns the read error, and why keeps StatusCode 0, as TokenFailure
  // describes for failures after a 200.
  if (res->BodyError && res->StatusCode == 200) return std::unexpected(*res->BodyError);
  if (res->StatusCode == 200) return updateAuthToken(res->Body, params, ctx);
  if (res->BodyError) {
    return Fail(Sprintf("Invalid response body: %d, %s", res->StatusCode, res->Status.c_str()), ErrorKind::kAuth);
  }
  return Fail(Sprintf("Auth token not obtained from Vorn, response: %d, %s, %s", res->StatusCode,
                      res->Status.c_str(), res->Body.c_str()),
              ErrorKind::kAuth);
}

Status refreshVornAuthToken(VornConnParams& params, const RequestContext& ctx) {
  auto res = postPasswordGrant(params, ctx);
  if (!res) return std::unexpected(res.error());
  // Unlike the grant in AssignVornAuthToken, a non-200 answer here never reads the body or fills a
  // TokenFailure.
  if (res->StatusCode != 200) {
    return Fail(Sprintf("Auth token not refreshed via Vorn: %d, %s", res->StatusCode, res->Status.c_str()),
                ErrorKind::kAuth);
  }
  if (res->BodyError) return std::unexpected(*res->BodyError);
  return updateAuthToken(res->Body, params, ctx);
}

}  // namespace vl
