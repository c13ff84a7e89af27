#include "detect/detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace korvanta::detect {
namespace {

using namespace std::chrono_literals;
using Picture = std::vector<std::uint8_t>;

const base::Time kT0 = base::Time::FromUTC(2026, 3, 1, 12);

base::Time at(std::int64_t ms) { return kT0 + std::chrono::milliseconds(ms); }

Picture uniform(std::uint8_t v) { return Picture(kPictureBytes, v); }

// Sets the first n pixels (row by row) of cell k to v.
void paintCell(Picture& p, int k, int n, std::uint8_t v) {
  int r0 = (k / kGridCols) * kCellSize, c0 = (k % kGridCols) * kCellSize;
  for (int i = 0; i < n; ++i) {
    p[static_cast<std::size_t>((r0 + i / kCellSize) * kWidth + c0 + i % kCellSize)] = v;
  }
}

Picture withCells(std::uint8_t bg, std::initializer_list<int> cells, std::uint8_t v,
                  int pixels = 256) {
  Picture p = uniform(bg);
  for (int k : cells) paintCell(p, k, pixels, v);
  return p;
}

int countBits(const CellMask& m) {
  int n = 0;
  for (int k = 0; k < kCells; ++k) n += maskGet(m, k) ? 1 : 0;
  return n;
}

// A detector whose background is seeded with a uniform picture of 100.
Detector seeded(Params p = {}) {
  Detector d(p);
  auto r = d.Push(uniform(100), at(-1000));
  EXPECT_FALSE(r.Frame.Active);
  EXPECT_TRUE(d.Ready());
  return d;
}

TEST(DetectorTest, ThresholdBySensitivity) {
  struct Case {
    std::int64_t sensitivity;
    int threshold;
  } cases[] = {{50, 33}, {150, 5}, {2, 59}, {100, 5}, {1, 60}, {90, 11}};
  for (const auto& c : cases) EXPECT_EQ(Threshold(c.sensitivity), c.threshold) << c.sensitivity;

  // The threshold as the detector applies it: a difference equal to it does
  // not count, one above does.
  struct Diff {
    std::int64_t sensitivity;
    int diff;
    bool counts;
  } diffs[] = {{50, 33, false}, {50, 34, true}, {150, 5, false},
               {150, 6, true},  {2, 59, false}, {2, 60, true}};
  for (const auto& c : diffs) {
    Params p;
    p.Sensitivity = c.sensitivity;
    Detector d = seeded(p);
    auto r = d.Push(withCells(100, {7}, static_cast<std::uint8_t>(100 + c.diff)), at(0));
    EXPECT_EQ(maskGet(r.Frame.Mask, 7), c.counts) << c.sensitivity << " diff " << c.diff;
  }
}

TEST(DetectorTest, SeedingAndShortPictures) {
  Detector d;
  Picture half(kPictureBytes - 1, 0);
  auto r = d.Push(half, at(0));
  EXPECT_FALSE(d.Ready());
  EXPECT_EQ(r.Frame.Time, at(0));

  r = d.Push(withCells(100, {1, 2, 3, 4}, 250), at(100));
  EXPECT_TRUE(d.Ready());
  EXPECT_TRUE(MaskEmpty(r.Frame.Mask)) << "the seeding picture detects nothing";
  EXPECT_EQ(r.Frame.Percent, 0);

  r = d.Push(withCells(100, {1, 2, 3, 4}, 250), at(200));
  EXPECT_EQ(r.Frame.Percent, 0) << "a scene equal to the seed";
  r = d.Push(half, at(300));
  EXPECT_FALSE(r.Frame.Active);
  EXPECT_EQ(r.Frame.Time, at(300));
}

TEST(DetectorTest, CellCounting) {
  struct Case {
    const char* name;
    int pixels;           // changed pixels in cell 42
    bool excluded;        // cell 42 in the mask
    int cells;
    double percent;
  } cases[] = {
      {"31 pixels", 31, false, 0, 0},
      {"32 pixels", 32, false, 1, 100.0 / 300.0},
      {"whole cell", 256, false, 1, 100.0 / 300.0},
      {"excluded", 256, true, 0, 0},
  };
  for (const auto& c : cases) {
    Params p;
    if (c.excluded) maskSet(p.Mask, 42);
    Detector d = seeded(p);
    auto r = d.Push(withCells(100, {42}, 200, c.pixels), at(0));
    EXPECT_EQ(countBits(r.Frame.Mask), c.cells) << c.name;
    EXPECT_DOUBLE_EQ(r.Frame.Percent, c.percent) << c.name;
  }

  // Excluded cells stay in the denominator.
  Params p;
  for (int k = 0; k < 150; ++k) maskSet(p.Mask, k);
  Detector d = seeded(p);
  auto r = d.Push(withCells(100, {10, 200}, 200), at(0));
  EXPECT_EQ(countBits(r.Frame.Mask), 1);
  EXPECT_TRUE(maskGet(r.Frame.Mask, 200));
  EXPECT_DOUBLE_EQ(r.Frame.Percent, 100.0 / 300.0);
}

TEST(DetectorTest, ActiveByMinimumObjectPercent) {
  struct Case {
    double minPercent;
    std::initializer_list<int> cells;
    bool active;
  } cases[] = {
      {1, {1, 2, 3}, true}, {1, {1, 2}, false}, {0, {1, 2, 3}, true},  // 0 means 1
      {5, {1, 2, 3}, false}, {0.3, {1}, true},
  };
  for (const auto& c : cases) {
    Params p;
    p.MinObjectPercent = c.minPercent;
    Detector d = seeded(p);
    auto r = d.Push(withCells(100, c.cells, 200), at(0));
    EXPECT_EQ(r.Frame.Active, c.active) << c.minPercent << " with " << c.cells.size();
  }
}

TEST(DetectorTest, BackgroundAdaptation) {
  // An unchanged pixel follows by an eighth per picture: a slow drift of 20
  // and then 30 more is never seen, although 50 from the seed would be.
  Detector d = seeded();
  for (int i = 0; i < 40; ++i) d.Push(uniform(120), at(i * 100));
  auto r = d.Push(uniform(150), at(5000));
  EXPECT_EQ(r.Frame.Percent, 0);

  // A changed pixel follows by 1/256 until it has changed for AbsorbFrames
  // pictures; then an object at rest is absorbed within a few pictures.
  struct Case {
    std::int64_t absorb;
    bool stillSeen;  // after 20 pictures of the same object
  } cases[] = {{5, false}, {50, true}, {0, true}};
  for (const auto& c : cases) {
    Params p;
    p.AbsorbFrames = c.absorb;
    Detector a = seeded(p);
    Picture obj = withCells(100, {30, 31, 32, 33}, 220);
    Detector::Result last;
    for (int i = 0; i < 20; ++i) last = a.Push(obj, at(i * 100));
    EXPECT_EQ(countBits(last.Frame.Mask) == 4, c.stillSeen) << "absorb " << c.absorb;
  }
}

TEST(DetectorTest, MotionNeedsAnUnbrokenRun) {
  Params p;  // 500 ms minimum, 3 s cool-down
  Detector d = seeded(p);
  Picture move = withCells(100, {1, 2, 3}, 220);
  Picture still = uniform(100);

  // 0, 200, 400 ms active, 600 inactive: never motion.
  for (int ms : {0, 200, 400}) EXPECT_FALSE(d.Push(move, at(ms)).Frame.InMotion);
  EXPECT_FALSE(d.Push(still, at(600)).Frame.InMotion);

  // A run of other cells from 1000 ms: motion at the fourth picture.
  Picture other = withCells(100, {100, 101, 102, 103, 104, 105}, 220);
  std::vector<bool> inMotion;
  for (int ms : {1000, 1200, 1400, 1600, 1800}) {
    auto r = d.Push(other, at(ms));
    EXPECT_TRUE(r.Frame.Active);
    EXPECT_FALSE(r.Event.has_value());
    inMotion.push_back(r.Frame.InMotion);
  }
  EXPECT_EQ(inMotion, (std::vector<bool>{false, false, false, true, true}));

  // Inactive from 2000: the event comes 3 s after the last active picture.
  std::optional<Event> ev;
  for (int ms = 2000; ms <= 5000 && !ev; ms += 200) {
    auto r = d.Push(still, at(ms));
    if (r.Event) {
      ev = r.Event;
      EXPECT_EQ(ms, 4800);
      EXPECT_FALSE(r.Frame.InMotion);
    } else {
      EXPECT_TRUE(r.Frame.InMotion) << ms;
    }
  }
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Start, at(1000));
  EXPECT_EQ(ev->End, at(1800));
  EXPECT_DOUBLE_EQ(ev->PeakPercent, 2.0);
  // The cells of the short run are carried into this event.
  for (int k : {1, 2, 3, 100, 105}) EXPECT_TRUE(maskGet(ev->Mask, k)) << k;
  EXPECT_EQ(countBits(ev->Mask), 9);
  EXPECT_FALSE(d.Flush().has_value());
}

