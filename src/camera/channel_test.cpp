#include "camera/channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "camera/channel_test_support.h"
#include "recorder/check_test.h"
#include "support/check.h"
#include "support/media.h"

namespace korvanta::camera {
namespace {

using namespace std::chrono_literals;
using korvanta::testing::ErrorOf;
using korvanta::testing::Eventually;
using korvanta::testing::SyntheticFrame;
using recorder::testing::Clip;
using recorder::testing::TempDir;
using testing::kDeadUrl;
using testing::Lines;
using testing::Running;
using testing::Segments;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Time kT0 = base::Time::FromUTC(2024, 6, 3, 12, 0, 0);
constexpr auto kFrame = 40ms;  // 25 fps

// 16 s of 320x240 at 25 fps, a keyframe every second; made once.
const Clip& clip() {
  static TempDir dir;
  static const Clip c = recorder::testing::MakeClip(dir.path(), "320x240", 400, 25);
  return c;
}
ingest::Frame clipFrame(std::size_t i) {
  return recorder::testing::VideoFrame(clip().units[i % clip().units.size()],
                                       kT0 + kFrame * static_cast<std::int64_t>(i));
}
base::Time at(std::size_t i) { return kT0 + kFrame * static_cast<std::int64_t>(i); }

recorder::Config recordTo(const std::string& pool) {
  recorder::Config c;
  c.Root = pool;
  c.PoolID = "pool-a";
  c.CameraID = "cam-1";
  c.MaxDuration = 60s;
  return c;
}

Options baseOptions(Lines& lines) {
  Options o;
  o.ID = "cam-1";
  o.Name = "Вход";
  o.URL = kDeadUrl;
  o.RingWindowSec = 10;
  o.Log = lines.Log();
  return o;
}

bool recordingReady(Channel& ch) { return ch.RecordingQueueStats().Limit > 0; }

class ChannelRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!recorder::testing::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }
  TempDir pool;
  Lines lines;
  Segments segs;
};

// Motion from T to T+5 s with a pre-roll of 2 s and a post-roll of 3 s:
// one file from the keyframe at or before T-2 s to T+8 s.
TEST_F(ChannelRecording, MotionWithPrerollAndPostroll) {
  Options o = baseOptions(lines);
  o.Mode = schedule::kMotion;
  o.Preroll = 2s;
  o.Postroll = 3s;
  o.Record = recordTo(pool.path());
  Running ch(o, segs.Callback());
  ASSERT_TRUE(Eventually([&] { return recordingReady(*ch); }));

  const base::Time motionFrom = kT0 + 6500ms, motionTo = motionFrom + 5s;
  for (std::size_t i = 0; i < 400; ++i) {
    // The detector reports every analysed frame.
    ch->SetMotion(at(i) >= motionFrom && at(i) < motionTo, at(i));
    ch->DeliverMain(clipFrame(i));
  }
  ASSERT_TRUE(Eventually([&] { return ch->SegmentCount() == 1; }));
  ch.Stop();

  const auto closed = segs.Closed();
  ASSERT_EQ(closed.size(), 1u);
  const recorder::Segment& s = closed[0];
  EXPECT_EQ(s.Start, kT0 + 4s) << "the keyframe at or before T-2 s";
  // The last frame before T+8 s is at 14.48 s and lasts one frame.
  EXPECT_EQ(s.End, at(362) + kFrame);
  EXPECT_EQ(s.Frames, 362 - 100 + 1);
  EXPECT_EQ(s.PoolID, "pool-a");
  recorder::testing::CheckSegment(pool.path(), s, {false, 320, 240});
  EXPECT_EQ(recorder::testing::TreeFiles(pool.path()).size(), 3u) << "file, index and marker";
  EXPECT_FALSE(ch->RecordingFailed());
}

