#include "ptz/tours.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/asio.h"
#include "base/error.h"
#include "support/check.h"

namespace korvanta::ptz {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// The moves and waits of every tour, with waits that pass at once (a short
// real pause keeps a tour from spinning) unless held.
struct Recorder {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> moves;  // camera, preset
  std::vector<base::Duration> waits;
  bool fail = false;

  Runner::GoTo goTo() {
    return [this](base::Context, std::string cam, std::string preset) -> awaitable<void> {
      bool f;
      {
        std::lock_guard<std::mutex> l(mu);
        moves.emplace_back(cam, preset);
        f = fail;
      }
      if (f) throw base::Error("нет связи");
      co_return;
    };
  }
  Runner::Wait wait() {
    return [this](base::Context ctx, base::Duration d) -> awaitable<void> {
      {
        std::lock_guard<std::mutex> l(mu);
        waits.push_back(d);
      }
      co_await base::Sleep(ctx, 2ms);
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> l(mu);
    return moves.size();
  }
  std::vector<std::pair<std::string, std::string>> movesCopy() {
    std::lock_guard<std::mutex> l(mu);
    return moves;
  }
};

TEST(Runner, CyclesWithAtLeastOneSecondDwell) {
  base::Runtime rt(1);
  Recorder rec;
  Runner r(rt.executor(), rec.goTo(), rec.wait());
  base::Context root = base::Context().WithCancel();
  r.Start(root, "cam", "t1", {{"p0", 0}, {"p1", 1}, {"p2", -5}, {"p3", 7}});
  ASSERT_TRUE(Eventually([&] { return rec.count() >= 9; }));
  EXPECT_TRUE(r.StopTour("cam", "t1"));
  const auto moves = rec.movesCopy();
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(moves[i].second, "p" + std::to_string(i % 4));
  std::lock_guard<std::mutex> l(rec.mu);
  const std::vector<base::Duration> want = {1s, 1s, 1s, 7s, 1s, 1s, 1s, 7s};
  ASSERT_GE(rec.waits.size(), want.size());
  EXPECT_EQ(std::vector<base::Duration>(rec.waits.begin(), rec.waits.begin() + 8), want);
  root.Cancel();
}

TEST(Runner, ReplacingStoppingAndEmptyStarts) {
  base::Runtime rt(2);
  Recorder rec;
  Runner r(rt.executor(), rec.goTo(), rec.wait());
  base::Context root = base::Context().WithCancel();

  r.Start(root, "cam", "A", {{"a", 1}});
  ASSERT_TRUE(Eventually([&] { return rec.count() >= 1; }));
  r.Start(root, "cam", "B", {{"b", 1}});
  EXPECT_FALSE(r.ActiveTour("cam", "A"));
  EXPECT_TRUE(r.ActiveTour("cam", "B"));
  // A's ending leaves B's entry, and B moves on.
  const std::size_t seen = rec.count();
  ASSERT_TRUE(Eventually([&] { return rec.count() >= seen + 3; }));
  EXPECT_TRUE(r.ActiveTour("cam", "B"));
  EXPECT_EQ(rec.movesCopy().back().second, "b");

  r.Start(root, "cam", "C", {});  // no steps: B goes on
  EXPECT_TRUE(r.ActiveTour("cam", "B"));
  EXPECT_FALSE(r.StopTour("cam", "A"));
  EXPECT_FALSE(r.StopTour("other", "B"));
  EXPECT_TRUE(r.ActiveTour("cam", "B"));

  EXPECT_TRUE(r.StopTour("cam", "B"));
  EXPECT_FALSE(r.ActiveTour("cam", "B"));
  EXPECT_FALSE(r.StopTour("cam", "B"));

  // The parent's end stops a tour too, and its entry goes.
  r.Start(root, "cam2", "D", {{"d", 1}});
  ASSERT_TRUE(Eventually([&] { return rec.movesCopy().back().second == "d"; }));
  root.Cancel();
  EXPECT_TRUE(Eventually([&] { return !r.ActiveTour("cam2", "D"); }));
}

TEST(Runner, FailingMovesKeepTheTourGoing) {
  base::Runtime rt(1);
  Recorder rec;
  rec.fail = true;
  Runner r(rt.executor(), rec.goTo(), rec.wait());
  base::Context root = base::Context().WithCancel();
  r.Start(root, "cam", "t", {{"x", 0}, {"y", 0}});
  ASSERT_TRUE(Eventually([&] { return rec.count() >= 4; }));
  EXPECT_TRUE(r.ActiveTour("cam", "t"));
  {
    std::lock_guard<std::mutex> l(rec.mu);
    EXPECT_GE(rec.waits.size(), 3u);  // the dwell is kept after each failure
  }
  root.Cancel();
}

}  // namespace
}  // namespace korvanta::ptz
