#include "api/limits.h"

#include <gtest/gtest.h>

namespace korvanta::api {
namespace {

struct FakeClock {
  base::MonoClock::time_point t{std::chrono::seconds(1000)};
  RateLimiter::Clock fn() {
    return [this] { return t; };
  }
  void advance(base::Duration d) { t += d; }
};

int allowed(RateLimiter& rl, std::string_view key, int tries) {
  int n = 0;
  for (int i = 0; i < tries; ++i) n += rl.Allow(key) ? 1 : 0;
  return n;
}

TEST(RateLimiter, BurstIsTwiceTheRateThenTheRateRefills) {
  struct Case {
    double rps;
    base::Duration rest;
    int burst, afterRest;
  } cases[] = {
      {50, std::chrono::seconds(1), 100, 50},
      {1, std::chrono::seconds(1), 2, 1},
      {1, std::chrono::milliseconds(500), 2, 0},
      {10, std::chrono::seconds(60), 20, 20},  // capped at the capacity
  };
  for (const Case& c : cases) {
    FakeClock clk;
    RateLimiter rl(c.rps, clk.fn());
    EXPECT_EQ(allowed(rl, "k", 1000), c.burst) << c.rps;
    clk.advance(c.rest);
    EXPECT_EQ(allowed(rl, "k", 1000), c.afterRest) << c.rps;
  }
}

TEST(RateLimiter, KeysHaveTheirOwnBuckets) {
  FakeClock clk;
  RateLimiter rl(1, clk.fn());
  EXPECT_EQ(allowed(rl, "a", 5), 2);
  EXPECT_EQ(allowed(rl, "u@a", 5), 2);
  EXPECT_FALSE(rl.Allow("a"));
}

TEST(RateLimiter, LoweredRateCapsAtNextRefillAndZeroSwitchesOff) {
  FakeClock clk;
  RateLimiter rl(50, clk.fn());
  EXPECT_TRUE(rl.Allow("k"));  // 99 left
  rl.SetRPS(1);
  EXPECT_EQ(allowed(rl, "k", 10), 2);
  rl.SetRPS(0);
  EXPECT_EQ(allowed(rl, "k", 10), 10);
}

TEST(RateLimiter, BoundEvictsTheLeastRecentlyUsedNotEveryone) {
  FakeClock clk;
  RateLimiter rl(1, clk.fn(), 3);
  EXPECT_EQ(allowed(rl, "busy", 2), 2);  // drained
  for (const char* k : {"x", "y"}) EXPECT_TRUE(rl.Allow(k));
  EXPECT_FALSE(rl.Allow("busy"));  // touched last now
  EXPECT_TRUE(rl.Allow("z"));      // evicts "x", the oldest
  EXPECT_EQ(rl.Buckets(), 3u);
  // The busy client keeps its empty bucket: a flood of new keys cannot
  // hand it a fresh one.
  EXPECT_FALSE(rl.Allow("busy"));
}

TEST(WorkLimit, RefusesBeyondTheLimitAndFollowsChanges) {
  WorkLimit w(1);
  ASSERT_TRUE(w.TryAcquire());
  {
    WorkLimit::Slot held(&w);
    EXPECT_FALSE(w.TryAcquire());
    w.SetLimit(2);
    EXPECT_TRUE(w.TryAcquire());
    w.Release();
  }
  EXPECT_EQ(w.Active(), 0);
  w.SetLimit(0);
  EXPECT_FALSE(w.TryAcquire());
}

}  // namespace
}  // namespace korvanta::api
