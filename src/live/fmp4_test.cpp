#include "live/fmp4.h"

#include <gtest/gtest.h>

#include "media/mp4_reader.h"
#include "support/media.h"

namespace korvanta::live {
namespace {

using namespace std::chrono_literals;
using testing::kFrameEpoch;
using testing::kRealPps;
using testing::kRealSps;

TEST(SampleDuration, Gaps) {
  struct Case {
    const char* name;
    bool first;
    base::Duration gap;
    std::uint32_t want;
  } cases[] = {
      {"first frame", true, 33ms, 3600},
      {"33 ms", false, 33ms, 2970},
      {"33.333333 ms truncates", false, 33333333ns, 2999},
      {"just under 1 s", false, 999999999ns, 89999},
      {"1 s", false, 1s, 3600},
      {"same time", false, 0ns, 3600},
      {"backwards", false, -5ms, 3600},
  };
  for (const auto& c : cases) {
    base::Time last = c.first ? base::Time() : kFrameEpoch;
    EXPECT_EQ(sampleDuration(last, kFrameEpoch.Add(c.gap)), c.want) << c.name;
  }
}

camera::FramePtr frameOf(std::vector<media::Bytes> units, bool key = true) {
  auto f = std::make_shared<ingest::Frame>();
  f->PTS = kFrameEpoch;
  f->Keyframe = key;
  for (auto& u : units) f->NALUs.emplace_back(std::move(u));
  return f;
}

TEST(FindParams, LastOfTheDecidingFrameWins) {
  media::Bytes sps2 = kRealSps;
  sps2.push_back(0x80);
  std::vector<camera::FramePtr> frames = {
      frameOf({kRealSps}),                       // SPS only: walk goes on
      frameOf({{}, kRealSps, kRealPps, sps2}),   // both here; the last SPS wins
      frameOf({media::Bytes{0x67, 0x01}, media::Bytes{0x68, 0x02}}),  // never reached
  };
  ParamSets ps = findParams(frames);
  ASSERT_TRUE(ps.Complete());
  EXPECT_EQ(media::Bytes(ps.SPS->data(), ps.SPS->data() + ps.SPS->size()), sps2);
  EXPECT_EQ(media::Bytes(ps.PPS->data(), ps.PPS->data() + ps.PPS->size()), kRealPps);
  EXPECT_FALSE(findParams(std::vector<camera::FramePtr>{}).Complete());
}

TEST(FindParams, StartingPair) {
  ParamSets preroll = findParams(*frameOf({kRealSps, kRealPps}));
  // Own SPS without PPS: the frame is not started from the preroll's pair.
  EXPECT_FALSE(startParams(*frameOf({kRealSps, media::Bytes{0x65, 0}}), preroll).Complete());
  EXPECT_TRUE(startParams(*frameOf({media::Bytes{0x65, 0}}), preroll).Complete());
  EXPECT_FALSE(startParams(*frameOf({media::Bytes{0x65, 0}}), ParamSets{}).Complete());
}

TEST(Fragment, SequenceFromZeroAndDecodeTimeFromTheStart) {
  auto key = frameOf({kRealSps, kRealPps, media::Bytes{0x65, 1, 2, 3}});
  FragmentState st;
  st.Base = key->PTS;
  media::Bytes init = initSegment(findParams(*key), nullptr);
  EXPECT_EQ(media::FindBoxes(init, "moov/trak").size(), 1u);
  EXPECT_TRUE(media::FindBox(init, "moov/mvex/trex"));
  for (int i = 0; i < 3; ++i) {
    auto f = std::make_shared<ingest::Frame>(*key);
    f->PTS = kFrameEpoch.Add(i * 40ms);
    media::Bytes b = fragment(st, *f);
    auto mfhd = media::FindBox(b, "moof/mfhd");
    auto tfdt = media::FindBox(b, "moof/traf/tfdt");
    ASSERT_TRUE(mfhd && tfdt);
    auto p = mfhd->Payload();
    EXPECT_EQ((p[4] << 24) | (p[5] << 16) | (p[6] << 8) | p[7], i);
    auto t = tfdt->Payload();  // version 1: 64-bit time after version and flags
    std::uint64_t dt = 0;
    for (int k = 4; k < 12; ++k) dt = (dt << 8) | t[k];
    EXPECT_EQ(dt, static_cast<std::uint64_t>(i) * 3600);
  }
}

// The pieces of the shared fan-out make the same bytes as a built fragment,
// with audio and without, and the frame's units and audio are referred to,
// not copied; the refusals of the length prefixing stay.
TEST(Fragment, PartsAreTheFragmentAroundTheFramesOwnBytes) {
  auto cfg = std::make_shared<ingest::AudioConfig>();
  cfg->AAC.object_type = 2;
  cfg->AAC.sample_rate = 48000;
  cfg->AAC.channel_config = 1;
  cfg->AAC.channel_count = 1;
  for (bool audio : {false, true}) {
    SCOPED_TRACE(audio ? "audio" : "video only");
    auto f = std::make_shared<ingest::Frame>(*frameOf({kRealSps, kRealPps, media::Bytes(900, 0x65)}));
    if (audio) {
      f->AudioConfig = cfg;
      for (int i = 0; i < 2; ++i) {
        ingest::AudioSample a;
        a.PTS = kFrameEpoch.Add(std::chrono::microseconds(i * 21333));
        a.Payload = ingest::Slice(media::Bytes(100 + i, static_cast<std::uint8_t>(i + 1)));
        f->Audio.push_back(a);
      }
    }
    FragmentState built, shared;
    built.Base = shared.Base = f->PTS;
    built.Audio = shared.Audio = f->AudioConfig;
    built.Sequence = shared.Sequence = 7;
    const media::Bytes want = fragment(built, *f);
    const media::Bytes prefix = {2, 0, 5, 0};
    FragmentParts p = fragmentParts(shared, *f, prefix);
    std::string joined;
    for (std::string_view part : p.parts) joined.append(part);
    EXPECT_EQ(joined.size(), p.size);
    EXPECT_EQ(joined.substr(0, 4), std::string("\x02\x00\x05\x00", 4));
    EXPECT_EQ(joined.substr(4), std::string(want.begin(), want.end()));
    EXPECT_EQ(shared.Sequence, built.Sequence);
    EXPECT_EQ(shared.Last, built.Last);
    bool unit = false, sound = !audio;
    for (std::string_view part : p.parts) {
      unit |= part.data() == reinterpret_cast<const char*>(f->NALUs[2].data());
      if (audio) sound |= part.data() == reinterpret_cast<const char*>(f->Audio[1].Payload.data());
    }
    EXPECT_TRUE(unit && sound);
  }
  FragmentState st;
  EXPECT_THROW(fragmentParts(st, *frameOf({kRealSps, {}})), base::Error);
}

}  // namespace
}  // namespace korvanta::live
