/*
 * Builds and parses HTTP cookies. CookieString turns a Cookie into a Set-Cookie value after
 * dropping bytes it may not hold; ReadCookies splits every Cookie header into named values and
 * skips malformed pairs. On top of these sit two uses. The session cookie is HttpOnly,
 * SameSite=Lax, and Secure on TLS requests. Flash messages are cookies named after their Message
 * rows, with text escaped as '~' plus two hex digits; they are written with a lifetime, read back
 * in AllMessages order and expired once shown. writeSelectDomIdCookie keeps a tab choice across
 * one redirect.
 */
#include "server/cookies.h"

#include <ctime>

#include "base/strings.h"
#include "log/log.h"
#include "server/sessions.h"

namespace vl {
namespace {

// Space and ',' pass this check, but they make sanitizeValue wrap the value in quotes.
bool validValueByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// RFC 7230 token characters.
bool tokenByte(unsigned char b) {
  // Space, control bytes, DEL and bytes of 0x80 and up can never be part of a name.
  if (b <= 0x20 || b >= 0x7f) return false;
  switch (b) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool validName(std::string_view name) {
  // An empty name fails, so CookieString returns "" and SetCookie sends nothing.
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!tokenByte(c)) return false;
  }
  return true;
}

// Bytes that are not allowed are dropped, not escaped. The value a;b becomes ab, and a b is sent
// as "a b" with the quotes.
std::string sanitizeValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (validValueByte(c)) out.push_back(static_cast<char>(c));
  }
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

std::string sanitizePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    // Only ';' and non-printable bytes are dropped from a path, because ';' would start another
    // attribute.
    if (0x20 <= c && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  return out;
}

// Strips one pair of surrounding quotes; false when a byte is not allowed.
bool parseValue(std::string_view raw, std::string& out) {
  // A lone '"' of size 1 is not treated as a pair of quotes; it then fails the byte check below.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw) {
    // Readers are lenient about blanks and commas inside values.
    if (!validValueByte(c)) return false;
  }
  out = std::string(raw);
  return true;
}

Time nowPlus(std::chrono::nanoseconds d) { return Time::NowUTC().Add(d); }

constexpr char kFlashEscape = '~';

// Returns -1 for any other character, which makes DecodeFlashText leave that escape as it is.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Cookie flashCookie(const std::string& name) {
  Cookie c;
  c.Name = name;
  // A path of "/" sends the message back with every page. The expiring cookie uses the same name
  // and path, which is what lets it replace this one in the browser.
  c.Path = "/";
  return c;
}

}  // namespace

std::string HttpDate(const Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.UnixSec());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  // Uses the UTC broken-down time. Unix second 0 comes out as "Thu, 01 Jan 1970 00:00:00 GMT".
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string CookieString(const Cookie& c) {
  if (!validName(c.Name)) return "";
  std::string s = c.Name + "=" + sanitizeValue(c.Value);
  if (!c.Path.empty()) s += "; Path=" + sanitizePath(c.Path);
  // A zero time leaves out Expires, and the browser then keeps the cookie only for its current
  // session.
  if (!c.Expires.IsZero()) s += "; Expires=" + HttpDate(c.Expires);
  if (c.HttpOnly) s += "; HttpOnly";
  if (c.Secure) s += "; Secure";
  if (!c.SameSite.empty()) s += "; SameSite=" + c.SameSite;
  return s;
}

void SetCookie(http::Response& w, const Cookie& c) {
  std::string v = CookieString(c);
  if (!v.empty()) w.AddHeader("Set-Cookie", std::move(v));
}

