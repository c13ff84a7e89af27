#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "media/aac.h"
#include "media/h264.h"
#include "media/mp4_reader.h"
#include "media/mp4_writer.h"

#include "support/check.h"
#include "support/media.h"

namespace korvanta::media {
namespace {

using testing::Copy;
using testing::Hex;

const Bytes& kSps = testing::kRealSps;  // 1920x1080
const Bytes& kPps = testing::kRealPps;
const Bytes kAsc = {0x11, 0x90};  // AAC LC 48 kHz stereo

std::vector<TrackConfig> bothTracks() {
  return {VideoTrackConfig(kSps, kPps), AudioTrackConfig(kAsc)};
}

// Box types in depth-first order, descending into the given containers.
std::string layout(ByteView data) {
  static const std::set<std::string> containers = {"moov", "trak", "mdia", "minf", "dinf",
                                                   "dref", "stbl", "stsd", "avc1", "mp4a",
                                                   "mvex", "moof", "traf"};
  std::string out;
  Walk(data, [&](const Box& b, int depth) {
    if (!out.empty()) out += ' ';
    out += std::string(static_cast<std::size_t>(depth), '.') + b.type.String();
    return containers.count(b.type.String()) ? WalkAction::kDescend : WalkAction::kSkip;
  });
  return out;
}

TEST(InitWriter, LayoutAndSizes) {
  const Bytes init = BuildInit(bothTracks());
  EXPECT_EQ(layout(init),
            "ftyp moov .mvhd .trak ..tkhd ..mdia ...mdhd ...hdlr ...minf ....vmhd ....dinf "
            ".....dref ......url  ....stbl .....stsd ......avc1 .......avcC .......btrt .....stts "
            ".....stsc .....stsz .....stco .trak ..tkhd ..mdia ...mdhd ...hdlr ...minf ....smhd "
            "....dinf .....dref ......url  ....stbl .....stsd ......mp4a .......esds .......btrt "
            ".....stts .....stsc .....stsz .....stco .mvex ..trex ..trex");

  // Sizes of the fixed-layout boxes pin every field's width.
  struct Size {
    const char* path;
    std::uint64_t size;
  };
  const Size sizes[] = {
      {"ftyp", 32},
      {"moov/mvhd", 108},
      {"moov/trak/tkhd", 92},
      {"moov/trak/mdia/mdhd", 32},
      {"moov/trak/mdia/hdlr", 45},
      {"moov/trak/mdia/minf/vmhd", 20},
      {"moov/trak/mdia/minf/dinf", 36},
      {"moov/trak/mdia/minf/stbl/stts", 16},
      {"moov/trak/mdia/minf/stbl/stsc", 16},
      {"moov/trak/mdia/minf/stbl/stsz", 20},
      {"moov/trak/mdia/minf/stbl/stco", 16},
      {"moov/trak/mdia/minf/stbl/stsd/avc1", 8 + 78 + 8 + 48 + 20},
      {"moov/trak/mdia/minf/stbl/stsd/avc1/btrt", 20},
      {"moov/trak/mdia/minf/smhd", 16},
      {"moov/trak/mdia/minf/stbl/stsd/mp4a/esds", 39},
      {"moov/mvex/trex", 32},
  };
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.path);
    const auto b = FindBox(init, s.path);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->size, s.size);
  }

  EXPECT_EQ(Copy(FindBox(init, "ftyp")->data),
            Hex("00000020 66747970 6d703432 00000001 6d703431 6d703432 69736f6d 686c7366"));
  // esds: ES descriptor, decoder config (MPEG-4 audio, bit rates), the
  // AudioSpecificConfig, SL config 2.
  EXPECT_EQ(Copy(FindBox(init, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds")->Payload()),
            Hex("00000000 0319 0000 00 0411 40 15 000000 0001f739 0001f739 0502 1190 0601 02"));
  EXPECT_EQ(Copy(FindBox(init, "moov/trak/mdia/minf/stbl/stsd/avc1/btrt")->Payload()),
            Hex("00000000 000f4240 000f4240"));
  EXPECT_EQ(Copy(FindBox(init, "moov/trak/mdia/minf/dinf/dref")->Payload()),
            Hex("00000000 00000001 0000000c 75726c20 00000001"));
  EXPECT_EQ(Copy(FindBox(init, "moov/trak/mdia/minf/vmhd")->Payload()),
            Hex("00000001 0000 000000000000"));
  EXPECT_EQ(Copy(FindBox(init, "moov/trak/mdia/mdhd")->Payload()),
            Hex("00000000 00000000 00000000 00015f90 00000000 55c4 0000"));
  EXPECT_EQ(Copy(FindBox(init, "moov/mvex/trex")->Payload()),
            Hex("00000000 00000001 00000001 00000000 00000000 00000000"));
}

TEST(InitWriter, ReadsBack) {
  const Bytes init = BuildInit(bothTracks());
  const InitSegment s = ParseInit(init);
  ASSERT_TRUE(s.file_type.has_value());
  EXPECT_EQ(s.file_type->major_brand, FourCC("mp42"));
  EXPECT_EQ(s.file_type->minor_version, 1u);
  EXPECT_EQ(s.file_type->compatible_brands, (std::vector<FourCC>{"mp41", "mp42", "isom", "hlsf"}));
  EXPECT_EQ(s.movie_timescale, 1000u);
  EXPECT_EQ(ParseMvhd(*FindBox(init, "moov/mvhd")).next_track_id, 0xffffffffu);
  ASSERT_EQ(s.tracks.size(), 2u);

  const InitTrack& v = s.tracks[0];
  EXPECT_EQ(v.track_id, 1u);
  EXPECT_EQ(v.handler, FourCC("vide"));
  EXPECT_EQ(v.timescale, 90000u);
  EXPECT_EQ(v.language, "und");
  EXPECT_EQ(v.width, 1920u);
  EXPECT_EQ(v.height, 1080u);
  EXPECT_EQ(v.codec, FourCC("avc1"));
  EXPECT_EQ(v.coded_width, 1920);
  EXPECT_EQ(v.coded_height, 1080);
  ASSERT_TRUE(v.avc.has_value());
  EXPECT_EQ(v.avc->sps, std::vector<Bytes>{kSps});
  EXPECT_EQ(v.avc->pps, std::vector<Bytes>{kPps});
  EXPECT_EQ(v.max_bitrate, 1'000'000u);
  EXPECT_FALSE(v.aac.has_value());

  const InitTrack& a = s.tracks[1];
  EXPECT_EQ(a.track_id, 2u);
  EXPECT_EQ(a.handler, FourCC("soun"));
  EXPECT_EQ(a.timescale, 48000u);
  EXPECT_EQ(a.codec, FourCC("mp4a"));
  EXPECT_EQ(a.channel_count, 2);
  EXPECT_EQ(a.sample_size, 16);
  EXPECT_EQ(a.sample_rate, 48000u);
  EXPECT_EQ(a.audio_config, kAsc);
  ASSERT_TRUE(a.aac.has_value());
  EXPECT_EQ(a.aac->sample_rate, 48000u);
  EXPECT_EQ(a.avg_bitrate, 128'825u);

  const auto tk = FindBoxes(init, "moov/trak/tkhd");
  ASSERT_EQ(tk.size(), 2u);
  const TrackHeader vt = ParseTkhd(tk[0]), at = ParseTkhd(tk[1]);
  EXPECT_EQ(vt.flags, 3u);
  EXPECT_EQ(vt.width, 1920u << 16);
  EXPECT_EQ(vt.alternate_group, 0);
  EXPECT_EQ(vt.volume, 0);
  EXPECT_EQ(at.flags, 3u);
  EXPECT_EQ(at.alternate_group, 1);
  EXPECT_EQ(at.volume, 0x0100);
  EXPECT_EQ(at.width, 0u);

  ASSERT_EQ(s.trex.size(), 2u);
  EXPECT_EQ(s.trex[1].track_id, 2u);
  EXPECT_EQ(s.trex[1].default_sample_description_index, 1u);
  EXPECT_EQ(ParseHdlr(*FindBox(init, "moov/trak/mdia/hdlr")).name, "VideoHandler");
  EXPECT_EQ(ParseHdlr(FindBoxes(init, "moov/trak/mdia/hdlr")[1]).name, "SoundHandler");
}

TEST(InitWriter, UserDataAndVideoOnly) {
  const Bytes udta = Hex("00000010 75647461 00000008 66726565");  // udta holding a free box
  const ByteView user[] = {udta};
  const TrackConfig video[] = {VideoTrackConfig(kSps, kPps)};
  const Bytes init = BuildInit(video, user);
  const InitSegment s = ParseInit(init);
  ASSERT_EQ(s.tracks.size(), 1u);
  ASSERT_EQ(s.user_data.size(), 1u);
  EXPECT_EQ(Copy(s.user_data[0].data), udta);

  // Rebuilt from what was read, the bytes come out the same.
  TrackConfig again;
  again.track_id = s.tracks[0].track_id;
  again.timescale = s.tracks[0].timescale;
  again.width = s.tracks[0].coded_width;
  again.height = s.tracks[0].coded_height;
  again.avcc = s.tracks[0].avcc;
  again.bitrate = s.tracks[0].max_bitrate;
  const TrackConfig rebuilt[] = {again};
  const ByteView kept[] = {s.user_data[0].data};
  EXPECT_EQ(BuildInit(rebuilt, kept), init);
}

TEST(InitWriter, RefusesIncompleteTracks) {
  TrackConfig t = VideoTrackConfig(kSps, kPps);
  EXPECT_THROW(BuildInit({}), base::Error);
  t.timescale = 0;
  EXPECT_THROW(BuildInit(std::span<const TrackConfig>(&t, 1)), base::Error);
  t = VideoTrackConfig(kSps, kPps);
  t.avcc.clear();
  EXPECT_THROW(BuildInit(std::span<const TrackConfig>(&t, 1)), base::Error);
  EXPECT_THROW(VideoTrackConfig(kPps, kPps), base::Error);
  EXPECT_THROW(AudioTrackConfig(Bytes{0x00}), base::Error);
}

TEST(FragmentWriter, RoundTrip) {
  const Bytes key = Hex("00000002 6588"), p1 = Hex("00000003 419a01"), p2 = Hex("00000001 41");
  const Bytes a1 = Hex("21 0a"), a2 = Hex("21 0b 0c"), a3 = Hex("21");
  std::vector<TrackRun> runs(3);
  runs[0].track_id = 1;
  runs[0].base_decode_time = 180000;
  runs[0].samples = {
      {3600, 0, 0, key}, {3600, kSampleNonSync, 0, p1}, {3000, kSampleNonSync, 0, p2}};
  runs[1].track_id = 2;
  runs[1].base_decode_time = 96000;
  runs[1].samples = {{1024, 0, 0, a1}, {1024, 0, 0, a2}};
  runs[2].track_id = 2;
  runs[2].base_decode_time = 100000;
  runs[2].samples = {{1024, 0, 0, a3}};
  const Bytes frag = BuildFragment(7, runs);

  EXPECT_EQ(layout(frag),
            "moof .mfhd .traf ..tfhd ..tfdt ..trun .traf ..tfhd ..tfdt ..trun "
            ".traf ..tfhd ..tfdt ..trun mdat");
  const auto tfhd = FindBox(frag, "moof/traf/tfhd");
  EXPECT_EQ(Copy(tfhd->Payload()), Hex("00020000 00000001"));
  const auto tfdt = FindBox(frag, "moof/traf/tfdt");
  EXPECT_EQ(Copy(tfdt->Payload()), Hex("01000000 000000000002bf20"));
  const auto truns = FindBoxes(frag, "moof/traf/trun");
  ASSERT_EQ(truns.size(), 3u);
  const TrackRunBox vr = ParseTrun(truns[0]), ar = ParseTrun(truns[1]);
  EXPECT_EQ(vr.version, 1);
  EXPECT_EQ(vr.flags, 0x000701u);
  EXPECT_EQ(ar.version, 1);
  EXPECT_EQ(ar.flags, 0x000301u);
  const auto moof = FindBox(frag, "moof");
  EXPECT_EQ(*vr.data_offset, static_cast<std::int32_t>(moof->size + 8));
  const auto mdat = FindBox(frag, "mdat");
  EXPECT_EQ(mdat->offset, moof->size);
  EXPECT_EQ(mdat->size,
            8u + key.size() + p1.size() + p2.size() + a1.size() + a2.size() + a3.size());

  const Fragment f = ParseFragment(frag);
  EXPECT_EQ(f.sequence_number, 7u);
  ASSERT_EQ(f.tracks.size(), 3u);
  for (std::size_t t = 0; t < runs.size(); ++t) {
    SCOPED_TRACE(t);
    const TrackFragment& tf = f.tracks[t];
    EXPECT_EQ(tf.track_id(), runs[t].track_id);
    EXPECT_EQ(tf.base_decode_time, runs[t].base_decode_time);
    ASSERT_EQ(tf.samples.size(), runs[t].samples.size());
    std::uint64_t time = runs[t].base_decode_time;
    for (std::size_t i = 0; i < tf.samples.size(); ++i) {
      const FragmentSample& s = tf.samples[i];
      const Sample& w = runs[t].samples[i];
      EXPECT_EQ(s.decode_time, time);
      EXPECT_EQ(s.duration, w.duration);
      EXPECT_EQ(s.flags, w.flags);
      EXPECT_EQ(s.NonSync(), w.flags != 0);
      EXPECT_EQ(Copy(s.payload), Copy(w.payload));
      time += w.duration;
    }
  }

  // The header alone is what precedes the payloads.
  Bytes head;
  AppendFragmentHeader(head, 7, runs);
  EXPECT_EQ(head.size(), moof->size + 8);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), frag.begin()));
}

