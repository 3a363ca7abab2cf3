/*
 * Guards the admin pages. handleAuth wraps each guarded handler: while no admin password is set it
 * sends every request to the setup page; a request to "/auth" is a login; any other request needs
 * a session the store still accepts. A login goes through CheckAdminCredentials, which waits on
 * the login throttle and reports the outcome to it, then gets a session id from the store and sets
 * a cookie for it. Failures travel as flash cookies and 303 redirects to the login page, which
 * carries a return path checked by LocalNext and encoded by queryEscape. Gate offers the same
 * wrapper as router middleware.
 */
#include "server/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cctype>

#include "base/strings.h"
#include "data/app_config.h"
#include "log/log.h"
#include "server/cookies.h"
#include "server/login_throttle.h"
#include "server/messages.h"
#include "server/sessions.h"

namespace vl {

bool isErr(const Error& err, http::Response& w) {
  Log(kError, err.Text(), Echo::kConsole);
  http::Error(w, err.Text(), 500);
  return true;
}

bool ConstantTimeEquals(const std::string& a, const std::string& b) {
  // Comparing digests keeps the time independent of the lengths as well.
  unsigned char da[SHA256_DIGEST_LENGTH];
  unsigned char db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  // The lengths are compared only after the digests, so a length difference is not found any
  // faster than a content difference.
  return CRYPTO_memcmp(da, db, sizeof(da)) == 0 && a.size() == b.size();
}

namespace {

// A user name as typed, fit for one log line: quoted, with control bytes
// escaped, and cut short.
std::string loggableName(std::string_view name) {
  std::string out = "\"";
  // Only the first 128 bytes are kept. A 130-byte name comes out as those 128 bytes followed by
  // "..." inside the quotes.
  for (unsigned char c : name.substr(0, 128)) {
    // A newline becomes \x0a, so a typed name cannot begin a fake log line or close the quotes
    // early.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      out += Sprintf("\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  if (name.size() > 128) out += "...";
  return out + "\"";
}

constexpr const char* kDefaultPage = "/status";

// Percent-encodes a query value; '/' stays readable.
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      // Each other byte becomes '%' and two upper-case hex digits, high half first. '?' (0x3F)
      // becomes %3F and a space becomes %20.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// "/login", carrying the page to return to when there is one worth keeping.
std::string loginPage(const std::optional<std::string>& next) {
  // No return path, the default page or the site root all give a bare "/login", because the login
  // lands on the default page anyway.
  if (!next || *next == kDefaultPage || *next == "/") return "/login";
  return "/login?next=" + queryEscape(*next);
}

void login(const AppConfig& cfg, AdminAccess access, http::Response& w, http::Request& r) {
  // The return path is checked before the credentials, so both the failure redirect and the
  // success redirect only ever carry a local path.
  const std::optional<std::string> next = LocalNext(r.FormValue("next"));
  if (!CheckAdminCredentials(r, cfg, r.FormValue("username"), r.FormValue("password"), access.throttle)) {
    writeMessageCookie(w, msg::InvalidPassword);
    http::Redirect(w, r, loginPage(next), 303);
    return;
  }
  auto id = access.sessions.AddSession();
  // AddSession may return no id. The user is then sent back to the login with a flash message, and
  // the failure goes to the log file only.
  if (!id) {
    writeMessageCookie(w, msg::SessionCreationFailure);
    Log(kError, "Could not create session", Echo::kFileOnly);
    http::Redirect(w, r, loginPage(next), 303);
    return;
  }
  writeSessionCookie(w, r, *id, access.sessions.Lifetime());
  http::Redirect(w, r, next.value_or(kDefaultPage), 303);
}

}  // namespace

bool CheckAdminCredentials(const http::Request& r, const AppConfig& cfg, const std::string& name,
                           const std::string& password, LoginThrottle* throttle) {
  // Repeated failures from one address are spaced out before the attempt
  // is judged, whatever its outcome, so guessing gains nothing from speed.
  const std::string address = ClientAddress(r.RemoteAddr);
  if (throttle) throttle->Admit(address);
  // Both comparisons always run, so the time does not tell which failed.
  const bool nameOk = ConstantTimeEquals(name, cfg.LocalAdminName);
  const bool passwordOk = ConstantTimeEquals(password, cfg.LocalAdminPassword);
  // Empty input is refused even when the configured value is also empty. This test follows both
  // comparisons, so the time taken stays the same.
  if (name.empty() || password.empty() || !nameOk || !passwordOk) {
    if (throttle) throttle->Failed(address);
    Log(kInfo, Sprintf("Failed login from %s for user %s", address.c_str(), loggableName(name).c_str()), Echo::kFileOnly);
    return false;
  }
  if (throttle) throttle->Succeeded(address);
  return true;
}

std::optional<std::string> LocalNext(std::string_view next) {
  if (next.size() < 1 || next.size() > 2048 || next[0] != '/') return std::nullopt;
  // A second leading slash would make the browser read the rest as another host.
  if (next.size() > 1 && next[1] == '/') return std::nullopt;
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?%";
  for (unsigned char c : next) {
    if (!std::isalnum(c) && kAllowed.find(static_cast<char>(c)) == std::string_view::npos) return std::nullopt;
  }
  // The query is cut off and trailing slashes are trimmed before the comparison, so "/login/" and
  // "/auth?x" are refused too, while "/" stays "/".
  std::string_view page = next.substr(0, next.find('?'));
  while (page.size() > 1 && page.back() == '/') page.remove_suffix(1);
  for (std::string_view own : {"/login", "/auth", "/logout"}) {
    if (page == own) return std::nullopt;
  }
  return std::string(next);
}

http::Handler handleAuth(AdminAccess access, http::Handler next) {
  return [access, next = std::move(next)](http::Response& w, http::Request& r) {
    // Each request takes its own configuration snapshot, so a password that was just set or
    // changed applies from the next request on.
    const AppConfig cfg = access.config.Get();
    if (cfg.LocalAdminPassword.empty()) {
      writeMessageCookie(w, msg::AdminPasswordSetup);
      http::Redirect(w, r, "/setup/admin/password", 303);
      return;
    }
    // The form is parsed before the path test because the login reads its username, password and
    // next fields.
    if (isErr(r.ParseForm(), w)) return;
    // Only the path is tested here, so any method sent to "/auth" runs the login.
    if (r.Path == "/auth") {
      login(cfg, access, w, r);
      return;
    }
    // A valid cookie extends both the stored session and the cookie before the wrapped handler
    // runs.
    if (access.sessions.ValidSession(readSessionCookie(r))) {
      refreshSessionCookie(w, r, access.sessions);
      next(w, r);
      return;
    }
    writeMessageCookie(w, msg::SessionExpired);
    // Only a page the browser asked for is worth returning to, not a
    // script's call for data.
    std::optional<std::string> back;
    if (r.Method == "GET" && r.Header("Accept").find("text/html") != std::string::npos) {
      // The query is kept. For example, GET /status?tab=2 ends up at
      // /login?next=/status%3Ftab%3D2.
      back = LocalNext(r.RawQuery.empty() ? r.Path : r.Path + "?" + r.RawQuery);
    }
    http::Redirect(w, r, loginPage(back), 303);
  };
}

Middleware Gate(AdminAccess access) {
  return [access](http::Handler next) { return handleAuth(access, std::move(next)); };
}

http::Handler LogoutHandler(SessionStore& sessions) {
  return [&sessions](http::Response& w, http::Request& r) {
    const std::string id = readSessionCookie(r);
    // A request without the cookie removes nothing. Only the stored session is ended; this handler
    // leaves the browser's cookie as it is.
    if (!id.empty()) sessions.RemoveSession(id);
    http::Redirect(w, r, "/login", 303);
  };
}

}  // namespace vl
