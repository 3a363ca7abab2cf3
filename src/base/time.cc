/*
 * Converts between Time's fields (UTC unix seconds, nanoseconds and a zone offset in seconds) and
 * calendar text. The offset only shifts the printed wall clock: DateTime adds it before splitting
 * into a date. Parse does the reverse, building local seconds with DaysFromCivil and then
 * subtracting the offset. Now and FromSystem take the offset from the local zone through
 * localtime_r.
 */
#include "base/time.h"

#include <ctime>

#include "base/strings.h"

namespace vl {
namespace {

constexpr int64_t kNanosPerSec = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (Howard
// Hinnant's civil algorithms): exact for every year we handle, no time_t.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the previous year. Example:
  // 1970-01-01 becomes y 1969, era 4, yoe 369, doy 306 and doe 135080, and 4*146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day, hour, minute, second;
};

Civil CivilFromUnix(int64_t sec) {
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  // Division truncates toward zero, so a negative remainder borrows a day: sec -1 gives day -1 and
  // rem 86399, which is 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

// m must be 1..12, which Parse checks before calling. February has 29 days in 2024 and 2000, and
// 28 in 1900.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// "2024-05-01" + sep + "14:22:33" + ".5" (trimmed fraction, none when 0).
std::string DateTime(const Time& t, char sep) {
  // Adding the offset gives local fields: sec 0 with offset 7200 prints 1970-01-01 02:00:00.
  const Civil c = CivilFromUnix(t.UnixSec() + t.OffsetSec());
  std::string out = Sprintf("%04lld-%02d-%02d%c%02d:%02d:%02d", static_cast<long long>(c.year),
                            c.month, c.day, sep, c.hour, c.minute, c.second);
  if (t.Nanosecond() != 0) {
    // 120000000 ns prints as .12 and 5 ns as .000000005.
    std::string frac = Sprintf("%09d", t.Nanosecond());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

// Normalises sec + nsec so that 0 <= nsec < 1e9.
Time Normalised(int64_t sec, int64_t nsec, int32_t offset) {
  sec += nsec / kNanosPerSec;
  // % keeps the sign of nsec: sec 5 with nsec -1 becomes sec 4 and nsec 999999999.
  nsec %= kNanosPerSec;
  if (nsec < 0) {
    nsec += kNanosPerSec;
    --sec;
  }
  return Time(sec, static_cast<int32_t>(nsec), offset);
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  time_t secs = ts.tv_sec;
  int32_t offset = 0;
  // If localtime_r fails, the offset stays 0 and the time prints as UTC.
  if (localtime_r(&secs, &tm) != nullptr) offset = static_cast<int32_t>(tm.tm_gmtoff);
  return Time(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), offset);
}

Time Time::NowUTC() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time(ts.tv_sec, static_cast<int32_t>(ts.tv_nsec), 0);
}

Time Time::FromSystem(std::chrono::system_clock::time_point tp, bool utc) {
  const auto ns = std::chrono::duration_cast<Nanos>(tp.time_since_epoch()).count();
  // Normalised keeps nanoseconds non-negative before the epoch: -1 ns gives sec -1 and nsec
  // 999999999.
  Time t = Normalised(0, ns, 0);
  if (!utc) {
    std::tm tm{};
    time_t secs = static_cast<time_t>(t.sec_);
    if (localtime_r(&secs, &tm) != nullptr) t.offset_ = static_cast<int32_t>(tm.tm_gmtoff);
  }
  return t;
}

// The product is formed in 128 bits, so sec_ * 1e9 cannot overflow before the comparison; only
// values within the limits are narrowed.
std::chrono::system_clock::time_point Time::ToSystem() const {
  using Clock = std::chrono::system_clock;
  // The clock counts nanoseconds in 64 bits (years 1678..2262); clamp outside.
  const __int128 ns = static_cast<__int128>(sec_) * kNanosPerSec + nsec_;
  const auto maxNs = std::chrono::duration_cast<Nanos>(Clock::duration::max()).count();
  const auto minNs = std::chrono::duration_cast<Nanos>(Clock::duration::min()).count();
  if (ns > maxNs) return Clock::time_point::max();
  if (ns < minNs) return Clock::time_point::min();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(Nanos(static_cast<int64_t>(ns))));
}

Time Time::Add(Nanos d) const {
  const int64_t n = d.count();
  // The remainder keeps the nanosecond sum between -1e9 and 2e9, and Normalised carries it:
  // 900000000 + 300000000 gives one more second and 200000000.
  return Normalised(sec_ + n / kNanosPerSec, static_cast<int64_t>(nsec_) + n % kNanosPerSec, offset_);
}

Time::Nanos Time::Sub(const Time& other) const {
  // Saturates like Go's Time.Sub when the difference does not fit.
  const __int128 ns = (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSec + (nsec_ - other.nsec_);
  if (ns > INT64_MAX) return Nanos(INT64_MAX);
  if (ns < INT64_MIN) return Nanos(INT64_MIN);
  return Nanos(static_cast<int64_t>(ns));
}

std::string Time::Format() const {
  std::string out = DateTime(*this, 'T');
  if (offset_ == 0) return out + "Z";
  const int32_t abs = offset_ < 0 ? -offset_ : offset_;
  // Leftover seconds of the offset are dropped: -18000 gives -05:00 and 19800 gives +05:30.
  return out + Sprintf("%c%02d:%02d", offset_ < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

std::string Time::String() const {
  const int32_t abs = offset_ < 0 ? -offset_ : offset_;
  const std::string offset = Sprintf("%c%02d%02d", offset_ < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
  // The zone's name when the local zone had this offset at this instant
  // ("CEST"), "UTC" for offset 0, otherwise the offset once more.
  std::string name = offset_ == 0 ? "UTC" : offset;
  if (offset_ != 0) {
    std::tm tm{};
    const time_t secs = static_cast<time_t>(sec_);
    // The name is used only when the local zone had this same offset at this instant.
    if (localtime_r(&secs, &tm) != nullptr && tm.tm_gmtoff == offset_ && tm.tm_zone != nullptr &&
        tm.tm_zone[0] != '\0') {
      name = tm.tm_zone;
    }
  }
  return DateTime(*this, ' ') + " " + offset + " " + name;
}

Result<Time> Time::Parse(std::string_view text) {
  auto fail = [&](const char* why) {
    return Fail(Sprintf("parsing time \"%.*s\": %s", static_cast<int>(text.size()), text.data(), why),
                ErrorKind::kParse);
  };
  size_t pos = 0;
  // Reads exactly n digits.
  auto digits = [&](size_t n, int64_t& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto expect = [&](char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  };

  int64_t year, month, day, hour, minute, second;
  // Widths are exact and T and Z are upper case; the first failing check gives the reason.
  if (!digits(4, year) || !expect('-') || !digits(2, month) || !expect('-') || !digits(2, day) ||
      !expect('T') || !digits(2, hour) || !expect(':') || !digits(2, minute) || !expect(':') ||
      !digits(2, second)) {
    return fail("not an RFC 3339 date and time");
  }
  if (month < 1 || month > 12) return fail("month out of range");
  // 2024-02-30 fails and 2024-02-29 passes; second 60 is rejected.
  if (day < 1 || day > DaysInMonth(year, static_cast<int>(month))) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");

  int64_t nsec = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (n < 9) nsec += (text[pos] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++pos;
      ++n;
    }
    if (n == 0) return fail("missing fractional digits");
  }

  int32_t offset = 0;
  if (expect('Z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool neg = text[pos] == '-';
    ++pos;
    int64_t oh, om;
    if (!digits(2, oh) || !expect(':') || !digits(2, om)) return fail("bad zone offset");
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    // +02:00 gives 7200 and -05:30 gives -19800.
    offset = static_cast<int32_t>((oh * 3600 + om * 60) * (neg ? -1 : 1));
  } else {
    return fail("missing zone");
  }
  if (pos != text.size()) return fail("extra text after the time");

  // Subtracting the offset turns the local fields into UTC seconds: 12:00:00+02:00 is stored as
  // 10:00:00 UTC, with 7200 kept for printing.
  const int64_t local = DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * 86400 +
                        hour * 3600 + minute * 60 + second;
  return Time(local - offset, static_cast<int32_t>(nsec), offset);
}

}  // namespace vl