// A stalled disk: the 17th task is refused with one error line, later
// refusals only count, live viewers get every frame, and recording comes
// back with a new file from the next keyframe.
TEST_F(ChannelRecording, StalledWriterLeavesOneGap) {
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = true;
  int tasks = 0;
  Options o = baseOptions(lines);
  o.Record = recordTo(pool.path());
  o.RecordQueueFrames = 16;
  o.BeforeRecordTask = [&] {
    std::unique_lock lk(mu);
    if (tasks++ == 0) cv.wait(lk, [&] { return !stalled; });
  };
  Running ch(o, segs.Callback());
  ASSERT_TRUE(Eventually([&] { return recordingReady(*ch); }));
  auto viewer = ch->Subscribe("main", 240);
  ASSERT_TRUE(viewer);

  for (std::size_t i = 0; i < 100; ++i) ch->DeliverMain(clipFrame(i));
  EXPECT_EQ(viewer->Len(), 100) << "live view never waits for the disk";
  EXPECT_EQ(ch->RecordingQueueStats().Dropped, 84u);
  EXPECT_EQ(lines.With(kRecordQueueFull).size(), 1u);
  EXPECT_TRUE(ch->RecordingFailed());
  {
    std::lock_guard lk(mu);
    stalled = false;
  }
  cv.notify_all();
  ASSERT_TRUE(Eventually([&] { return ch->RecordingQueueStats().Bytes == 0; }));

  // Back in the middle of a group: the file of the gap is closed and the
  // next one waits for the keyframe at 125.
  // Paced by the writer so that the limit of 16 is not hit again: eight
  // queued tasks are half the limit, which the writer takes at once.
  for (std::size_t i = 110; i < 200; ++i) {
    ch->DeliverMain(clipFrame(i));
    if ((i - 110) % 8 == 7 || i == 199) {
      ASSERT_TRUE(Eventually([&] { return ch->RecordingQueueStats().Bytes == 0; }));
    }
  }
  ch.Stop();

  EXPECT_EQ(lines.With(kRecordQueueFull).size(), 1u);
  const auto closed = segs.Closed();
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[0].Start, kT0);
  EXPECT_EQ(closed[0].Frames, 16);
  EXPECT_EQ(closed[1].Start, at(125));
  EXPECT_EQ(closed[1].Frames, 75);
  for (const auto& s : closed) recorder::testing::CheckSegment(pool.path(), s, {false, 320, 240});
  EXPECT_FALSE(ch->RecordingFailed()) << "cleared by the next close";
  EXPECT_EQ(ch->SegmentCount(), 2);
  const auto stats = ch->RecordingQueueStats();
  EXPECT_EQ(stats.Dropped, 84u);
  EXPECT_EQ(stats.Bytes, 0);
  EXPECT_EQ(stats.CommittedAt, closed[1].End);
}

// Shut-down with tasks queued: all are written and the last file closed
// before the tracks close.
TEST_F(ChannelRecording, ShutdownDrainsTheQueueBeforeClosingTracks) {
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = true;
  Options o = baseOptions(lines);
  o.Record = recordTo(pool.path());
  o.Record->CommitInterval = 1s;
  o.BeforeRecordTask = [&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !stalled; });
  };
  Running ch(o, segs.Callback());
  ASSERT_TRUE(Eventually([&] { return recordingReady(*ch); }));
  auto viewer = ch->Subscribe("main", 10);
  std::vector<bool> viewerOpen;
  std::vector<std::int64_t> countAtCallback;
  segs.onSegment = [&](const recorder::Segment& s) {
    viewerOpen.push_back(!viewer->Closed());
    countAtCallback.push_back(ch->SegmentCount());
    if (s.Active) {
      EXPECT_FALSE(ch->RecordingFailed());
    }
  };
  for (std::size_t i = 0; i < 150; ++i) ch->DeliverMain(clipFrame(i));

  std::thread stopper([&] { ch.Stop(); });
  {
    std::lock_guard lk(mu);
    stalled = false;
  }
  cv.notify_all();
  stopper.join();

  const auto all = segs.All();
  ASSERT_GE(all.size(), 2u);
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    EXPECT_TRUE(all[i].Active) << "interim commits first";
    EXPECT_EQ(countAtCallback[i], 0) << "an interim commit counts no segment";
  }
  EXPECT_FALSE(all.back().Active);
  EXPECT_EQ(countAtCallback.back(), 1);
  EXPECT_EQ(all.back().Frames, 150);
  for (bool open : viewerOpen) EXPECT_TRUE(open) << "tracks close after the last segment";
  EXPECT_TRUE(viewer->Closed());
  EXPECT_TRUE(ch->Preroll("main").empty()) << "the ring is emptied at the end";
}

