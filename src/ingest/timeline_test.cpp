#include "ingest/timeline.h"

#include <gtest/gtest.h>

namespace korvanta::ingest {
namespace {

using namespace std::chrono_literals;

// A wall clock the test moves by hand.
struct FakeClock {
  base::Time now = base::Time::FromUnix(1'700'000'000);
  std::function<base::Time()> fn() {
    return [this] { return now; };
  }
};

TEST(Timeline, FirstFrameIsAnchoredToTheWallClock) {
  FakeClock clock;
  timeline tl(3s, clock.fn());
  auto p = tl.next(5s);
  EXPECT_EQ(p.at, clock.now);
  EXPECT_FALSE(p.jump);
  EXPECT_EQ(tl.origin(), clock.now - 5s);
}

TEST(Timeline, FollowsTheCameraClockBetweenJumps) {
  FakeClock clock;
  timeline tl(3s, clock.fn());
  const base::Time t0 = clock.now;
  tl.next(0s);
  clock.now = clock.now + 10s;  // the wall clock is not read again
  auto p = tl.next(40ms);
  EXPECT_EQ(p.at, t0 + 40ms);
  EXPECT_FALSE(p.jump);
  EXPECT_EQ(tl.interval(), 40ms);
  // A repeated raw time answers the same time and keeps the interval.
  p = tl.next(40ms);
  EXPECT_EQ(p.at, t0 + 40ms);
  EXPECT_FALSE(p.jump);
  EXPECT_EQ(tl.interval(), 40ms);
  // Smoothing: (7 * 40 + 80) / 8 = 45 ms.
  tl.next(120ms);
  EXPECT_EQ(tl.interval(), 45ms);
}

TEST(Timeline, JumpRule) {
  struct Case {
    const char* name;
    base::Duration raw;  // of the frame under test
    bool known_interval;       // a third frame 40 ms after the first builds an interval
    base::Duration wall_step;  // wall time elapsed before the jump frame
    bool jump;
    base::Duration out_after_prev;  // answer minus the previous answer
  };
  const Case cases[] = {
      {"exactly the threshold is no jump", 3s + 40ms, true, 0s, false, 3s},
      {"one ns past the threshold", 3s + 40ms + 1ns, true, 0s, true, 40ms},
      {"backwards by one tick", 40ms - 11111ns, true, 0s, true, 40ms},
      {"backwards, no interval: wall time elapsed", -1s, false, 250ms, true, 250ms},
      {"forward, no interval, no wall time: 1 ms", 10s, false, 0s, true, 1ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    timeline tl(3s, clock.fn());
    tl.next(0s);
    base::Time prev = clock.now;
    if (c.known_interval) prev = tl.next(40ms).at;
    clock.now = clock.now + c.wall_step;
    auto p = tl.next(c.raw);
    EXPECT_EQ(p.jump, c.jump);
    EXPECT_EQ(p.at - prev, c.out_after_prev);
  }
}

TEST(Timeline, ContinuesFromTheJumpAnswer) {
  FakeClock clock;
  timeline tl(3s, clock.fn());
  tl.next(100s);
  tl.next(100s + 40ms);
  auto jumped = tl.next(5s);  // the camera clock restarted
  ASSERT_TRUE(jumped.jump);
  auto after = tl.next(5s + 40ms);
  EXPECT_FALSE(after.jump);
  EXPECT_EQ(after.at, jumped.at + 40ms);
  // Output never goes backwards.
  EXPECT_GT(after.at, jumped.at);
}

}  // namespace
}  // namespace korvanta::ingest