TEST(FragmentWriter, CompositionOffsetsAndRefusals) {
  const Bytes a = Hex("aa"), b = Hex("bbbb");
  std::vector<TrackRun> runs(1);
  runs[0].track_id = 1;
  runs[0].samples = {{10, 0, -20, a}, {10, 0, 30, b}};
  const Bytes frag = BuildFragment(0, runs);
  const TrackRunBox tr = ParseTrun(*FindBox(frag, "moof/traf/trun"));
  EXPECT_EQ(tr.flags, 0x000b01u);  // offsets, but no sample flags since all are 0
  const Fragment f = ParseFragment(frag);
  EXPECT_EQ(f.tracks[0].samples[0].composition_offset, -20);
  EXPECT_EQ(f.tracks[0].samples[1].composition_offset, 30);

  Bytes out;
  EXPECT_THROW(AppendFragmentHeader(out, 0, {}), base::Error);
  runs[0].samples.clear();
  EXPECT_THROW(AppendFragmentHeader(out, 0, runs), base::Error);
  EXPECT_TRUE(out.empty());
}

// A moof written box by box, for the tfhd and trun combinations other
// writers use.
struct TrafFields {
  std::uint32_t tfhd_flags = 0;
  std::uint32_t track_id = 1;
  std::uint64_t base_data_offset = 0;
  std::uint32_t def_duration = 0, def_size = 0, def_flags = 0;
  bool tfdt = true;
  std::uint8_t tfdt_version = 0;
  std::uint64_t decode_time = 0;
  struct Run {
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::int32_t data_offset = 0;  // used when flags has the data offset
    std::uint32_t first_flags = 0;
    std::vector<TrackRunEntry> entries;
  };
  std::vector<Run> runs;
};

