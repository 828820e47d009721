#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/errors/errors.h"

namespace ferncastle::timeutil {

// Calendar fields of a time in its own zone offset.
struct Civil {
  int64_t year = 1;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nanosecond = 0;
  int weekday = 1;  // 0 = Sunday
};

// An instant with nanosecond precision and the zone offset it is shown in.
// The zero value is the first instant of year 1, UTC.
class Time {
 public:
  constexpr Time() = default;

  // The instant `unixSeconds` + `nanos` after 1970-01-01T00:00:00Z, shown at `offsetSeconds`.
  static Time FromUnix(int64_t unixSeconds, int32_t nanos = 0, int32_t offsetSeconds = 0);
  // The instant of the calendar fields read at the given offset.
  static Time FromCivil(const Civil& civil, int32_t offsetSeconds);

  // Seconds since 1970-01-01T00:00:00Z.
  [[nodiscard]] int64_t Unix() const { return seconds_ + kZeroUnix; }
  [[nodiscard]] int32_t Nanosecond() const { return nanos_; }
  [[nodiscard]] int32_t Offset() const { return offset_; }
  [[nodiscard]] bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }

  [[nodiscard]] Time UTC() const { return In(0); }
  [[nodiscard]] Time In(int32_t offsetSeconds) const;
  // The same instant at the host's local offset for that instant.
  [[nodiscard]] Time Local() const;
  [[nodiscard]] Civil Fields() const;

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped.
  [[nodiscard]] std::string FormatRFC3339Nano() const;
  // RFC 3339 with whole seconds.
  [[nodiscard]] std::string FormatRFC3339() const;
  // RFC 1123 with a numeric zone: "Mon, 02 Jan 2006 15:04:05 -0700".
  [[nodiscard]] std::string FormatRFC1123Z() const;

  // This instant minus another, saturated to the range of int64 nanoseconds.
  [[nodiscard]] std::chrono::nanoseconds Sub(const Time& other) const;

  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_ && a.offset_ == b.offset_;
  }
  // Same instant, whatever the offsets.
  [[nodiscard]] bool Equal(const Time& other) const {
    return seconds_ == other.seconds_ && nanos_ == other.nanos_;
  }

 private:
  // Seconds from 0001-01-01T00:00:00Z to 1970-01-01T00:00:00Z.
  static constexpr int64_t kZeroUnix = -62135596800;

  int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  int32_t nanos_ = 0;
  int32_t offset_ = 0;
};

// The current time at the host's local offset.
Time Now();
// The current time in UTC.
Time NowUTC();
// The host's local offset, in seconds east of UTC, at the given Unix second.
// UTC (0) when TZ names something other than a regular file (a FIFO would
// block the C library for ever) or gives an offset of 24 hours or more.
int32_t LocalOffset(int64_t unixSeconds);
// Why local times are shown in UTC against TZ, once: empty when they are not,
// or when the reason was already taken. The caller logs it as a warning.
std::string TakeZoneWarning();

// Parses RFC 3339 text (fraction optional, "Z" or +hh:mm/-hh:mm).
errors::Result<Time> ParseRFC3339(std::string_view text);
// Parses "Mon, 02 Jan 2006 15:04:05 -0700".
errors::Result<Time> ParseRFC1123Z(std::string_view text);

}  // namespace ferncastle::timeutil
