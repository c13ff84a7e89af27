#include "schedule/schedule.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace korvanta::schedule {
namespace {

using base::Time;

// A grid of "-" with "c" at one index.
Grid markAt(std::size_t index) {
  std::string s(kGridSize, '-');
  s[index] = 'c';
  return Grid(s);
}

std::string parseError(const std::string& text) {
  try {
    Parse(text);
  } catch (const base::Error& e) {
    return e.what();
  }
  return "";
}

// Switches the process's zone for one test and back.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Parse, RefusesWrongLengthAndModes) {
  const std::string ok(kGridSize, 'm');
  std::string x = ok, upper = ok, high = ok, late = ok;
  x[5] = 'x';
  upper[0] = 'C';
  high[3] = static_cast<char>(0xE9);
  late[671] = ' ';
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"valid", ok, ""},
      {"all four modes", std::string(168, '-') + std::string(168, 'c') + std::string(168, 'e') +
                             std::string(168, 'm'), ""},
      {"short", std::string(671, 'c'), "длина расписания 671, ожидалось 672"},
      {"empty", "", "длина расписания 0, ожидалось 672"},
      {"long", std::string(673, 'c'), "длина расписания 673, ожидалось 672"},
      {"two-byte character counts its bytes", std::string(671, 'c') + "é",
       "длина расписания 673, ожидалось 672"},
      {"length before characters", std::string(671, 'x'), "длина расписания 671, ожидалось 672"},
      {"letter x", x, "недопустимый режим 'x' в позиции 5"},
      {"upper case", upper, "недопустимый режим 'C' в позиции 0"},
      {"byte above 127", high, "недопустимый режим 'é' в позиции 3"},
      {"blank at the end", late, "недопустимый режим ' ' в позиции 671"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseError(c.text), c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(Parse(c.text).String(), c.text) << c.name;
    }
  }
}

TEST(Mode, Titles) {
  struct Case {
    char mode;
    std::string_view want;
  } cases[] = {{'-', "не писать"},   {'c', "непрерывно"}, {'m', "по детекции"},
               {'e', "по событию"},  {'C', "не писать"},  {'x', "не писать"},
               {'\0', "не писать"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Mode(c.mode).Title(), c.want) << c.mode;
    EXPECT_EQ(Title(c.mode), c.want) << c.mode;
  }
}

base::Civil civil(int weekday, int hour, int minute, int second) {
  base::Civil c;
  c.weekday = weekday;
  c.hour = hour;
  c.minute = minute;
  c.second = second;
  return c;
}

TEST(Grid, SlotOfCalendarMoment) {
  struct Case {
    std::string name;
    base::Civil at;
    std::size_t index;
  } cases[] = {
      {"Monday 00:00:00", civil(1, 0, 0, 0), 0},
      {"Monday 00:14:59", civil(1, 0, 14, 59), 0},
      {"Monday 00:15", civil(1, 0, 15, 0), 1},
      {"Tuesday 08:00", civil(2, 8, 0, 0), 128},
      {"Saturday 12:44", civil(6, 12, 44, 30), 5 * 96 + 50},
      {"Sunday 00:00", civil(0, 0, 0, 0), 576},
      {"Sunday 23:59", civil(0, 23, 59, 59), 671},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SlotIndex(c.at), c.index) << c.name;
    const Grid g = markAt(c.index);
    EXPECT_EQ(g.At(c.at), kContinuous) << c.name;
    // Every other byte is "-", so the answer came from this very slot.
    EXPECT_EQ(markAt((c.index + 1) % kGridSize).At(c.at), kOff) << c.name;
  }
}

TEST(Grid, WrongLengthReadsOff) {
  const Time t = Time::FromUTC(2024, 1, 1, 12);
  for (const std::string& bytes : {std::string(671, 'c'), std::string(673, 'c'), std::string()}) {
    const Grid g(bytes);
    EXPECT_FALSE(g.Valid()) << bytes.size();
    EXPECT_EQ(g.At(t), kOff) << bytes.size();
    EXPECT_EQ(g.At(civil(1, 0, 0, 0)), kOff) << bytes.size();
    Cursor cur;
    EXPECT_EQ(cur.At(g, t), kOff) << bytes.size();
  }
  EXPECT_TRUE(Grid::Filled(kMotion).Valid());
}

// The local moments a grid is read at, in two zones; the times are UTC.
TEST(Grid, ReadsLocalTime) {
  struct Case {
    std::string name;
    const char* tz;
    Time at;
    std::size_t index;
  } cases[] = {
      // 2024-01-01 is a Monday.
      {"Moscow Monday 00:00", "Europe/Moscow", Time::FromUTC(2023, 12, 31, 21, 0, 0), 0},
      {"Moscow Sunday 23:59", "Europe/Moscow", Time::FromUTC(2023, 12, 31, 20, 59, 59), 671},
      {"Moscow Tuesday 08:00", "Europe/Moscow", Time::FromUTC(2024, 1, 2, 5, 0, 0), 128},
      {"Moscow Monday 00:15", "Europe/Moscow", Time::FromUTC(2023, 12, 31, 21, 15, 0), 1},
      // Berlin, Sunday 2024-03-31: 02:00 CET becomes 03:00 CEST at 01:00 UTC.
      {"Berlin spring 01:59 CET", "Europe/Berlin", Time::FromUTC(2024, 3, 31, 0, 59, 59),
       6 * 96 + 7},
      {"Berlin spring 03:00 CEST", "Europe/Berlin", Time::FromUTC(2024, 3, 31, 1, 0, 0),
       6 * 96 + 12},
      // Sunday 2024-10-27: 03:00 CEST becomes 02:00 CET at 01:00 UTC; 02:30 twice.
      {"Berlin autumn 02:30 CEST", "Europe/Berlin", Time::FromUTC(2024, 10, 27, 0, 30, 0),
       6 * 96 + 10},
      {"Berlin autumn 02:30 CET", "Europe/Berlin", Time::FromUTC(2024, 10, 27, 1, 30, 0),
       6 * 96 + 10},
      {"Berlin winter Monday 00:00", "Europe/Berlin", Time::FromUTC(2024, 1, 7, 23, 0, 0), 0},
  };
  for (const auto& c : cases) {
    LocalZone zone(c.tz);
    EXPECT_EQ(markAt(c.index).At(c.at), kContinuous) << c.name;
    EXPECT_EQ(SlotIndex(c.at.Local()), c.index) << c.name;
    Cursor cur;
    EXPECT_EQ(cur.At(markAt(c.index), c.at), kContinuous) << c.name;
    EXPECT_EQ(cur.Index(), c.index) << c.name;
  }
}

