// Initialisation segments: reading, limits, layouts and the video-only
// copy, checked with ffprobe; and the strict fragment metadata parser.
#include "playback/init.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "media/aac.h"
#include "media/mp4_writer.h"
#include "playback/metadata.h"
#include "recorder/check_test.h"
#include "recorder/segmenter.h"
#include "support/media.h"

namespace korvanta::playback {
namespace {

using namespace std::chrono_literals;
using korvanta::testing::ErrorOf;
using ::testing::HasSubstr;
namespace rt = recorder::testing;

std::string str(media::ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

media::AudioSpecificConfig aacConfig(int object_type, std::uint32_t rate, int channels) {
  media::AudioSpecificConfig c;
  c.object_type = object_type;
  c.sample_rate = rate;
  c.channel_config = channels;
  return c;
}

media::TrackConfig videoTrack() {
  return media::VideoTrackConfig(korvanta::testing::kRealSps, korvanta::testing::kRealPps);
}

media::TrackConfig audioTrack(const media::AudioSpecificConfig& c) {
  return media::AudioTrackConfig(media::EncodeAudioSpecificConfig(c));
}

// The codec names ffprobe finds in a file, in stream order.
std::vector<std::string> codecs(const std::string& path) {
  const auto r = rt::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of",
                          "json", path});
  std::vector<std::string> out;
  if (!r.Success()) return {"ffprobe failed: " + r.err};
  const auto doc = nlohmann::json::parse(r.out);
  if (!doc.contains("streams")) return {"no streams: " + r.out + r.err};
  for (const auto& s : doc["streams"]) out.push_back(s["codec_name"]);
  return out;
}

TEST(ValidTrackLayout, Table) {
  const auto lc = aacConfig(media::kAacLC, 48000, 2);
  struct Case {
    const char* name;
    std::vector<media::TrackConfig> tracks;
    bool want;
  };
  media::TrackConfig slow_audio = audioTrack(lc);
  slow_audio.timescale = 44100;
  media::TrackConfig second_video = videoTrack();
  second_video.track_id = 2;
  media::TrackConfig third = audioTrack(lc);
  third.track_id = 3;
  media::TrackConfig audio_first = audioTrack(lc);
  audio_first.track_id = 1;
  auto he = aacConfig(media::kAacLC, 24000, 2);
  he.extension_object_type = media::kAacSBR;
  he.extension_sample_rate = 48000;
  he.sbr_present = true;
  const Case cases[] = {
      {"video only", {videoTrack()}, true},
      {"video and AAC-LC stereo", {videoTrack(), audioTrack(lc)}, true},
      {"video and AAC-LC mono 8 kHz", {videoTrack(), audioTrack(aacConfig(2, 8000, 1))}, true},
      {"5.1 sound", {videoTrack(), audioTrack(aacConfig(2, 48000, 6))}, false},
      {"HE-AAC", {videoTrack(), audioTrack(he)}, false},
      {"AAC Main", {videoTrack(), audioTrack(aacConfig(media::kAacMain, 48000, 2))}, false},
      {"timescale other than the rate", {videoTrack(), slow_audio}, false},
      {"a second video track", {videoTrack(), second_video}, false},
      {"a third track", {videoTrack(), audioTrack(lc), third}, false},
      {"audio as track 1", {audio_first}, true},  // the codec of track 1 is not tested here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const media::Bytes init = media::BuildInit(c.tracks);
    EXPECT_EQ(ValidTrackLayout(media::ParseInit(init).tracks), c.want);
  }
  EXPECT_FALSE(ValidTrackLayout({}));
}

class InitFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rt::HaveTools()) GTEST_SKIP() << "ffmpeg and ffprobe are needed";
  }
  std::string put(std::string_view name, std::string_view data) {
    const std::string p = dir_.path() + "/" + std::string(name);
    writeFile(p, data);
    return p;
  }
  rt::TempDir dir_;
};