TEST(Channel, FaultInDispatchIsCountedAndSkipped) {
  Lines lines;
  Options o = baseOptions(lines);
  int seen = 0;
  o.OnSubFrame = [&](const FramePtr& f) {
    ++seen;
    if (f->PTS == korvanta::testing::kFrameEpoch + 3s) throw std::runtime_error("сбой детектора");
  };
  auto ch = NewChannel(o);
  auto viewer = ch->Subscribe("main", 0);
  const std::uint64_t before = Panics();
  for (int i = 0; i < 6; ++i) {
    ingest::Frame f = *SyntheticFrame(i * 1s, true);
    ch->DeliverMain(std::move(f));
  }
  EXPECT_EQ(Panics(), before + 1);
  EXPECT_EQ(seen, 6);
  EXPECT_EQ(viewer->Len(), 5) << "the faulting frame skips the rest of its dispatch only";
  const auto caught = lines.With(kPanicSuppressed);
  ASSERT_EQ(caught.size(), 1u);
  EXPECT_EQ(caught[0].level, base::log::Level::Error);
  EXPECT_EQ(caught[0].fields.at("camera"), "cam-1");
  EXPECT_EQ(caught[0].fields.at("причина"), "сбой детектора");
  EXPECT_FALSE(caught[0].fields.at("стек").empty());
}

// Where each track's frames go, with and without a sub stream.
TEST(Channel, FrameRoadByTrack) {
  struct Case {
    const char* name;
    bool sub;
  };
  for (const Case& c : {Case{"main only", false}, Case{"main and sub", true}}) {
    SCOPED_TRACE(c.name);
    Lines lines;
    Options o = baseOptions(lines);
    if (c.sub) o.SubURL = kDeadUrl;
    std::vector<std::string> hooked;
    o.OnSubFrame = [&](const FramePtr& f) { hooked.push_back(f->Keyframe ? "K" : "P"); };
    auto ch = NewChannel(o);
    EXPECT_EQ(ch->HasSub(), c.sub);
    auto mainViewer = ch->Subscribe("main", 0);
    auto subViewer = ch->Subscribe("sub", 0);
    EXPECT_EQ(subViewer->Quality(), c.sub ? "sub" : "main");
    EXPECT_EQ(mainViewer->Capacity(), 120);
    EXPECT_EQ(ch->Subscribers(), 2u);

    // A non-keyframe first: each ring refuses it (buffer pressure).
    ch->DeliverMain(*SyntheticFrame(0ms, false));
    ch->DeliverMain(*SyntheticFrame(40ms, true));
    if (c.sub) {
      ch->DeliverSub(*SyntheticFrame(0ms, false));
      ch->DeliverSub(*SyntheticFrame(40ms, true));
      ch->DeliverSub(*SyntheticFrame(80ms, false));
    }
    const std::vector<std::string> want =
        c.sub ? std::vector<std::string>{"P", "K", "P"} : std::vector<std::string>{"P", "K"};
    EXPECT_EQ(hooked, want);
    EXPECT_EQ(ch->BufferPressure(), c.sub ? 2u : 1u);
    EXPECT_EQ(ch->Preroll("main").size(), 1u);
    EXPECT_EQ(ch->Preroll("sub").size(), c.sub ? 2u : 1u);
    EXPECT_EQ(ch->Preroll("anything").size(), 1u);
    EXPECT_EQ(mainViewer->Len(), 2);
    EXPECT_EQ(subViewer->Len(), c.sub ? 3 : 2) << "without a sub track both read main";

    ch->Unsubscribe(subViewer);
    ch->Unsubscribe(subViewer);
    EXPECT_EQ(ch->Subscribers(), 1u);
  }
}

TEST(Channel, WithoutRecordNothingRecords) {
  Lines lines;
  Options o = baseOptions(lines);
  o.Mode = schedule::Mode('\0');
  Running ch(o, nullptr);
  for (int i = 0; i < 5; ++i) ch->DeliverMain(*SyntheticFrame(i * 40ms, i == 0));
  EXPECT_EQ(ch->RecordingQueueStats(), RecordingQueueStats{});
  EXPECT_EQ(ch->RecordingPool(), "");
  EXPECT_EQ(ch->SegmentCount(), 0);
  EXPECT_EQ(ch->RecordState(), std::make_pair(std::string_view("непрерывно"), false));
  EXPECT_FALSE(ch->RecordingFailed());
  ch->SetRecordLimits(1 << 20, 100, 1s);  // nothing to apply them to
  ch->SetSegmentLimits(1s, 1 << 20);
  ch.Stop();
  EXPECT_TRUE(ch.Err() != nullptr) << "the context's error";
  EXPECT_EQ(lines.With("канал запущен").size(), 1u);
  EXPECT_EQ(lines.With("канал запущен")[0].fields.at("субпоток"), "false");
  EXPECT_EQ(lines.With("канал запущен")[0].fields.at("name"), "Вход");
}

