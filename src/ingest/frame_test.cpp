#include "ingest/frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "media/mp4.h"

namespace korvanta::ingest {
namespace {

using namespace std::chrono_literals;

Slice bytes(std::initializer_list<std::uint8_t> b) { return Slice(media::Bytes(b)); }
Slice filled(std::size_t n, std::uint8_t v = 0x41) { return Slice(media::Bytes(n, v)); }

TEST(Frame, MemoryCost) {
  Frame f;
  f.NALUs = {filled(500), filled(300), filled(200)};
  f.Audio = {{base::Time(), filled(100), 1024}, {base::Time(), filled(200), 1024}};
  f.Bytes = 1300;
  EXPECT_EQ(FrameMemoryCost(f), 1300 + 72 + 128 + 128);
  // Bytes larger than the payload wins.
  f.Bytes = 5000;
  EXPECT_EQ(FrameMemoryCost(f), 5000 + 72 + 128 + 128);
}

TEST(Frame, SliceCopiesShareBytes) {
  auto buf = std::make_shared<const media::Bytes>(media::Bytes{1, 2, 3, 4, 5});
  Slice a(buf, 1, 3);
  Slice b = a;
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], 2);
  EXPECT_EQ(buf.use_count(), 3);
}

// Every size is usable whole, and a slice keeps its block: the bytes stay
// while the slice lives, whatever the block's owner does.
TEST(Frame, PayloadBlocksHoldTheirSizeWhileShared) {
  const std::size_t sizes[] = {0, 1, 200, 257, 4000, 60000, 1 << 20, 5 << 20};
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    auto b = NewPayloadBlock(n);
    std::memset(b.get(), 0x5A, n);
    Slice s(std::shared_ptr<const std::uint8_t[]>(b), 0, n);
    b.reset();
    auto other = NewPayloadBlock(n);
    std::memset(other.get(), 0xA5, n);
    ASSERT_EQ(s.size(), n);
    for (std::size_t i = 0; i < n; i += 997) {
      ASSERT_EQ(s[i], 0x5A) << i;
    }
    if (n > 0) {
      EXPECT_EQ(s[n - 1], 0x5A);
    }
  }
}

