// The client against the real test camera on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "ingest/client.h"
#include "media/h264.h"
#include "support/testcamera.h"

namespace korvanta::ingest {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// What a run of the client collected.
struct Capture {
  std::mutex mu;
  std::vector<Frame> frames;
  std::vector<std::string> log;

  FrameCallback callback() {
    return [this](Frame f) {
      std::lock_guard lk(mu);
      frames.push_back(std::move(f));
    };
  }
  Logger logger() {
    return [this](base::log::Level level, std::string_view msg,
                  std::initializer_list<base::log::Field> fields) {
      std::lock_guard lk(mu);
      log.push_back(base::log::FormatLine(level, msg, fields));
    };
  }
};

double measuredFps(const std::vector<Frame>& f) {
  if (f.size() < 2) return 0;
  const double span = static_cast<double>((f.back().PTS - f.front().PTS).count()) / 1e9;
  return static_cast<double>(f.size() - 1) / span;
}

TEST(ClientCamera, StreamsOverEveryTransport) {
  testing::CameraOptions co;
  co.fps = 25;
  co.gop = 10;
  testing::TestCamera cam(co);
  for (const char* transport : {"tcp", "udp", "auto"}) {
    SCOPED_TRACE(transport);
    Capture cap;
    Options o;
    o.URL = cam.Url();
    o.Transport = transport;
    o.Log = cap.logger();
    Client c(o);
    base::Context ctx = base::Context().WithTimeout(4s);
    std::exception_ptr err = c.Try(ctx, cap.callback());
    ASSERT_TRUE(base::is(err, base::ErrDeadlineExceeded)) << base::message(err);
    const Stats st = c.Stats();
    ASSERT_GT(cap.frames.size(), 50u);
    EXPECT_EQ(st.Frames, cap.frames.size());
    EXPECT_EQ(st.PTSJumps, 0u);
    EXPECT_EQ(st.Reconnects, 0u);
    EXPECT_EQ(c.State(), kStateIdle);
    EXPECT_TRUE(cap.frames.front().Discontinuity);
    // Frames from the first keyframe on: the group of pictures as configured.
    std::vector<std::size_t> keys;
    for (std::size_t i = 0; i < cap.frames.size(); ++i) {
      const Frame& f = cap.frames[i];
      if (i > 0) {
        EXPECT_FALSE(f.Discontinuity) << i;
        EXPECT_GT(f.PTS, cap.frames[i - 1].PTS) << i;
      }
      EXPECT_FALSE(f.NALUs.empty());
      EXPECT_EQ(f.Keyframe, hasKeyframe(f.NALUs));
      if (f.Keyframe) keys.push_back(i);
    }
    ASSERT_GE(keys.size(), 3u);
    for (std::size_t k = 1; k < keys.size(); ++k) EXPECT_EQ(keys[k] - keys[k - 1], 10u);
    // Every keyframe carries the parameter sets, and they describe the picture.
    const Frame& key = cap.frames[keys[0]];
    ASSERT_TRUE(hasType(key.NALUs, 7));
    for (const auto& n : key.NALUs) {
      if (naluType(n) == 7) {
        const media::SPS sps = media::ParseSPS(n);
        EXPECT_EQ(sps.width, 640u);
        EXPECT_EQ(sps.height, 360u);
      }
    }
    EXPECT_NEAR(measuredFps(cap.frames), 25.0, 25.0 * 0.04);
  }
}

TEST(ClientCamera, DigestCredentials) {
  testing::CameraOptions co;
  co.user = "operator";
  co.password = "Zq7-secret";
  co.auth = testing::CameraOptions::Auth::Digest;
  testing::TestCamera cam(co);
  struct Case {
    const char* name;
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"right password", cam.Url(), true},
      {"wrong password", cam.UrlWithCredentials("operator", "Wrong-pass9"), false},
      {"no credentials", cam.UrlWithoutCredentials(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    Options o;
    o.URL = c.url;
    o.Log = cap.logger();
    Client cl(o);
    std::exception_ptr err = cl.Try(base::Context().WithTimeout(c.ok ? 2s : 10s), cap.callback());
    const std::string msg = base::message(err);
    if (c.ok) {
      EXPECT_TRUE(base::is(err, base::ErrDeadlineExceeded)) << msg;
      EXPECT_GT(cap.frames.size(), 10u);
      continue;
    }
    EXPECT_TRUE(base::is(err, ErrUnauthorized)) << msg;
    EXPECT_EQ(msg, "DESCRIBE: камера отказала в доступе: неверное имя пользователя или пароль");
    EXPECT_TRUE(cap.frames.empty());
    for (const auto& line : cap.log) {
      EXPECT_THAT(line, Not(HasSubstr("Wrong-pass9")));
      EXPECT_THAT(line, Not(HasSubstr("Zq7-secret")));
    }
  }
}

TEST(ClientCamera, AudioTravelsWithTheFrames) {
  testing::CameraOptions co;
  co.audio = true;
  testing::TestCamera cam(co);
  Capture cap;
  Options o;
  o.URL = cam.Url();
  o.EnableAudio = true;
  o.Log = cap.logger();
  Client c(o);
  // Sound is placed once both tracks' first sender reports came, which a
  // loaded camera sends seconds late: the run lasts until 150 units (about
  // three seconds of sound) travelled, not for a fixed time.
  const base::Context ctx = base::Context().WithTimeout(30s);
  std::size_t units = 0;
  const FrameCallback keep = cap.callback();
  std::exception_ptr err = c.Try(ctx, [&](Frame f) {
    units += f.Audio.size();
    keep(std::move(f));
    if (units >= 150) ctx.Cancel();
  });
  ASSERT_TRUE(base::is(err, base::ErrCanceled)) << base::message(err);
  const Stats st = c.Stats();
  EXPECT_EQ(st.AudioCodec, "AAC-LC");
  EXPECT_EQ(st.AudioError, "");
  EXPECT_TRUE(st.AudioAnnounced);
  ASSERT_GE(st.AudioFrames, 150u);
  std::uint64_t samples = 0, near = 0;
  const base::Duration frame = 40ms;
  base::Duration worst{0};
  for (std::size_t i = 1; i < cap.frames.size(); ++i) {
    const Frame& f = cap.frames[i];
    for (const auto& a : f.Audio) {
      ++samples;
      EXPECT_EQ(a.Duration, 1024u);
      EXPECT_FALSE(a.Payload.empty());
      // Within one frame of the pictures it travels between: the camera
      // sends sound between them, and the client keeps that order. A
      // starved camera now and then sends a unit a few frames late.
      const base::Duration early = cap.frames[i - 1].PTS - a.PTS;
      const base::Duration late = a.PTS - f.PTS;
      const base::Duration off = std::max(early, late);
      if (off <= frame) ++near;
      worst = std::max(worst, off);
    }
    if (!f.Audio.empty()) {
      ASSERT_TRUE(f.AudioConfig);
      EXPECT_EQ(f.AudioConfig->AAC.sample_rate, 48000u);
      EXPECT_EQ(f.AudioConfig->AAC.channel_config, 1);
    }
  }
  EXPECT_GE(near * 10, samples * 9) << near << " of " << samples;
  EXPECT_LE(worst, 250ms) << worst.count();
  EXPECT_GE(samples + 10, st.AudioFrames);
  // Samples follow each other end to end: 1024 samples at 48 kHz.
  std::vector<base::Time> times;
  for (const auto& f : cap.frames) {
    for (const auto& a : f.Audio) times.push_back(a.PTS);
  }
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_NEAR(static_cast<double>((times[i] - times[i - 1]).count()), 21333333.0, 1e6) << i;
  }
}

// Without a live viewer a TCP session gathers a few pictures a read; a
// viewer's arrival cuts the pause under way short, and it then gets each
// picture as it comes. No picture is lost either way.
TEST(ClientCamera, PicturesGatherWithoutAViewerAndComeAtOnceForOne) {
  testing::CameraOptions co;
  co.fps = 25;
  co.gop = 25;
  testing::TestCamera cam(co);
  Options o;
  o.URL = cam.Url();
  o.Transport = "tcp";
  Client c(o);
  c.SetPrompt(false);
  struct Arrival {
    base::MonoClock::time_point at;
    base::Time pts;
  };
  std::mutex mu;
  std::vector<Arrival> got;
  auto count = [&] {
    std::lock_guard lk(mu);
    return got.size();
  };
  const base::Context ctx = base::Context().WithTimeout(60s);
  std::thread run([&] {
    c.Try(ctx, [&](Frame f) {
      std::lock_guard lk(mu);
      got.push_back({base::MonoClock::now(), f.PTS});
    });
  });
  auto waitFor = [&](std::size_t n) {
    while (count() < n && !ctx.Done()) std::this_thread::sleep_for(1ms);
  };
  // Pictures per wake-up of the session in [from, to): arrivals closer
  // than 15 ms to the one before came with the same read.
  auto perWake = [&](std::size_t from, std::size_t to) {
    std::lock_guard lk(mu);
    std::size_t wakes = 1;
    for (std::size_t i = from + 1; i < to; ++i) wakes += got[i].at - got[i - 1].at > 15ms;
    return static_cast<double>(to - from) / static_cast<double>(wakes);
  };

  waitFor(25);
  std::size_t from = count();
  std::this_thread::sleep_for(2s);
  const double idle = perWake(from, count());
  EXPECT_GE(idle, 3.0) << "pictures per read without a viewer";

  std::vector<base::Duration> delays;
  for (int trial = 0; trial < 3; ++trial) {
    // Just after a read the pause has most of its length to go.
    const std::size_t before = count();
    waitFor(before + 1);
    std::this_thread::sleep_for(20ms);
    const std::size_t seen = count();
    const auto asked = base::MonoClock::now();
    c.SetPrompt(true);
    waitFor(seen + 1);
    {
      std::lock_guard lk(mu);
      if (got.size() > seen) delays.push_back(got[seen].at - asked);
    }
    from = count();
    std::this_thread::sleep_for(1s);
    EXPECT_LE(perWake(from, count()), 2.0) << "pictures per read for a viewer";
    c.SetPrompt(false);
    std::this_thread::sleep_for(500ms);
  }
  ctx.Cancel();
  run.join();
  ASSERT_EQ(delays.size(), 3u);
  std::sort(delays.begin(), delays.end());
  EXPECT_LT(delays[1], 100ms) << "a viewer waited out the pause: " << delays[1].count() << " ns";

  std::lock_guard lk(mu);
  ASSERT_GT(got.size(), 100u);
  for (std::size_t i = 1; i < got.size(); ++i) {
    EXPECT_LT(got[i].pts - got[i - 1].pts, 60ms) << "a picture is missing after " << i;
  }
}

TEST(ClientCamera, RunReconnectsWhenTheCameraGoes) {
  auto cam = std::make_unique<testing::TestCamera>();
  Capture cap;
  Options o;
  o.URL = cam->Url();
  o.MaxReconnectDelay = 200ms;
  o.Log = cap.logger();
  Client c(o);
  base::Context ctx = base::Context().WithCancel();
  std::exception_ptr err;
  std::thread runner([&] { err = c.Run(ctx, cap.callback()); });
  // Bounded waits, so that a fault fails the test instead of hanging it.
  auto waitFor = [](auto cond) {
    for (int i = 0; i < 1500 && !cond(); ++i) std::this_thread::sleep_for(20ms);
    return cond();
  };
  EXPECT_TRUE(waitFor([&] { return c.Stats().Frames >= 10; }));
  EXPECT_EQ(c.State(), kStateStreaming);
  cam->Stop();
  EXPECT_TRUE(waitFor([&] { return c.Stats().Reconnects >= 2; }));
  ctx.Cancel();
  runner.join();
  EXPECT_TRUE(base::is(err, base::ErrCanceled));
  EXPECT_THAT(cap.log, ::testing::Contains(HasSubstr("канал прерван, переподключение")));
}

}  // namespace
}  // namespace korvanta::ingest