TEST(Channel, SettersAndAccessors) {
  Lines lines;
  Options o = baseOptions(lines);
  o.SignalLostAfter = 7s;
  o.Record = recordTo("/nonexistent");
  o.Mode = schedule::kOff;
  auto ch = NewChannel(o);
  EXPECT_EQ(ch->RecordingPool(), "pool-a");
  EXPECT_EQ(ch->SignalLostAfter(), 7s);
  ch->SetSignalLostAfter(-1s);
  EXPECT_EQ(ch->SignalLostAfter(), -1s);
  EXPECT_EQ(ch->RecordState().first, "не писать");
  ch->SetRecording(schedule::kEvent, schedule::Grid(), false, 1s, 1s);
  EXPECT_EQ(ch->RecordState().first, "по событию");
  ch->SetRecording(schedule::kOff, schedule::Grid("c"), true, 1s, 1s);
  EXPECT_TRUE(ch->ScheduleMissing());
  EXPECT_EQ(ch->RecordState().first, "не писать");
  EXPECT_EQ(ch->State(), ingest::kStateIdle);
}

TEST(ChannelSnapshot, Errors) {
  Lines lines;
  auto ch = NewChannel(baseOptions(lines));
  // An empty ring answers at once, whatever ffmpeg would say.
  const char* path = std::getenv("PATH");
  const std::string saved = path ? path : "";
  ::setenv("PATH", "/nonexistent", 1);
  EXPECT_EQ(ErrorOf([&] { ch->Snapshot(base::Context(), "main"); }), "нет принятых кадров");
  ch->DeliverMain(*SyntheticFrame(0ms, true));
  EXPECT_EQ(ErrorOf([&] { ch->Snapshot(base::Context(), "main"); }),
            "построение снимка: запуск ffmpeg: No such file or directory: ");
  ::setenv("PATH", saved.c_str(), 1);
}

TEST(ChannelSnapshot, DecodesTheNewestGroup) {
  if (!recorder::testing::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  Lines lines;
  auto ch = NewChannel(baseOptions(lines));
  // Garbage frames: ffmpeg fails and its words come back.
  ingest::Frame junk = *SyntheticFrame(0ms, true, 200);
  ch->DeliverMain(junk);
  EXPECT_THAT(ErrorOf([&] { ch->Snapshot(base::Context(), "main"); }),
              ::testing::AnyOf(StartsWith("построение снимка: exit status"),
                               StartsWith("декодер не выдал кадр")));
  // A group of 25 pictures: only its first 8 are sent, and one decodes.
  for (std::size_t i = 25; i < 50; ++i) ch->DeliverMain(clipFrame(i));
  const std::string jpeg = ch->Snapshot(base::Context(), "sub");
  ASSERT_GT(jpeg.size(), 100u);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[0]), 0xFF);
  EXPECT_EQ(static_cast<unsigned char>(jpeg[1]), 0xD8);
  TempDir dir;
  const std::string file = dir.path() + "/snap.jpg";
  {
    std::ofstream out(file, std::ios::binary);
    out << jpeg;
  }
  const auto probe = recorder::testing::Run({"ffprobe", "-v", "error", "-show_entries",
                                             "stream=width,height,codec_name", "-of", "csv=p=0",
                                             file});
  EXPECT_EQ(probe.out, "mjpeg,320,240\n");
  // A context that has ended: the run error, no picture.
  base::Context done = base::Context().WithCancel();
  done.Cancel();
  EXPECT_THAT(ErrorOf([&] { ch->Snapshot(done, "main"); }),
              StartsWith("построение снимка: context canceled"));
}

}  // namespace
}  // namespace korvanta::camera