// Blocks taken and given back on several threads at once are never handed
// to two owners: each owner's pattern survives until it lets go.
TEST(Frame, PayloadBlocksAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &bad] {
      std::vector<std::shared_ptr<std::uint8_t[]>> held;
      std::vector<std::size_t> lens;
      for (int i = 0; i < kRounds; ++i) {
        const std::size_t n = 64 + static_cast<std::size_t>((i * 7919 + t * 104729) % 9000);
        auto b = NewPayloadBlock(n);
        std::memset(b.get(), t + 1, n);
        held.push_back(std::move(b));
        lens.push_back(n);
        if (held.size() > 8) {
          const auto& old = held.front();
          for (std::size_t k = 0; k < lens.front(); ++k) {
            if (old[k] != t + 1) {
              ++bad;
              break;
            }
          }
          held.erase(held.begin());
          lens.erase(lens.begin());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(Frame, NaluTypes) {
  std::vector<Slice> au = {bytes({0x67, 1}), bytes({0x68, 1}), bytes({0x65, 1})};
  EXPECT_TRUE(hasKeyframe(au));
  EXPECT_TRUE(hasType(au, 7));
  EXPECT_FALSE(hasType(au, 6));
  std::vector<Slice> p = {bytes({0x41, 1}), Slice()};
  EXPECT_FALSE(hasKeyframe(p));
  EXPECT_EQ(naluType(Slice()), 0);
}

TEST(Frame, VideoSample) {
  std::vector<Slice> au = {bytes({0x65, 0xAA}), bytes({0x06})};
  auto s = VideoSample(au, 3600, false);
  EXPECT_EQ(s.payload, (media::Bytes{0, 0, 0, 2, 0x65, 0xAA, 0, 0, 0, 1, 0x06}));
  EXPECT_EQ(s.sample.payload.data(), s.payload.data());
  EXPECT_EQ(s.sample.duration, 3600u);
  EXPECT_EQ(s.sample.flags, media::kSampleNonSync);
  EXPECT_EQ(s.sample.composition_offset, 0);
  // The view survives a move.
  OwnedSample moved = std::move(s);
  EXPECT_EQ(moved.sample.payload.data(), moved.payload.data());
  EXPECT_EQ(VideoSample(au, 1, true).sample.flags, 0u);
  std::vector<Slice> bad = {bytes({0x65}), Slice()};
  EXPECT_THROW(VideoSample(bad, 1, true), base::Error);
}

AudioConfig lc(std::uint32_t rate, int channels) {
  AudioConfig c;
  c.AAC.object_type = 2;
  c.AAC.sample_rate = rate;
  c.AAC.channel_config = channels;
  c.AAC.channel_count = channels;
  return c;
}

TEST(Frame, SupportedAudioConfig) {
  struct Case {
    const char* name;
    AudioConfig c;
    bool ok;
  };
  auto with = [](AudioConfig c, auto f) {
    f(c.AAC);
    return c;
  };
  const Case cases[] = {
      {"LC 48 kHz mono", lc(48000, 1), true},
      {"LC 8 kHz stereo", lc(8000, 2), true},
      {"LC 96 kHz", lc(96000, 1), true},
      {"below 8 kHz", lc(7350, 1), false},
      {"above 96 kHz", lc(96001, 1), false},
      {"channel config 0", lc(48000, 0), false},
      {"three channels", lc(48000, 3), false},
      {"HE-AAC", with(lc(24000, 2), [](auto& a) {
         a.extension_object_type = 5;
         a.extension_sample_rate = 48000;
       }), false},
      {"960-sample frames", with(lc(48000, 1), [](auto& a) { a.frame_length_flag = true; }), false},
      {"core coder", with(lc(48000, 1), [](auto& a) { a.depends_on_core_coder = true; }), false},
      {"AAC main", with(lc(48000, 1), [](auto& a) { a.object_type = 1; }), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SupportedAudioConfig(&c.c), c.ok) << c.name;
  }
  EXPECT_FALSE(SupportedAudioConfig(nullptr));
}

TEST(Frame, AudioConfigEqualAndTrack) {
  auto a = std::make_shared<const AudioConfig>(lc(48000, 1));
  auto b = std::make_shared<const AudioConfig>(lc(48000, 1));
  auto c = std::make_shared<const AudioConfig>(lc(44100, 1));
  EXPECT_TRUE(Equal(AudioConfigPtr(), AudioConfigPtr()));
  EXPECT_FALSE(Equal(a, AudioConfigPtr()));
  EXPECT_FALSE(Equal(AudioConfigPtr(), a));
  EXPECT_TRUE(Equal(a, b));
  EXPECT_FALSE(Equal(a, c));
  auto t = a->Track();
  EXPECT_EQ(t.track_id, 2u);
  EXPECT_EQ(t.timescale, 48000u);
  EXPECT_EQ(t.kind, media::TrackConfig::Kind::kAudio);
}

TEST(Frame, TickConversions) {
  EXPECT_EQ(MediaTicks(0s, 48000), 0u);
  EXPECT_EQ(MediaTicks(-5s, 48000), 0u);
  EXPECT_EQ(MediaTicks(1500ms, 48000), 72000u);
  EXPECT_EQ(MediaTicks(1ns, 90000), 0u);  // rounded down
  // Ten years at 96 kHz does not overflow.
  EXPECT_EQ(MediaTicks(std::chrono::hours(24 * 3650), 96000), 3650ull * 86400 * 96000);
  EXPECT_EQ(RTPDuration(90000, 90000), 1s);
  EXPECT_EQ(RTPDuration(3003, 90000), 33366666ns);
  EXPECT_EQ(RTPDuration(-3003, 90000), -33366666ns);  // toward zero
  EXPECT_EQ(RTPDuration(100, 0), 0ns);
  EXPECT_EQ(RTPDuration(100, -1), 0ns);
  EXPECT_EQ(RTPDuration(std::int64_t{1} << 40, 90000), base::Duration(12216795864177777));
}

TEST(Frame, AudioTracks) {
  const base::Time origin = base::Time::FromUnix(1000);
  // At 1000 Hz one tick is 1 ms and a 1024-sample unit lasts 1024 ticks.
  auto at = [&](std::int64_t ms) { return origin + std::chrono::milliseconds(ms); };
  struct In {
    std::int64_t ms;
    std::uint32_t duration;
    std::size_t size;
  };
  struct Case {
    const char* name;
    std::vector<In> in;
    std::vector<std::pair<std::uint64_t, std::size_t>> runs;  // base time, samples
  };
  const Case cases[] = {
      {"end to end", {{0, 1024, 1}, {1024, 1024, 1}, {2048, 1024, 1}}, {{0, 3}}},
      {"one tick late continues", {{0, 1024, 1}, {1025, 1024, 1}}, {{0, 2}}},
      {"one tick early continues", {{0, 1024, 1}, {1023, 1024, 1}}, {{0, 2}}},
      {"two ticks late starts a run", {{0, 1024, 1}, {1026, 1024, 1}}, {{0, 1}, {1026, 1}}},
      {"two ticks early is dropped", {{0, 1024, 1}, {1022, 1024, 1}, {1024, 1024, 1}}, {{0, 2}}},
      {"skipped samples", {{-1, 1024, 1}, {5, 0, 1}, {6, 1024, 0}, {10, 1024, 1}}, {{10, 1}}},
      {"nothing survives", {{-10, 1024, 1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<AudioSample> samples;
    for (const auto& i : c.in) samples.push_back({at(i.ms), filled(i.size), i.duration});
    auto runs = AudioTracks(samples, origin, 1000);
    ASSERT_EQ(runs.size(), c.runs.size());
    for (std::size_t k = 0; k < runs.size(); ++k) {
      EXPECT_EQ(runs[k].track_id, 2u);
      EXPECT_EQ(runs[k].base_decode_time, c.runs[k].first);
      EXPECT_EQ(runs[k].samples.size(), c.runs[k].second);
    }
  }
}

}  // namespace
}  // namespace korvanta::ingest
