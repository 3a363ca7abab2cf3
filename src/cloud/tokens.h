// OAuth tokens for the Vorn cloud: its URLs, the resource-owner password
// grant at "/oauth/token/", and taking in the token answer.
//
// The operations work on the caller's parameters in place: on success
// `params.Auth` holds the new token (and the stored configuration has been
// saved with it); on failure `params` is left as it was, except that a token
// obtained whose save failed stays in `params` beside the save's error. A
// caller that wants the by-value behaviour passes a copy.
//
// Nothing is logged and nothing is retried here; callers log. Renewals for
// requests go through RenewVornAuthToken, shared through the service's
// TokenRenewals. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "cloud/http_client.h"
#include "cloud/request_context.h"
#include "data/sync_config.h"

namespace vl {

// Protocol, "<subdomain>." when set, Host, ":<port>" unless Port is exactly
// "443" or "80" (a bare ":" for an empty port), then `path` unchanged.
std::string vornUrl(std::string_view path, const VornConnParams& params);

// What a failed token request met, for messages to people: the transport's
// failure when no answer came, else the status the token endpoint answered
// (0 when the failure came after a 200: the answer or its save).
struct TokenFailure {
  TransportFailure Transport = TransportFailure::kNone;
  int StatusCode = 0;
  std::string Status;  // "401 Unauthorized"
};

// Obtains a new token by the password grant. Errors: the transport's
// (kNetwork); for a status other than 200 "Auth token not obtained from
// Vorn, response: <code>, <status>, <body>" (kAuth), or "Invalid response
// body: <code>, <status>" when the body broke off; those of updateAuthToken.
// `failure` (when given) receives what the failed request met.
// The grant is sent with ctx's client options and stamped by its clock.
Status AssignVornAuthToken(VornConnParams& params, const RequestContext& ctx = {}, TokenFailure* failure = nullptr);

// Obtains a token in place of an expired one, by the same password grant.
// For a status other than 200: "Auth token not refreshed via Vorn: <code>,
// <status>" (kAuth), the body unread.
Status refreshVornAuthToken(VornConnParams& params, const RequestContext& ctx = {});

// Takes in a 200 token answer: decodes `body` into a fresh OAuth record,
// stamps GrantDate now and ExpireDate now + ExpiresIn seconds by ctx's clock, replaces Auth
// whole and saves the token (saveAuthToken). Decode errors leave `params`
// unchanged; a save error is answered with the new token in place.
Status updateAuthToken(std::string_view body, VornConnParams& params, const RequestContext& ctx);

// Stores params.Auth, and nothing else, into a freshly loaded configuration
// (UpdateSyncConfig), so credentials saved while the token was obtained are
// kept.
// Not saved without ctx.Config.
Status saveAuthToken(const VornConnParams& params, const RequestContext& ctx);

// Obtains a token (AssignVornAuthToken when params has none,
// refreshVornAuthToken otherwise) with the same in-place contract: the one
// renewal path of the request layer and of sync runs. With ctx.Renewals the
// renewal is shared as TokenRenewals::Renew says; without, the caller
// renews alone.
Status RenewVornAuthToken(VornConnParams& params, const RequestContext& ctx);

// The renewals of one service, one at a time. A caller that finds a renewal
// for the same account in flight waits for it and takes its outcome (token
// or error) instead of posting a grant of its own; one whose token ran out
// and that arrives after it ended takes its token while that was granted
// after the caller's and has not expired. The lock is held only to join,
// lead or publish a renewal, never across the HTTP call. Thread-safe.
class TokenRenewals {
 public:
  // A renewal led here is made with ctx's client options; a token taken
  // from an earlier renewal must not have expired by ctx's clock.
  Status Renew(VornConnParams& params, const RequestContext& ctx) EXCLUDES(mu_);

 private:
  // Runs the grant this caller leads (inFlight_ set by it), without the
  // lock, then publishes the outcome to the callers waiting for it.
  Status lead(VornConnParams& params, const std::string& account, const RequestContext& ctx) EXCLUDES(mu_);

  Mutex mu_;
  std::condition_variable_any done_;
  bool inFlight_ GUARDED_BY(mu_) = false;
  std::string flightAccount_ GUARDED_BY(mu_);
  uint64_t finished_ GUARDED_BY(mu_) = 0;  // renewals ended so far
  std::string lastAccount_ GUARDED_BY(mu_);
  Status lastOutcome_ GUARDED_BY(mu_) = Fail("no renewal yet");
  bool lastTokenObtained_ GUARDED_BY(mu_) = false;
  OAuth lastAuth_ GUARDED_BY(mu_);
};

}  // namespace vl
