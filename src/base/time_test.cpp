#include "base/time.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/ticks.h"

namespace korvanta::base {
namespace {

constexpr std::int64_t kSec = 1'000'000'000;

TEST(Time, CivilUTCBothWays) {
  struct {
    int y, mo, d, h, mi, s, ns;
    std::int64_t unix_nano;
    int weekday;
  } cases[] = {
      {1970, 1, 1, 0, 0, 0, 0, 0, 4},
      {1969, 12, 31, 23, 59, 59, 999'999'999, -1, 3},
      {2000, 2, 29, 12, 30, 15, 0, 951'827'415 * kSec, 2},
      {1900, 3, 1, 0, 0, 0, 0, -2'203'891'200 * kSec, 4},
      {2026, 3, 15, 10, 0, 0, 500'000'000, 1'773'568'800 * kSec + 500'000'000, 0},
      {2262, 4, 11, 23, 47, 16, 854'775'807, 9'223'372'036'854'775'807, 5},
      {1677, 9, 21, 0, 12, 43, 145'224'192, -9'223'372'036'854'775'807 - 1, 2},
      {1677, 9, 21, 0, 12, 43, 145'224'193, -9'223'372'036'854'775'807, 2},
  };
  for (const auto& c : cases) {
    const Time t = Time::FromUTC(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns);
    EXPECT_EQ(t.UnixNano(), c.unix_nano) << c.y << "-" << c.mo << "-" << c.d;
    const Civil u = Time::FromUnixNano(c.unix_nano).UTC();
    EXPECT_EQ((std::array{u.year, u.month, u.day, u.hour, u.minute, u.second, u.nanosecond}),
              (std::array{c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns}));
    EXPECT_EQ(u.weekday, c.weekday) << c.y << "-" << c.mo << "-" << c.d;
    EXPECT_EQ(u.offset_seconds, 0);
  }
}

TEST(Time, FromUTCNormalisesLikeTimegm) {
  struct {
    Time got, want;
  } cases[] = {
      {Time::FromUTC(2026, 13, 1), Time::FromUTC(2027, 1, 1)},
      {Time::FromUTC(2026, 0, 1), Time::FromUTC(2025, 12, 1)},
      {Time::FromUTC(2026, -11, 1), Time::FromUTC(2025, 1, 1)},
      {Time::FromUTC(2026, 3, 0), Time::FromUTC(2026, 2, 28)},
      {Time::FromUTC(2024, 3, 0), Time::FromUTC(2024, 2, 29)},
      {Time::FromUTC(2100, 2, 29), Time::FromUTC(2100, 3, 1)},
      {Time::FromUTC(2026, 1, 31, 24), Time::FromUTC(2026, 2, 1)},
      {Time::FromUTC(2026, 1, 1, 0, 0, -1), Time::FromUTC(2025, 12, 31, 23, 59, 59)},
      {Time::FromUTC(2026, 1, 1, 0, 0, 0, -1),
       Time::FromUTC(2025, 12, 31, 23, 59, 59, 999'999'999)},
      {Time::FromUTC(2026, 1, 1, 0, 90), Time::FromUTC(2026, 1, 1, 1, 30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.got), FormatRFC3339Nano(c.want));
  }
}

TEST(Time, FloorsBeforeTheEpoch) {
  const Time t = Time::FromUnixNano(-1'500'000'001);
  EXPECT_EQ(t.Unix(), -2);
  EXPECT_EQ(t.UnixMilli(), -1501);
  EXPECT_EQ(t.UnixMicro(), -1'500'001);
  EXPECT_EQ(t.TruncateMicro().UnixNano(), -1'500'001'000);
  EXPECT_EQ(t.Truncate(1s).UnixNano(), -2 * kSec);
  EXPECT_EQ(t.UTC().nanosecond, 499'999'999);
}

TEST(Time, FormatRFC3339) {
  const Time half = Time::FromUTC(2026, 3, 15, 10, 0, 0, 500'000'000);
  struct {
    std::string got, want;
  } cases[] = {
      {FormatRFC3339Nano(half), "2026-03-15T10:00:00.5Z"},
      {FormatRFC3339(half), "2026-03-15T10:00:00Z"},
      {FormatRFC3339Nano(Time::FromUTC(2026, 3, 15, 10)), "2026-03-15T10:00:00Z"},
      {FormatRFC3339Nano(Time::FromUnixNano(1)), "1970-01-01T00:00:00.000000001Z"},
      {FormatRFC3339Nano(Time::FromUnixNano(123'456'789)), "1970-01-01T00:00:00.123456789Z"},
      {FormatRFC3339Nano(Time::FromUnixNano(-1)), "1969-12-31T23:59:59.999999999Z"},
      {FormatRFC3339(Time::FromUnixNano(-1)), "1969-12-31T23:59:59Z"},
      {FormatRFC3339Nano(Time::FromUTC(1, 1, 1)), "1677-09-21T00:12:43.145224192Z"},
      {FormatRFC3339NanoIn(half, 3 * 3600), "2026-03-15T13:00:00.5+03:00"},
      {FormatRFC3339NanoIn(half, -(5 * 3600 + 30 * 60)), "2026-03-15T04:30:00.5-05:30"},
      {FormatRFC3339NanoIn(half, -11 * 3600), "2026-03-14T23:00:00.5-11:00"},
      {FormatRFC3339NanoIn(half, 0), "2026-03-15T10:00:00.5Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Sets TZ for one test and puts the old value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneGuard() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

TEST(Time, LocalCalendarAndText) {
  const Time t = Time::FromUTC(2026, 12, 31, 22, 30, 0, 250'000'000);
  {
    ZoneGuard zone("<+03>-3");
    const Civil c = t.Local();
    EXPECT_EQ((std::array{c.year, c.month, c.day, c.hour, c.minute, c.nanosecond}),
              (std::array{2027, 1, 1, 1, 30, 250'000'000}));
    EXPECT_EQ(c.offset_seconds, 3 * 3600);
    EXPECT_EQ(c.weekday, 5);
    EXPECT_EQ(FormatRFC3339NanoLocal(t), "2027-01-01T01:30:00.25+03:00");
  }
  {
    ZoneGuard zone("<-0930>9:30");
    EXPECT_EQ(FormatRFC3339NanoLocal(t), "2026-12-31T13:00:00.25-09:30");
    EXPECT_EQ(FormatRFC3339NanoLocal(Time::FromUnixNano(-kSec / 2)), "1969-12-31T14:29:59.5-09:30");
  }
  {
    ZoneGuard zone("UTC0");
    EXPECT_EQ(FormatRFC3339NanoLocal(t), "2026-12-31T22:30:00.25Z");
  }
}

TEST(Time, ParseRFC3339Accepts) {
  struct {
    const char* text;
    std::int64_t unix_nano;
    int offset;
  } cases[] = {
      {"2026-03-15T10:00:00Z", 1'773'568'800 * kSec, 0},
      {"2026-03-15t10:00:00.5z", 1'773'568'800 * kSec + 500'000'000, 0},
      {"2026-03-15T13:00:00+03:00", 1'773'568'800 * kSec, 10'800},
      {"2026-03-15T04:30:00.000000001-05:30", 1'773'568'800 * kSec + 1, -19'800},
      {"2026-03-15T10:00:00-00:00", 1'773'568'800 * kSec, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 0},
      {"1970-01-01T00:00:00.1Z", 100'000'000, 0},
      {"2024-02-29T23:59:59+23:59", 1'709'164'859 * kSec, 86'340},
      {"2262-04-11T23:47:16.854775807Z", 9'223'372'036'854'775'807, 0},
  };
  for (const auto& c : cases) {
    int offset = 12345;
    EXPECT_EQ(ParseRFC3339(c.text, &offset).UnixNano(), c.unix_nano) << c.text;
    EXPECT_EQ(offset, c.offset) << c.text;
    EXPECT_EQ(ParseRFC3339(c.text).UnixNano(), c.unix_nano) << c.text;
  }
}

TEST(Time, ParseRFC3339Refuses) {
  const char* cases[] = {
      "",
      "2026-03-15",
      "2026-03-15T10:00:00",
      "2026-03-15 10:00:00Z",
      "2026-03-15T10:00Z",
      "2026-3-15T10:00:00Z",
      "+2026-03-15T10:00:00Z",
      "2026/03/15T10:00:00Z",
      "2026-03-15T10:00:00.Z",
      "2026-03-15T10:00:00.1234567890Z",
      "2026-03-15T10:00:00,5Z",
      "2026-03-15T10:00:00Z ",
      " 2026-03-15T10:00:00Z",
      "2026-03-15T10:00:00+0300",
      "2026-03-15T10:00:00+03",
      "2026-03-15T10:00:00+24:00",
      "2026-03-15T10:00:00+03:60",
      "2026-03-15T10:00:00UTC",
      "2026-02-29T00:00:00Z",
      "2026-04-31T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-10T00:00:00Z",
      "2026-03-00T00:00:00Z",
      "2026-03-15T24:00:00Z",
      "2026-03-15T10:60:00Z",
      "2026-03-15T10:00:60Z",
      "2026-03-15T1a:00:00Z",
      "2262-04-11T23:47:16.854775808Z",
      "1600-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
  };
  for (const char* text : cases) {
    try {
      ParseRFC3339(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), std::string("неверное время \"") + text + "\"");
    }
  }
}

TEST(Time, ParseQuotesControlBytesInTheError) {
  try {
    ParseRFC3339("2026\n");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "неверное время \"2026\\n\"");
  }
}

TEST(Time, TextRoundTrips) {
  const std::int64_t instants[] = {
      0,
      1,
      -1,
      1'773'568'800 * kSec + 120'000'000,
      -2'203'891'200 * kSec + 7,
      9'223'372'036'854'775'807,
      -9'223'372'036'854'775'807 - 1,
  };
  const int offsets[] = {0, 3 * 3600, -(9 * 3600 + 30 * 60), 14 * 3600};
  for (std::int64_t ns : instants) {
    const Time t = Time::FromUnixNano(ns);
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(t)), t) << ns;
    for (int off : offsets) {
      const std::string text = FormatRFC3339NanoIn(t, off);
      int got_off = 0;
      EXPECT_EQ(ParseRFC3339(text, &got_off), t) << text;
      EXPECT_EQ(got_off, off) << text;
    }
  }
}

TEST(Ticks, ToDurationIsExactSoSamplesMeetEndToEnd) {
  struct Case {
    std::uint64_t ticks;
    std::uint32_t scale;
    std::optional<std::int64_t> ns;
  } cases[] = {
      {201 * 3600, 90000, 8'040'000'000},  // a double gave 8.039999999 s
      {3600, 90000, 40'000'000},
      {1001, 30000, 33'366'666},  // truncated toward zero
      {1, 3, 333'333'333},
      {0, 90000, 0},
      {5, 0, std::nullopt},
      {9'223'372'036'854'775'807ULL, 1'000'000'000, 9'223'372'036'854'775'807LL},
      {9'223'372'037ULL, 1, std::nullopt},
      {~0ULL, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto d = korvanta::base::TicksToDuration(c.ticks, c.scale);
    ASSERT_EQ(d.has_value(), c.ns.has_value()) << c.ticks << "/" << c.scale;
    if (d) {
      EXPECT_EQ(d->count(), *c.ns) << c.ticks << "/" << c.scale;
    }
  }
  // A sample starts no earlier than the one before it ends, at the rates
  // recordings use: video at 90 kHz and NTSC steps, sound at 48 and 44.1 kHz.
  const std::pair<std::uint64_t, std::uint32_t> steps[] = {
      {3600, 90000}, {3003, 90000}, {1001, 30000}, {1024, 48000}, {1024, 44100}};
  for (const auto& [step, scale] : steps) {
    for (std::uint64_t i = 0; i < 200000; ++i) {
      const auto at = korvanta::base::TicksToDuration(i * step, scale);
      const auto len = korvanta::base::TicksToDuration(step, scale);
      const auto next = korvanta::base::TicksToDuration((i + 1) * step, scale);
      ASSERT_LE(*at + *len, *next) << "sample " << i << " of " << step << "/" << scale;
    }
  }
}

}  // namespace
}  // namespace korvanta::base
