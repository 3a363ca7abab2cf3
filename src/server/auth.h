// The authentication gate, the logout route and the common failure reply.
//
// handleAuth(next) guards a handler: while no admin password is set every
// guarded request goes to "/setup/admin/password"; a POST to exactly "/auth"
// is a login (name and password compared in constant time, a new session
// and its cookie, then `next` answers directly); any other request needs a
// valid "session" cookie, which is extended, else it goes to "/login" with
// the "User session expired" flash. A form that does not parse: 500.
//
// A failed login is logged at INFO with the client address and the user
// name (never the password) and counted by the login throttle
// (login_throttle.h), which may hold later attempts from that address back
// before they are judged; the answer itself does not change.
//
// Thread-safety: the gate reads a snapshot of AppCfg and the session store,
// both safe from any thread.
#pragma once

#include <string>

#include "base/error.h"
#include "server/http_server.h"

namespace vl {

http::Handler handleAuth(http::Handler next);

// Ends the session named by the cookie (if any); 303 to "/login".
void handleLogout(http::Response& w, http::Request& r);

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

}  // namespace vl
