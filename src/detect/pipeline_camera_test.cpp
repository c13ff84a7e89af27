// The pipeline against the real ffmpeg decoder: encoded test patterns
// pushed as a camera would, and the test camera over RTSP.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "detect/index.h"
#include "detect/pipeline.h"
#include "detect/pipeline_harness_test.h"
#include "detect/test_util.h"
#include "ingest/client.h"
#include "support/testcamera.h"
#include "volume/volume.h"

namespace korvanta::detect {
namespace {

using namespace std::chrono_literals;
using testutil::AccessUnit;
using testutil::Harness;
using testutil::MakeFrame;
using testutil::WaitUntil;

// Later than any wall clock here, so blank pictures (stamped now) sort apart.
const base::Time kT0 = base::Time::FromUTC(2035, 3, 1, 12);

const char* kMoving =
    "color=c=gray:size=320x240:rate=25[bg];color=c=white:size=48x48:rate=25[box];"
    "[bg][box]overlay=x='mod(t*150,272)':y=96:shortest=1[out0]";
const char* kStill = "color=c=gray:size=320x240:rate=25";
const char* kBlack = "color=c=black:size=320x240:rate=25";

// Pushes the clip at 25 frames a second of stream time, a few times faster
// than real time, so that the 60-frame queue never fills.
void pushClip(Pipeline& p, const std::vector<AccessUnit>& clip, base::Time start) {
  for (std::size_t i = 0; i < clip.size(); ++i) {
    p.Push(MakeFrame(clip[i], start + static_cast<std::int64_t>(i) * 40ms));
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<Frame> analysed(const Harness& h) {
  return h.With([&] {
    std::vector<Frame> out;
    for (const auto& f : h.frames) {
      if (f.Time >= kT0) out.push_back(f);
    }
    return out;
  });
}

TEST(PipelineMediaTest, MotionOnAMovingPatternOnly) {
  struct Case {
    const char* name;
    const char* source;
    bool motion;
  } cases[] = {{"moving box", kMoving, true}, {"still gray", kStill, false}};
  for (const auto& c : cases) {
    auto clip = testutil::EncodeClip(c.source, 6, 25);
    Harness h;
    h.Start();
    pushClip(*h.p, clip, kT0);
    // 6 s of stream at 5 pictures a second; the last few may stay in the
    // decoder until more input comes.
    ASSERT_TRUE(WaitUntil([&] { return h.p->Stats().FramesOut >= 25; })) << c.name;
    EXPECT_EQ(h.p->Stats().State, kStateAnalyzing) << c.name;
    h.Stop();
    auto frames = analysed(h);
    ASSERT_GE(frames.size(), 25u) << c.name;
    EXPECT_EQ(frames[0].Time, kT0) << c.name << ": pictures count from the first keyframe";
    for (std::size_t i = 1; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].Time - frames[i - 1].Time, 200ms) << c.name << " picture " << i;
    }
    bool motion = false, active = false;
    for (const auto& f : frames) {
      motion = motion || f.InMotion;
      active = active || f.Active;
    }
    EXPECT_EQ(motion, c.motion) << c.name;
    EXPECT_EQ(active, c.motion) << c.name;
    EXPECT_EQ(h.p->Stats().FramesDropped, 0u) << c.name;
    EXPECT_EQ(h.Warnings(), 0u) << c.name << ": " << h.LastWarning();
    EXPECT_GT(frames.back().Scene.Mean, 100) << c.name;
  }
}

TEST(PipelineMediaTest, BlackSourceIsCovered) {
  auto clip = testutil::EncodeClip(kBlack, 5, 25);
  Harness h;
  SabotageParams sab = DefaultSabotage();
  sab.Hold = 2s;
  h.p->SetSabotage(sab);
  h.Start();
  pushClip(*h.p, clip, kT0);
  ASSERT_TRUE(WaitUntil([&] { return h.With([&] { return !h.sabotage.empty(); }); }));
  h.Stop();
  auto ev = h.With([&] { return h.sabotage.front(); });
  EXPECT_EQ(ev.Kind, kCovered);
  EXPECT_EQ(ev.At, kT0 + 2s) << "the first picture 2 s after the first black one";
  EXPECT_LT(ev.Stats.Mean, 18);
}

// Feeds a clip over and over at real-time pace until stopped.
class Feeder {
 public:
  Feeder(Pipeline& p, std::vector<AccessUnit> clip) : clip_(std::move(clip)) {
    th_ = std::thread([this, &p] {
      base::Time pts = base::Time::Now();
      while (!stop_) {
        for (const auto& a : clip_) {
          if (stop_) break;
          p.Push(MakeFrame(a, pts));
          pts = pts + 40ms;
          std::this_thread::sleep_for(40ms);
        }
      }
    });
  }
  ~Feeder() {
    stop_ = true;
    th_.join();
  }

