/*
 * Tests the d.hh:mm interval text in both directions. Rendering from milliseconds truncates to
 * whole minutes. Parsing demands days 0 to 30 without a leading zero, two-digit hours under 24 and
 * two-digit minutes under 60, with nothing around them. It then checks the value against the given
 * bounds, upper first.
 */
#include "util/interval.h"

#include <gtest/gtest.h>

namespace vl {
namespace {

TEST(IntervalTest, DaysHoursMinutes) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // 90061000 ms is one day (86400000), one hour (3600000), one minute (60000) and 1000 ms left
  // over, shown as 1.01:01. Leftover seconds are dropped, as 59999 showing 0.00:00 proves.
  const Case cases[] = {{0, "0.00:00"},           {59999, "0.00:00"},          {60000, "0.00:01"},
                        {3600000, "0.01:00"},     {90061000, "1.01:01"},       {2592000000, "30.00:00"},
                        {86399999, "0.23:59"},    {8640000000000, "100000.00:00"}};
  for (const auto& c : cases) EXPECT_EQ(DaysHoursMinutes(c.ms), c.text) << c.ms;
  EXPECT_EQ(DaysHoursMinutesFromStr("90061000"), "1.01:01");
  // Text that is not wholly a number, including empty text, renders as empty.
  EXPECT_EQ(DaysHoursMinutesFromStr("12abc"), "");
  EXPECT_EQ(DaysHoursMinutesFromStr(""), "");
}

TEST(IntervalTest, ParseInterval) {
  struct Case {
    const char* text;
    int64_t ms;          // when accepted
    const char* error;   // nullptr when accepted
  };
  const char* kFormat = "invalid interval format, must be in d.hh:mm format";
  // The 30-day maximum is 30 × 86400000 = 2592000000 ms, and 29.23:59 is one minute, 60000 ms,
  // less.
  const Case cases[] = {
      {"0.00:01", 60000, nullptr},
      {"1.01:01", 90060000, nullptr},
      {"29.23:59", 2591940000, nullptr},
      {"30.00:00", 2592000000, nullptr},
      {"30.00:01", 0, "interval cannot exceed 30.00:00"},
      {"0.00:00", 0, "interval cannot be less than 0.00:01"},
      {"31.00:00", 0, kFormat},
      {"05.00:00", 0, kFormat},
      {"1.24:00", 0, kFormat},
      {"1.1:00", 0, kFormat},
      {"1.01:60", 0, kFormat},
      {"1.01:01 ", 0, kFormat},
      {"x1.01:01", 0, kFormat},
      {"", 0, kFormat},
      {"100.00:00", 0, kFormat},
      // Every place of the text is checked: signs, other separators, stray
      // characters and lengths.
      {"10.00:00", 864000000, nullptr},
      {"3.23:00", 342000000, nullptr},
      {"1a.00:00", 0, kFormat},
      {"1.0a:00", 0, kFormat},
      {"1.01:0a", 0, kFormat},
      {"1.01.01", 0, kFormat},
      {"1:01:01", 0, kFormat},
      {".01:01", 0, kFormat},
      {"1.01:011", 0, kFormat},
      {"+1.01:01", 0, kFormat},
      {"-1.01:01", 0, kFormat},
      {" 1.01:01", 0, kFormat},
      {"1.01:01\n", 0, kFormat},
      {"00.00:01", 0, kFormat},
      {"40.00:00", 0, kFormat},
  };
  for (const auto& c : cases) {
    // The sync bounds match the messages above: at least 0.00:01 and at most 30.00:00.
    auto r = ParseInterval(c.text, kMinSyncIntervalMs, kMaxSyncIntervalMs);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().Text();
      EXPECT_EQ(*r, c.ms) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().Text(), c.error) << c.text;
    }
  }
  // The upper bound is tested first.
  EXPECT_EQ(ParseInterval("1.00:00", 100000000, 1000).error().Text(), "interval cannot exceed 0.00:00");
}

}  // namespace
}  // namespace vl
