#include "probe/probe.h"

#include <gtest/gtest.h>

namespace korvanta::probe {
namespace {

using namespace std::chrono_literals;

TEST(Probe, QuirksInTheirOrder) {
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  struct Case {
    const char* name;
    ingest::Stats st;
    base::Duration first_after;
    std::vector<std::string> quirks;
  };
  auto stats = [](auto f) {
    ingest::Stats s;
    s.Frames = 250;
    s.Keyframes = 10;
    s.Bytes = 1'250'000;
    f(s);
    return s;
  };
  const Case cases[] = {
      {"clean", stats([](auto&) {}), 400ms, {}},
      {"everything",
       stats([](auto& s) {
         s.ParamsInjected = 3;
         s.PTSJumps = 1;
         s.Reconnects = 2;
         s.Keyframes = 0;
         s.AudioAnnounced = true;
       }),
       3001ms,
       {"sps_in_sdp_only", "broken_pts", "session_unstable", "no_keyframes", "phantom_audio",
        "late_first_frame"}},
      {"first frame after exactly 3000 ms", stats([](auto&) {}), 3000ms, {}},
      {"audio announced and received",
       stats([](auto& s) {
         s.AudioAnnounced = true;
         s.AudioFrames = 5;
       }),
       0ms,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Measurement m;
    m.start = t0;
    m.first_arrival = t0 + c.first_after;
    m.first_pts = t0;
    m.last_pts = t0 + 9960ms;  // 250 frames at 25 fps
    Result r = FinishRun("rtsp://cam/", m, c.st);
    EXPECT_TRUE(r.OK);
    EXPECT_EQ(r.Quirks, c.quirks);
    EXPECT_DOUBLE_EQ(r.MeasuredFPS, 249 / 9.96);
    EXPECT_EQ(r.BitrateKbps, 1004);  // 10,000,000 bits over 9.96 s
    EXPECT_EQ(r.TimeToFirstMs, c.first_after.count() / 1'000'000);
    if (c.st.Keyframes > 0) {
      EXPECT_DOUBLE_EQ(r.GOPFrames, 25);
      EXPECT_DOUBLE_EQ(r.GOPSeconds, 25 / (249 / 9.96));
    } else {
      EXPECT_EQ(r.GOPFrames, 0);
    }
  }
}

TEST(Probe, OneFrameHasNoRates) {
  const base::Time t0 = base::Time::FromUnix(1'700'000'000);
  Measurement m;
  m.start = t0;
  ingest::Frame f;
  f.PTS = t0;
  f.Keyframe = true;
  f.NALUs.emplace_back(media::Bytes{0x65, 1});
  m.Frame(f, t0 + 10ms);
  ingest::Stats st;
  st.Frames = 1;
  st.Keyframes = 1;
  Result r = FinishRun("rtsp://cam/", m, st);
  EXPECT_TRUE(r.OK);
  EXPECT_EQ(r.Frames, 1u);
  EXPECT_EQ(r.MeasuredFPS, 0);
  EXPECT_EQ(r.BitrateKbps, 0);
  EXPECT_EQ(r.GOPSeconds, 0);
  EXPECT_EQ(r.Width, 0);  // no SPS seen
}

TEST(Probe, FailedResultJson) {
  Measurement m;
  Result r = FinishRun("rtsp://u@cam/x", m, ingest::Stats{});
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.Error, kNoFrames);
  EXPECT_TRUE(r.Quirks.empty());
  EXPECT_EQ(r.JSON(),
            "{\"url\":\"rtsp://u@cam/x\",\"ok\":false,\"error\":\"поток не получен: ни одного "
            "кадра\",\"frames\":0,\"keyframes\":0,\"pts_jumps\":0,\"params_injected\":0,"
            "\"reconnects\":0,\"quirks\":[]}");
}

TEST(Probe, TryPassesOnTheSessionError) {
  // Nothing listens on port 1 of loopback: the connection is refused at once.
  Result r = Try(base::Context(), "rtsp://127.0.0.1:1/x", "tcp", 3s);
  EXPECT_FALSE(r.OK);
  EXPECT_TRUE(r.Error.starts_with("подключение: ")) << r.Error;
  Result bad = Try(base::Context(), "rtsp://cam:0/x", "tcp", 3s);
  EXPECT_TRUE(bad.Error.starts_with("разбор адреса: ")) << bad.Error;
}

}  // namespace
}  // namespace korvanta::probe
