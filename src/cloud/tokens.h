// OAuth tokens for the Vorn cloud: its URLs, the resource-owner password
// grant at "/oauth/token/", and taking in the token answer.
//
// The operations work on the caller's parameters in place: on success
// `params.Auth` holds the new token (and the stored configuration has been
// saved with it); on failure `params` is left as it was, except that a token
// obtained whose save failed stays in `params` beside the save's error. A
// caller that wants the by-value behaviour passes a copy.
//
// Nothing is logged and nothing is retried here; callers log. No lock guards
// the token: parallel callers each renew their own copy and the last save
// stays in the store. Thread-safe otherwise.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "data/sync_config.h"

namespace vl {

// Protocol, "<subdomain>." when set, Host, ":<port>" unless Port is exactly
// "443" or "80" (a bare ":" for an empty port), then `path` unchanged.
std::string vornUrl(std::string_view path, const VornConnParams& params);

// Obtains a new token by the password grant. Errors: the transport's
// (kNetwork); for a status other than 200 "Auth token not obtained from
// Vorn, response: <code>, <status>, <body>" (kAuth), or "Invalid response
// body: <code>, <status>" when the body broke off; those of updateAuthToken.
Status AssignVornAuthToken(VornConnParams& params);

// Obtains a token in place of an expired one, by the same password grant.
// For a status other than 200: "Auth token not refreshed via Vorn: <code>,
// <status>" (kAuth), the body unread.
Status refreshVornAuthToken(VornConnParams& params);

// Takes in a 200 token answer: decodes `body` into a fresh OAuth record,
// stamps GrantDate now and ExpireDate now + ExpiresIn seconds, replaces Auth
// whole and saves the parameters (VornConnParams::Save). Decode errors leave
// `params` unchanged; a save error is answered with the new token in place.
Status updateAuthToken(std::string_view body, VornConnParams& params);

}  // namespace vl