std::vector<Cookie> ReadCookies(const http::Request& r) {
  std::vector<Cookie> out;
  for (const std::string& line : r.HeaderValues("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      // Each header line is split at ';'. For example, a=1; b; c="x y" gives a=1, then b with an
      // empty value, then c=x y. A pair with a bad name or value is skipped and reading continues.
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view raw = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!validName(name)) continue;
      Cookie c;
      if (!parseValue(raw, c.Value)) continue;
      c.Name = std::string(name);
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::optional<std::string> CookieValue(const http::Request& r, std::string_view name) {
  for (auto& c : ReadCookies(r)) {
    // When names repeat, the first cookie in header order wins.
    if (c.Name == name) return std::move(c.Value);
  }
  return std::nullopt;
}

std::string writeSessionCookie(http::Response& w, const http::Request& r, const std::string& sessionId,
                               std::chrono::nanoseconds lifetime) {
  Cookie c;
  c.Name = "session";
  c.Value = sessionId;
  c.Path = "/";
  c.Expires = nowPlus(lifetime);
  // No page script reads the session id; SameSite keeps other sites from
  // posting forms with it.
  c.HttpOnly = true;
  c.SameSite = "Lax";
  // Secure is set only for TLS requests, so a plain-HTTP setup still keeps its session.
  c.Secure = r.TLS;
  SetCookie(w, c);
  return sessionId;
}

// A missing cookie reads as an empty id.
std::string readSessionCookie(const http::Request& r) { return CookieValue(r, "session").value_or(""); }

void refreshSessionCookie(http::Response& w, const http::Request& r, SessionStore& sessions) {
  const std::string id = readSessionCookie(r);
  // When the store cannot refresh the session, a flash message is written and the cookie is not
  // renewed; the caller goes on with the request.
  if (auto st = sessions.RefreshSession(id); !st) {
    writeMessageCookie(w, msg::SessionCreationFailure);
    Log(kError, "Could refresh session", Echo::kFileOnly);
    return;
  }
  writeSessionCookie(w, r, id, sessions.Lifetime());
}

std::string EncodeFlashText(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // '%' too: the HTTP library percent-decodes header values on arrival.
    if (validValueByte(c) && c != kFlashEscape && c != '%') {
      out.push_back(static_cast<char>(c));
    } else {
      out += kFlashEscape;
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool ShownToUser(const http::Request& r) {
  // An XMLHttpRequest, or a fetch whose Sec-Fetch-Mode is present and is not "navigate", gives
  // false. A request without Sec-Fetch-Mode counts as shown.
  if (EqualFold(r.Header("X-Requested-With"), "XMLHttpRequest")) return false;
  const std::string mode = r.Header("Sec-Fetch-Mode");
  return mode.empty() || mode == "navigate";
}

std::string DecodeFlashText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // An escape not followed by two hex digits came from elsewhere: kept as is.
    if (value[i] == kFlashEscape && i + 2 < value.size() && hexDigit(value[i + 1]) >= 0 &&
        hexDigit(value[i + 2]) >= 0) {
      // For example, ~7E decodes to '~', while ~G1 or a trailing ~4 is copied unchanged.
      out.push_back(static_cast<char>(hexDigit(value[i + 1]) * 16 + hexDigit(value[i + 2])));
      i += 2;
    } else {
      out.push_back(value[i]);
    }
  }
  return out;
}

void writeMessageCookie(http::Response& w, const std::string& name, const std::string& text, const MessageType&) {
  Cookie c = flashCookie(name);
  c.Value = EncodeFlashText(text);
  // kFlashLifetime limits how long an unread message waits in the browser.
  c.Expires = nowPlus(kFlashLifetime);
  SetCookie(w, c);
}

void expireMessageCookies(http::Response& w, const std::vector<Message>& shown) {
  for (const Message& m : shown) {
    Cookie c = flashCookie(m.Name);
    // A past expiry makes the browser delete the cookie. The name and path match the written
    // cookie, so that cookie is the one replaced.
    c.Expires = Time::FromSystem(std::chrono::system_clock::time_point{}, /*utc=*/true);  // 1970
    SetCookie(w, c);
  }
}

void writeMessageCookie(http::Response& w, const Message& m) { writeMessageCookie(w, m.Name, m.Text, m.Type); }

void writeMessageCookieSprintf(http::Response& w, const std::string& name, const std::string& format,
                               const MessageType& type, const std::vector<std::string>& args) {
  std::string text;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // Only %s, %v and %d take arguments, each as plain text in order, and %% gives '%'. With the
    // format "path %s for %s" and one argument x, the text is "path x for %!s(MISSING)". Other %
    // sequences and a trailing '%' are copied as they are, and extra arguments are ignored.
    if (format[i] == '%' && i + 1 < format.size()) {
      char verb = format[i + 1];
      if (verb == '%') {
        text.push_back('%');
        ++i;
        continue;
      }
      if (verb == 's' || verb == 'v' || verb == 'd') {
        text += next < args.size() ? args[next++] : Sprintf("%%!%c(MISSING)", verb);
        ++i;
        continue;
      }
    }
    text.push_back(format[i]);
  }
  writeMessageCookie(w, name, text, type);
}

void writeMessageCookieSprintf(http::Response& w, const Message& m, const std::vector<std::string>& args) {
  writeMessageCookieSprintf(w, m.Name, m.Text, m.Type, args);
}

std::vector<Message> readMessageCookies(const http::Request& r) {
  const auto cookies = ReadCookies(r);
  std::vector<Message> out;
  // The output follows the order of AllMessages, not the cookie order. Rows with an empty name are
  // never read, only the first cookie per row counts, and the type comes from the table.
  for (const Message& row : AllMessages()) {
    if (row.Name.empty()) continue;
    for (const Cookie& c : cookies) {
      if (c.Name == row.Name) {
        out.push_back(Message{row.Name, DecodeFlashText(c.Value), row.Type});
        break;
      }
    }
  }
  return out;
}

void writeSelectDomIdCookie(http::Response& w, const std::string& domId) {
  Cookie c;
  c.Name = "selectDomId";
  c.Value = domId;
  c.Path = "/";
  // Long enough for the answer's redirect on a loaded machine; the page
  // that reopens the tab drops it, so a later visit opens the first tab.
  c.Expires = nowPlus(std::chrono::seconds(60));
  SetCookie(w, c);
}

}  // namespace vl