Bytes writeMoof(const std::vector<TrafFields>& trafs) {
  Bytes out;
  BoxWriter w(out);
  w.Begin("moof");
  w.BeginFull("mfhd", 0, 0);
  w.U32(3);
  w.End();
  for (const auto& t : trafs) {
    w.Begin("traf");
    w.BeginFull("tfhd", 0, t.tfhd_flags);
    w.U32(t.track_id);
    if (t.tfhd_flags & kTfhdBaseDataOffset) w.U64(t.base_data_offset);
    if (t.tfhd_flags & kTfhdSampleDescriptionIndex) w.U32(1);
    if (t.tfhd_flags & kTfhdDefaultSampleDuration) w.U32(t.def_duration);
    if (t.tfhd_flags & kTfhdDefaultSampleSize) w.U32(t.def_size);
    if (t.tfhd_flags & kTfhdDefaultSampleFlags) w.U32(t.def_flags);
    w.End();
    if (t.tfdt) {
      w.BeginFull("tfdt", t.tfdt_version, 0);
      if (t.tfdt_version == 1) {
        w.U64(t.decode_time);
      } else {
        w.U32(static_cast<std::uint32_t>(t.decode_time));
      }
      w.End();
    }
    for (const auto& r : t.runs) {
      w.BeginFull("trun", r.version, r.flags);
      w.U32(static_cast<std::uint32_t>(r.entries.size()));
      if (r.flags & kTrunDataOffset) w.I32(r.data_offset);
      if (r.flags & kTrunFirstSampleFlags) w.U32(r.first_flags);
      for (const auto& e : r.entries) {
        if (r.flags & kTrunSampleDuration) w.U32(e.duration);
        if (r.flags & kTrunSampleSize) w.U32(e.size);
        if (r.flags & kTrunSampleFlags) w.U32(e.flags);
        if (r.flags & kTrunCompositionOffset)
          w.U32(static_cast<std::uint32_t>(e.composition_offset));
      }
      w.End();
    }
    w.End();
  }
  w.End();
  return out;
}

