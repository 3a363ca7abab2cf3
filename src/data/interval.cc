/*
 * Converts between millisecond durations and "d.hh:mm" text. DaysHoursMinutes splits a count into
 * whole days, hours and minutes. ParseInterval checks the text against the pattern (days 0 to 30),
 * sums it into milliseconds and enforces the inclusive bounds minGTE..maxLTE, formatting its error
 * texts with DaysHoursMinutes.
 */
#include "data/interval.h"

#include <regex>

#include "base/strings.h"
#include "log/log.h"

namespace vl {

std::string DaysHoursMinutes(int64_t timeMillis) {
  const int64_t days = timeMillis / 86400000;
  const int64_t rest = timeMillis % 86400000;
  const int64_t hours = rest / 3600000;
  // Remaining seconds are dropped; for example, 90061000 gives "1.01:01".
  const int64_t minutes = rest % 3600000 / 60000;
  return Sprintf("%lld.%02lld:%02lld", static_cast<long long>(days), static_cast<long long>(hours),
                 static_cast<long long>(minutes));
}

std::string DaysHoursMinutesFromStr(std::string_view timeMillisStr) {
  auto ms = ParseInt(timeMillisStr);
  if (!ms) {
    Log(kError, Sprintf("Invalid time millis string: %s", ms.error().Text().c_str()), false);
    // Input that does not parse is logged and gives an empty string, not an error.
    return "";
  }
  return DaysHoursMinutes(*ms);
}

Result<int64_t> ParseInterval(std::string_view interval, int64_t minGTE, int64_t maxLTE) {
  // Built once; matching a const std::regex is safe from many threads.
  static const std::regex kPattern(R"(^([1-2]?[0-9]|30)\.([0-1][0-9]|[2][0-3]):[0-5][0-9]$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(interval.begin(), interval.end(), m, kPattern)) {
    return Fail("invalid interval format, must be in d.hh:mm format", ErrorKind::kInvalidArgument);
  }
  // The pattern guarantees "d.hh:mm" with one or two day digits.
  const size_t dot = interval.find('.');
  const int64_t days = ParseInt(interval.substr(0, dot)).value_or(0);
  const int64_t hours = ParseInt(interval.substr(dot + 1, 2)).value_or(0);
  // Minutes start four characters after the dot, past "hh:". For example, "1.02:30" gives 86400000
  // + 7200000 + 1800000 = 95400000 ms.
  const int64_t minutes = ParseInt(interval.substr(dot + 4, 2)).value_or(0);
  const int64_t ms = days * 86400000 + hours * 3600000 + minutes * 60000;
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