// A grid whose slots cycle through all four modes, so neighbouring slots
// always differ.
Grid cycling() {
  std::string s(kGridSize, '-');
  const char modes[] = {'-', 'c', 'm', 'e'};
  for (std::size_t i = 0; i < kGridSize; ++i) s[i] = modes[i % 4];
  return Grid(s);
}

// The cursor answers exactly what the grid does across both change days,
// walking forward, and jumping back as frame times sometimes do.
TEST(Cursor, AgreesWithGridAcrossDaylightSavingChanges) {
  LocalZone zone("Europe/Berlin");
  const Grid g = cycling();
  for (const Time day : {Time::FromUTC(2024, 3, 30, 12), Time::FromUTC(2024, 10, 26, 12)}) {
    Cursor cur;
    int mismatches = 0;
    for (Time t = day; t < day + std::chrono::hours(24); t = t + std::chrono::seconds(97)) {
      if (cur.At(g, t) != g.At(t)) ++mismatches;
      const Time back = t - std::chrono::minutes(20);
      if (cur.At(g, back) != g.At(back)) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0) << base::FormatRFC3339(day);
  }
}

TEST(Cursor, ConvertsOnlyWhenTheSlotEnds) {
  int calls = 0;
  Time now = Time::FromUTC(2024, 1, 1, 5, 14, 59);  // Monday 08:14:59 at +03:00
  Cursor cur(
      [&](Time t) {
        ++calls;
        return t.In(3 * 3600);
      },
      [&] { return now; });
  std::string s(kGridSize, '-');
  for (std::size_t i = 32; i < 76; ++i) s[i] = 'c';  // Monday 08:00 to 19:00
  const Grid g = Parse(s);

  struct Step {
    Time at;
    char want;
    bool converts;  // the moment lies outside the cached slot
  } steps[] = {
      {Time::FromUTC(2024, 1, 1, 4, 59, 59, 999'999'999), '-', true},  // 07:59:59.999999999
      {Time::FromUTC(2024, 1, 1, 4, 45, 0), '-', false},                // 07:45, same slot
      {Time::FromUTC(2024, 1, 1, 5, 0, 0), 'c', true},                  // 08:00
      {Time::FromUTC(2024, 1, 1, 5, 0, 0, 40'000'000), 'c', false},
      {Time::FromUTC(2024, 1, 1, 5, 14, 59, 999'999'999), 'c', false},
      {Time::FromUTC(2024, 1, 1, 4, 59, 59), '-', true},                 // back a second
      {Time::FromUTC(2024, 1, 1, 16, 0, 0), '-', true},                  // 19:00
  };
  for (const auto& st : steps) {
    const int before = calls;
    EXPECT_EQ(cur.At(g, st.at), st.want) << base::FormatRFC3339Nano(st.at);
    EXPECT_EQ(calls > before, st.converts) << base::FormatRFC3339Nano(st.at);
  }

  // A frame every 40 ms through a whole quarter-hour converts once.
  const int before = calls;
  for (Time t = Time::FromUTC(2024, 1, 1, 5, 30, 0); t < Time::FromUTC(2024, 1, 1, 5, 45, 0);
       t = t + std::chrono::milliseconds(40)) {
    ASSERT_EQ(cur.At(g, t), 'c');
  }
  EXPECT_EQ(cur.From(), Time::FromUTC(2024, 1, 1, 5, 30, 0));
  EXPECT_EQ(cur.To(), Time::FromUTC(2024, 1, 1, 5, 45, 0));
  EXPECT_LE(calls - before, 3);

  EXPECT_EQ(cur.AtNow(g), 'c');  // 08:14:59
  now = Time::FromUTC(2024, 1, 1, 4, 59, 0);
  EXPECT_EQ(cur.AtNow(g), '-');
}

// Offsets that change inside a quarter-hour (historic zones) are not
// cached across the change.
TEST(Cursor, OffsetChangeInsideSlot) {
  const Time change = Time::FromUTC(2024, 1, 1, 5, 7, 0);
  auto calendar = [&](Time t) { return t.In(t < change ? 3 * 3600 : 3 * 3600 + 10 * 60); };
  Cursor cur(calendar);
  const Grid g = cycling();
  for (Time t = Time::FromUTC(2024, 1, 1, 5, 0, 0); t < Time::FromUTC(2024, 1, 1, 5, 30, 0);
       t = t + std::chrono::seconds(30)) {
    EXPECT_EQ(cur.At(g, t), g.At(calendar(t))) << base::FormatRFC3339(t);
  }
}

}  // namespace
}  // namespace korvanta::schedule