TEST(DetectorTest, CooldownAndFlush) {
  Detector d = seeded();
  Picture move = withCells(100, {1, 2, 3}, 220);
  Picture still = uniform(100);
  for (int ms = 0; ms <= 600; ms += 200) d.Push(move, at(ms));
  EXPECT_TRUE(d.InMotion());

  struct Step {
    int ms;
    bool active;
    bool event;
  } steps[] = {
      {800, false, false}, {3400, false, false},
      {3500, true, false},                       // extends the motion
      {6400, false, false}, {6500, false, true},  // 3 s after 3500
      {6700, false, false},
  };
  for (const auto& s : steps) {
    auto r = d.Push(s.active ? move : still, at(s.ms));
    EXPECT_EQ(r.Event.has_value(), s.event) << s.ms;
    if (r.Event) {
      EXPECT_EQ(r.Event->Start, at(0));
      EXPECT_EQ(r.Event->End, at(3500));
    }
  }

  // Flush closes an open motion with its last active picture as end.
  for (int ms = 10000; ms <= 10600; ms += 200) d.Push(move, at(ms));
  auto ev = d.Flush();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->Start, at(10000));
  EXPECT_EQ(ev->End, at(10600));
  EXPECT_FALSE(d.InMotion());
  EXPECT_FALSE(d.Flush().has_value());
}

