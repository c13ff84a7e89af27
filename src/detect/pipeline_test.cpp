// The pipeline's own logic: admission of frames, settings, statistics and
// the supervision of its decoder, with small stand-in decoder programs and
// H.264 encoded by ffmpeg for the occasion.
#include "detect/pipeline.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "detect/pipeline_harness_test.h"
#include "detect/test_util.h"
#include "media/mp4_reader.h"

namespace korvanta::detect {
namespace {

using namespace std::chrono_literals;
using testutil::AccessUnit;
using testutil::Harness;
using testutil::MakeFrame;
using testutil::TempDir;
using testutil::WaitUntil;

const base::Time kT0 = base::Time::FromUTC(2026, 3, 1, 12);
constexpr std::int64_t kMiB = 1024 * 1024;

FramePtr frameOfSize(std::size_t n, base::Time pts = kT0) {
  auto f = std::make_shared<ingest::Frame>();
  f->PTS = pts;
  media::Bytes b(n, 0x41);
  f->NALUs.emplace_back(std::move(b));
  return f;
}

const std::vector<AccessUnit>& clip() {
  static const std::vector<AccessUnit> c =
      testutil::EncodeClip("testsrc=size=320x240:rate=25", 2, 25);
  return c;
}

// A stand-in decoder: a shell script with the given body. One that keeps
// running must keep its output open (3>&1), or the session sees its end.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir / name;
  {
    std::ofstream f(path);
    f << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(PipelineTest, PushAdmission) {
  auto budget = resource::New(10 * kMiB);
  Pipeline p("cam", nullptr, 5, {});
  p.SetResources(budget, nullptr);
  const std::size_t kMax = kMaxFrameBytes;
  struct Step {
    const char* name;
    std::size_t bytes;
    bool accepted;
    std::int64_t queued;  // after the step
  } steps[] = {
      {"exactly 4 MiB", kMax, true, 4 * kMiB},
      {"one byte more", kMax + 1, false, 4 * kMiB},
      {"second", kMax, true, 8 * kMiB},
      {"over the shared budget", kMax, false, 8 * kMiB},
      {"small", 1000, true, 8 * kMiB + 1000},
  };
  std::uint64_t dropped = 0;
  for (const auto& s : steps) {
    p.Push(frameOfSize(s.bytes));
    if (!s.accepted) ++dropped;
    EXPECT_EQ(p.Stats().FramesDropped, dropped) << s.name;
    EXPECT_EQ(p.QueuedBytes(), s.queued) << s.name;
    EXPECT_EQ(budget->Stats().Bytes, s.queued) << s.name;
  }
  EXPECT_EQ(p.Stats().FramesIn, 5u);

  // Switching off empties the queue and gives every byte back; frames are
  // then not even counted.
  p.SetEnabled(false);
  EXPECT_EQ(p.QueuedBytes(), 0);
  EXPECT_EQ(budget->Stats().Bytes, 0);
  p.Push(frameOfSize(10));
  EXPECT_EQ(p.Stats().FramesIn, 5u);
  EXPECT_EQ(p.Stats().State, kStateDisabled);
  EXPECT_EQ(p.Stats().Problem, kProblemDisabled);
}

TEST(PipelineTest, QueueLimits) {
  // 16 MiB per pipeline, without a shared budget.
  Pipeline big("cam", nullptr, 5, {});
  for (int i = 0; i < 4; ++i) big.Push(frameOfSize(kMaxFrameBytes));
  EXPECT_EQ(big.QueuedBytes(), kMaxQueuedBytes);
  big.Push(frameOfSize(1));
  EXPECT_EQ(big.Stats().FramesDropped, 1u);
  EXPECT_EQ(big.QueuedBytes(), kMaxQueuedBytes);

  // 60 frames; the 61st is refused and its budget returned.
  auto budget = resource::New(kMiB);
  Pipeline p("cam", nullptr, 5, {});
  p.SetResources(budget, nullptr);
  for (std::size_t i = 0; i < kQueueFrames; ++i) p.Push(frameOfSize(100));
  EXPECT_EQ(p.Stats().FramesDropped, 0u);
  p.Push(frameOfSize(100));
  EXPECT_EQ(p.Stats().FramesDropped, 1u);
  EXPECT_EQ(budget->Stats().Bytes, 6000);
  EXPECT_EQ(p.QueuedBytes(), 6000);
  // Frames without a picture are not offered.
  p.Push(FramePtr{});
  EXPECT_EQ(p.Stats().FramesIn, 61u);
}

TEST(PipelineTest, SettingsAndArguments) {
  Pipeline p("cam", nullptr, 0, {});
  EXPECT_EQ(p.Rate(), 5);
  EXPECT_EQ(Pipeline("cam", nullptr, 40, {}).Rate(), 40) << "no bound at construction";
  EXPECT_EQ(p.DetectorParams().Sensitivity, 50);
  EXPECT_EQ(p.DetectorParams().MinObjectPercent, 1);

  struct Rate {
    double in, stored;
  } rates[] = {{30, 15}, {0.5, 1}, {2.5, 2.5}, {15, 15}};
  for (const auto& r : rates) {
    p.Configure(DefaultSabotage(), r.in, {});
    EXPECT_EQ(p.Rate(), r.stored) << r.in;
  }
  Params params;
  params.Sensitivity = 80;
  SabotageParams sab = DefaultSabotage();
  sab.Hold = 3s;
  p.Configure(sab, 15, params);
  EXPECT_EQ(p.DetectorParams().Sensitivity, 80);
  EXPECT_EQ(p.DetectorParams().Cooldown, 3s) << "defaults applied";
  EXPECT_EQ(p.Sabotage().Hold, 3s);

  std::vector<std::uint8_t> ten(10, 0xff), fifty(50, 0x7f);
  p.SetMask(ten);
  CellMask m = p.DetectorParams().Mask;
  EXPECT_EQ(m[9], 0xff);
  for (std::size_t i = 10; i < kMaskBytes; ++i) EXPECT_EQ(m[i], 0) << i;
  p.SetMask(fifty);
  EXPECT_EQ(p.DetectorParams().Mask[37], 0x7f);

  struct Args {
    double fps;
    const char* filter;
  } args[] = {{5, "fps=5:start_time=0,scale=320:240"}, {2.5, "fps=2.5:start_time=0,scale=320:240"}};
  for (const auto& a : args) {
    std::vector<std::string> want = {
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-threads", "1", "-probesize", "32768",
        "-analyzeduration", "0", "-flags", "low_delay", "-f", "mp4", "-i", "pipe:0", "-an", "-vf",
        a.filter, "-threads", "1", "-pix_fmt", "gray", "-f", "rawvideo", "pipe:1"};
    EXPECT_EQ(Pipeline::DecoderArgs("ffmpeg", a.fps), want);
  }
}

TEST(PipelineTest, StatsDocument) {
  Pipeline p("cam", nullptr, 5, {});
  detect::Stats s = p.Stats();
  EXPECT_EQ(s.State, kStateNoFrames);
  nlohmann::ordered_json j = s;
  EXPECT_EQ(base::json_encode(j),
            R"({"frames_in":0,"frames_dropped":0,"frames_analyzed":0,"restarts":0,"state":"no_frames"})");
  p.Push(frameOfSize(10));
  s = p.Stats();
  EXPECT_EQ(s.State, kStateStarting);
  ASSERT_TRUE(s.LastInput.has_value());
  j = s;
  EXPECT_TRUE(j.contains("last_input"));
  EXPECT_FALSE(j.contains("last_analyzed"));
  EXPECT_FALSE(j.contains("problem"));
}

TEST(PipelineTest, WaitsForADetectorSlot) {
  TempDir dir;
  auto slots = resource::New(0);
  Harness h;
  h.p->SetResources(nullptr, slots);
  h.p->SetDecoderProgram(script(dir, "dec", "exec cat 3>&1 >/dev/null"));
  h.p->Push(frameOfSize(10));
  h.Start();
  ASSERT_TRUE(WaitUntil([&] { return h.p->Stats().State == kStateWaitingCapacity; }));
  EXPECT_EQ(h.p->Stats().Problem, kProblemNoCapacity);
  EXPECT_EQ(h.p->QueuedBytes(), 0) << "the queue is drained while waiting";
  h.p->Push(frameOfSize(10));
  EXPECT_EQ(h.p->Stats().FramesIn, 1u) << "refused without counting";
  EXPECT_GE(h.With([&] { return h.frames.size(); }), 1u) << "motion reset while waiting";

  slots->SetLimit(1);
  ASSERT_TRUE(WaitUntil([&] { return h.p->DecoderPid() != 0; }));
  EXPECT_NE(h.p->Stats().State, kStateWaitingCapacity);
  EXPECT_EQ(slots->Stats().Bytes, 1);
  h.Stop();
  EXPECT_EQ(slots->Stats().Bytes, 0) << "the slot is held only for a session";
  h.p->Push(frameOfSize(10));
  EXPECT_EQ(h.p->Stats().FramesIn, 1u) << "refused for good after Run";
}

TEST(PipelineTest, FeedWritesInitAndSingleSampleFragments) {
  TempDir dir;
  std::string out = dir / "stream.mp4";
  Harness h;
  h.p->SetDecoderProgram(script(dir, "dec", "exec cat 3>&1 >'" + out + "'"));
  h.Start();
  const auto& c = clip();
  ASSERT_GE(c.size(), 12u);
  ASSERT_TRUE(c[0].key);
  ASSERT_FALSE(c[1].key);
  // Before the first keyframe: dropped. A zero time: skipped.
  h.p->Push(MakeFrame(c[1], kT0 - 80ms));
  h.p->Push(MakeFrame(c[2], base::Time{}));
  for (int i = 0; i < 10; ++i) h.p->Push(MakeFrame(c[i], kT0 + i * 40ms));

  // Each frame goes out when the next one tells its duration: 9 fragments.
  media::Bytes data;
  ASSERT_TRUE(WaitUntil([&] {
    std::string s = base::ReadFile(out);
    data.assign(s.begin(), s.end());
    return media::FindBoxes(data, "moof").size() == 9;
  }));
  h.Stop();
  auto init = media::ParseInit(data);
  ASSERT_EQ(init.tracks.size(), 1u);
  EXPECT_EQ(init.tracks[0].track_id, 1u);
  EXPECT_EQ(init.tracks[0].timescale, 90000u);
  auto seqs = media::FindBoxes(data, "moof/mfhd");
  auto tfdts = media::FindBoxes(data, "moof/traf/tfdt");
  auto truns = media::FindBoxes(data, "moof/traf/trun");
  ASSERT_EQ(seqs.size(), 9u);
  for (std::uint32_t i = 0; i < 9; ++i) {
    EXPECT_EQ(media::ParseMfhd(seqs[i]), i);
    EXPECT_EQ(media::ParseTfdt(tfdts[i]), i * 3600u);
    auto run = media::ParseTrun(truns[i]);
    ASSERT_EQ(run.entries.size(), 1u);
    EXPECT_EQ(run.entries[0].duration, 3600u);
  }
  EXPECT_EQ(h.p->Stats().Restarts, 0u);
  EXPECT_EQ(h.Warnings(), 0u);
}

// Frames that end a decoder session at once and without a warning.
TEST(PipelineTest, StreamChangesRestartQuietly) {
  const auto& c = clip();
  AccessUnit otherSPS = c[0];
  for (auto& u : otherSPS.nalus) {
    if ((u[0] & 0x1f) == 7) {
      media::Bytes b(u.data(), u.data() + u.size());
      b.push_back(0x80);  // a longer parameter set
      u = ingest::Slice(std::move(b));
    }
  }
  struct Case {
    const char* name;
    std::function<void(Pipeline&)> offend;  // after frames 0..2 at 40 ms steps
  } cases[] = {
      {"discontinuity", [&](Pipeline& p) { p.Push(MakeFrame(c[3], kT0 + 120ms, true)); }},
      {"time going back", [&](Pipeline& p) { p.Push(MakeFrame(c[3], kT0 + 40ms)); }},
      {"equal time", [&](Pipeline& p) { p.Push(MakeFrame(c[3], kT0 + 80ms)); }},
      {"gap over 2 s", [&](Pipeline& p) { p.Push(MakeFrame(c[3], kT0 + 80ms + 2001ms)); }},
      {"same tick", [&](Pipeline& p) { p.Push(MakeFrame(c[3], kT0 + 80ms + 5ns)); }},
      {"parameter sets changed", [&](Pipeline& p) { p.Push(MakeFrame(otherSPS, kT0 + 120ms)); }},
      {"after a refused frame",
       [&](Pipeline& p) {
         p.Push(frameOfSize(kMaxFrameBytes + 1, kT0 + 100ms));
         p.Push(MakeFrame(c[3], kT0 + 120ms));
       }},
  };
  TempDir dir;
  std::string dec = script(dir, "dec", "exec cat 3>&1 >/dev/null");
  for (const auto& cs : cases) {
    Harness h;
    h.p->SetDecoderProgram(dec);
    h.Start();
    for (int i = 0; i < 3; ++i) h.p->Push(MakeFrame(c[i], kT0 + i * 40ms));
    cs.offend(*h.p);
    EXPECT_TRUE(WaitUntil([&] { return h.p->Stats().Restarts == 1; })) << cs.name;
    h.Stop();
    EXPECT_EQ(h.Warnings(), 0u) << cs.name << ": " << h.LastWarning();
    EXPECT_EQ(h.p->Stats().Problem, "") << cs.name;
  }
}

TEST(PipelineTest, DecoderFailures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string program;
    std::string err;  // the warning's cause
  } cases[] = {
      {"exits", script(dir, "ok", "exit 0"), "декодер завершился"},
      {"fails", script(dir, "bad", "exit 3"), "exit status 3"},
      {"missing", dir / "missing", "запуск " + (dir / "missing") + ": No such file or directory"},
  };
  for (const auto& cs : cases) {
    // No frames: the feeder only waits, so the decoder's own end decides.
    Harness h;
    h.p->SetDecoderProgram(cs.program);
    h.Start();
    ASSERT_TRUE(WaitUntil([&] { return h.Warnings() >= 1; })) << cs.name;
    EXPECT_EQ(h.LastWarning(), "декодер детектора перезапускается: " + cs.err) << cs.name;
    h.Stop();
    EXPECT_GE(h.p->Stats().Restarts, 1u) << cs.name;
  }
}

TEST(PipelineTest, Watchdog) {
  TempDir dir;
  std::string silent = script(dir, "silent", "exec cat 3>&1 >/dev/null");
  const auto& c = clip();

  // Before its initialisation the decoder is left alone.
  {
    Harness h;
    h.p->SetDecoderProgram(silent);
    h.p->SetWatchdog(200ms, 20ms);
    h.Start();
    for (int i = 1; i < 10; ++i) h.p->Push(MakeFrame(c[i], kT0 + i * 40ms));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(h.p->Stats().Restarts, 0u);
  }
  // After it, one that outputs nothing is killed.
  Harness h;
  h.p->SetDecoderProgram(silent);
  h.p->SetWatchdog(200ms, 20ms);
  h.Start();
  for (int i = 0; i < 10; ++i) h.p->Push(MakeFrame(c[i], kT0 + i * 40ms));
  ASSERT_TRUE(WaitUntil([&] { return h.Warnings() >= 1; }));
  EXPECT_EQ(h.LastWarning(), "декодер детектора перезапускается: signal: killed");
  EXPECT_EQ(h.p->Stats().State, kStateError);
  EXPECT_EQ(h.p->Stats().Problem, kDecoderFailed);
  h.Stop();
  EXPECT_EQ(h.p->Stats().Restarts, 1u);
}

}  // namespace
}  // namespace korvanta::detect
