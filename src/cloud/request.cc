/*
 * Sends one request to the Vorn cloud and folds every outcome into a VornReply. It first renews a
 * missing or expired token, then builds the URL and headers from the connection parameters and
 * logs the request line. It sends through SendWithRetries, offering each attempt to the context's
 * hook before the network, and then logs the response line. It also builds the paging query and
 * extracts the Resources member of a list answer.
 */
#include "cloud/request.h"

#include "base/strings.h"
#include "base/time.h"
#include "codec/json.h"
#include "log/log.h"
#include "cloud/http_client.h"
#include "cloud/retry.h"
#include "cloud/tokens.h"

namespace vl {

VornReply DoVornHttpReq(Method method, std::string_view path, std::optional<std::string_view> body,
                        std::string_view contentType, VornConnParams params, const RequestContext& ctx) {
  const std::string& runId = ctx.RunId;
  // Token failures are answered with status 401, an empty body and a console-echoed error, and the
  // request itself is never sent.
  auto tokenFailed = [&](const Error& e) {
    LogId(kError, runId, e.Text(), Echo::kConsole);
    return VornReply{"", 401, std::unexpected(e)};
  };
  // Steps 1 and 2 share one renewal path: a missing token is obtained, an
  // expired one renewed, and concurrent requests wait for one renewal.
  if (params.Auth.AccessToken.empty() || params.Auth.ExpireDate < ctx.Now()) {
    // params is a by-value copy, so the renewed token serves only this call; the caller's
    // parameters keep their old token.
    if (auto st = RenewVornAuthToken(params, ctx); !st) return tokenFailed(st.error());
  }

  const std::string url = vornUrl(path, params);
  HttpHeaders headers = params.Header();
  headers["Content-Type"] = std::string(contentType);
  // requestText serves only the log lines; the optional body itself is passed on, so the transport
  // still sees nullopt when there is no body.
  const std::string_view requestText = body ? *body : std::string_view();
  {
    std::string line;
    // One reservation keeps each log line to a single allocation; 64 covers the fixed labels,
    // which come to 55 characters.
    line.reserve(64 + method.size() + url.size() + path.size() + requestText.size());
    line.append("Vorn HTTP Request: Method: ").append(method).append(" | URL: ").append(url);
    line.append(" | Params: ").append(path).append(" | Body: ").append(requestText);
    LogId(kInfo, runId, line, Echo::kFileOnly);
  }

  const CloudRequestHook* hook = ctx.Hook();
  // The lambda runs once per attempt, so the hook is consulted again on every retry, and url and
  // headers are reused unchanged by reference.
  auto res = SendWithRetries(method, path, [&]() -> Result<HttpResponse> {
    if (hook != nullptr) {
      if (auto hooked = (*hook)(method, path)) return std::move(*hooked);
    }
    return DoHttpRequest(method, url, body, headers, ctx.Http());
  }, ctx);
  // A transport failure means no response, so the status is 0 and the body is empty.
  if (!res) {
    LogId(kError, runId, Sprintf("Vorn HTTP Error: %s", res.error().Text().c_str()), Echo::kFileOnly);
    return VornReply{"", 0, std::unexpected(res.error())};
  }
  // A response whose body broke off keeps its status but returns an empty body and the read error,
  // and no response line is logged.
  if (res->BodyError) {
    LogId(kError, runId, Sprintf("Error reading response body: %s", res->BodyError->Text().c_str()), Echo::kFileOnly);
    return VornReply{"", res->StatusCode, std::unexpected(*res->BodyError)};
  }
  {
    std::string line;
    line.reserve(128 + method.size() + url.size() + path.size() + requestText.size() + res->Status.size() +
                 res->Body.size());
    line.append("Vorn HTTP Response: Method: ").append(method).append(" | URL: ").append(url);
    line.append(" | Params: ").append(path).append(" | RequestBody: ").append(requestText);
    line.append(" | Status: ").append(res->Status).append(" | ResponseBody: ").append(res->Body);
    LogId(kInfo, runId, line, Echo::kFileOnly);
  }
  // Any status below 400 counts as success; a 404 keeps its body and gets the error "Vorn request
  // could not be completed: 404, ...".
  if (res->StatusCode < 400) return VornReply{std::move(res->Body), res->StatusCode, Ok()};
  Error e(Sprintf("Vorn request could not be completed: %d, %s", res->StatusCode, res->Status.c_str()));
  return VornReply{std::move(res->Body), res->StatusCode, std::unexpected(std::move(e))};
}

// per_page is fixed at 100; page is passed through unchecked, so the caller chooses the numbering.
std::string pageParams(int page) { return EncodeForm({{"page", std::to_string(page)}, {"per_page", "100"}}); }

std::optional<std::string> validResourceResp(int status, const Status& err, std::string_view body,
                                             std::string_view entity, const RequestContext& ctx) {
  if (status >= 400) return std::nullopt;  // the response line has been logged
  // Reached only with a status below 400, such as 0 after a transport failure; the error is then
  // echoed to the console.
  if (!err) {
    LogId(kError, ctx.RunId,
          Sprintf("Could not get %s list from Vorn: status: %d, error: %s", std::string(entity).c_str(), status,
                  err.error().Text().c_str()),
          Echo::kConsole);
    return std::nullopt;
  }
  auto raw = json::RawMember(body, "Resources");
  // A body without the member, or one that is not JSON, yields an empty string rather than
  // nullopt, so the caller gets an empty page, not a failure.
  return raw ? std::move(*raw) : std::string();
}

}  // namespace vl
