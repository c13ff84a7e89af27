#include "api/figures.h"

#include <gtest/gtest.h>

namespace korvanta::api {
namespace {

TEST(Figures, GrowthByModeAndRetention) {
  struct Case {
    std::uint64_t bytes;
    double span;
    const char* mode;
    std::int64_t days;
    std::int64_t kbps;
    double perDay, need;
  } cases[] = {
      {10'800'000, 10, "continuous", 30, 8640, 93.312, 2799.36},
      {10'800'000, 10, "schedule", 30, 8640, 93.312, 2799.36},
      {10'800'000, 10, "motion", 30, 8640, 23.328, 699.84},
      {10'800'000, 10, "event", 30, 8640, 23.328, 699.84},
      {10'800'000, 10, "off", 30, 8640, 0, 0},
      {10'800'000, 0, "continuous", 30, 0, 0, 0},  // one frame: no span
      {1'249, 1, "continuous", 1, 9, 0.0972, 0.0972},  // 9.992 kbps cut to 9
  };
  for (const Case& c : cases) {
    const Growth g = growthOf(c.bytes, c.span, c.mode, c.days);
    EXPECT_EQ(g.kbps, c.kbps) << c.mode;
    EXPECT_NEAR(g.gbPerDay, c.perDay, 1e-9) << c.mode;
    EXPECT_NEAR(g.needGB, c.need, 1e-9) << c.mode;
  }
}

TEST(Figures, MetricLabelsKeepTheScrapeParsable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Двор", "\"Двор\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "\"a\\\\b\""},
      {"a\nb", "\"a\\nb\""},
      {"a\tb\rc", "\"a b c\""},
      {std::string("a\0b", 3), "\"a b\""},
  };
  for (const Case& c : cases) EXPECT_EQ(metricLabel(c.in), c.out) << c.in;
}

TEST(Figures, LevelsRoundHalvesAwayFromZero) {
  struct Case {
    double in, out;
  } cases[] = {{-23.25, -23.3}, {-23.24, -23.2}, {-60, -60}, {0.25, 0.3}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(roundTenth(c.in), c.out) << c.in;
}

TEST(Figures, PoolPathsAreCleanedOnce) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  /srv/a/  ", "/srv/a"},   {"/srv/a/../b", "/srv/b"}, {"/srv//a/./", "/srv/a"},
      {"/", ""},                   {"   ", ""},                {"rel/x", "rel/x"},
      {"/srv/a/..", "/srv"},
  };
  for (const Case& c : cases) EXPECT_EQ(poolPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvanta::api
