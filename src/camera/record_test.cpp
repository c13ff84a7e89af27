#include "camera/record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/registry.h"
#include "support/check.h"
#include "support/media.h"

namespace korvanta::camera {
namespace {

using namespace std::chrono_literals;
using korvanta::testing::SyntheticFrame;

constexpr std::int64_t kCost = 1000 + 152;

// A ring's list: 10 s at 10 fps with a keyframe every 2 s.
std::vector<FramePtr> ringFrames() {
  std::vector<FramePtr> out;
  for (int i = 0; i < 100; ++i) out.push_back(SyntheticFrame(i * 100ms, i % 20 == 0));
  return out;
}

TEST(RecordPreroll, BeginsAtTheLatestKeyframeBeforeTheCutoff) {
  const auto ring = ringFrames();
  struct Case {
    const char* name;
    int at;  // index of the frame that starts recording
    base::Duration preroll;
    int first;  // index of the first pre-roll frame, -1: none
  };
  const Case cases[] = {
      {"cutoff between keyframes", 90, 5s, 40},      // cutoff 4.0 s: keyframe at 4 s
      {"cutoff on a keyframe", 90, 3s, 60},          // cutoff 6.0 s exactly
      {"cutoff just after a keyframe", 91, 3s, 60},  // cutoff 6.1 s
      {"cutoff before the ring", 50, 20s, 0},        // no keyframe up to it: the oldest
      {"start is a keyframe", 80, 100ms, 60},        // cutoff 7.9 s
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t bytes = 0;
    const auto got = PrerollFrames(ring, *ring[c.at], c.preroll, bytes);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(c.at - c.first));
    EXPECT_EQ(got.front(), ring[c.first]);
    EXPECT_TRUE(got.front()->Keyframe);
    EXPECT_EQ(got.back(), ring[c.at - 1]) << "ends just before the starting frame";
    EXPECT_EQ(bytes, kCost * static_cast<std::int64_t>(got.size()));
  }
  std::int64_t bytes = 0;
  EXPECT_TRUE(PrerollFrames({}, *ring[0], 5s, bytes).empty());
  EXPECT_EQ(bytes, 0);
}

RecordTask task(int i, std::int64_t bytes = kCost) {
  RecordTask t;
  t.frame = SyntheticFrame(i * 40ms, i == 0);
  t.decision.write = true;
  t.bytes = bytes;
  return t;
}

TEST(RecordQueue, AdmissionByTasksBytesAndBudget) {
  struct Case {
    const char* name;
    std::int64_t limit;
    int frames;
    std::int64_t budget;
    int admitted;  // of 40 tasks of kCost
  };
  const Case cases[] = {
      {"task limit", 1 << 20, 16, 1 << 20, 16},
      {"byte limit", 10 * kCost, 2048, 1 << 20, 10},
      {"budget", 1 << 20, 2048, 7 * kCost, 7},
      {"room for all", 1 << 20, 2048, 1 << 20, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto budget = resource::New(c.budget);
    RecordQueue q(c.limit, c.frames, budget);
    int admitted = 0;
    for (int i = 0; i < 40; ++i) {
      RecordTask t = task(i);
      if (q.Offer(t)) {
        ++admitted;
      } else {
        EXPECT_TRUE(t.frame) << "a refused task is handed back whole";
      }
    }
    EXPECT_EQ(admitted, c.admitted);
    EXPECT_EQ(q.Dropped(), static_cast<std::uint64_t>(40 - c.admitted));
    EXPECT_EQ(q.Frames(), c.admitted);
    EXPECT_EQ(q.Bytes(), c.admitted * kCost);
    EXPECT_EQ(budget->Stats().Bytes, c.admitted * kCost);

    // Taking and finishing gives everything back, in order.
    q.Close();
    int n = 0;
    while (auto t = q.Take()) {
      EXPECT_EQ(t->frame->PTS, korvanta::testing::kFrameEpoch + n * 40ms);
      q.Done(*t);
      ++n;
    }
    EXPECT_EQ(n, c.admitted);
    EXPECT_EQ(q.Bytes(), 0);
    EXPECT_EQ(q.Frames(), 0);
    EXPECT_EQ(budget->Stats().Bytes, 0);
  }
}

// The slots start small and double as tasks back up, wrapped or not, up to
// the channel's room; the tasks keep their order through every doubling.
TEST(RecordQueue, GrowsToItsRoomKeepingTheOrder) {
  RecordQueue q(std::int64_t{1} << 40, static_cast<int>(kRecordChannelSize) + 1, nullptr);
  int offered = 0, taken = 0;
  auto offer = [&](int n) {
    int ok = 0;
    for (int i = 0; i < n; ++i) {
      RecordTask t = task(offered);
      if (!q.Offer(t)) break;
      ++offered;
      ++ok;
    }
    return ok;
  };
  auto take = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto t = q.Take();
      ASSERT_TRUE(t);
      ASSERT_EQ(t->frame->PTS, korvanta::testing::kFrameEpoch + taken * 40ms) << "task " << taken;
      q.Done(*t);
      ++taken;
    }
  };
  // The head moves off the first slot, so the first doubling unwraps.
  ASSERT_EQ(offer(50), 50);
  take(37);
  const int room = static_cast<int>(kRecordChannelSize) - 13;
  EXPECT_EQ(offer(room + 5), room) << "full at the channel's room, not before";
  EXPECT_EQ(q.Frames(), static_cast<std::int64_t>(kRecordChannelSize));
  EXPECT_EQ(q.Dropped(), 1u);
  take(1000);
  EXPECT_EQ(offer(1000), 1000) << "the room taken is room again";
  q.Close();
  take(offered - taken);
  EXPECT_FALSE(q.Take());
  EXPECT_EQ(q.Frames(), 0);
}

