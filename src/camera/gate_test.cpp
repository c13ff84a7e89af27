#include "camera/gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvanta::camera {
namespace {

using namespace std::chrono_literals;
using schedule::Grid;
using schedule::Mode;

const base::Time kNoon = base::Time::FromUTC(2024, 6, 3, 12, 0, 0);  // a Monday

// Calendars injected instead of the process's zone.
base::Civil fixedPlus3(base::Time t) { return t.In(3 * 3600); }
// Berlin on the spring change: 01:00 UTC (02:00 CET) becomes 03:00 CEST.
const base::Time kBerlinChange = base::Time::FromUTC(2024, 3, 31, 1, 0, 0);
base::Civil berlin(base::Time t) { return t.In(t < kBerlinChange ? 3600 : 7200); }

Grid gridFrom(std::size_t from, std::size_t to, Mode inside, Mode outside = schedule::kOff) {
  std::string g(schedule::kGridSize, outside.c);
  for (std::size_t i = from; i < to; ++i) g[i] = inside.c;
  return Grid(g);
}

TEST(Gate, DecisionByModeAndMotion) {
  struct Case {
    const char* name;
    Mode mode;
    bool motion;            // motion reported at kNoon - 1 s and still on
    base::Duration offAt;   // or, when above 0, ended at kNoon - offAt
    bool write;
  };
  const Case cases[] = {
      {"off", '-', true, 0s, false},
      {"continuous", 'c', false, 0s, true},
      {"zero byte reads continuous", '\0', false, 0s, true},
      {"motion on", 'm', true, 0s, true},
      {"event on", 'e', true, 0s, true},
      {"motion never reported", 'm', false, 0s, false},
      {"motion ended inside post-roll", 'm', true, 2s, true},
      {"event ended past post-roll", 'e', true, 4s, false},
      {"unknown mode byte", 'x', true, 0s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate g(c.mode, Grid(), false, 3s);
    if (c.motion) g.SetMotion(true, kNoon - 10s);
    if (c.offAt > 0s) g.SetMotion(false, kNoon - c.offAt);
    const Decision d = g.Decide(kNoon);
    EXPECT_EQ(d.write, c.write);
    EXPECT_EQ(d.mode, EffectiveMode(c.mode));
    EXPECT_EQ(d.startWithPreroll, c.write && EffectiveMode(c.mode) != 'c');
    EXPECT_FALSE(d.stop);
    EXPECT_EQ(g.State(kNoon).second, c.write);
  }
}

// Motion on at 12:00:00 and off at 12:00:20, post-roll 15 s: recorded up
// to 12:00:35 exclusive, and the first frame at or after it stops.
TEST(Gate, PostrollCountsFromTheFirstQuietFrame) {
  Gate g('m', Grid(), false, 15s);
  std::vector<Decision> got;
  for (base::Duration at = -1s; at <= 40s; at += 500ms) {
    const base::Time t = kNoon + at;
    // The detector reports every analysed frame.
    g.SetMotion(at >= 0s && at < 20s, t);
    got.push_back(g.Decide(t));
    SCOPED_TRACE(base::FormatRFC3339Nano(t));
    EXPECT_EQ(got.back().write, at >= 0s && at < 35s);
    EXPECT_EQ(got.back().startWithPreroll, at == 0s);
    EXPECT_EQ(got.back().stop, at == 35s);
  }
  // A repeated off report does not push the deadline.
  g.SetMotion(false, kNoon + 50s);
  EXPECT_FALSE(g.Decide(kNoon + 51s).write);
}

TEST(Gate, GridAcrossSlotBoundaries) {
  // Monday: 'c' from 08:00, '-' from 20:00 (slots 32 and 80), read in the
  // zone of each case.
  struct Case {
    const char* zone;
    schedule::Cursor::Calendar calendar;
    Grid grid;
    base::Time from;       // frames every 250 ms from here
    base::Duration span;
    base::Time startAt;    // the first frame that records
    base::Time stopAt;     // the first that stops (zero: none in the span)
  };
  const Grid monday = gridFrom(32, 80, 'c');
  // Sunday (day 6) from 03:00 local: the hour that does not exist on the
  // change day is skipped, so 03:00 CEST begins right after 01:59:59 CET.
  const Grid sunday = gridFrom(6 * 96 + 12, 6 * 96 + 16, 'c');
  const Case cases[] = {
      {"UTC+3 morning", fixedPlus3, monday, base::Time::FromUTC(2024, 6, 3, 4, 59, 0), 2min,
       base::Time::FromUTC(2024, 6, 3, 5, 0, 0), {}},
      {"UTC+3 evening", fixedPlus3, monday, base::Time::FromUTC(2024, 6, 3, 16, 59, 0), 2min,
       base::Time::FromUTC(2024, 6, 3, 16, 59, 0), base::Time::FromUTC(2024, 6, 3, 17, 0, 0)},
      {"Berlin change day", berlin, sunday, base::Time::FromUTC(2024, 3, 31, 0, 50, 0), 20min,
       kBerlinChange, {}},
      {"Berlin change day end", berlin, sunday, base::Time::FromUTC(2024, 3, 31, 1, 59, 0), 2min,
       base::Time::FromUTC(2024, 3, 31, 1, 59, 0), base::Time::FromUTC(2024, 3, 31, 2, 0, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    Gate g('-', c.grid, true, 0s, c.calendar);
    base::Time started, stopped;
    for (base::Time t = c.from; t < c.from + c.span; t = t + 250ms) {
      const Decision d = g.Decide(t);
      if (d.write && started.IsZero()) {
        started = t;
        EXPECT_FALSE(d.startWithPreroll) << "continuous starts without pre-roll";
      }
      if (d.stop) {
        EXPECT_TRUE(stopped.IsZero()) << "one stop only";
        stopped = t;
      }
      EXPECT_EQ(d.write, !started.IsZero() && stopped.IsZero());
      EXPECT_EQ(g.State(t).first, d.mode);
    }
    EXPECT_EQ(started, c.startAt);
    EXPECT_EQ(stopped, c.stopAt);
  }
}

TEST(Gate, GridOfWrongLengthRecordsNothing) {
  Gate g('c', Grid(std::string(671, 'c')), true, 0s);
  EXPECT_TRUE(g.ScheduleMissing());
  EXPECT_FALSE(g.Decide(kNoon).write);
  EXPECT_EQ(g.StateNow().first, schedule::kOff);
  // The stored mode takes over once the grid is no longer used.
  g.SetParams('c', Grid(std::string(671, 'c')), false, 0s);
  EXPECT_FALSE(g.ScheduleMissing());
  EXPECT_TRUE(g.Decide(kNoon).write);
}

TEST(Gate, StateChangesNothing) {
  Gate g('m', Grid(), false, 0s, {}, [] { return kNoon; });
  g.SetMotion(true, kNoon);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(g.StateNow(), std::make_pair(Mode('m'), false));
  EXPECT_TRUE(g.Decide(kNoon).startWithPreroll);
  EXPECT_EQ(g.StateNow(), std::make_pair(Mode('m'), true));
}

}  // namespace
}  // namespace korvanta::camera