TEST(DetectorTest, SetParamsKeepsTheBackground) {
  Detector d = seeded();
  Params p = d.params();
  p.Sensitivity = 100;
  d.SetParams(p);
  EXPECT_TRUE(d.Ready());
  auto r = d.Push(withCells(100, {5}, 110), at(0));  // 10 > threshold 5
  EXPECT_TRUE(maskGet(r.Frame.Mask, 5));
  // No defaults from SetParams.
  d.SetParams(Params{});
  EXPECT_EQ(d.params().Sensitivity, 0);
  EXPECT_EQ(Detector(Params{}).params().Sensitivity, 50);
  EXPECT_EQ(Detector(Params{}).params().MinDuration, 500ms);
  EXPECT_EQ(Detector(Params{}).params().Cooldown, 3s);
  EXPECT_EQ(Detector(Params{}).params().AbsorbFrames, 50);
}

TEST(MaskTest, BitLayout) {
  CellMask m{};
  maskSet(m, 0);
  maskSet(m, 9);
  maskSet(m, 299);
  EXPECT_EQ(m[0], 0x01);
  EXPECT_EQ(m[1], 0x02);
  EXPECT_EQ(m[37], 0x08);
  EXPECT_TRUE(maskGet(m, 299));
  EXPECT_FALSE(maskGet(m, 300));
  maskSet(m, 300);  // outside the grid: ignored
  EXPECT_EQ(m[37], 0x08);
}

TEST(MaskTest, RectMaskByCellCentres) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    double x0, y0, x1, y1;
    int bits;
    int oneCell;  // a cell that must be set, or -1
  } cases[] = {
      {"whole picture", 0, 0, 1, 1, 300, 299},
      {"reversed", 1, 1, 0, 0, 300, 0},
      {"middle line", 0.5, 0, 0.5, 1, 0, -1},
      {"column 9 centre", 0.475, 0, 0.475, 1, 15, 9},
      {"top left cell", 0, 0, 0.05, 1.0 / 30, 1, 0},
      {"right half", 0.5, 0, 1, 1, 150, 10},
      {"NaN", nan, 0, 1, 1, 0, -1},
  };
  for (const auto& c : cases) {
    CellMask m = RectMask(c.x0, c.y0, c.x1, c.y1);
    EXPECT_EQ(countBits(m), c.bits) << c.name;
    if (c.oneCell >= 0) {
      EXPECT_TRUE(maskGet(m, c.oneCell)) << c.name;
    }
    EXPECT_EQ(m[37] & 0xf0, 0) << c.name;
  }
}

TEST(MaskTest, IntersectsAndBytes) {
  CellMask a{}, b{};
  maskSet(a, 17);
  maskSet(b, 18);
  EXPECT_FALSE(MaskIntersects(a, b));
  maskSet(b, 17);
  EXPECT_TRUE(MaskIntersects(a, b));
  EXPECT_FALSE(MaskIntersects(a, CellMask{}));
  EXPECT_EQ(countBits(maskOr(a, b)), 2);

  std::vector<std::uint8_t> ten(10, 0xff), fifty(50, 0xff);
  CellMask m = MaskFromBytes(ten);
  EXPECT_EQ(m[9], 0xff);
  EXPECT_EQ(m[10], 0);
  m = MaskFromBytes(fifty);
  EXPECT_EQ(m[37], 0xff);  // copied as given
}

TEST(SceneTest, Figures) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> p;
    int w, h;
    SceneStats want;
  } cases[] = {
      {"ramp", {0, 10, 20, 30}, 4, 1, {15, 10, 20}},
      {"two rows", {0, 0, 0, 90, 90, 90}, 3, 2, {45, 45, 0}},
      {"narrow", {1, 2, 3, 4}, 2, 2, {}},
      {"short", {1, 2, 3}, 3, 2, {}},
      {"no rows", {1, 2, 3}, 3, 0, {}},
  };
  for (const auto& c : cases) {
    SceneStats s = sceneStats(c.p, c.w, c.h);
    EXPECT_DOUBLE_EQ(s.Mean, c.want.Mean) << c.name;
    EXPECT_DOUBLE_EQ(s.Contrast, c.want.Contrast) << c.name;
    EXPECT_DOUBLE_EQ(s.Sharp, c.want.Sharp) << c.name;
  }
}

