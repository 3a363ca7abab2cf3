// The one request path to the Vorn cloud's resources: makes sure a token is
// at hand, builds the URL and headers, logs request and response in full,
// and turns every outcome into (body, status, error). Also the two pieces of
// the list protocol: the paging query and the "Resources" extraction.
//
// An answer that asks for a later try (429, or 503 with Retry-After) is
// repeated when the command line turned retries on (cloud/retry.h).
//
// Thread-safe; keeps no state of its own. A missing or expired token is
// renewed through RenewVornAuthToken (cloud/tokens.h), which saves it to the
// store but never changes the caller's parameters.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloud/http_client.h"
#include "cloud/request_context.h"
#include "data/sync_config.h"

namespace vl {

// HTTP methods as the cloud client sends them.
using Method = std::string_view;
inline constexpr Method kGet = "GET";
inline constexpr Method kPost = "POST";
inline constexpr Method kPatch = "PATCH";
inline constexpr Method kPut = "PUT";
inline constexpr Method kDelete = "DELETE";

// The answer of a cloud request: the response body ("" when none was read),
// the status code (0 when no response came, 401 when no token could be had)
// and the outcome: Ok, or the error (every status of 400 or more is one).
struct VornReply {
  std::string Body;
  int StatusCode = 0;
  Status Outcome;  // true when the request succeeded
};

// `path` starts with "/" and may carry a query. Errors: the token's (with
// status 401; the service is not contacted), the transport's (status 0 or
// the status of a response whose body broke off), and for a status of 400
// or more "Vorn request could not be completed: <code>, <status>" with the
// body kept. Logged: the request and the response lines at INFO, tagged with
// ctx.RunId; token and transport failures at ERROR. Sent with ctx's client
// options (cloud/request_context.h), its hook first when it has one.
VornReply DoVornHttpReq(Method method, std::string_view path, std::optional<std::string_view> body,
                        std::string_view contentType, VornConnParams params, const RequestContext& ctx = {});

// "page=<page>&per_page=100".
std::string pageParams(int page);

// The raw JSON text of the top-level "Resources" member of a list answer
// ("" when the body has none or is not JSON) when the page may be used
// (status below 400, no error); nullopt otherwise. A failure without an
// error status is logged at ERROR (echoed): "Could not get <entity> list
// from Vorn: status: <code>, error: <text>", tagged with ctx.RunId.
std::optional<std::string> validResourceResp(int status, const Status& err, std::string_view body,
                                             std::string_view entity, const RequestContext& ctx = {});

}  // namespace vl
