// A wall-clock instant that remembers the zone offset it was taken in, so a
// record's times print as they were taken (RFC 3339 with "Z" or "+hh:mm").
// The zero Time is 0001-01-01T00:00:00Z, the "unset" value of records.
// Years 1 to 9999 are handled with exact civil-date arithmetic (no time_t).
// A plain value: copy freely; no shared state.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vl {

class Time {
 public:
  using Nanos = std::chrono::nanoseconds;
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  Time() = default;
  // unixSec/nsec give the instant; offsetSec the zone it is shown in.
  Time(int64_t unixSec, int32_t nsec, int32_t offsetSec)
      : sec_(unixSec), nsec_(nsec), offset_(offsetSec) {}

  static Time Now();      // in the machine's local zone
  static Time NowUTC();
  static Time FromSystem(std::chrono::system_clock::time_point tp, bool utc = false);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t UnixSec() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t OffsetSec() const { return offset_; }
  int64_t UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
  int64_t UnixNano() const { return sec_ * 1000000000 + nsec_; }  // valid for 1678..2262
  std::chrono::system_clock::time_point ToSystem() const;

  Time Add(Nanos d) const;
  Nanos Sub(const Time& other) const;  // this - other
  Time UTC() const { return Time(sec_, nsec_, 0); }

  // RFC 3339 with up to nine fractional digits, trailing zeros trimmed
  // (no fraction when zero), zone "Z" for offset 0 else "+hh:mm".
  std::string Format() const;
  // Go's default printing: "2006-01-02 15:04:05.999999999 -0700 MST"-like
  // ("2024-05-01 14:22:33.5 +0000 UTC"), used by %v of records. The zone
  // name is "UTC" for offset 0, the local zone's abbreviation when the local
  // zone had this offset at that instant, else the offset again ("+0200").
  std::string String() const;
  // Parses RFC 3339 (fraction optional, "Z" or offset).
  static Result<Time> Parse(std::string_view text);

  // Instants compare by time, whatever their zones.
  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

}  // namespace vl
