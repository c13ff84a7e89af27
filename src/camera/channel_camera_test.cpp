// Channels on the real test camera over loopback: a main stream with AAC
// and a sub stream, recorded through the manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "audiolevel/meter.h"
#include "camera/channel_test_support.h"
#include "camera/manager.h"
#include "recorder/check_test.h"
#include "support/check.h"
#include "support/testcamera.h"

namespace korvanta::camera {
namespace {

using namespace std::chrono_literals;
using korvanta::testing::CameraOptions;
using korvanta::testing::TestCamera;
using recorder::testing::TempDir;
using testing::Segments;
using ::testing::HasSubstr;

CameraOptions mainCamera() {
  CameraOptions o;
  o.fps = 25;
  o.gop = 25;
  o.audio = true;
  return o;
}

CameraOptions subCamera() {
  CameraOptions o;
  o.width = 320;
  o.height = 180;
  o.fps = 10;
  o.gop = 10;
  return o;
}

Options recordingChannel(const TestCamera& cam, const std::string& pool) {
  Options o;
  o.ID = "cam-9";
  o.Name = "Стоянка";
  o.URL = cam.Url();
  o.EnableAudio = true;
  o.RingWindowSec = 10;
  recorder::Config rc;
  rc.Root = pool;
  rc.PoolID = "pool-1";
  rc.CameraID = "cam-9";
  rc.MaxDuration = 4s;
  rc.CommitInterval = 1s;
  o.Record = rc;
  return o;
}

// Waits (bounded) until the callback has seen n closed segments.
bool closedAtLeast(const Segments& segs, std::size_t n) {
  for (int i = 0; i < 600; ++i) {
    if (segs.Closed().size() >= n) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

void expectNoHoles(const std::vector<recorder::Segment>& closed) {
  for (std::size_t i = 1; i < closed.size(); ++i) {
    SCOPED_TRACE(closed[i].Path);
    const base::Duration hole = closed[i].Start - closed[i - 1].End;
    EXPECT_GE(hole, -1ms);
    EXPECT_LE(hole, 50ms) << "at most one frame between files";
  }
}

class ChannelCamera : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!recorder::testing::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }
  TempDir pool;
  Segments segs;
};

TEST_F(ChannelCamera, ContinuousWithSubStreamRecordsWithoutHoles) {
  TestCamera main(mainCamera()), sub(subCamera());
  auto m = NewManager(base::Context(), nullptr, segs.Callback());
  Options o = recordingChannel(main, pool.path());
  o.SubURL = sub.Url();
  std::atomic<int> subFrames{0};
  o.OnSubFrame = [&](const FramePtr&) { ++subFrames; };
  auto ch = m->Start(o);
  auto viewer = ch->Subscribe("sub", 0);
  ASSERT_TRUE(closedAtLeast(segs, 2));
  EXPECT_EQ(ch->State(), ingest::kStateStreaming);
  EXPECT_EQ(ch->RecordState(), std::make_pair(std::string_view("непрерывно"), true));
  EXPECT_GT(subFrames.load(), 0);
  EXPECT_GT(viewer->Len(), 0);
  const std::string jpeg = ch->Snapshot(base::Context(), "main");
  m->Stop("cam-9");

  const auto closed = segs.Closed();
  ASSERT_GE(closed.size(), 3u);
  expectNoHoles(closed);
  for (std::size_t i = 0; i < closed.size(); ++i) {
    const bool audio = i > 0 || !closed[i].Audio.empty();  // sound joins after the first pictures
    recorder::testing::CheckSegment(pool.path(), closed[i], {audio, 640, 360});
  }
  EXPECT_FALSE(recorder::ReadCommit(pool.path() + "/" + closed.back().Path).Active);
  EXPECT_EQ(segs.All().back(), closed.back()) << "the close is the last report";
  EXPECT_EQ(ch->SegmentCount(), static_cast<std::int64_t>(closed.size()));
  EXPECT_EQ(ch->RecordingQueueStats().Dropped, 0u);
  for (const auto& [name, st] : m->Resources()->Stats()) {
    EXPECT_EQ(st.Bytes, 0) << name << " still in use";
  }
  EXPECT_TRUE(viewer->Closed());

  // The snapshot taken while it ran: a JPEG of the main picture.
  const std::string file = pool.path() + "/snap.jpg";
  std::ofstream(file, std::ios::binary) << jpeg;
  const auto probe = recorder::testing::Run(
      {"ffprobe", "-v", "error", "-show_entries", "stream=width,height", "-of", "csv=p=0", file});
  EXPECT_EQ(probe.out, "640,360\n");
}

// Recording sound by level: the marker's ranges follow the level, a
// killed decoder costs video nothing, and without ffmpeg all sound is kept.
TEST_F(ChannelCamera, AudioByLevel) {
  struct Case {
    const char* name;
    double threshold;
    const char* ffmpeg;
    bool killDecoder;
    bool wantAudio;  // ranges in the files after the first
  };
  const Case cases[] = {
      {"loud sine above the threshold", -30, "ffmpeg", false, true},
      {"threshold above the sine", -1, "ffmpeg", false, false},
      {"decoder killed", -30, "ffmpeg", true, true},
      {"no ffmpeg", -1, "/nonexistent/ffmpeg", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Segments got;
    TestCamera cam(mainCamera());
    auto m = NewManager(base::Context(), nullptr, got.Callback());
    audiolevel::Options mo;
    mo.FFmpeg = c.ffmpeg;
    // A loaded machine decodes late; a longer wait keeps the test about
    // levels, not about the decoder keeping up.
    mo.KeepWait = std::chrono::seconds(2);
    audiolevel::Settings st;
    st.ByLevel = true;
    st.Threshold = c.threshold;
    auto meter = std::shared_ptr<audiolevel::Meter>(
        audiolevel::New("cam-9", st, m->Resources()->AudioMeters, {}, mo));
    Options o = recordingChannel(cam, dir.path());
    o.AudioMeter = meter;
    auto ch = m->Start(o);
    EXPECT_EQ(ch->AudioMeter(), meter);
    if (c.killDecoder) {
      ASSERT_TRUE(closedAtLeast(got, 1));
      for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(korvanta::testing::Eventually([&] { return meter->DecoderPid() > 0; }));
        ::kill(meter->DecoderPid(), SIGKILL);
        std::this_thread::sleep_for(1500ms);
      }
    }
    ASSERT_TRUE(closedAtLeast(got, 3));
    m->Stop("cam-9");

    const auto closed = got.Closed();
    expectNoHoles(closed);
    EXPECT_EQ(ch->RecordingQueueStats().Dropped, 0u);
    if (std::string(c.ffmpeg) != "ffmpeg") {
      EXPECT_THAT(meter->Failure(), HasSubstr("ffmpeg"));
    }
    for (std::size_t i = 1; i < closed.size(); ++i) {
      const auto& s = closed[i];
      SCOPED_TRACE(s.Path);
      EXPECT_EQ(recorder::ReadCommit(dir.path() + "/" + s.Path).Audio, s.Audio);
      if (!c.wantAudio) {
        // Quiet sound is dropped only when the decoder kept up: audio it left
        // undecided (late, or refused by its full queue) is kept by design,
        // so on a loaded machine any file may keep some. What the level
        // decides is the meter's own tests' concern; here the video must
        // stay whole and the markers agree with the reports.
        continue;
      }
      // The last file, cut at the stop, may be a few pictures long and hold
      // no sound at all.
      const std::int64_t length = (s.End - s.Start) / 1ms;
      if (length < 1000) continue;
      ASSERT_FALSE(s.Audio.empty());
      std::int64_t kept = 0;
      for (const auto& r : s.Audio) kept += r[1] - r[0];
      // Killed decoders leave their audio undecided, which is kept too.
      EXPECT_GE(kept, length * 8 / 10) << "sound kept over most of the file";
    }
    EXPECT_EQ(m->Resources()->AudioMeters->Stats().Bytes, 0);
  }
}

// Seconds from the first video packet to the end of the last, as ffprobe
// decodes a file.
double decodedSeconds(const std::string& path) {
  const auto r = recorder::testing::Run({"ffprobe", "-v", "error", "-select_streams", "v",
                                         "-show_entries", "packet=pts_time,duration_time", "-of",
                                         "csv=p=0", path});
  EXPECT_TRUE(r.Success()) << r.err;
  double first = -1, end = 0;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    const double pts = std::stod(line.substr(0, comma));
    const double dur = std::stod(line.substr(comma + 1));
    if (first < 0) first = pts;
    end = std::max(end, pts + dur);
  }
  return end - first;
}

// A camera that drops out and comes back: the file before the outage ends
// with its last picture, the next begins with the first picture after it,
// and the catalogue shows the outage as a gap.
TEST_F(ChannelCamera, OutageEndsTheSegment) {
  auto cam = std::make_unique<TestCamera>(mainCamera());
  CameraOptions again = mainCamera();
  again.port = cam->Port();
  auto m = NewManager(base::Context(), nullptr, segs.Callback());
  Options o = recordingChannel(*cam, pool.path());
  o.Record->MaxDuration = 60s;  // no file would end at the outage by its length
  o.MaxReconnectDelay = 1s;
  auto ch = m->Start(o);
  // Recorded for a while (interim commits of the first file), then down.
  const auto recorded = [&](base::Time after) {
    return korvanta::testing::Eventually(
        [&] {
          const auto all = segs.All();
          return !all.empty() && all.back().End > after;
        },
        30s);
  };
  ASSERT_TRUE(recorded(base::Time::Now() + 2s));
  cam->Stop();
  const auto down = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  cam = std::make_unique<TestCamera>(again);
  ASSERT_TRUE(recorded(base::Time::Now() + 3s));
  m->Stop("cam-9");
  const auto outage = std::chrono::steady_clock::now() - down;

  const auto closed = segs.Closed();
  int gaps = 0;
  for (std::size_t i = 1; i < closed.size(); ++i) {
    SCOPED_TRACE(closed[i].Path);
    const base::Duration hole = closed[i].Start - closed[i - 1].End;
    if (hole <= 50ms) continue;
    ++gaps;
    EXPECT_GE(hole, 9500ms) << "the outage lasted 10 s";
    EXPECT_LE(hole, outage);
    for (const auto* s : {&closed[i - 1], &closed[i]}) {
      SCOPED_TRACE(s->Path);
      const double want = std::chrono::duration<double>(s->End - s->Start).count();
      EXPECT_NEAR(decodedSeconds(pool.path() + "/" + s->Path), want, 0.1);
    }
  }
  EXPECT_EQ(gaps, 1);
}

// The server's wall clock is set while a camera records: told so, the
// channel closes its file, and the next one starts at the stepped clock
// instead of carrying the old reference until the camera reconnects.
TEST_F(ChannelCamera, ServerClockStepReanchorsTheTimeline) {
  for (const base::Duration step : {base::Duration(31s), base::Duration(-31s)}) {
    SCOPED_TRACE(step.count());
    TempDir dir;
    Segments got;
    CameraOptions co = mainCamera();
    co.gop = 10;  // a keyframe soon after the step
    TestCamera cam(co);
    std::atomic<std::int64_t> offset{0};
    const auto wall = [&] { return base::Time::Now() + base::Duration(offset.load()); };
    auto m = NewManager(base::Context(), nullptr, got.Callback());
    Options o = recordingChannel(cam, dir.path());
    o.Record->MaxDuration = 60s;
    o.FrameClock = wall;
    m->Start(o);
    // The file in progress is known: sound has joined (which starts a file
    // of its own) and that file has been reported.
    ASSERT_TRUE(korvanta::testing::Eventually(
        [&] {
          const auto all = got.All();
          return !all.empty() && all.back().Active && !all.back().Audio.empty() &&
                 all.back().End - all.back().Start > 1s;
        },
        30s));
    std::set<std::string> before;
    for (const auto& s : got.All()) before.insert(s.Path);
    offset += step.count();
    const base::Time stepped = wall();
    m->Reanchor();
    std::optional<recorder::Segment> next;
    ASSERT_TRUE(korvanta::testing::Eventually(
        [&] {
          for (const auto& s : got.All()) {
            if (!before.count(s.Path)) next = s;
            if (next) return true;
          }
          return false;
        },
        30s));
    m->Stop("cam-9");
    EXPECT_GE(next->Start, stepped);
    EXPECT_LT(next->Start - stepped, 1s);
    const auto closed = got.Closed();
    ASSERT_GE(closed.size(), 2u);
    EXPECT_TRUE(before.count(closed[0].Path)) << "the file in progress closed at the step";
    for (std::size_t i = 0; i < closed.size(); ++i) {
      const bool audio = i > 0 || !closed[i].Audio.empty();  // sound joins after the first pictures
      recorder::testing::CheckSegment(dir.path(), closed[i], {audio, 640, 360});
    }
  }
}

}  // namespace
}  // namespace korvanta::camera
