// Conversion between milliseconds and the "d.hh:mm" interval text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl {

inline constexpr int64_t kMinSyncIntervalMs = 60000;         // one minute
inline constexpr int64_t kMaxSyncIntervalMs = 2592000000LL;  // 30 days

std::string DaysHoursMinutes(int64_t timeMillis);
// "" (and an ERROR line "Invalid time millis string: %s") when unreadable.
std::string DaysHoursMinutesFromStr(std::string_view timeMillisStr);
// Validates the text against the d.hh:mm pattern, then the upper bound,
// then the lower bound.
Result<int64_t> ParseInterval(std::string_view interval, int64_t minGTE, int64_t maxLTE);

}  // namespace vl
