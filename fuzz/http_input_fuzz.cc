// libFuzzer target for what a browser sends the web application: the Cookie
// header, the query string and a form body. The input is split at the first
// two NUL bytes into those three parts. Nothing may crash, a cookie read
// holds only bytes the rules allow, and writing it out again gives a
// Set-Cookie text that reads back as the same name and value.
//
// Calls only the declared entry points of the HTTP layer (ParseQuery,
// QueryUnescape, Request::ParseForm, ReadCookies).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/cookies.h"
#include "server/http_server.h"

namespace {

std::string_view Next(std::string_view& rest) {
  const size_t nul = rest.find('\0');
  std::string_view part = rest.substr(0, nul);
  rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view cookie = Next(rest);
  const std::string_view query = Next(rest);
  const std::string_view body = rest;

  vl::http::Request r;
  r.Method = "POST";
  r.RawQuery = std::string(query);
  r.Body = std::string(body);
  r.Headers = {{"Cookie", std::string(cookie)}, {"Content-Type", "application/x-www-form-urlencoded"}};
  (void)r.ParseForm();
  (void)r.FormValue("a");
  (void)r.PostFormValue("a");

  for (const vl::Cookie& c : vl::ReadCookies(r)) {
    if (c.Name.empty()) std::abort();
    for (char ch : c.Value) {
      if (ch == ';' || ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) std::abort();
    }
    vl::Cookie written;
    written.Name = c.Name;
    written.Value = c.Value;
    vl::http::Request again;
    again.Headers = {{"Cookie", vl::CookieString(written)}};
    const auto back = vl::ReadCookies(again);
    if (back.size() != 1 || back[0].Name != c.Name || back[0].Value != c.Value) std::abort();
  }

  vl::http::Values values;
  (void)vl::http::ParseQuery(query, values);
  if (auto text = vl::http::QueryUnescape(body); text) {
    // Unescaping never lengthens the text.
    if (text->size() > body.size()) std::abort();
  }
  return 0;
}
