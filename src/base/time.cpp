#include "base/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

#include "base/error.h"
#include "base/format.h"

namespace korvanta::base {
namespace {

constexpr std::int64_t kNsPerSec = 1'000'000'000;
constexpr std::int64_t kSecPerDay = 86'400;
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}
constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  const std::int64_t r = a % b;
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar
// (month 1..12; day may run past the month's end).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);         // 0..399
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;  // of March 1st
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;    // 0..146096
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468 + (d - 1);
}

struct Date {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Date civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// a*b+c, or false when it leaves the 64-bit range.
bool mul_add(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t* out) {
  std::int64_t p;
  return !__builtin_mul_overflow(a, b, &p) && !__builtin_add_overflow(p, c, out);
}

// secs*1e9+nanos, or false when it leaves the 64-bit range. A second is
// borrowed before the epoch so that the earliest instants do not overflow
// midway.
bool unix_nano(std::int64_t secs, std::int64_t nanos, std::int64_t* out) {
  secs += floor_div(nanos, kNsPerSec);
  nanos = floor_mod(nanos, kNsPerSec);
  if (secs < 0 && nanos > 0) {
    ++secs;
    nanos -= kNsPerSec;
  }
  return mul_add(secs, kNsPerSec, nanos, out);
}

Civil civil_at(std::int64_t ns, std::int64_t offset_seconds) {
  const std::int64_t sec = floor_div(ns, kNsPerSec);
  const std::int64_t local = sec + offset_seconds;
  const std::int64_t days = floor_div(local, kSecPerDay);
  const std::int64_t sod = local - days * kSecPerDay;
  const Date d = civil_from_days(days);
  Civil c;
  c.year = static_cast<int>(d.year);
  c.month = static_cast<int>(d.month);
  c.day = static_cast<int>(d.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanosecond = static_cast<int>(floor_mod(ns, kNsPerSec));
  c.weekday = static_cast<int>(floor_mod(days + 4, 7));
  c.offset_seconds = static_cast<int>(offset_seconds);
  return c;
}

int local_offset(Time t) {
  const auto sec = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  if (!localtime_r(&sec, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string format_rfc3339(Time t, int offset_seconds, bool nanos) {
  const Civil c = civil_at(t.UnixNano(), offset_seconds);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day,
                        c.hour, c.minute, c.second);
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos && c.nanosecond != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", c.nanosecond);
    std::string_view frac(buf, 10);
    while (frac.back() == '0') frac.remove_suffix(1);
    out += frac;
  }
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    const int minutes = (offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    out += buf;
  }
  return out;
}

}  // namespace

Time Time::Now() {
  return FromUnixNano(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
}

Time Time::FromUTC(int year, int month, int day, int hour, int minute, int second, int nanosecond) {
  const std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
  const std::int64_t y = year + floor_div(m0, 12);
  const auto m = static_cast<unsigned>(floor_mod(m0, 12) + 1);
  const std::int64_t days = days_from_civil(y, m, day);
  const std::int64_t secs =
      days * kSecPerDay + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second;
  std::int64_t ns;
  // Beyond what 64 bits of nanoseconds hold: the nearest representable end.
  if (!unix_nano(secs, nanosecond, &ns)) ns = secs < 0 ? kMin : kMax;
  return FromUnixNano(ns);
}

Civil Time::UTC() const { return civil_at(ns_, 0); }

Civil Time::In(int offset_seconds) const { return civil_at(ns_, offset_seconds); }

Civil Time::Local() const {
  const auto sec = static_cast<std::time_t>(Unix());
  std::tm tm{};
  if (!localtime_r(&sec, &tm)) return UTC();
  Civil c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.nanosecond = static_cast<int>(floor_mod(ns_, kNsPerSec));
  c.weekday = tm.tm_wday;
  c.offset_seconds = static_cast<int>(tm.tm_gmtoff);
  return c;
}

std::string FormatRFC3339Nano(Time t) { return format_rfc3339(t, 0, true); }

std::string FormatRFC3339(Time t) { return format_rfc3339(t, 0, false); }

std::string FormatRFC3339NanoLocal(Time t) { return format_rfc3339(t, local_offset(t), true); }

std::string FormatRFC3339NanoIn(Time t, int offset_seconds) {
  return format_rfc3339(t, offset_seconds, true);
}

Time ParseRFC3339(std::string_view s) { return ParseRFC3339(s, nullptr); }

Time ParseRFC3339(std::string_view s, int* offset_seconds) {
  auto fail = [&]() { return Error("неверное время " + quote(s)); };
  std::size_t pos = 0;
  // Exactly n digits at pos.
  auto digits = [&](std::size_t n) {
    if (pos + n > s.size()) throw fail();
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') throw fail();
      v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
  };
  auto expect = [&](char a, char b) {
    if (pos >= s.size() || (s[pos] != a && s[pos] != b)) throw fail();
    return s[pos++];
  };
  const int year = digits(4);
  expect('-', '-');
  const int month = digits(2);
  expect('-', '-');
  const int day = digits(2);
  expect('T', 't');
  const int hour = digits(2);
  expect(':', ':');
  const int minute = digits(2);
  expect(':', ':');
  const int second = digits(2);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    throw fail();
  }
  int nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (++n > 9) throw fail();
      nanos = nanos * 10 + (s[pos++] - '0');
    }
    if (n == 0) throw fail();
    for (; n < 9; ++n) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else {
    const char sign = expect('+', '-');
    const int oh = digits(2);
    expect(':', ':');
    const int om = digits(2);
    if (oh > 23 || om > 59) throw fail();
    offset = (oh * 60 + om) * 60 * (sign == '-' ? -1 : 1);
  }
  if (pos != s.size()) throw fail();
  const std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), day) * kSecPerDay +
                            hour * 3600 + minute * 60 + second - offset;
  std::int64_t ns;
  if (!unix_nano(secs, nanos, &ns)) throw fail();
  if (offset_seconds) *offset_seconds = offset;
  return Time::FromUnixNano(ns);
}

}  // namespace korvanta::base
