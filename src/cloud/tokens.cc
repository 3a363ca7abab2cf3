#include "cloud/tokens.h"

#include "base/strings.h"
#include "base/time.h"
#include "data/json.h"
#include "cloud/http_client.h"

namespace vl {
namespace {

constexpr const char* kTokenPath = "/oauth/token/";

// Posts the password grant; the answer or the transport error.
Result<HttpResponse> postPasswordGrant(const VornConnParams& params) {
  return DoHttpFormPost(vornUrl(kTokenPath, params), params.PasswordGrantFormData());
}

}  // namespace

std::string vornUrl(std::string_view path, const VornConnParams& params) {
  std::string url = params.Protocol;
  if (!params.SubDomain.empty()) url += params.SubDomain + ".";
  url += params.Host;
  if (params.Port != "443" && params.Port != "80") url += ":" + params.Port;
  url += path;
  return url;
}

Status updateAuthToken(std::string_view body, VornConnParams& params) {
  OAuth auth;
  if (auto st = json::Decode(body, auth); !st) return st;
  Time now = Time::Now();
  auth.GrantDate = now;
  auth.ExpireDate = now.Add(std::chrono::seconds(auth.ExpiresIn));
  params.Auth = std::move(auth);
  return params.Save();
}

Status AssignVornAuthToken(VornConnParams& params) {
  auto res = postPasswordGrant(params);
  if (!res) return std::unexpected(res.error());
  if (res->BodyError && res->StatusCode == 200) return std::unexpected(*res->BodyError);
  if (res->StatusCode == 200) return updateAuthToken(res->Body, params);
  if (res->BodyError) {
    return Fail(Sprintf("Invalid response body: %d, %s", res->StatusCode, res->Status.c_str()), ErrorKind::kAuth);
  }
  return Fail(Sprintf("Auth token not obtained from Vorn, response: %d, %s, %s", res->StatusCode,
                      res->Status.c_str(), res->Body.c_str()),
              ErrorKind::kAuth);
}

Status refreshVornAuthToken(VornConnParams& params) {
  auto res = postPasswordGrant(params);
  if (!res) return std::unexpected(res.error());
  if (res->StatusCode != 200) {
    return Fail(Sprintf("Auth token not refreshed via Vorn: %d, %s", res->StatusCode, res->Status.c_str()),
                ErrorKind::kAuth);
  }
  if (res->BodyError) return std::unexpected(*res->BodyError);
  return updateAuthToken(res->Body, params);
}

}  // namespace vl
