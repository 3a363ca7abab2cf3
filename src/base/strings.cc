/*
 * Implements the shared text helpers; only Sprintf and the error paths allocate new strings.
 */
#include "base/strings.h"

#include <cctype>
#include <charconv>
#include <cstdarg>
#include <cstdio>

namespace vl {

// Formats twice. The first vsnprintf, run on a copy of the list because one pass uses a va_list
// up, measures the text. The second writes into a buffer one byte larger for the terminating NUL,
// which the final resize drops. A zero or negative length gives an empty string.
std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return out;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return Fail("parsing \"" + std::string(s) + "\": invalid syntax", ErrorKind::kParse);
}

bool ParseBoolOrFalse(std::string_view text) { return ParseBool(text).value_or(false); }

Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  // from_chars takes no '+', so one leading '+' is dropped first. The rest must be consumed whole:
  // "12a" and "" fail as syntax.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec == std::errc::invalid_argument || p != digits.data() + digits.size()) {
    return Fail("parsing \"" + std::string(s) + "\": invalid syntax", ErrorKind::kParse);
  }
  if (ec == std::errc::result_out_of_range) {
    return Fail("parsing \"" + std::string(s) + "\": value out of range", ErrorKind::kParse);
  }
  return v;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast keeps bytes above 127 inside tolower's valid argument range.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Returns a view into s, valid only while s's text lives.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vl
