// The authentication gate, the logout route and the common failure reply.
//
// handleAuth(access, next) guards a handler: while no admin password is set every
// guarded request goes to "/setup/admin/password"; a POST to exactly "/auth"
// is a login (name and password compared in constant time, a new session
// and its cookie, then 303 to the page the form's "next" field names, or
// "/status"); any other request needs a valid "session" cookie, which is
// extended, else it goes to "/login" with the "User session expired" flash,
// a GET for a page (Accept: text/html) remembering it as
// "/login?next=<path and query>". A form that
// does not parse: 500. The login answers with a redirect, not the page, so
// reloading the page never posts the password again.
//
// A failed login is logged at INFO with the client address and the user
// name (never the password) and counted by the login throttle
// (login_throttle.h), which may hold later attempts from that address back
// before they are judged; the answer itself does not change. The password
// form's check of the current password goes through the same throttle and
// log line (CheckAdminCredentials).
//
// Thread-safety: the gate reads a snapshot of the configuration and the web
// application's session store, both safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "data/app_config.h"
#include "server/http_server.h"
#include "server/login_throttle.h"
#include "server/router.h"
#include "server/sessions.h"

namespace vl {

// What the gate and the password form check sign-ins against: the
// configuration (the admin name and password), the web application's admin
// sessions and its login throttle (null: attempts are judged at once). All
// must outlive the handlers made with them.
struct AdminAccess {
  ConfigFile& config;
  SessionStore& sessions;
  LoginThrottle* throttle;
};

// The gate over `next`.
http::Handler handleAuth(AdminAccess access, http::Handler next);
// handleAuth as router middleware.
Middleware Gate(AdminAccess access);

// GET "/logout": ends the session named by the cookie (if any); 303 to
// "/login".
http::Handler LogoutHandler(SessionStore& sessions);

// With no error: false, nothing done. With an error: logs its text at ERROR
// (echoed), answers 500 "text/plain; charset=utf-8" with the text and a
// newline, and returns true; the caller returns at once.
bool isErr(const Error& err, http::Response& w);
template <class T>
bool isErr(const std::expected<T, Error>& result, http::Response& w) {
  if (result) return false;
  return isErr(result.error(), w);
}

// Byte-for-byte equality that takes the same time wherever the texts differ.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

// One attempt at the admin account from the request's address: waits its
// turn on `throttle` (when given), then compares both texts (neither may be
// empty) with `cfg`'s in constant time, records the outcome with the
// throttle and logs a failure. True when both match.
bool CheckAdminCredentials(const http::Request& r, const AppConfig& cfg, const std::string& name,
                           const std::string& password, LoginThrottle* throttle);

// `next` when it names a page of this application to return to after the
// login: a path (and query) starting with one "/" (not "//"), made of
// letters, digits and -._~!$&'()*+,;=:@/?% only, at most 2048 bytes, and not
// the login, "/auth" or "/logout" themselves. Anything else: nullopt, so the
// login can never send the browser to another site.
std::optional<std::string> LocalNext(std::string_view next);

}  // namespace vl