TEST_F(InitFiles, ReadsFtypAndMoovWithinTheirLimits) {
  const media::Bytes av = media::BuildInit(
      std::vector{videoTrack(), audioTrack(aacConfig(media::kAacLC, 48000, 2))});
  const auto top = media::ReadBoxes(av);
  ASSERT_EQ(top.size(), 2u);
  const std::string ftyp = str(top[0].data), moov = str(top[1].data);
  // A 64-bit ftyp header: size 1, then the size in 8 bytes.
  std::string ftyp64("\0\0\0\1ftyp", 8);
  for (int s = 56; s >= 0; s -= 8) ftyp64.push_back(static_cast<char>((ftyp.size() + 8) >> s));
  ftyp64 += ftyp.substr(8);
  // A moov padded with user data up to exactly 1 MiB in all.
  const auto padded = [&](std::size_t total) {
    media::Bytes b;
    media::BoxWriter w(b);
    w.Begin("moov");
    w.Raw(top[1].Payload());
    w.Begin("udta");
    w.Zeros(total - ftyp.size() - moov.size() - 8);
    w.End();
    w.End();
    return ftyp + str(b);
  };
  const std::string fragment(64, '\x7f');  // never read
  const media::Bytes three = media::BuildInit(std::vector{
      videoTrack(), audioTrack(aacConfig(2, 48000, 2)), audioTrack(aacConfig(2, 48000, 2))});
  struct Case {
    const char* name;
    std::string data;
    std::string error;  // empty: the ftyp and moov come back as stored
    std::size_t init_size = 0;
  };
  const Case cases[] = {
      {"the recorder's init and a fragment behind", ftyp + moov + fragment, "",
       ftyp.size() + moov.size()},
      {"a 64-bit ftyp", ftyp64 + moov, "", ftyp64.size() + moov.size()},
      {"exactly 1 MiB", padded(1 << 20), "", 1 << 20},
      {"one byte more", padded((1 << 20) + 1), "повреждённое или слишком большое описание дорожки"},
      {"moov before ftyp", moov + ftyp, "повреждённое или слишком большое описание дорожки"},
      {"a size below the header", std::string("\0\0\0\7ftyp", 8) + moov,
       "повреждённое или слишком большое описание дорожки"},
      {"size 0", std::string("\0\0\0\0ftyp", 8) + moov,
       "повреждённое или слишком большое описание дорожки"},
      {"empty file", "", "неполное описание дорожки: EOF"},
      {"cut inside a header", ftyp + moov.substr(0, 5), "неполное описание дорожки: unexpected EOF"},
      {"cut inside the moov", ftyp + moov.substr(0, 40), "unexpected EOF"},
      {"a moov that does not parse", ftyp + std::string("\0\0\0\x10moov\0\0\0\x20trak", 16),
       "разбор описания дорожки: "},
      {"three tracks", str(three), "неподдерживаемое описание дорожки архива"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = put("init.mp4", c.data);
    if (c.error.empty()) {
      const media::Bytes got = InitBytesWith(PlainOpen(), p);
      EXPECT_EQ(str(got), c.data.substr(0, c.init_size));
      EXPECT_EQ(TimeScaleWith(PlainOpen(), p), 90000u);
    } else {
      EXPECT_THAT(ErrorOf([&] { InitBytesWith(PlainOpen(), p); }), ::testing::StartsWith(c.error));
    }
  }
  EXPECT_THAT(ErrorOf([&] { TimeScale(dir_.path() + "/missing.mp4"); }),
              ::testing::StartsWith("описание дорожки: open "));

  // Where the init lies: ftyp in front, moof in front (shared file, even
  // a missing one), anything else; a file under 8 bytes.
  const std::string seg = put("seg.m4s", ftyp + moov);
  EXPECT_EQ(SegmentInitPath(seg, "shared.mp4"), seg);
  const std::string old = put("old.m4s", std::string("\0\0\0\x08moof", 8));
  EXPECT_EQ(SegmentInitPath(old, "cam/main/init.mp4"), "cam/main/init.mp4");
  EXPECT_EQ(ErrorOf([&] { SegmentInitPath(put("x.m4s", moov), "s"); }),
            "неизвестный формат сегмента архива");
  EXPECT_EQ(ErrorOf([&] { SegmentInitPath(put("short.m4s", std::string("\0\0\0", 3)), "s"); }), "unexpected EOF");
}

TEST_F(InitFiles, VideoOnlyCopyKeepsTheVideoTrackAndItsDefaults) {
  // The recorder's own init with sound.
  rt::Clip clip = rt::MakeClip(dir_.path(), "320x240", 25, 25);
  rt::Aac aac = rt::MakeAac(dir_.path(), 2);
  recorder::Config c;
  c.Root = dir_.path();
  c.CameraID = "cam-1";
  recorder::Segment seg;
  {
    recorder::Segmenter s([&](const recorder::Segment& got) { seg = got; }, c);
    for (const auto& f : rt::Frames(clip, 0, 25, base::Time::FromUnix(1'700'000'000), 40ms, &aac)) {
      s.Write(f);
    }
    s.Close();
  }
  const std::string path = dir_.path() + "/" + seg.Path;
  ASSERT_FALSE(seg.Path.empty());
  const media::Bytes av = InitBytesWith(PlainOpen(), path);
  EXPECT_EQ(codecs(put("av.mp4", str(av))), (std::vector<std::string>{"h264", "aac"}));

  // Fragment defaults of the video track that the copy must keep.
  media::InitSegment parsed = media::ParseInit(av);
  ASSERT_EQ(parsed.trex.size(), 2u);
  const media::Bytes v = VideoOnlyInit(av);
  const media::InitSegment vp = media::ParseInit(v);
  ASSERT_EQ(vp.tracks.size(), 1u);
  EXPECT_EQ(vp.tracks[0].track_id, 1u);
  EXPECT_EQ(vp.tracks[0].avcc, parsed.tracks[0].avcc);
  ASSERT_EQ(vp.trex.size(), 1u);
  EXPECT_EQ(vp.trex[0].track_id, 1u);
  EXPECT_EQ(vp.trex[0].default_sample_flags, parsed.trex[0].default_sample_flags);
  EXPECT_EQ(vp.trex[0].default_sample_duration, parsed.trex[0].default_sample_duration);
  EXPECT_EQ(codecs(put("v.mp4", str(v))), std::vector<std::string>{"h264"});
  EXPECT_EQ(VideoOnlyInit(v), v) << "a video-only init comes back byte for byte";

  // The video-only init in front of the file's video fragments decodes.
  const auto index = recorder::ReadIndex(rt::ReadWhole(dir_.path() + "/" + seg.IndexPath));
  const std::string whole = rt::ReadWhole(path);
  const auto r = rt::Run({"ffmpeg", "-nostdin", "-v", "error", "-i",
                          put("vplay.mp4", str(v) + whole.substr(index[0].Offset)), "-map", "0:v",
                          "-f", "null", "-"});
  EXPECT_TRUE(r.Success()) << r.err;

  const media::Bytes three = media::BuildInit(std::vector{
      videoTrack(), audioTrack(aacConfig(2, 48000, 2)), audioTrack(aacConfig(2, 48000, 2))});
  EXPECT_EQ(ErrorOf([&] { VideoOnlyInit(three); }), "unsupported track layout");
  EXPECT_THAT(ErrorOf([&] { VideoOnlyInit(media::AsBytes("junk")); }), HasSubstr("mp4"));
}

TEST(PreviewBuffer, WritesAndSeeksWithinItsLimit) {
  previewBuffer b;
  EXPECT_EQ(b.Write(media::AsBytes("abc")), 3u);
  EXPECT_EQ(b.Seek(5, 0), 5);
  b.Write(media::AsBytes("x"));
  EXPECT_EQ(str(b.Data()), std::string("abc\0\0x", 6)) << "the hole is zeros";
  EXPECT_EQ(b.Seek(-6, 1), 0);
  b.Write(media::AsBytes("A"));
  EXPECT_EQ(b.Seek(-1, 2), 5);
  EXPECT_EQ(str(b.Data()), std::string("Abc\0\0x", 6));
  EXPECT_EQ(ErrorOf([&] { b.Seek(0, 3); }), "invalid seek");
  EXPECT_EQ(ErrorOf([&] { b.Seek(-1, 0); }), "invalid output position");
  EXPECT_EQ(ErrorOf([&] { b.Write(media::AsBytes("y")); }), "preview output limit")
      << "the refused position stays";
  EXPECT_EQ(b.Seek(5 << 20, 0), 5 << 20);
  EXPECT_EQ(b.Write({}), 0u);
  EXPECT_EQ(ErrorOf([&] { b.Write(media::AsBytes("y")); }), "preview output limit");
  EXPECT_EQ(ErrorOf([&] { b.Seek((5 << 20) + 1, 0); }), "invalid output position");
  EXPECT_EQ(ErrorOf([&] { b.Seek(INT64_MAX, 1); }), "invalid output position");
}

// --- the strict fragment metadata ---

media::Bytes payload(std::size_t n) { return media::Bytes(n, 0x11); }

// The moof alone of a fragment built from runs.
media::Bytes moofOf(const std::vector<media::TrackRun>& runs) {
  media::Bytes head;
  media::AppendFragmentHeader(head, 1, runs);
  head.resize(head.size() - 8);  // the mdat header
  return head;
}

// Patches the 32-bit value at the first occurrence of a box's field.
void patchU32(media::Bytes& b, std::string_view box, std::size_t field, std::uint32_t v) {
  const std::string s = str(b);
  const std::size_t at = s.find(box);
  ASSERT_NE(at, std::string::npos);
  media::SetU32(b.data() + at + 4 + field, v);
}

TEST(VideoMetadata, Table) {
  const media::Bytes vbytes = payload(300), abytes = payload(20);
  const auto video = [&](std::size_t samples) {
    media::TrackRun r{1, 9000, {}};
    for (std::size_t i = 0; i < samples; ++i) r.samples.push_back({3600, 0, 0, vbytes});
    return r;
  };
  const media::TrackRun audio{2, 0, {{1024, 0, 0, abytes}, {1024, 0, 0, abytes}}};
  media::TrackRun third = audio;
  third.track_id = 3;

  struct Case {
    const char* name;
    media::Bytes moof;
    std::string error;  // empty: accepted
    std::uint64_t length = 0;
  };
  std::vector<Case> cases;
  const auto add = [&](const char* name, const std::vector<media::TrackRun>& runs,
                       std::string error = "") {
    const media::Bytes m = moofOf(runs);
    std::uint64_t total = m.size() + 8;
    for (const auto& r : runs) total += r.samples.size() * r.samples[0].payload.size();
    cases.push_back({name, m, std::move(error), total});
  };
  add("video alone", {video(3)});
  add("video then audio", {video(3), audio});
  add("audio then video", {audio, video(3)});
  add("a group as large as the recorder allows", {video(recorder::kMaxGopFrames)});
  add("one sample more", {video(recorder::kMaxGopFrames + 1)}, "sample count");
  add("track 3", {video(1), third}, "unknown track");
  add("no video", {audio}, "missing video track");
  add("video twice", {video(1), video(1)}, "duplicate video track");
  {
    media::Bytes m = moofOf({video(2), audio});
    // The audio run's data offset moved one byte on: a gap after the video.
    const std::string s = str(m);
    const std::size_t trun = s.rfind("trun");
    media::SetU32(m.data() + trun + 4 + 8, media::GetU32(m.data() + trun + 4 + 8) + 1);
    cases.push_back({"a gap before the audio payload", m, "overlapping or missing track payload"});
    media::SetU32(m.data() + trun + 4 + 8, media::GetU32(m.data() + trun + 4 + 8) - 2);
    cases.push_back({"audio overlapping video", m, "overlapping or missing track payload"});
  }
  {
    media::Bytes m = moofOf({video(2)});
    patchU32(m, "trun", 0, 0x01000300);  // version 1, no data offset
    cases.push_back({"no data offset", m, "unsupported fragment layout"});
  }
  {
    media::Bytes m = moofOf({video(2)});
    patchU32(m, "tfhd", 0, 0x00000000);  // default-base-is-moof cleared
    cases.push_back({"base not the moof", m, "unsupported fragment layout"});
  }
  {
    media::Bytes m = moofOf({video(2)});
    patchU32(m, "trun", 8, 4);  // data offset inside the moof
    cases.push_back({"payload inside the moof", m, "payload offset"});
  }
  {
    media::Bytes m = moofOf({video(1)});
    patchU32(m, "trun", 12 + 4, 0);  // the sample size
    cases.push_back({"a sample of 0 bytes", m, "payload size"});
    patchU32(m, "trun", 12 + 4, (4u << 20) + 1);
    cases.push_back({"a sample over 4 MiB", m, "payload size"});
  }
  {
    const media::Bytes m = moofOf({video(1)});
    const auto tfhd = media::FindBox(media::ByteView(m), "moof/traf/tfhd");
    ASSERT_TRUE(tfhd);
    media::Bytes out;
    media::BoxWriter w(out);
    w.Begin("moof");
    w.Raw(tfhd->data);
    w.End();
    cases.push_back({"a track header outside a traf", out, "track header outside traf"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      const VideoMetadata m = videoMetadata(c.moof);
      EXPECT_EQ(m.tfhd.track_id, 1u);
      EXPECT_EQ(m.tfdt, 9000u);
      EXPECT_EQ(m.length, c.length);
      EXPECT_FALSE(m.trun.entries.empty());
    } else {
      EXPECT_EQ(ErrorOf([&] { videoMetadata(c.moof); }), c.error);
    }
  }
}

}  // namespace
}  // namespace korvanta::playback