// A smooth vertical ramp: contrast without sharpness.
Picture blurred() {
  Picture p(kPictureBytes);
  for (int r = 0; r < kHeight; ++r) {
    for (int c = 0; c < kWidth; ++c) p[static_cast<std::size_t>(r * kWidth + c)] = 40 + r / 2;
  }
  return p;
}

// Vertical stripes: contrast and sharpness.
Picture normal() {
  Picture p(kPictureBytes);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = (i / 4) % 2 ? 200 : 50;
  return p;
}

TEST(SabotageTest, KindsAfterTheHold) {
  struct Case {
    SabotageKind kind;
    Picture picture;
  } cases[] = {{kCovered, uniform(0)}, {kGlare, uniform(255)}, {kBlur, blurred()}};
  EXPECT_EQ(classify(sceneStats(normal(), kWidth, kHeight), DefaultSabotage()), "");
  for (const auto& c : cases) {
    EXPECT_EQ(classify(sceneStats(c.picture, kWidth, kHeight), DefaultSabotage()), c.kind);
    sabotage s;  // hold 10 s
    // Raised with the first picture at least 10 s after the first so classified.
    for (int ms = 0; ms < 10000; ms += 500) {
      EXPECT_FALSE(s.push(c.picture, kWidth, kHeight, at(ms)).Event.has_value()) << c.kind << ms;
    }
    auto r = s.push(c.picture, kWidth, kHeight, at(10000));
    ASSERT_TRUE(r.Event.has_value()) << c.kind;
    EXPECT_EQ(r.Event->Kind, c.kind);
    EXPECT_EQ(r.Event->At, at(10000));
    EXPECT_FALSE(s.push(c.picture, kWidth, kHeight, at(10500)).Event.has_value());

    // Back to normal: "restored" once normal has held as long.
    EXPECT_FALSE(s.push(normal(), kWidth, kHeight, at(20000)).Event.has_value());
    EXPECT_FALSE(s.push(normal(), kWidth, kHeight, at(29999)).Event.has_value());
    r = s.push(normal(), kWidth, kHeight, at(30000));
    ASSERT_TRUE(r.Event.has_value()) << c.kind;
    EXPECT_EQ(r.Event->Kind, kRestored);
    EXPECT_EQ(s.Active(), "");
  }
}

TEST(SabotageTest, ShortBreaksAndReplacement) {
  sabotage s;
  Picture black = uniform(0), white = uniform(255);
  s.push(black, kWidth, kHeight, at(0));
  ASSERT_TRUE(s.push(black, kWidth, kHeight, at(10000)).Event.has_value());

  // Clear for 9 s, then covered again: neither "restored" nor a new event.
  for (int ms = 11000; ms <= 20000; ms += 1000) {
    EXPECT_FALSE(s.push(normal(), kWidth, kHeight, at(ms)).Event.has_value()) << ms;
  }
  for (int ms = 20500; ms <= 40000; ms += 1000) {
    EXPECT_FALSE(s.push(black, kWidth, kHeight, at(ms)).Event.has_value()) << ms;
  }
  EXPECT_EQ(s.Active(), kCovered);

  // Another condition replaces it directly after its hold.
  EXPECT_FALSE(s.push(white, kWidth, kHeight, at(50000)).Event.has_value());
  auto r = s.push(white, kWidth, kHeight, at(60000));
  ASSERT_TRUE(r.Event.has_value());
  EXPECT_EQ(r.Event->Kind, kGlare);
  EXPECT_DOUBLE_EQ(r.Event->Stats.Mean, 255);

  // Reset forgets the state.
  s.Reset();
  EXPECT_EQ(s.Active(), "");
}

TEST(SabotageTest, DisabledStillMeasures) {
  SabotageParams p = DefaultSabotage();
  p.Enabled = false;
  sabotage s(p);
  for (int ms = 0; ms <= 30000; ms += 5000) {
    auto r = s.push(uniform(0), kWidth, kHeight, at(ms));
    EXPECT_FALSE(r.Event.has_value());
    EXPECT_DOUBLE_EQ(r.Stats.Mean, 0);
  }
  auto r = s.push(normal(), kWidth, kHeight, at(40000));
  EXPECT_DOUBLE_EQ(r.Stats.Mean, 125);
  EXPECT_DOUBLE_EQ(r.Stats.Contrast, 75);
  EXPECT_GT(r.Stats.Sharp, 0);
}

}  // namespace
}  // namespace korvanta::detect