TEST(FragmentReader, EveryDefaultAndOffsetRule) {
  // All moofs of this test have the same size for a given layout, so the
  // first data byte (moof size + 8) is found by writing once with offset 0.
  struct Want {
    std::uint32_t track;
    std::uint64_t time;
    std::uint32_t duration, size, flags;
    std::int64_t cto;
    std::uint64_t offset;  // from the moof start, where M is the first mdat byte
  };
  struct Case {
    const char* name;
    std::function<std::vector<TrafFields>(std::int32_t first_data)> build;
    std::uint64_t moof_position;
    std::vector<Want> want;  // offsets relative to the first mdat byte
  };
  const TrackExtends trex[] = {{1, 1, 1000, 4, kSampleNonSync}, {2, 1, 1024, 2, 0}};
  constexpr std::uint32_t D = kTrunDataOffset, DUR = kTrunSampleDuration, SZ = kTrunSampleSize,
                          FL = kTrunSampleFlags, CT = kTrunCompositionOffset,
                          FIRST = kTrunFirstSampleFlags;
  const std::vector<Case> cases = {
      {"tfhd defaults, first sample flags",
       [=](std::int32_t m) {
         TrafFields t;
         t.tfhd_flags = kTfhdDefaultBaseIsMoof | kTfhdDefaultSampleDuration |
                        kTfhdDefaultSampleSize | kTfhdDefaultSampleFlags;
         t.def_duration = 3600;
         t.def_size = 5;
         t.def_flags = 0x01010000;
         t.decode_time = 90000;
         t.runs = {{0, D | FIRST, m, 0x02000000, {{}, {}, {}}}};
         return std::vector<TrafFields>{t};
       },
       0,
       {{1, 90000, 3600, 5, 0x02000000, 0, 0},
        {1, 93600, 3600, 5, 0x01010000, 0, 5},
        {1, 97200, 3600, 5, 0x01010000, 0, 10}}},
      {"trex fallback",
       [=](std::int32_t m) {
         TrafFields t;
         t.tfhd_flags = kTfhdDefaultBaseIsMoof;
         t.runs = {{0, D, m, 0, {{}, {}}}};
         TrafFields a;
         a.track_id = 2;
         a.tfhd_flags = kTfhdDefaultBaseIsMoof;
         a.tfdt_version = 1;
         a.decode_time = 1ull << 33;
         a.runs = {{0, D, m + 8, 0, {{}}}};
         return std::vector<TrafFields>{t, a};
       },
       0,
       {{1, 0, 1000, 4, kSampleNonSync, 0, 0},
        {1, 1000, 1000, 4, kSampleNonSync, 0, 4},
        {2, 1ull << 33, 1024, 2, 0, 0, 8}}},
      {"per-sample fields override defaults",
       [=](std::int32_t m) {
         TrafFields t;
         t.tfhd_flags = kTfhdDefaultBaseIsMoof | kTfhdDefaultSampleDuration |
                        kTfhdDefaultSampleSize | kTfhdSampleDescriptionIndex;
         t.def_duration = 1;
         t.def_size = 1;
         t.runs = {
             {1, D | DUR | SZ | FL | CT, m, 0, {{40, 3, 0, -3000}, {50, 2, kSampleNonSync, 6000}}}};
         return std::vector<TrafFields>{t};
       },
       0,
       {{1, 0, 40, 3, 0, -3000, 0}, {1, 40, 50, 2, kSampleNonSync, 6000, 3}}},
      {"version 0 offsets are unsigned",
       [=](std::int32_t m) {
         TrafFields t;
         t.tfhd_flags = kTfhdDefaultBaseIsMoof;
         t.runs = {{0, D | SZ | CT, m, 0, {{0, 1, 0, 0x80000000ll}}}};
         return std::vector<TrafFields>{t};
       },
       0,
       {{1, 0, 1000, 1, kSampleNonSync, 0x80000000ll, 0}}},
      {"explicit base data offset",
       [=](std::int32_t m) {
         TrafFields t;
         t.tfhd_flags = kTfhdBaseDataOffset;
         t.base_data_offset = 5000;  // the moof's own file position
         t.runs = {{0, D | SZ, m, 0, {{0, 2, 0, 0}}}};
         TrafFields a = t;
         a.track_id = 2;
         a.base_data_offset = 5000 + static_cast<std::uint64_t>(m) + 2;
         a.runs = {{0, SZ, 0, 0, {{0, 3, 0, 0}}}};  // no data offset: the base itself
         return std::vector<TrafFields>{t, a};
       },
       5000,
       {{1, 0, 1000, 2, kSampleNonSync, 0, 0}, {2, 0, 1024, 3, 0, 0, 2}}},
      {"implicit base continues after the previous traf",
       [=](std::int32_t m) {
         TrafFields t;
         t.runs = {{0, D | SZ, m, 0, {{0, 2, 0, 0}, {0, 2, 0, 0}}}};
         TrafFields a;
         a.track_id = 2;
         a.runs = {{0, SZ, 0, 0, {{0, 3, 0, 0}}}};
         return std::vector<TrafFields>{t, a};
       },
       0,
       {{1, 0, 1000, 2, kSampleNonSync, 0, 0},
        {1, 1000, 1000, 2, kSampleNonSync, 0, 2},
        {2, 0, 1024, 3, 0, 0, 4}}},
      {"two runs in one traf",
       [=](std::int32_t m) {
         TrafFields t;
         t.tfhd_flags = kTfhdDefaultBaseIsMoof;
         t.decode_time = 10;
         t.runs = {{0, D | DUR | SZ, m, 0, {{5, 1, 0, 0}}}, {0, DUR | SZ, 0, 0, {{6, 2, 0, 0}}}};
         return std::vector<TrafFields>{t};
       },
       0,
       {{1, 10, 5, 1, kSampleNonSync, 0, 0}, {1, 15, 6, 2, kSampleNonSync, 0, 1}}},
      {"empty track fragment",
       [=](std::int32_t) {
         TrafFields t;
         t.tfhd_flags = kTfhdDefaultBaseIsMoof | kTfhdDurationIsEmpty;
         t.tfdt = false;
         return std::vector<TrafFields>{t};
       },
       0,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int32_t first = static_cast<std::int32_t>(writeMoof(c.build(0)).size() + 8);
    Bytes data = writeMoof(c.build(first));
    ASSERT_EQ(data.size() + 8, static_cast<std::size_t>(first));
    const Bytes payload = Hex("000102030405060708090a0b0c0d0e0f10");
    AppendBoxHeader(data, "mdat", payload.size());
    PutBytes(data, payload);

    const Fragment f = ParseFragment(data, trex, c.moof_position);
    EXPECT_EQ(f.sequence_number, 3u);
    std::vector<Want> got;
    for (const auto& tf : f.tracks) {
      for (const auto& s : tf.samples) {
        got.push_back({tf.track_id(), s.decode_time, s.duration, s.size, s.flags,
                       s.composition_offset, s.offset - static_cast<std::uint64_t>(first)});
        EXPECT_EQ(s.payload.data(), data.data() + s.offset);
      }
    }
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].track, c.want[i].track);
      EXPECT_EQ(got[i].time, c.want[i].time);
      EXPECT_EQ(got[i].duration, c.want[i].duration);
      EXPECT_EQ(got[i].size, c.want[i].size);
      EXPECT_EQ(got[i].flags, c.want[i].flags);
      EXPECT_EQ(got[i].cto, c.want[i].cto);
      EXPECT_EQ(got[i].offset, c.want[i].offset);
    }
  }
}

