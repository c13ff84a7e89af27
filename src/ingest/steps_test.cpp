#include "ingest/steps.h"

#include <gtest/gtest.h>

namespace korvanta::ingest::detail {
namespace {

// Sessions per step of each loop, as "loop0:s0,s1,..|loop1:...".
std::string layout(StepPlan& plan, int loops, int steps) {
  std::string out;
  for (int l = 0; l < loops; ++l) {
    if (l > 0) out += '|';
    for (int s = 0; s < steps; ++s) {
      if (s > 0) out += ',';
      out += std::to_string(plan.Sessions(l, s));
    }
  }
  return out;
}

TEST(StepPlan, FillsAStepBeforeOpeningTheNextAndSpreadsManyOverAll) {
  struct Case {
    int loops, sessions;
    const char* want;
  } cases[] = {
      {1, 1, "1,0,0,0"},
      {1, 8, "8,0,0,0"},
      {1, 9, "8,1,0,0"},
      {2, 16, "8,0,0,0|8,0,0,0"},  // one wake-up a pause on each loop
      {2, 17, "8,1,0,0|8,0,0,0"},
      {1, 50, "13,13,12,12"},  // past the fill, the emptiest step
      {2, 100, "13,13,12,12|13,13,12,12"},
  };
  for (const Case& c : cases) {
    StepPlan plan(c.loops, 4, 8);
    for (int i = 0; i < c.sessions; ++i) plan.Take();
    EXPECT_EQ(layout(plan, c.loops, 4), c.want) << c.loops << " loops, " << c.sessions;
  }
}

TEST(StepPlan, AnEndedSessionsPlaceIsTakenAgain) {
  StepPlan plan(2, 4, 8);
  std::vector<StepPlan::Pick> picks;
  for (int i = 0; i < 20; ++i) picks.push_back(plan.Take());
  ASSERT_EQ(layout(plan, 2, 4), "8,2,0,0|8,2,0,0");
  // Two sessions of the first loop's full step end: that loop has the
  // fewest, and its fullest step with room is the one they left.
  int ended = 0;
  for (const StepPlan::Pick& p : picks) {
    if (ended < 2 && p.loop == 0 && p.step == 0) {
      plan.Release(p);
      ++ended;
    }
  }
  ASSERT_EQ(layout(plan, 2, 4), "6,2,0,0|8,2,0,0");
  const StepPlan::Pick p = plan.Take();
  EXPECT_EQ(p.loop, 0);
  EXPECT_EQ(p.step, 0);
  EXPECT_EQ(layout(plan, 2, 4), "7,2,0,0|8,2,0,0");
}

}  // namespace
}  // namespace korvanta::ingest::detail
