/*
 * Decodes form text such as "a=1&b=2". ParseQuery splits it on '&', rejects any pair holding ';',
 * and passes each key and value through QueryUnescape, which turns '+' into a blank and %XX into
 * one byte. A bad pair is skipped and its error kept, but parsing goes on with the pairs after it.
 */
#include "server/form.h"

#include <algorithm>

namespace vl::http {

namespace {

// Answers a hex digit's value from 0 to 15, or -1 for any other byte, so callers need only one
// sign check.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A '%' with fewer than two bytes after it fails as well: at the end of "x%4", lo is -1 and
      // the error quotes "%4". For "%4a", the byte is 4*16+10 = 74.
      int hi = i + 1 < s.size() ? unhex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? unhex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return Fail("invalid URL escape \"" + bad + "\"", ErrorKind::kParse);
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Status ParseQuery(std::string_view text, Values& out) {
  Status first = Ok();
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      // Only the first failure is kept, because later ones find `first` already failed.
      if (first) first = Fail("invalid semicolon separator in query", ErrorKind::kParse);
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view rawKey = pair.substr(0, eq);
    std::string_view rawVal = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(rawKey);
    if (!key) {
      if (first) first = Fail(key.error());
      continue;
    }
    auto val = QueryUnescape(rawVal);
    if (!val) {
      if (first) first = Fail(val.error());
      continue;
    }
    // Repeated keys append in arrival order, so "a=1&a=2" gives a: {"1","2"}. A pair with no '='
    // stores an empty value.
    out[*key].push_back(std::move(*val));
  }
  return first;
}

}  // namespace vl::http
