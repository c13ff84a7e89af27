#include "camera/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/media.h"

namespace korvanta::camera {
namespace {

using namespace std::chrono_literals;

const base::Time kT0 = testing::kFrameEpoch;

// Costs payload + 152.
FramePtr frame(base::Duration at, bool key, std::size_t payload = 1000) {
  return testing::SyntheticFrame(at, key, payload);
}
constexpr std::int64_t cost(std::size_t payload = 1000) {
  return static_cast<std::int64_t>(payload) + 152;
}

// What must hold after every step: starts with a keyframe, times never go
// back, at most the frame cap, and the bytes held equal the frames' costs
// (and, when the ring is the budget's only user, the budget's usage).
void checkInvariants(const Ring& r, const resource::Budget* sole_user_of = nullptr) {
  auto frames = r.Snapshot();
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    sum += ingest::FrameMemoryCost(*frames[i]);
    if (i == 0) {
      EXPECT_TRUE(frames[i]->Keyframe) << "the ring must begin with a keyframe";
    } else {
      EXPECT_LE(frames[i - 1]->PTS, frames[i]->PTS);
    }
  }
  EXPECT_LE(frames.size(), kRingMaxFrames);
  EXPECT_EQ(r.Bytes(), sum);
  if (sole_user_of != nullptr) {
    EXPECT_EQ(sole_user_of->Stats().Bytes, sum);
  }
}

std::vector<base::Duration> times(const std::vector<FramePtr>& frames) {
  std::vector<base::Duration> out;
  for (const auto& f : frames) out.push_back(f->PTS.Sub(kT0));
  return out;
}

// One frame pushed into a ring of window 60 s and a limit of 10 frames'
// cost; the expected frames kept (by time offset) and the drop count after.
struct PushStep {
  const char* name;
  base::Duration at;
  bool key;
  std::size_t payload;
  std::vector<base::Duration> kept;
  std::uint64_t dropped;
};

TEST(Ring, PushSequence) {
  const PushStep steps[] = {
      {"non-keyframe into an empty ring is refused", 0s, false, 1000, {}, 1},
      {"the first keyframe starts the ring", 1s, true, 1000, {1s}, 1},
      {"a non-keyframe joins its GOP", 2s, false, 1000, {1s, 2s}, 1},
      {"a second GOP", 3s, true, 1000, {1s, 2s, 3s}, 1},
      {"a frame bigger than the limit empties the ring and is refused", 4s, false, 20000, {}, 4},
      {"a non-keyframe after that is refused", 5s, false, 1000, {}, 5},
      {"a keyframe restarts", 6s, true, 1000, {6s}, 5},
      {"same time is not going back", 6s, false, 1000, {6s, 6s}, 5},
      {"time going back empties the ring, uncounted, then refuses", 5s, false, 1000, {}, 6},
      {"a keyframe back in time starts again", 4s, true, 1000, {4s}, 6},
  };
  auto budget = resource::New(1 << 30);
  Ring r(60s, 10 * cost(), budget);
  for (const PushStep& s : steps) {
    SCOPED_TRACE(s.name);
    r.Push(frame(s.at, s.key, s.payload));
    EXPECT_EQ(times(r.Snapshot()), s.kept);
    EXPECT_EQ(r.Dropped(), s.dropped);
    checkInvariants(r, budget.get());
  }
  r.Close();
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_EQ(budget->Stats().Bytes, 0);
}

TEST(Ring, ByteLimitEvictsWholeLeadingGOPs) {
  auto budget = resource::New(1 << 30);
  // Room for 7 frames: GOPs of 3 frames each.
  Ring r(60s, 7 * cost(), budget);
  for (int i = 0; i < 12; ++i) r.Push(frame(i * 1s, i % 3 == 0));
  checkInvariants(r, budget.get());
  // Frames 0..6 fit; frame 7 evicts GOP 0 and frame 10 GOP 3, each counted.
  EXPECT_EQ(times(r.Snapshot()), (std::vector<base::Duration>{6s, 7s, 8s, 9s, 10s, 11s}));
  EXPECT_EQ(r.Dropped(), 2u);
}

TEST(Ring, WindowKeepsTheOldestGOPThatReachesBack) {
  // Window 10 s, a keyframe every 2 s, a frame every 0.5 s, for a minute.
  Ring r(10s, 1LL << 40);
  for (int i = 0; i < 120; ++i) {
    base::Duration at = i * 500ms;
    r.Push(frame(at, i % 4 == 0, 100));
    checkInvariants(r);
    auto kept = r.Snapshot();
    base::Duration first = kept.front()->PTS.Sub(kT0);
    EXPECT_LE(first, std::max(base::Duration::zero(), at - 10s)) << "at " << i;
    // The second GOP starts inside the window, so the first is the one in
    // progress at the cutoff.
    for (const auto& f : kept) {
      if (f != kept.front() && f->Keyframe) {
        EXPECT_GE(f->PTS.Sub(kT0), at - 10s) << "at " << i;
        break;
      }
    }
    if (at == 12s) {
      // The second GOP's keyframe lies exactly at the cutoff: it does not
      // reach back past it, so the GOP before stays.
      EXPECT_EQ(first, 0s);
    }
    if (at >= 12s) {
      EXPECT_GE(at - first, 10s);
      EXPECT_LE(at - first, 12s);
    }
  }
  EXPECT_EQ(r.Dropped(), 0u);
}

TEST(Ring, ZeroWindowKeepsTheGOPInProgress) {
  Ring r(0s, 1LL << 40);
  for (int i = 0; i < 7; ++i) r.Push(frame(i * 1s, i % 3 == 0));
  EXPECT_EQ(times(r.Snapshot()), (std::vector<base::Duration>{6s}));
  r.Push(frame(7s, false));
  EXPECT_EQ(times(r.LastGOP()), (std::vector<base::Duration>{6s, 7s}));
  EXPECT_EQ(r.Dropped(), 0u);
}

TEST(Ring, FrameCapEvictsTheWholeSingleGOP) {
  for (bool key : {false, true}) {
    SCOPED_TRACE(key ? "keyframe" : "non-keyframe");
    auto budget = resource::New(1 << 30);
    Ring r(1h, 1LL << 40, budget);
    r.Push(frame(0s, true, 10));
    for (std::size_t i = 1; i < kRingMaxFrames; ++i) r.Push(frame(1ms * i, false, 10));
    ASSERT_EQ(r.Len(), kRingMaxFrames);
    ASSERT_EQ(r.Dropped(), 0u);
    r.Push(frame(10s, key, 10));
    EXPECT_EQ(r.Len(), key ? 1u : 0u);
    EXPECT_EQ(r.Dropped(), key ? 1u : 2u);
    checkInvariants(r, budget.get());
  }
}

TEST(Ring, SharedBudgetExhaustedByOthers) {
  auto budget = resource::New(6 * cost());
  Ring r(60s, 1LL << 40, budget);
  for (int i = 0; i < 6; ++i) r.Push(frame(i * 1s, i % 2 == 0));  // three GOPs of two
  ASSERT_EQ(r.Len(), 6u);

  // Another owner takes what this ring gives back, until only one GOP's
  // worth is left for it.
  ASSERT_FALSE(budget->Acquire(1));
  r.Configure(4 * cost(), 60s);  // gives back GOP 0
  ASSERT_TRUE(budget->Acquire(2 * cost()));
  r.Configure(1LL << 40, 60s);

  // A non-keyframe: evicts GOPs asking again after each, uncounted; gets in
  // once one is gone.
  std::uint64_t before = r.Dropped();
  r.Push(frame(6s, false));
  EXPECT_EQ(times(r.Snapshot()), (std::vector<base::Duration>{4s, 5s, 6s}));
  EXPECT_EQ(r.Dropped(), before);
  checkInvariants(r);

  // The other owner takes the rest too: a non-keyframe is refused as soon
  // as the ring is empty.
  auto takeRest = [&] {
    ASSERT_TRUE(budget->Acquire(budget->Stats().Limit - budget->Stats().Bytes));
  };
  takeRest();
  r.Push(frame(7s, false));
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_EQ(r.Dropped(), before + 1);

  // A keyframe with nothing left to give up is dropped, counted once.
  takeRest();
  r.Push(frame(8s, true));
  EXPECT_EQ(r.Len(), 0u);
  EXPECT_EQ(r.Dropped(), before + 2);
  EXPECT_EQ(budget->Stats().Bytes, budget->Stats().Limit);  // all the other owner's
}

TEST(Ring, KeyframeEvictsForTheBudgetUntilItFits) {
  auto budget = resource::New(4 * cost());
  Ring r(60s, 1LL << 40, budget);
  for (int i = 0; i < 4; ++i) r.Push(frame(i * 1s, i % 2 == 0));
  // A keyframe of three frames' cost needs both GOPs gone; then it fits.
  r.Push(frame(4s, true, 3 * cost() - 152));
  EXPECT_EQ(times(r.Snapshot()), (std::vector<base::Duration>{4s}));
  EXPECT_EQ(r.Dropped(), 0u);
  checkInvariants(r, budget.get());
}

TEST(Ring, ConfigureLimitAndWindow) {
  auto budget = resource::New(1 << 30);
  Ring r(60s, 1LL << 40, budget);
  for (int i = 0; i < 9; ++i) r.Push(frame(i * 1s, i % 3 == 0));

  r.Configure(0, 60s);  // a limit of 0 keeps the limit
  EXPECT_EQ(r.Limit(), 1LL << 40);
  EXPECT_EQ(r.Len(), 9u);

  r.Configure(5 * cost(), 60s);  // the oldest GOPs go at once, uncounted
  EXPECT_EQ(times(r.Snapshot()), (std::vector<base::Duration>{6s, 7s, 8s}));
  EXPECT_EQ(r.Dropped(), 0u);
  checkInvariants(r, budget.get());

  r.Configure(-1, 0s);  // only the window applies: one GOP is always kept
  EXPECT_EQ(r.Limit(), 5 * cost());
  EXPECT_EQ(r.Window(), 0s);
  EXPECT_EQ(r.Len(), 3u);
  r.Close();
  EXPECT_EQ(budget->Stats().Bytes, 0);
}

TEST(Ring, LastGOPAndCopiesShareFrames) {
  Ring r(60s, 1LL << 40);
  EXPECT_TRUE(r.LastGOP().empty());
  EXPECT_TRUE(r.Snapshot().empty());
  auto key = frame(0s, true);
  r.Push(key);
  r.Push(frame(1s, false));
  r.Push(frame(2s, true));
  r.Push(frame(3s, false));
  EXPECT_EQ(times(r.LastGOP()), (std::vector<base::Duration>{2s, 3s}));
  EXPECT_EQ(r.Snapshot().front().get(), key.get());
}

TEST(Ring, SetBudgetMovesTheCharge) {
  auto first = resource::New(1 << 30);
  auto second = resource::New(1 << 30);
  Ring r(60s, 1LL << 40, first);
  r.Push(frame(0s, true));
  r.SetBudget(second);
  EXPECT_EQ(first->Stats().Bytes, 0);
  r.Push(frame(1s, true));
  checkInvariants(r, second.get());
}

// The ingest task pushes while viewers copy and the settings reload
// reconfigures; the budget ends balanced.
TEST(Ring, ConcurrentReadersAndReconfiguration) {
  auto budget = resource::New(50 * cost());
  {
    Ring r(2s, 1LL << 40, budget);
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
      readers.emplace_back([&, t] {
        for (int i = 0; !stop.load(); ++i) {
          auto gop = r.LastGOP();
          if (!gop.empty()) {
            EXPECT_TRUE(gop.front()->Keyframe);
          }
          (void)r.Snapshot();
          if (t == 0) r.Configure((20 + i % 40) * cost(), (i % 3) * 1s);
        }
      });
    }
    for (int i = 0; i < 5000; ++i) r.Push(frame(i * 40ms, i % 25 == 0));
    stop = true;
    for (auto& th : readers) th.join();
    checkInvariants(r, budget.get());
  }
  EXPECT_EQ(budget->Stats().Bytes, 0);
}

}  // namespace
}  // namespace korvanta::camera
