#include "server/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/strings.h"
#include "data/app_config.h"
#include "log/log.h"
#include "server/cookies.h"
#include "server/login_throttle.h"
#include "server/messages.h"
#include "server/sessions.h"

namespace vl {

bool isErr(const Error& err, http::Response& w) {
  Log(kError, err.Text(), true);
  http::Error(w, err.Text(), 500);
  return true;
}

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  // Comparing digests keeps the time independent of the lengths as well.
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  return CRYPTO_memcmp(da, db, sizeof(da)) == 0 && a.size() == b.size();
}

namespace {

// A user name as typed, fit for one log line: quoted, with control bytes
// escaped, and cut short.
std::string loggableName(std::string_view name) {
  std::string out = "\"";
  for (unsigned char c : name.substr(0, 128)) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      out += Sprintf("\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (name.size() > 128) out += "...";
  return out + "\"";
}

void login(const http::Handler& next, const AppConfig& cfg, http::Response& w, http::Request& r) {
  const std::string name = r.FormValue("username");
  const std::string password = r.FormValue("password");
  // Repeated failures from one address are spaced out before the attempt
  // is judged, whatever its outcome, so guessing gains nothing from speed.
  const std::string address = ClientAddress(r.RemoteAddr);
  const auto throttle = LoginThrottles();
  if (throttle) throttle->Admit(address);
  // Both comparisons always run, so the time does not tell which failed.
  const bool nameOk = ConstantTimeEquals(name, cfg.LocalAdminName);
  const bool passwordOk = ConstantTimeEquals(password, cfg.LocalAdminPassword);
  if (name.empty() || password.empty() || !nameOk || !passwordOk) {
    if (throttle) throttle->Failed(address);
    Log(kInfo, Sprintf("Failed login from %s for user %s", address.c_str(), loggableName(name).c_str()), false);
    writeMessageCookie(w, msg::InvalidPassword);
    http::Redirect(w, r, "/login", 303);
    return;
  }
  if (throttle) throttle->Succeeded(address);
  auto id = AddSession();
  if (!id) {
    writeMessageCookie(w, msg::SessionCreationFailure);
    Log(kError, "Could not create session", false);
    http::Redirect(w, r, "/login", 303);
    return;
  }
  writeSessionCookie(w, r, *id);
  next(w, r);
}

}  // namespace

http::Handler handleAuth(http::Handler next) {
  return [next = std::move(next)](http::Response& w, http::Request& r) {
    const AppConfig cfg = AppCfg();
    if (cfg.LocalAdminPassword.empty()) {
      writeMessageCookie(w, msg::AdminPasswordSetup);
      http::Redirect(w, r, "/setup/admin/password", 303);
      return;
    }
    if (isErr(r.ParseForm(), w)) return;
    if (r.Path == "/auth") {
      login(next, cfg, w, r);
      return;
    }
    if (ValidSession(readSessionCookie(r))) {
      refreshSessionCookie(w, r);
      next(w, r);
      return;
    }
    writeMessageCookie(w, msg::SessionExpired);
    http::Redirect(w, r, "/login", 303);
  };
}

void handleLogout(http::Response& w, http::Request& r) {
  const std::string id = readSessionCookie(r);
  if (!id.empty()) RemoveSession(id);
  http::Redirect(w, r, "/login", 303);
}

}  // namespace vl