TEST(FragmentReader, RefusesSamplesOutsideTheData) {
  std::vector<TrackRun> runs(1);
  const Bytes a = Hex("aabbcc");
  runs[0].track_id = 1;
  runs[0].samples = {{10, 0, 0, a}};
  const Bytes good = BuildFragment(0, runs);

  Bytes cut = good;  // mdat shorter than the sample
  cut.pop_back();
  SetU32(cut.data() + FindBox(good, "moof")->size, 8 + 2);
  EXPECT_NO_THROW(ParseMoof(cut));
  EXPECT_THROW(ParseFragment(cut), base::Error);

  const Bytes moof_only(good.begin(),
                        good.begin() + static_cast<std::ptrdiff_t>(FindBox(good, "moof")->size));
  EXPECT_EQ(ParseMoof(moof_only).tracks[0].samples[0].size, 3u);
  EXPECT_THROW(ParseFragment(moof_only), base::Error);
  EXPECT_THROW(ParseMoof(Hex("00000008 6d646174")), base::Error);  // no moof first

  // A trun that claims more samples than it holds, with and without fields.
  for (std::uint32_t flags : {0x000301u, 0x000001u}) {
    Bytes bad;
    BoxWriter w(bad);
    w.Begin("moof");
    w.Begin("traf");
    w.BeginFull("tfhd", 0, kTfhdDefaultBaseIsMoof);
    w.U32(1);
    w.End();
    w.BeginFull("trun", 0, flags);
    w.U32(0xffffffff);
    w.U32(0);
    w.U32(1);
    w.U32(1);
    w.End();
    w.End();
    w.End();
    EXPECT_THROW(ParseMoof(bad), base::Error);
  }

  // A base data offset before the moof, and a negative data offset.
  TrafFields t;
  t.tfhd_flags = kTfhdBaseDataOffset;
  t.base_data_offset = 10;
  t.runs = {{0, kTrunDataOffset | kTrunSampleSize, 0, 0, {{0, 1, 0, 0}}}};
  EXPECT_THROW(ParseMoof(writeMoof({t}), {}, 20), base::Error);
  t.tfhd_flags = kTfhdDefaultBaseIsMoof;
  t.runs[0].data_offset = -1;
  EXPECT_THROW(ParseMoof(writeMoof({t})), base::Error);
  // A base data offset past every signed offset, with a negative data
  // offset on top: refused, not summed out of range.
  for (const std::uint64_t base : {std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
    t.tfhd_flags = kTfhdBaseDataOffset;
    t.base_data_offset = base;
    t.runs[0].data_offset = -1;
    EXPECT_THAT(korvanta::testing::ErrorOf([&] { ParseMoof(writeMoof({t})); }),
                ::testing::HasSubstr("trun data offset"))
        << base;
  }
  t.tfhd_flags = kTfhdDefaultBaseIsMoof;
  t.runs.clear();
  t.track_id = 9;
  Bytes no_tfhd = writeMoof({t});
  no_tfhd[8 + 16 + 8 + 4] = 'x';  // tfhd renamed
  EXPECT_THROW(ParseMoof(no_tfhd), base::Error);
}

TEST(BoxWalker, SizesAreChecked) {
  struct Case {
    const char* name;
    const char* data;
    const char* layout;  // top-level "type:size:header" list; empty when refused
    const char* error;
  };
  const Case cases[] = {
      {"plain", "00000008 66726565 0000000c 736b6970 01020304", "free:8:8 skip:12:8", ""},
      {"size 0 runs to the end", "00000008 66726565 00000000 6d646174 0102", "free:8:8 mdat:10:8",
       ""},
      {"64-bit size", "00000001 6d646174 0000000000000012 0102", "mdat:18:16", ""},
      {"uuid", "00000019 75756964 000102030405060708090a0b0c0d0e0f 77", "uuid:25:24", ""},
      {"size below header", "00000004 66726565", "", "below its 8-byte header"},
      {"size beyond range", "00000010 66726565 01020304", "", "exceeds the 12 bytes left"},
      {"header cut", "00000008 66726565 0000000c 73", "", "box header cut short at offset 8"},
      {"64-bit size cut", "00000001 6d646174 0000", "", "box header cut short at offset 0"},
      {"64-bit size beyond", "00000001 6d646174 0000000100000000 00", "",
       "exceeds the 17 bytes left"},
      {"64-bit size below header", "00000001 6d646174 000000000000000f", "",
       "below its 16-byte header"},
      {"uuid below header", "00000014 75756964 000102030405060708090a0b", "",
       "below its 24-byte header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = Hex(c.data);
    try {
      std::string got;
      for (const Box& b : ReadBoxes(data)) {
        if (!got.empty()) got += ' ';
        got += b.type.String() + ":" + std::to_string(b.size) + ":" + std::to_string(b.header_size);
        EXPECT_EQ(b.data.size(), b.size);
      }
      EXPECT_EQ(got, c.layout);
      EXPECT_STREQ(c.error, "");
    } catch (const base::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("mp4: ", 0), 0u) << e.what();
      EXPECT_STREQ(c.layout, "");
    }
  }

  // A child that claims more than its parent holds, while the parent's own
  // size is in range.
  const Bytes nested = Hex("00000010 6d6f6f76 00000064 7472616b");
  EXPECT_THROW(FindBox(nested, "moov/trak"), base::Error);
  EXPECT_FALSE(FindBox(nested, "free").has_value());

  // Header parsing for readers that fetch boxes piece by piece.
  EXPECT_FALSE(ParseBoxHeader(Hex("00000001 6d646174 0000"), 100).has_value());
  const auto h = ParseBoxHeader(Hex("00000000 6d646174"), 100);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->size, 100u);
  EXPECT_THROW(ParseBoxHeader(Hex("00000065 6d646174"), 100), base::Error);
}

