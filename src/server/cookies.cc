#include "server/cookies.h"

#include <ctime>

#include "base/strings.h"
#include "log/log.h"
#include "server/sessions.h"

namespace vl {
namespace {

bool validValueByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// RFC 7230 token characters.
bool tokenByte(unsigned char b) {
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
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!tokenByte(c)) return false;
  }
  return true;
}

std::string sanitizeValue(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (validValueByte(c)) out.push_back(static_cast<char>(c));
  }
  if (out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

// The bytes of `v` a cookie value can carry.
std::string carriedBytes(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (validValueByte(c)) out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string sanitizePath(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (0x20 <= c && c < 0x7f && c != ';') out.push_back(static_cast<char>(c));
  }
  return out;
}

// Strips one pair of surrounding quotes; false when a byte is not allowed.
bool parseValue(std::string_view raw, std::string& out) {
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw) {
    // Readers are lenient about blanks and commas inside values.
    if (!validValueByte(c)) return false;
  }
  out = std::string(raw);
  return true;
}

Time nowPlus(std::chrono::nanoseconds d) { return Time::NowUTC().Add(d); }

}  // namespace

std::string HttpDate(const Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.UnixSec());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::string CookieString(const Cookie& c) {
  if (!validName(c.Name)) return "";
  std::string s = c.Name + "=" + sanitizeValue(c.Value);
  if (!c.Path.empty()) s += "; Path=" + sanitizePath(c.Path);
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
    if (c.Name == name) return std::move(c.Value);
  }
  return std::nullopt;
}

std::string writeSessionCookie(http::Response& w, const http::Request& r, const std::string& sessionId) {
  Cookie c;
  c.Name = "session";
  c.Value = sessionId;
  c.Path = "/";
  c.Expires = nowPlus(SessionLifetime());
  // No page script reads the session id; SameSite keeps other sites from
  // posting forms with it.
  c.HttpOnly = true;
  c.SameSite = "Lax";
  c.Secure = r.TLS;
  SetCookie(w, c);
  return sessionId;
}

std::string readSessionCookie(const http::Request& r) { return CookieValue(r, "session").value_or(""); }

void refreshSessionCookie(http::Response& w, const http::Request& r) {
  const std::string id = readSessionCookie(r);
  if (auto st = RefreshSession(id); !st) {
    writeMessageCookie(w, msg::SessionCreationFailure);
    Log(kError, "Could refresh session", false);
    return;
  }
  writeSessionCookie(w, r, id);
}

void writeMessageCookie(http::Response& w, const std::string& name, const std::string& text, const MessageType&) {
  Cookie c;
  c.Name = name;
  c.Value = text;
  c.Expires = nowPlus(std::chrono::seconds(2));
  SetCookie(w, c);
}

void writeMessageCookie(http::Response& w, const Message& m) { writeMessageCookie(w, m.Name, m.Text, m.Type); }

void writeMessageCookieSprintf(http::Response& w, const std::string& name, const std::string& format,
                               const MessageType& type, const std::vector<std::string>& args) {
  std::string text;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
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
  for (const Message& row : AllMessages()) {
    if (row.Name.empty()) continue;
    for (const Cookie& c : cookies) {
      if (c.Name == row.Name) {
        // A row's own text may hold bytes no cookie carries (';'): a value
        // that is what a cookie kept of it stands for the whole text.
        out.push_back(Message{row.Name, c.Value == carriedBytes(row.Text) ? row.Text : c.Value, row.Type});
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
  c.Expires = nowPlus(std::chrono::seconds(5));
  SetCookie(w, c);
}

}  // namespace vl