 private:
  std::vector<AccessUnit> clip_;
  std::atomic<bool> stop_{false};
  std::thread th_;
};

TEST(PipelineMediaTest, KilledDecoderAndRateChange) {
  Harness h;
  h.Start();
  Feeder feed(*h.p, testutil::EncodeClip(kMoving, 4, 25));
  ASSERT_TRUE(WaitUntil([&] { return h.p->Stats().State == kStateAnalyzing; }));
  int pid = h.p->DecoderPid();
  ASSERT_GT(pid, 0);

  ::kill(pid, SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return h.p->Stats().Restarts == 1; }));
  EXPECT_EQ(h.Warnings(), 1u);
  EXPECT_NE(h.LastWarning().find("декодер детектора перезапускается"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return h.p->DecoderPid() != 0 && h.p->DecoderPid() != pid; }));
  std::uint64_t out = h.p->Stats().FramesOut;
  ASSERT_TRUE(WaitUntil([&] { return h.p->Stats().FramesOut > out + 5; })) << "analysis resumes";
  EXPECT_EQ(h.p->Stats().State, kStateAnalyzing);

  // A new rate restarts the decoder without a warning.
  h.p->Configure(h.p->Sabotage(), 10, h.p->DetectorParams());
  ASSERT_TRUE(WaitUntil([&] { return h.p->Stats().Restarts == 2; }));
  out = h.p->Stats().FramesOut;
  ASSERT_TRUE(WaitUntil([&] { return h.p->Stats().FramesOut > out + 10; }));
  EXPECT_EQ(h.Warnings(), 1u) << h.LastWarning();
  EXPECT_EQ(h.p->Stats().Restarts, 2u);
  // The same rate again changes nothing.
  h.p->Configure(h.p->Sabotage(), 10, h.p->DetectorParams());
  out = h.p->Stats().FramesOut;
  ASSERT_TRUE(WaitUntil([&] { return h.p->Stats().FramesOut > out + 10; }));
  EXPECT_EQ(h.p->Stats().Restarts, 2u);
}

TEST(PipelineMediaTest, TestCameraBallAndTheIndex) {
  testutil::TempDir pool;
  const std::string volumeID = volume::Bind(pool.path());
  const std::string cam = "2a7e5c1d-3b4f-4c6a-8d9e-0f1a2b3c4d5e";
  testing::TestCamera camera;

  Harness h;
  auto writer = NewVerifiedIndexWriter(pool.path(), cam, volumeID);
  std::atomic<int> writeErrors{0};
  CellMask seen{};
  std::mutex seenMu;
  h.p->OnFrame([&](const Frame& f) {
    {
      std::lock_guard lock(h.mu);
      h.frames.push_back(f);
    }
    {
      std::lock_guard lock(seenMu);
      seen = maskOr(seen, f.Mask);
    }
    try {
      writer->Write(f);
    } catch (...) {
      ++writeErrors;
    }
  });
  const base::Time begin = base::Time::Now();
  h.Start();

  ingest::Options opts;
  opts.URL = camera.Url();
  ingest::Client client(opts);
  base::Context clientCtx = base::Context::Background().WithCancel();
  std::atomic<std::int64_t> firstPTS{0}, lastPTS{0};
  std::thread rx([&] {
    client.Run(clientCtx, [&](ingest::Frame f) {
      std::int64_t zero = 0;
      firstPTS.compare_exchange_strong(zero, f.PTS.UnixNano());
      lastPTS.store(f.PTS.UnixNano());
      h.p->Push(std::make_shared<const ingest::Frame>(std::move(f)));
    });
  });

  EXPECT_TRUE(WaitUntil([&] { return h.p->Stats().State == kStateAnalyzing; }, 10s))
      << "analysing within 10 s";
  ASSERT_TRUE(WaitUntil([&] {
    return h.With([&] {
      return std::any_of(h.frames.begin(), h.frames.end(), [](const Frame& f) { return f.InMotion; });
    });
  }));
  std::this_thread::sleep_for(3s);

  clientCtx.Cancel();
  rx.join();
  h.Stop();
  // Pictures per second of the stream's own time (the decoder may keep the
  // last few back).
  double span = static_cast<double>(lastPTS.load() - firstPTS.load()) / 1e9;
  double rate = static_cast<double>(h.p->Stats().FramesOut) / span;
  EXPECT_GT(rate, 3.5) << "about 5 pictures a second";
  EXPECT_LT(rate, 5.5) << "about 5 pictures a second";
  EXPECT_EQ(h.p->Stats().Restarts, 0u);
  writer->Close();
  const base::Time end = base::Time::Now();
  EXPECT_EQ(writeErrors.load(), 0);
  EXPECT_EQ(h.Warnings(), 0u) << h.LastWarning();

  // Every index file holds whole records.
  int files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(pool / (cam + "/motion"))) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(e.file_size() % kRecordSize, 0u) << e.path();
  }
  EXPECT_GE(files, 1);

  auto found = Search(base::Context::Background(), pool.path(), cam, begin, end, {}, 3s);
  EXPECT_FALSE(found.empty()) << "the ball's motion is found";
  // A corner cell the ball never touched finds nothing.
  int idle = -1;
  for (int k : {0, kGridCols - 1, kCells - kGridCols, kCells - 1}) {
    if (!maskGet(seen, k)) {
      idle = k;
      break;
    }
  }
  ASSERT_GE(idle, 0) << "some corner stays idle";
  CellMask corner{};
  maskSet(corner, idle);
  EXPECT_TRUE(Search(base::Context::Background(), pool.path(), cam, begin, end, corner, 3s).empty());
}

}  // namespace
}  // namespace korvanta::detect
