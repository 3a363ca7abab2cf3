/*
 * Converts millisecond durations to "d.hh:mm" text and parses that text back, checking the result
 * against inclusive bounds.
 */
#include "util/interval.h"

#include <optional>

#include "base/strings.h"
#include "log/log.h"

namespace vl {

// Counts whole days, hours and minutes, dropping seconds and milliseconds. Example: 90061000 ms is
// 1 day with 3661000 left, then 1 hour with 61000 left, then 1 minute, giving "1.01:01".
std::string DaysHoursMinutes(int64_t timeMillis) {
  const int64_t days = timeMillis / 86400000;
  const int64_t rest = timeMillis % 86400000;
  const int64_t hours = rest / 3600000;
  const int64_t minutes = rest % 3600000 / 60000;
  return Sprintf("%lld.%02lld:%02lld", static_cast<long long>(days), static_cast<long long>(hours),
                 static_cast<long long>(minutes));
}

// An unparsable string is logged to the file only and yields "" rather than an error.
std::string DaysHoursMinutesFromStr(std::string_view timeMillisStr) {
  auto ms = ParseInt(timeMillisStr);
  if (!ms) {
    Log(kError, Sprintf("Invalid time millis string: %s", ms.error().Text().c_str()), Echo::kFileOnly);
    return "";
  }
  return DaysHoursMinutes(*ms);
}

namespace {

// The number written by the `n` digits at `at`; nullopt when one is not a digit.
std::optional<int64_t> digitsAt(std::string_view text, size_t at, size_t n) {
  // ParseInterval checks the length first, so every index read here lies inside the text.
  int64_t value = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

Result<int64_t> ParseInterval(std::string_view interval, int64_t minGTE, int64_t maxLTE) {
  // "d.hh:mm": days 0 to 30 without a leading zero, hours 00 to 23,
  // minutes 00 to 59, nothing before or after.
  const size_t dot = interval.find('.');
  std::optional<int64_t> days, hours, minutes;
  // Example "2.03:30": dot is 1, the size is 7 = 1 + 6, and the colon sits at index 4. "05.00:00"
  // is refused by the leading-zero test.
  if (dot != std::string_view::npos && dot >= 1 && dot <= 2 && interval.size() == dot + 6 &&
      interval[dot + 3] == ':' && !(dot == 2 && interval[0] == '0')) {
    days = digitsAt(interval, 0, dot);
    hours = digitsAt(interval, dot + 1, 2);
    minutes = digitsAt(interval, dot + 4, 2);
  }
  if (!days || !hours || !minutes || *days > 30 || *hours > 23 || *minutes > 59) {
    return Fail("invalid interval format, must be in d.hh:mm format", ErrorKind::kInvalidArgument);
  }
  // "2.03:30" gives 172800000 + 10800000 + 1800000 = 185400000 ms.
  const int64_t ms = *days * 86400000 + *hours * 3600000 + *minutes * 60000;
  // Both bounds are inclusive, and the upper one is checked first.
  if (ms > maxLTE) {
    return Fail(Sprintf("interval cannot exceed %s", DaysHoursMinutes(maxLTE).c_str()),
                ErrorKind::kInvalidArgument);
  }
  if (ms < minGTE) {
    return Fail(Sprintf("interval cannot be less than %s", DaysHoursMinutes(minGTE).c_str()),
                ErrorKind::kInvalidArgument);
  }
  return ms;
}

}  // namespace vl
