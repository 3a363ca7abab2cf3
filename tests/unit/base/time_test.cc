/*
 * Checks Time, built from Unix seconds, nanoseconds and an offset in seconds: its zero value, RFC
 * 3339 Format and Parse round trips, the String form with a zone name, arithmetic that compares
 * instants regardless of zone, and the offset taken from the process's TZ. ScopedTz sets TZ for
 * one test and restores or unsets it when destroyed.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vl {
namespace {

// Sets the process's local zone for one test.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    // had_ tells an unset TZ from a set one, so the destructor can unset it rather than set it to
    // an empty string.
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library read the new TZ now.
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(TimeTest, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Format(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
  auto parsed = Time::Parse("0001-01-01T00:00:00Z");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
}

TEST(TimeTest, FormatTrimsFractionAndKeepsTheZone) {
  ScopedTz tz("UTC0");
  struct Case {
    Time t;
    const char* format;
    const char* string;
  };
  // Each case gives seconds, nanoseconds and offset: 1714573353 with 7200 formats as
  // 16:22:33+02:00, and 500000000 ns shows as .5 with trailing zeros trimmed.
  const Case cases[] = {
      {Time(1714573353, 0, 0), "2024-05-01T14:22:33Z", "2024-05-01 14:22:33 +0000 UTC"},
      {Time(1714573353, 500000000, 0), "2024-05-01T14:22:33.5Z", "2024-05-01 14:22:33.5 +0000 UTC"},
      {Time(1714573353, 1, 7200), "2024-05-01T16:22:33.000000001+02:00",
       "2024-05-01 16:22:33.000000001 +0200 +0200"},
      {Time(1714573353, 120000000, -16200), "2024-05-01T09:52:33.12-04:30",
       "2024-05-01 09:52:33.12 -0430 -0430"},
      {Time(0, 0, 0), "1970-01-01T00:00:00Z", "1970-01-01 00:00:00 +0000 UTC"},
      {Time(951782400, 0, 0), "2000-02-29T00:00:00Z", "2000-02-29 00:00:00 +0000 UTC"},
      {Time(253402300799, 999999999, 0), "9999-12-31T23:59:59.999999999Z",
       "9999-12-31 23:59:59.999999999 +0000 UTC"},
      {Time(-2208988800, 0, 0), "1900-01-01T00:00:00Z", "1900-01-01 00:00:00 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.Format(), c.format);
    EXPECT_EQ(c.t.String(), c.string);
    auto back = Time::Parse(c.format);
    ASSERT_TRUE(back) << c.format;
    // Equality compares instants only, so the offset kept by Parse is checked on its own.
    EXPECT_EQ(*back, c.t);
    EXPECT_EQ(back->OffsetSec(), c.t.OffsetSec());
    EXPECT_EQ(back->Format(), c.format);
  }
}

TEST(TimeTest, ParseRejectsWhatIsNotRfc3339) {
  const char* bad[] = {"",
                       "2024-05-01",
                       "2024-05-01 14:22:33Z",
                       "2024-05-01T14:22:33",
                       "2024-13-01T00:00:00Z",
                       "2023-02-29T00:00:00Z",
                       "2024-05-01T24:00:00Z",
                       "2024-05-01T14:22:60Z",
                       "2024-05-01T14:22:33.Z",
                       "2024-05-01T14:22:33+0200",
                       "2024-05-01T14:22:33Zjunk",
                       "24-05-01T14:22:33Z"};
  for (const char* text : bad) {
    auto t = Time::Parse(text);
    ASSERT_FALSE(t) << text;
    // Every rejection, whether of layout, range or trailing text, reports a parse error.
    EXPECT_EQ(t.error().Kind(), ErrorKind::kParse);
  }
  // More than nine fractional digits are cut, not rounded.
  EXPECT_EQ(Time::Parse("2024-05-01T14:22:33.1234567899Z")->Nanosecond(), 123456789);
}

TEST(TimeTest, ArithmeticAndComparison) {
  Time a(100, 900000000, 0);
  Time b = a.Add(std::chrono::milliseconds(200));
  EXPECT_EQ(b.UnixSec(), 101);
  EXPECT_EQ(b.Nanosecond(), 100000000);
  EXPECT_EQ(b.Sub(a), std::chrono::milliseconds(200));
  EXPECT_EQ(a.Add(std::chrono::milliseconds(-1000)).UnixSec(), 99);
  EXPECT_LT(a, b);
  // Same instant in two zones compares equal.
  EXPECT_EQ(Time(100, 0, 3600), Time(100, 0, 0));
  // The span from year 1 to year 9999 overflows the duration, so Sub saturates at the smallest
  // count.
  EXPECT_EQ(Time().Sub(Time(253402300799, 0, 0)).count(), INT64_MIN);  // saturates
  EXPECT_EQ(Time(1714573353, 5000000, 0).UnixMilli(), 1714573353005);
  auto tp = Time(1714573353, 5, 0).ToSystem();
  EXPECT_EQ(Time::FromSystem(tp, true), Time(1714573353, 5, 0));
}

TEST(TimeTest, LocalZoneOffsetAndName) {
  ScopedTz tz("IST-5:30");  // POSIX form: needs no zone database
  Time now = Time::Now();
  // POSIX zone signs are inverted, so IST-5:30 is five and a half hours east of UTC: 19800
  // seconds.
  EXPECT_EQ(now.OffsetSec(), 19800);
  EXPECT_NE(now.Format().find("+05:30"), std::string::npos);
  EXPECT_EQ(Time::NowUTC().OffsetSec(), 0);
  // The local zone's name where its offset fits, the offset otherwise.
  EXPECT_EQ(Time(1714573353, 0, 19800).String(), "2024-05-01 19:52:33 +0530 IST");
  EXPECT_EQ(Time(1714573353, 0, 7200).String(), "2024-05-01 16:22:33 +0200 +0200");
  EXPECT_EQ(Time(1714573353, 0, 0).String(), "2024-05-01 14:22:33 +0000 UTC");
}

}  // namespace
}  // namespace vl
