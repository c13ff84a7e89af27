// The client against the real test camera on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
