// Instants with nanoseconds, RFC 3339 text, UTC and local calendars.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvanta::base {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

// Calendar fields of an instant in some zone.
struct Civil {
  int year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int weekday = 4;        // 0 Sunday .. 6 Saturday (as struct tm)
  int offset_seconds = 0; // east of UTC
};

// An instant: nanoseconds since the Unix epoch, UTC. The zero value is the
// epoch itself; is_zero tells an unset instant.
class Time {
 public:
  constexpr Time() = default;
  static constexpr Time FromUnixNano(std::int64_t ns) { return Time(ns); }
  static constexpr Time FromUnix(std::int64_t s) { return Time(s * 1'000'000'000); }
  static Time Now();
  // Midnight-based civil time in UTC; fields are normalised like timegm.
  static Time FromUTC(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                      int nanosecond = 0);

  constexpr std::int64_t UnixNano() const { return ns_; }
  constexpr std::int64_t UnixMicro() const { return floor_div(ns_, 1000); }
  constexpr std::int64_t UnixMilli() const { return floor_div(ns_, 1'000'000); }
  constexpr std::int64_t Unix() const { return floor_div(ns_, 1'000'000'000); }
  constexpr bool IsZero() const { return ns_ == 0; }

  // Rounded down to whole microseconds: what PostgreSQL keeps.
  constexpr Time TruncateMicro() const { return Time(floor_div(ns_, 1000) * 1000); }
  constexpr Time Truncate(Duration d) const {
    return d.count() <= 0 ? *this : Time(floor_div(ns_, d.count()) * d.count());
  }
  constexpr Time Add(Duration d) const { return Time(ns_ + d.count()); }
  constexpr Duration Sub(Time o) const { return Duration(ns_ - o.ns_); }
  constexpr bool Before(Time o) const { return ns_ < o.ns_; }
  constexpr bool After(Time o) const { return ns_ > o.ns_; }

  Civil UTC() const;
  Civil Local() const;  // localtime_r
  // The calendar at a fixed offset east of UTC.
  Civil In(int offset_seconds) const;

  friend constexpr auto operator<=>(Time, Time) = default;
  friend constexpr Time operator+(Time t, Duration d) { return t.Add(d); }
  friend constexpr Time operator-(Time t, Duration d) { return t.Add(-d); }
  friend constexpr Duration operator-(Time a, Time b) { return a.Sub(b); }

 private:
  constexpr explicit Time(std::int64_t ns) : ns_(ns) {}
  static constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
  }
  std::int64_t ns_ = 0;
};

// "2006-01-02T15:04:05.999999999Z": UTC, nanoseconds with trailing zeros
// trimmed (none at all when zero).
std::string FormatRFC3339Nano(Time t);
// "2006-01-02T15:04:05Z": UTC, whole seconds.
std::string FormatRFC3339(Time t);
// The same with the local offset ("+03:00"), nanoseconds trimmed.
std::string FormatRFC3339NanoLocal(Time t);
// The same at a fixed offset east of UTC ("Z" when it is zero).
std::string FormatRFC3339NanoIn(Time t, int offset_seconds);
// Parses RFC 3339 with "Z" or a numeric offset and optional fraction of up
// to 9 digits. Throws base::Error "неверное время %q" on anything else.
Time ParseRFC3339(std::string_view s);
// The same, also giving the offset the text carries (0 for "Z").
Time ParseRFC3339(std::string_view s, int* offset_seconds);

// A monotonic clock for deadlines and intervals.
using MonoClock = std::chrono::steady_clock;

}  // namespace korvanta::base
