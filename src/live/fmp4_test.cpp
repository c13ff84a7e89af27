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

}  // namespace
}  // namespace korvanta::live
