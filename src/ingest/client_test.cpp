#include "ingest/client.h"

#include <gtest/gtest.h>

namespace korvanta::ingest {
namespace {

using namespace std::chrono_literals;

TEST(Client, DefaultsAndState) {
  Client c(Options{});
  EXPECT_EQ(c.options().AudioTimeout, 5s);
  EXPECT_EQ(c.options().Transport, "tcp");
  EXPECT_EQ(c.options().MaxReconnectDelay, 30s);
  EXPECT_EQ(c.options().PTSJumpThreshold, 3s);
  EXPECT_EQ(c.State(), kStateIdle);
  c.SetMaxReconnectDelay(0s);
  c.SetMaxReconnectDelay(-1s);
  EXPECT_EQ(c.options().MaxReconnectDelay, 30s);
  c.SetMaxReconnectDelay(4s);
  EXPECT_EQ(c.options().MaxReconnectDelay, 4s);
}

TEST(Client, BackoffRanges) {
  Client c(Options{});
  struct Case {
    int attempt;
    base::Duration lo, hi;
  };
  const Case cases[] = {{0, 500ms, 1s}, {1, 500ms, 1s}, {2, 1s, 2s},   {3, 2s, 4s},
                        {5, 8s, 16s},   {6, 15s, 30s},  {40, 15s, 30s}, {100000, 15s, 30s}};
  for (const auto& k : cases) {
    for (int i = 0; i < 50; ++i) {
      const auto d = c.backoff(k.attempt);
      ASSERT_GE(d, k.lo) << k.attempt;
      ASSERT_LE(d, k.hi) << k.attempt;
    }
  }
  c.SetMaxReconnectDelay(3s);
  for (int i = 0; i < 50; ++i) {
    EXPECT_GE(c.backoff(9), 1500ms);
    EXPECT_LE(c.backoff(9), 3s);
  }
}

TEST(Client, BadAddressFailsTheSession) {
  Options o;
  o.URL = "http://admin:hunter2@cam/";
  Client c(o);
  std::exception_ptr err = c.Try(base::Context(), nullptr);
  const std::string msg = base::message(err);
  EXPECT_TRUE(msg.starts_with("разбор адреса: ")) << msg;
  EXPECT_EQ(msg.find("hunter2"), std::string::npos);
  EXPECT_EQ(c.State(), kStateIdle);
}

// Drives the receive state by hand with a clock the test moves.
struct Rx {
  base::Time now = base::Time::FromUnix(1'700'000'000);
  Options opts;
  std::unique_ptr<Client> client;
  std::unique_ptr<SessionReceiver> rx;
  std::vector<Frame> frames;

  explicit Rx(bool audio = true) {
    opts.EnableAudio = audio;
    client = std::make_unique<Client>(opts);
    AudioConfigPtr cfg;
    if (audio) {
      auto c = std::make_shared<AudioConfig>();
      c->AAC.object_type = 2;
      c->AAC.sample_rate = 48000;
      c->AAC.channel_config = 1;
      cfg = c;
    }
    rx = std::make_unique<SessionReceiver>(*client, cfg, [this] { return now; });
  }
  // Into au, as the depacketiser reuses its one unit (nullptr: a fresh one).
  void video(std::int64_t ticks, std::vector<media::Bytes> units, AccessUnit* reused = nullptr) {
    AccessUnit fresh;
    AccessUnit& au = reused ? *reused : fresh;
    au.data.clear();
    au.nalus.clear();
    for (auto& u : units) {
      au.nalus.emplace_back(au.data.size(), u.size());
      au.data.insert(au.data.end(), u.begin(), u.end());
    }
    rx->Video(ticks, au, [this](Frame f) { frames.push_back(std::move(f)); });
  }
  void audio(std::int64_t ticks, std::vector<media::Bytes> units) {
    std::vector<media::ByteView> v(units.begin(), units.end());
    rx->Audio(ticks, 48000, v);
  }
};

TEST(SessionReceiver, ParameterSetsInFrontOfKeyframes) {
  struct Case {
    const char* name;
    std::vector<media::Bytes> units;
    std::vector<std::uint8_t> types;  // of the delivered units
    bool injected;
  };
  const Case cases[] = {
      {"keyframe without parameter sets", {{0x65, 1}}, {7, 8, 5}, true},
      {"keyframe with its own", {{0x67, 9}, {0x68, 9}, {0x65, 1}}, {7, 8, 5}, false},
      {"keyframe with only its SPS", {{0x67, 9}, {0x65, 1}}, {8, 7, 5}, true},
      {"not a keyframe", {{0x41, 1}}, {1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rx r(false);
    r.client->SetSessionParameters({0x67, 0x42}, {0x68, 0xCE});
    r.video(0, c.units);
    ASSERT_EQ(r.frames.size(), 1u);
    const Frame& f = r.frames[0];
    std::vector<std::uint8_t> types;
    std::int64_t sum = 0;
    for (const auto& n : f.NALUs) {
      types.push_back(naluType(n));
      sum += static_cast<std::int64_t>(n.size());
    }
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(f.Bytes, sum);
    EXPECT_EQ(r.client->Stats().ParamsInjected, c.injected ? 1u : 0u);
    // In-stream parameter sets never replace the stored ones.
    if (c.types[0] == 7 && !c.injected) {
      EXPECT_EQ(f.NALUs[0][1], 9);
    }
  }
}

TEST(SessionReceiver, FramesAndStatistics) {
  Rx r(false);
  r.video(0, {{0x65, 1, 2}});
  r.video(3600, {{0x41, 3}});
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_TRUE(r.frames[0].Discontinuity);
  EXPECT_TRUE(r.frames[0].Keyframe);
  EXPECT_FALSE(r.frames[1].Discontinuity);
  EXPECT_EQ(r.frames[1].PTS - r.frames[0].PTS, 40ms);
  r.video(3600 + 90000 * 4, {{0x41, 4}});  // four seconds on: a jump
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_TRUE(r.frames[2].Discontinuity);
  EXPECT_EQ(r.frames[2].PTS - r.frames[1].PTS, 40ms);
  const Stats st = r.client->Stats();
  EXPECT_EQ(st.Frames, 3u);
  EXPECT_EQ(st.Keyframes, 1u);
  EXPECT_EQ(st.Bytes, 3u + 2 + 2);
  EXPECT_EQ(st.PTSJumps, 1u);
  EXPECT_EQ(st.FirstFrameAt, r.now);
  EXPECT_EQ(r.client->State(), kStateStreaming);
}

// A step of the server's clock, told by Reanchor: the next frame is stamped
// on the stepped clock and marked discontinuous, pending sound placed on the
// old reference is dropped, and the frames after follow the camera's clock
// from there. Without it the old reference would hold until a reconnection.
TEST(SessionReceiver, ReanchorOnServerClockStep) {
  for (const base::Duration step : {base::Duration(31s), base::Duration(-31s)}) {
    SCOPED_TRACE(step.count());
    Rx r;
    r.video(0, {{0x65, 1}});
    r.video(3600, {{0x41, 2}});
    r.now = r.now + 80ms + step;
    r.audio(7200 * 48000 / 90000, {{7}});
    r.client->Reanchor();
    r.video(7200, {{0x41, 3}});
    r.video(10800, {{0x41, 4}});
    ASSERT_EQ(r.frames.size(), 4u);
    EXPECT_FALSE(r.frames[1].Discontinuity);
    EXPECT_TRUE(r.frames[2].Discontinuity);
    EXPECT_EQ(r.frames[2].PTS, r.now);
    EXPECT_TRUE(r.frames[2].Audio.empty()) << "sound on the old reference";
    EXPECT_FALSE(r.frames[3].Discontinuity) << "one reanchoring per request";
    EXPECT_EQ(r.frames[3].PTS - r.frames[2].PTS, 40ms);
    EXPECT_EQ(r.client->Stats().PTSJumps, 0u) << "the camera's clock did not jump";
  }
}

TEST(SessionReceiver, AudioAcceptance) {
  Rx r;
  r.audio(0, {{1}});  // before the first frame: dropped
  r.video(0, {{0x65, 1}});
  r.audio(0, {{2, 2}, {3}});  // two units: 0 and 1024 ticks
  r.audio(48000 * 3, {{4}});  // exactly the window away: kept
  r.audio(48000 * 3 + 1, {{5}});  // past it: dropped
  r.audio(-48000 * 3 - 48, {{6}});  // before it: dropped
  r.video(3600, {{0x41, 1}});
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_TRUE(r.frames[0].Audio.empty());
  EXPECT_FALSE(r.frames[0].AudioConfig);  // no audio accepted yet
  const Frame& f = r.frames[1];
  ASSERT_EQ(f.Audio.size(), 3u);
  EXPECT_EQ(f.Audio[0].PTS, r.frames[0].PTS);
  EXPECT_EQ(f.Audio[1].PTS - f.Audio[0].PTS, base::Duration(21333333));
  EXPECT_EQ(f.Audio[2].PTS - f.Audio[0].PTS, 3s);
  EXPECT_EQ(f.Audio[0].Payload.size(), 2u);
  EXPECT_EQ(f.Audio[1].Payload[0], 3);
  EXPECT_EQ(f.Bytes, 2 + 4);
  EXPECT_TRUE(f.AudioConfig);
  EXPECT_EQ(r.client->Stats().AudioFrames, 3u);
  // The configuration goes once no audio came for the audio time-out.
  r.now = r.now + 5s;
  r.video(7200, {{0x41, 1}});
  EXPECT_FALSE(r.frames.back().AudioConfig);
  r.audio(7200 * 48000 / 90000, {{7}});
  r.video(10800, {{0x41, 1}});
  EXPECT_TRUE(r.frames.back().AudioConfig);
}

TEST(SessionReceiver, PendingAudioLimits) {
  Rx r;
  r.video(0, {{0x65, 1}});
  for (int i = 0; i < 513; ++i) r.audio(0, {{static_cast<std::uint8_t>(i)}});
  r.video(3600, {{0x41, 1}});
  EXPECT_EQ(r.frames.back().Audio.size(), 512u);
  // The byte limit: the 17th unit of 64,000 bytes would pass 1 MiB.
  r.audio(0, {media::Bytes(65537, 1)});  // larger than any unit may be
  for (int i = 0; i < 17; ++i) r.audio(0, {media::Bytes(64000, 1)});
  r.audio(0, {media::Bytes(24576, 1)});  // exactly up to the limit
  r.video(7200, {{0x41, 1}});
  EXPECT_EQ(r.frames.back().Audio.size(), 17u);
  EXPECT_EQ(r.frames.back().Bytes, 2 + 1'048'576);  // the picture's two bytes too
  // A jump drops what was pending.
  r.audio(0, {{1}});
  r.video(7200 + 90000 * 10, {{0x41, 1}});
  EXPECT_TRUE(r.frames.back().Discontinuity);
  EXPECT_TRUE(r.frames.back().Audio.empty());
}

std::vector<media::Bytes> contents(const Frame& f) {
  std::vector<media::Bytes> out;
  for (const auto& n : f.NALUs) out.emplace_back(n.data(), n.data() + n.size());
  for (const auto& a : f.Audio) out.emplace_back(a.Payload.data(), a.Payload.data() + a.Payload.size());
  return out;
}

// A delivered frame owns its bytes: the depacketiser's buffer is written
// over by the next access unit, and the frame still reads what it carried.
TEST(SessionReceiver, FramesKeepTheirBytesWhenTheUnitIsReused) {
  Rx r;
  r.client->SetSessionParameters({0x67, 0x42}, {0x68, 0xCE});
  AccessUnit au;
  r.video(0, {{0x06, 5}, {0x65, 1, 2}}, &au);
  r.audio(0, {{0xA1, 0xA2}, {0xA3}});
  r.video(3600, {{0x41, 9, 9, 9}}, &au);
  r.video(7200, {{0x41, 8}}, &au);
  ASSERT_EQ(r.frames.size(), 3u);
  using B = std::vector<media::Bytes>;
  EXPECT_EQ(contents(r.frames[0]), (B{{0x67, 0x42}, {0x68, 0xCE}, {0x06, 5}, {0x65, 1, 2}}));
  EXPECT_EQ(contents(r.frames[1]), (B{{0x41, 9, 9, 9}, {0xA1, 0xA2}, {0xA3}}));
  EXPECT_EQ(contents(r.frames[2]), (B{{0x41, 8}}));
  EXPECT_EQ(r.frames[0].Bytes, 9);
  EXPECT_EQ(r.frames[1].Bytes, 7);
  // Copies share the bytes; the last one standing still reads them.
  Frame copy = r.frames[1];
  r.frames.clear();
  EXPECT_EQ(contents(copy), (B{{0x41, 9, 9, 9}, {0xA1, 0xA2}, {0xA3}}));
}

}  // namespace
}  // namespace korvanta::ingest