TEST(BoxWalker, WalkFindAndStop) {
  const Bytes init = BuildInit(bothTracks());
  const auto avcc = FindBox(init, "moov/trak/mdia/minf/stbl/stsd/avc1/avcC");
  ASSERT_TRUE(avcc.has_value());
  EXPECT_EQ(Copy(avcc->data.subspan(0, 8)), Hex("00000038 61766343"));
  EXPECT_EQ(Copy(ByteView(init).subspan(avcc->offset, avcc->size)), Copy(avcc->data));
  EXPECT_EQ(ParseAvcC(avcc->Payload()).sps[0], kSps);
  const auto esds = FindBox(init, "moov/trak/mdia/minf/stbl/stsd/mp4a/esds");
  ASSERT_TRUE(esds.has_value());
  EXPECT_EQ(ParseEsds(*esds).decoder_specific_info, kAsc);
  EXPECT_EQ(FindBoxes(init, "moov/trak/mdia/minf/stbl/stsd").size(), 2u);
  EXPECT_FALSE(FindBox(init, "moov/trak/edts").has_value());
  const auto trak = FindBoxes(init, "moov/trak");
  EXPECT_EQ(ParseMdhd(*FindBox(trak[1], "mdia/mdhd")).timescale, 48000u);

  int seen = 0;
  const bool done = Walk(init, [&](const Box& b, int) {
    ++seen;
    if (b.type == FourCC("mvhd")) return WalkAction::kStop;
    return b.type == FourCC("moov") ? WalkAction::kDescend : WalkAction::kSkip;
  });
  EXPECT_FALSE(done);
  EXPECT_EQ(seen, 3);  // ftyp, moov, mvhd

  // Nesting deeper than any real file is refused rather than recursed into.
  Bytes deep;
  BoxWriter w(deep);
  for (int i = 0; i < 40; ++i) w.Begin("moov");
  for (int i = 0; i < 40; ++i) w.End();
  EXPECT_EQ(w.Depth(), 0u);
  EXPECT_THROW(Walk(deep, [](const Box&, int) { return WalkAction::kDescend; }), base::Error);
}