// Pictures inside a group only join it in memory: a writer that emptied
// the queue is left to sleep through them and woken by the task that
// writes (here the next keyframe), well before its bound.
TEST(RecordQueue, WriterSleepsThroughAGroupUntilTheTaskThatWrites) {
  RecordQueue q(1 << 20, 256, nullptr);
  std::atomic<int> taken{0};
  std::thread writer([&] {
    while (auto t = q.Take()) {
      q.Done(*t);
      ++taken;
    }
  });
  RecordTask first = task(0);
  ASSERT_TRUE(q.Offer(first));
  ASSERT_TRUE(korvanta::testing::Eventually([&] { return taken == 1; }));
  for (int i = 1; i <= 3; ++i) {
    RecordTask t = task(i);
    ASSERT_TRUE(q.Offer(t));
  }
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(taken, 1) << "the pictures of a group do not wake the writer";
  const auto keyAt = std::chrono::steady_clock::now();
  RecordTask key = task(4);
  key.frame = SyntheticFrame(4 * 40ms, true);
  ASSERT_TRUE(q.Offer(key));
  ASSERT_TRUE(korvanta::testing::Eventually([&] { return taken == 5; }));
  EXPECT_LT(std::chrono::steady_clock::now() - keyAt, kRecordBatchPause / 2)
      << "the keyframe wakes the writer, not the bound";
  q.Close();
  writer.join();
}

TEST(RecordQueue, RefusesWhenClosedOrNegativeAndReleasesOnDestruction) {
  auto budget = resource::New(1 << 20);
  {
    RecordQueue q(1 << 20, 100, budget);
    RecordTask neg = task(0, -1);
    EXPECT_FALSE(q.Offer(neg));
    RecordTask kept = task(1);
    EXPECT_TRUE(q.Offer(kept));
    q.Close();
    RecordTask late = task(2);
    EXPECT_FALSE(q.Offer(late));
    EXPECT_EQ(q.Dropped(), 2u);
    EXPECT_EQ(budget->Stats().Bytes, kCost);
  }
  EXPECT_EQ(budget->Stats().Bytes, 0) << "a task never taken gives its grant back";
}

TEST(RecordQueue, LimitsAndDefaults) {
  RecordQueue q(0, 0, nullptr);
  EXPECT_EQ(q.Limit(), config::Default("recording.queue_mb").Int() * 1048576);
  EXPECT_EQ(q.FrameLimit(), config::Default("recording.queue_frames").Int());
  struct Case {
    std::int64_t limit;
    int frames;
    std::int64_t wantLimit;
    int wantFrames;
  };
  const Case cases[] = {
      {0, 0, q.Limit(), q.FrameLimit()},
      {-5, 4096, q.Limit(), q.FrameLimit()},
      {1 << 20, 1000, 1 << 20, 1000},
      {0, 2048, 1 << 20, 2048},
      {0, 1, 1 << 20, 1},
  };
  for (const Case& c : cases) {
    q.SetLimits(c.limit, c.frames);
    EXPECT_EQ(q.Limit(), c.wantLimit);
    EXPECT_EQ(q.FrameLimit(), c.wantFrames);
  }
}

TEST(RecordQueue, StatsJson) {
  struct Case {
    const char* name;
    RecordingQueueStats stats;
    const char* want;
  };
  const Case cases[] = {
      {"committed", {5, 10, 2, base::Time::FromUTC(2024, 1, 2, 3, 4, 5, 6)},
       R"({"bytes":5,"limit":10,"dropped":2,"committed_at":"2024-01-02T03:04:05.000000006Z"})"},
      {"nothing committed yet: year 1", {0, 10, 0, base::Time()},
       R"({"bytes":0,"limit":10,"dropped":0,"committed_at":"0001-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::ordered_json j = c.stats;
    EXPECT_EQ(j.dump(), c.want);
  }
}

}  // namespace
}  // namespace korvanta::camera
