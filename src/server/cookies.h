// Cookies of the web application: writing Set-Cookie lines (RFC 6265 with
// our value rules) and reading the Cookie header, plus the three cookies the
// application uses: "session", the flash messages and "selectDomId".
//
// Value rules: bytes outside printable ASCII (0x20-0x7E) and '"', ';' and
// '\' are left out of a written value; a value holding a space or a comma is
// written between double quotes; a reader removes surrounding quotes and
// skips cookies whose name or value is malformed.
//
// Flash messages are shown once: a flash cookie has Path "/" (so the page
// the browser is sent to receives it, whatever folder set it), and the page
// that shows it expires it in its own answer. Its text is stored with '~',
// '%' and every byte the value rules would drop written as ~XX (not %XX: the
// HTTP library percent-decodes header values on arrival), so a message
// naming "/srv/Zoë \"x\";100%" reads back exactly as it was written.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "server/http_server.h"
#include "server/messages.h"

namespace vl {

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;  // "" leaves the attribute out
  Time Expires;      // zero leaves the attribute out
  bool HttpOnly = false;
  bool Secure = false;
  std::string SameSite;  // "Lax", "Strict" or ""
};

// The Set-Cookie value, or "" when the name is not a valid token.
std::string CookieString(const Cookie& c);
// Adds a Set-Cookie header line.
void SetCookie(http::Response& w, const Cookie& c);
// Every well-formed cookie of the request's Cookie headers, in order.
std::vector<Cookie> ReadCookies(const http::Request& r);
// The first cookie named `name`.
std::optional<std::string> CookieValue(const http::Request& r, std::string_view name);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(const Time& t);

// Session cookie: Path "/", expiry now plus the session `lifetime`;
// HttpOnly, SameSite=Lax and Secure on HTTPS. Answers the id.
std::string writeSessionCookie(http::Response& w, const http::Request& r, const std::string& sessionId,
                               std::chrono::nanoseconds lifetime);
// The first "session" cookie's value, or "".
std::string readSessionCookie(const http::Request& r);
// Extends the request's session in `sessions` and, on success, rewrites the
// cookie; on failure sets the SessionCreationFailure flash and logs.
class SessionStore;
void refreshSessionCookie(http::Response& w, const http::Request& r, SessionStore& sessions);

// How long an unshown flash message waits for the page that shows it.
inline constexpr std::chrono::seconds kFlashLifetime{60};

// Flash cookie (Path "/", kFlashLifetime). The type is not written.
void writeMessageCookie(http::Response& w, const std::string& name, const std::string& text, const MessageType& type);
void writeMessageCookie(http::Response& w, const Message& m);
// Fills the "%s" places of `format` with `args` in order, then as above.
void writeMessageCookieSprintf(http::Response& w, const std::string& name, const std::string& format,
                               const MessageType& type, const std::vector<std::string>& args);
void writeMessageCookieSprintf(http::Response& w, const Message& m, const std::vector<std::string>& args);
// The flash messages present in the request, in AllMessages order, each at
// most once, with the text as written and the type from the table.
std::vector<Message> readMessageCookies(const http::Request& r);
// Expires the flash cookies of `shown` in the browser (same name and path,
// an expiry in the past): the answer that shows a message calls it.
void expireMessageCookies(http::Response& w, const std::vector<Message>& shown);
// False when the request says it is a page script's background call (an
// XMLHttpRequest, or a fetch mode other than "navigate"): its answer is
// read by the script, not shown, so its messages stay for the page the
// script then opens.
bool ShownToUser(const http::Request& r);
// The text of a flash cookie value and back (see above).
std::string EncodeFlashText(std::string_view text);
std::string DecodeFlashText(std::string_view value);

// Setup-tab cookie: Path "/", 60 seconds; the setup page drops it once it
// has reopened the tab.
void writeSelectDomIdCookie(http::Response& w, const std::string& domId);


}  // namespace vl
