#include "resource/budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/json.h"

namespace korvanta::resource {
namespace {

// One step against a budget of limit 100 holding 60.
struct Step {
  const char* name;
  bool acquire;  // else SetLimit
  std::int64_t n;
  bool granted;
  Stats after;
};

TEST(Budget, AcquireAndLimitSteps) {
  const Step steps[] = {
      {"over by one is refused and counted", true, 41, false, {60, 100, 1}},
      {"exactly the room left is granted", true, 40, true, {100, 100, 1}},
      {"zero is granted when full", true, 0, true, {100, 100, 1}},
      {"any positive amount is refused when full", true, 1, false, {100, 100, 2}},
      {"negative is refused without counting", true, -5, false, {100, 100, 2}},
      {"zero limit changes nothing", false, 0, true, {100, 100, 2}},
      {"negative limit changes nothing", false, -1, true, {100, 100, 2}},
      {"lowering keeps what is held", false, 30, true, {100, 30, 2}},
      {"zero is refused above the limit", true, 0, false, {100, 30, 3}},
      {"positive is refused above the limit", true, 1, false, {100, 30, 4}},
      {"raising gives room again", false, 150, true, {100, 150, 4}},
      {"the new room is granted", true, 50, true, {150, 150, 4}},
  };
  Budget b(100);
  ASSERT_TRUE(b.Acquire(60));
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.acquire) {
      EXPECT_EQ(b.Acquire(s.n), s.granted);
    } else {
      b.SetLimit(s.n);
    }
    EXPECT_EQ(b.Stats(), s.after);
  }
  b.Release(150);
  EXPECT_EQ(b.Stats(), (Stats{0, 150, 4}));
}

TEST(Budget, NonPositiveInitialLimitRefusesEverythingPositive) {
  for (std::int64_t limit : {0, -1, -1000}) {
    SCOPED_TRACE(limit);
    auto b = New(limit);
    EXPECT_EQ(b->Stats().Limit, 0);
    EXPECT_FALSE(b->Acquire(1));
    EXPECT_TRUE(b->Acquire(0));
    EXPECT_EQ(b->Stats(), (Stats{0, 0, 1}));
  }
}

TEST(Budget, AbsentBudgetGrantsEverything) {
  EXPECT_TRUE(Acquire(nullptr, 1'000'000'000'000));
  Release(nullptr, 1'000'000'000'000);  // nothing to give back, nothing to fault
  Budget b(10);
  EXPECT_TRUE(Acquire(&b, 10));
  EXPECT_FALSE(Acquire(&b, 1));
  Release(&b, 10);
  EXPECT_EQ(b.Stats(), (Stats{0, 10, 1}));
}

TEST(BudgetDeathTest, UnbalancedReleaseFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Budget b(100);
        (void)b.Acquire(10);
        b.Release(11);
      },
      "resource: unbalanced release");
  EXPECT_DEATH(
      {
        Budget b(100);
        b.Release(1);
      },
      "resource: unbalanced release");
  EXPECT_DEATH(
      {
        Budget b(100);
        b.Release(-1);
      },
      "resource: unbalanced release");
}

TEST(Budget, StatsJson) {
  nlohmann::ordered_json j = Stats{.Bytes = 7, .Limit = 1048576, .Rejected = 3};
  EXPECT_EQ(base::json_encode(j), R"({"bytes":7,"limit":1048576,"rejected":3})");
}

// Many owners racing on one small budget: the usage never passes the limit
// nor goes below zero, every refusal is counted, and all comes back.
TEST(Budget, ConcurrentOwnersStayWithinTheLimit) {
  constexpr std::int64_t kLimit = 1000;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  Budget b(kLimit);
  std::atomic<bool> stop{false};
  std::atomic<bool> broken{false};
  std::atomic<std::uint64_t> refused{0};
  std::thread watcher([&] {
    while (!stop.load()) {
      std::int64_t used = b.Stats().Bytes;
      if (used < 0 || used > kLimit) broken = true;
    }
  });
  std::vector<std::thread> owners;
  for (int t = 0; t < kThreads; ++t) {
    owners.emplace_back([&, t] {
      std::vector<std::int64_t> held;
      for (int i = 0; i < kRounds; ++i) {
        std::int64_t n = 1 + (i * 7 + t * 13) % 97;
        if (b.Acquire(n)) {
          held.push_back(n);
        } else {
          refused.fetch_add(1);
        }
        if (held.size() > 40 || (i % 5 == 0 && !held.empty())) {
          b.Release(held.back());
          held.pop_back();
        }
      }
      for (std::int64_t n : held) b.Release(n);
    });
  }
  for (auto& th : owners) th.join();
  stop = true;
  watcher.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(b.Stats(), (Stats{0, kLimit, refused.load()}));
  EXPECT_GT(refused.load(), 0u) << "the budget was never contended";
}

}  // namespace
}  // namespace korvanta::resource