TEST(BoxWriter, SizesAndHeaders) {
  Bytes out;
  BoxWriter w(out);
  w.Begin("moov");
  w.BeginFull("mvhd", 1, 0x000203);
  w.U16(0xabcd);
  w.End();
  w.Begin("free");
  w.End();
  w.End();
  EXPECT_EQ(out, Hex("0000001e 6d6f6f76 0000000e 6d766864 01000203 abcd 00000008 66726565"));
  EXPECT_THROW(w.End(), base::Error);

  Bytes big;
  AppendBoxHeader(big, "mdat", 0xfffffff7u);  // just fits 32 bits
  EXPECT_EQ(big, Hex("ffffffff 6d646174"));
  big.clear();
  AppendBoxHeader(big, "mdat", 0xfffffff8u);
  EXPECT_EQ(big, Hex("00000001 6d646174 0000000100000008"));
  EXPECT_EQ(BoxHeaderSize(100), 8u);
}

TEST(Mp4Reader, DamagedBytesNeverCrash) {
  const Bytes init = BuildInit(bothTracks());
  std::vector<TrackRun> runs(2);
  const Bytes v = Hex("0000000265880000000141"), a = Hex("2110");
  runs[0].track_id = 1;
  runs[0].samples = {{3600, 0, 0, v}, {3600, kSampleNonSync, 0, v}};
  runs[1].track_id = 2;
  runs[1].samples = {{1024, 0, 0, a}};
  const Bytes frag = BuildFragment(1, runs);
  int errors = 0;
  for (const Bytes* src : {&init, &frag}) {
    for (std::size_t i = 0; i < src->size(); ++i) {
      for (std::uint8_t v2 : {std::uint8_t{0x00}, std::uint8_t{0xff}, std::uint8_t{0x7f}}) {
        Bytes d = *src;
        if (d[i] == v2) continue;
        d[i] = v2;
        try {
          if (src == &init) {
            ParseInit(d);
          } else {
            ParseFragment(d);
          }
        } catch (const base::Error&) {
          ++errors;
        }
      }
    }
  }
  EXPECT_GT(errors, 0);

  // Every cut: the walker must notice the missing bytes, never read them.
  for (std::size_t n = 0; n < init.size(); ++n) {
    EXPECT_THROW(ParseInit(ByteView(init.data(), n)), base::Error) << n;
  }
  for (std::size_t n = 0; n < frag.size(); ++n) {
    EXPECT_THROW(ParseFragment(ByteView(frag.data(), n)), base::Error) << n;
  }
}

}  // namespace
}  // namespace korvanta::media
