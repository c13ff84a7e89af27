#include "media/h264.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "media/bits.h"
#include "support/media.h"

namespace korvanta::media {
namespace {

using testing::Copy;
using testing::Hex;

using testing::kRealPps;
using testing::kRealSps;

TEST(EmulationPrevention, BothDirections) {
  struct Case {
    const char* raw;
    const char* escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"000001", "00000301"},
      {"000000", "00000300"},
      {"000002", "00000302"},
      {"000003", "00000303"},
      {"000004", "000004"},
      {"0000000000", "00000300000300"},
      {"650000", "65000003"},  // a unit never ends in zero
      {"00000100000200", "0000030100000302 00"},
      {"aa0000bb00", "aa0000bb00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(AddEmulationPrevention(Hex(c.raw)), Hex(c.escaped));
    EXPECT_EQ(RemoveEmulationPrevention(Hex(c.escaped)), Hex(c.raw));
  }
}

TEST(AnnexB, SplitsAtBothStartCodes) {
  struct Case {
    const char* name;
    const char* stream;
    std::vector<const char*> units;
  };
  const Case cases[] = {
      {"empty", "", {}},
      {"four byte", "00000001 6742 00000001 68ce", {"6742", "68ce"}},
      {"three byte", "000001 6742 000001 68ce 000001 65aabb", {"6742", "68ce", "65aabb"}},
      {"mixed", "000001 09f0 00000001 6742 000001 65", {"09f0", "6742", "65"}},
      {"leading zeros", "0000 00000001 65", {"65"}},
      {"trailing zeros", "000001 6742 0000 000001 65 0000", {"6742", "65"}},
      {"empty units", "000001 000001 00000001 65", {"65"}},
      {"escaped zeros stay", "000001 65 000003 01", {"6500000301"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = Hex(c.stream);
    const auto units = SplitAnnexB(stream);
    ASSERT_EQ(units.size(), c.units.size());
    for (std::size_t i = 0; i < units.size(); ++i) EXPECT_EQ(Copy(units[i]), Hex(c.units[i]));
  }
}

TEST(AnnexB, RefusesDataOutsideUnits) {
  for (const char* s : {"65aabb", "ff 000001 65", "0001 65"}) {
    SCOPED_TRACE(s);
    const Bytes stream = Hex(s);
    EXPECT_THROW(SplitAnnexB(stream), base::Error);
  }
}

TEST(LengthPrefixed, RoundTripsWithAnnexB) {
  const Bytes stream = Hex("00000001 6742 000001 68ce 00000001 65aabbcc 000001 06 05");
  const Bytes lp = AnnexBToLengthPrefixed(stream);
  EXPECT_EQ(lp, Hex("00000002 6742 00000002 68ce 00000004 65aabbcc 00000002 0605"));
  EXPECT_EQ(LengthPrefixedToAnnexB(lp), Hex("00000001 6742 00000001 68ce 00000001 65aabbcc "
                                            "00000001 0605"));
  const auto units = SplitLengthPrefixed(lp);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(Copy(units[2]), Hex("65aabbcc"));

  // Shorter length fields of other writers.
  const Bytes two_data = Hex("0002 6742 0000 0001 65"), one_data = Hex("01 65 02 4142");
  const auto two = SplitLengthPrefixed(two_data, 2);
  ASSERT_EQ(two.size(), 2u);  // the zero length gives no unit
  EXPECT_EQ(Copy(two[1]), Hex("65"));
  const auto one = SplitLengthPrefixed(one_data, 1);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(Copy(one[1]), Hex("4142"));
}

TEST(LengthPrefixed, RefusesBadUnits) {
  EXPECT_THROW(LengthPrefixed({}), base::Error);
  const Bytes empty;
  const Bytes unit = Hex("65");
  const ByteView with_empty[] = {unit, empty};
  EXPECT_THROW(LengthPrefixed(with_empty), base::Error);

  struct Case {
    const char* name;
    const char* data;
    int length_size;
  };
  const Case cases[] = {
      {"length past end", "00000005 65aabb", 4}, {"cut length", "00000001 65 0000", 4},
      {"huge length", "ffffffff 65", 4},         {"two byte past end", "0003 6542", 2},
      {"length size 3", "000001 65", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data = Hex(c.data);
    EXPECT_THROW(SplitLengthPrefixed(data, c.length_size), base::Error);
  }
}

TEST(NalTypes, KeyframeAndTypes) {
  const Bytes sps = Hex("6742"), idr = Hex("6588"), slice = Hex("4188"), empty;
  const ByteView key[] = {sps, idr};
  const ByteView inter[] = {slice, empty};
  EXPECT_TRUE(HasKeyframe(key));
  EXPECT_FALSE(HasKeyframe(inter));
  EXPECT_TRUE(HasNaluType(key, kNalSPS));
  EXPECT_FALSE(HasNaluType(inter, kNalUnspecified));  // an empty unit has no type to match
  EXPECT_EQ(NaluType(empty), 0);
  EXPECT_EQ(NaluType(Hex("fc")), 28);
}

// The fields of an SPS as a test writes it, independent of the parser.
struct SpsFields {
  std::uint8_t profile = 66;
  std::uint8_t constraints = 0;
  std::uint8_t level = 30;
  std::uint32_t id = 0;
  std::uint32_t chroma = 1;
  bool separate_planes = false;
  std::uint32_t depth_luma_minus8 = 0;
  bool scaling = false;  // every list present, full and short ones in turn
  std::int32_t first_delta = 1;
  std::uint32_t frame_num_minus4 = 0;
  std::uint32_t poc_type = 0;
  std::vector<std::int32_t> poc_cycle;
  std::uint32_t width_mbs = 20;
  std::uint32_t height_units = 15;
  bool frame_mbs_only = true;
  std::uint32_t crop[4] = {0, 0, 0, 0};  // left, right, top, bottom
  bool vui = false;
  int aspect_idc = -1;
  std::uint16_t sar_w = 0, sar_h = 0;
  bool timing = false;
  std::uint32_t units = 0, scale = 0;
  bool cut_after_timing = false;
  int reorder = -1;  // bitstream restriction with this many reorder frames
};

void writeScalingList(BitWriter& w, int size, bool full, std::int32_t first_delta) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const std::int32_t delta = j == 0 ? (full ? first_delta : -8) : 1;
      w.SE(delta);
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

Bytes buildSps(const SpsFields& s) {
  BitWriter w;
  w.Bits(s.profile, 8);
  w.Bits(s.constraints, 8);
  w.Bits(s.level, 8);
  w.UE(s.id);
  if (s.profile == 100 || s.profile == 110 || s.profile == 122 || s.profile == 244) {
    w.UE(s.chroma);
    if (s.chroma == 3) w.Flag(s.separate_planes);
    w.UE(s.depth_luma_minus8);
    w.UE(s.depth_luma_minus8);
    w.Flag(false);
    w.Flag(s.scaling);
    if (s.scaling) {
      const int lists = s.chroma == 3 ? 12 : 8;
      for (int i = 0; i < lists; ++i) {
        w.Flag(true);
        writeScalingList(w, i < 6 ? 16 : 64, i % 2 == 0, s.first_delta);
      }
    }
  }
  w.UE(s.frame_num_minus4);
  w.UE(s.poc_type);
  if (s.poc_type == 0) {
    w.UE(2);
  } else if (s.poc_type == 1) {
    w.Flag(false);
    w.SE(-1);
    w.SE(2);
    w.UE(static_cast<std::uint32_t>(s.poc_cycle.size()));
    for (auto v : s.poc_cycle) w.SE(v);
  }
  w.UE(1);  // max_num_ref_frames
  w.Flag(false);
  w.UE(s.width_mbs - 1);
  w.UE(s.height_units - 1);
  w.Flag(s.frame_mbs_only);
  if (!s.frame_mbs_only) w.Flag(true);
  w.Flag(true);
  const bool crop = s.crop[0] || s.crop[1] || s.crop[2] || s.crop[3];
  w.Flag(crop);
  if (crop) {
    for (auto c : s.crop) w.UE(c);
  }
  w.Flag(s.vui);
  if (s.vui) {
    w.Flag(s.aspect_idc >= 0);
    if (s.aspect_idc >= 0) {
      w.Bits(static_cast<std::uint32_t>(s.aspect_idc), 8);
      if (s.aspect_idc == 255) {
        w.Bits(s.sar_w, 16);
        w.Bits(s.sar_h, 16);
      }
    }
    w.Flag(false);  // overscan
    w.Flag(true);   // video signal type
    w.Bits(5, 3);
    w.Flag(false);
    w.Flag(true);
    w.Bits(1, 8);
    w.Bits(1, 8);
    w.Bits(1, 8);
    w.Flag(false);  // chroma location
    w.Flag(s.timing);
    if (s.timing) {
      w.Bits(s.units, 32);
      w.Bits(s.scale, 32);
      w.Flag(true);
    }
    if (!s.cut_after_timing) {
      w.Flag(true);  // NAL HRD with two CPBs
      w.UE(1);
      w.Bits(4, 4);
      w.Bits(6, 4);
      for (int i = 0; i < 2; ++i) {
        w.UE(5000);
        w.UE(9000);
        w.Flag(i == 1);
      }
      w.Bits(0xabcde, 20);
      w.Flag(false);  // VCL HRD
      w.Flag(false);  // low delay
      w.Flag(false);  // pic struct
      w.Flag(s.reorder >= 0);
      if (s.reorder >= 0) {
        w.Flag(true);
        w.UE(2);
        w.UE(1);
        w.UE(16);
        w.UE(16);
        w.UE(static_cast<std::uint32_t>(s.reorder));
        w.UE(4);
      }
    }
  }
  if (!s.cut_after_timing) w.Flag(true);  // rbsp_stop_one_bit
  Bytes nal = {0x67};
  const Bytes escaped = AddEmulationPrevention(w.Data());
  nal.insert(nal.end(), escaped.begin(), escaped.end());
  return nal;
}

TEST(SPS, PictureSizeFromEverySyntaxPath) {
  struct Case {
    const char* name;
    SpsFields fields;
    std::uint32_t width, height;
  };
  auto fields = [](auto f) {
    SpsFields s;
    f(s);
    return s;
  };
  const Case cases[] = {
      {"baseline 720p", fields([](SpsFields& s) {
         s.width_mbs = 80;
         s.height_units = 45;
       }),
       1280, 720},
      {"main 1080p cropped", fields([](SpsFields& s) {
         s.profile = 77;
         s.width_mbs = 120;
         s.height_units = 68;
         s.crop[3] = 4;
       }),
       1920, 1080},
      {"high with 8 scaling lists", fields([](SpsFields& s) {
         s.profile = 100;
         s.scaling = true;
         s.width_mbs = 40;
         s.height_units = 30;
       }),
       640, 480},
      {"4:4:4 with 12 scaling lists", fields([](SpsFields& s) {
         s.profile = 244;
         s.chroma = 3;
         s.scaling = true;
         s.first_delta = -3;
         s.width_mbs = 41;
         s.height_units = 23;
         s.crop[1] = 14;
         s.crop[3] = 6;
       }),
       642, 362},
      {"4:2:2 crop units", fields([](SpsFields& s) {
         s.profile = 122;
         s.chroma = 2;
         s.width_mbs = 41;
         s.height_units = 23;
         s.crop[1] = 7;
         s.crop[3] = 6;
       }),
       642, 362},
      {"4:2:0 crop units", fields([](SpsFields& s) {
         s.profile = 100;
         s.width_mbs = 41;
         s.height_units = 23;
         s.crop[1] = 7;
         s.crop[3] = 3;
       }),
       642, 362},
      {"monochrome crop units", fields([](SpsFields& s) {
         s.profile = 100;
         s.chroma = 0;
         s.width_mbs = 41;
         s.height_units = 23;
         s.crop[0] = 4;
         s.crop[1] = 10;
         s.crop[3] = 6;
       }),
       642, 362},
      {"separate colour planes, fields", fields([](SpsFields& s) {
         s.profile = 244;
         s.chroma = 3;
         s.separate_planes = true;
         s.frame_mbs_only = false;
         s.width_mbs = 41;
         s.height_units = 12;
         s.crop[1] = 14;
         s.crop[3] = 3;
       }),
       642, 378},
      {"field coding", fields([](SpsFields& s) {
         s.profile = 77;
         s.frame_mbs_only = false;
         s.width_mbs = 45;
         s.height_units = 18;
       }),
       720, 576},
      {"field coding cropped", fields([](SpsFields& s) {
         s.profile = 77;
         s.frame_mbs_only = false;
         s.width_mbs = 45;
         s.height_units = 18;
         s.crop[2] = 1;
       }),
       720, 572},
      {"poc type 1", fields([](SpsFields& s) {
         s.poc_type = 1;
         s.poc_cycle = {1, -2, 3};
       }),
       320, 240},
      {"poc type 2", fields([](SpsFields& s) { s.poc_type = 2; }), 320, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes nal = buildSps(c.fields);
    SPS s;
    ASSERT_NO_THROW(s = ParseSPS(nal));
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.profile_idc, c.fields.profile);
    EXPECT_EQ(s.chroma_format_idc, c.fields.chroma);
    EXPECT_EQ(s.frame_mbs_only, c.fields.frame_mbs_only);
    EXPECT_EQ(s.pic_order_cnt_type, c.fields.poc_type);
    EXPECT_EQ(s.max_num_ref_frames, 1u) << "fields after the size were misread";
  }
}

TEST(SPS, VuiAspectTimingAndRestriction) {
  struct Case {
    const char* name;
    SpsFields fields;
    std::uint16_t sar_w, sar_h;
    double fps;
    int reorder;  // -1: no bitstream restriction
  };
  auto vui = [](auto f) {
    SpsFields s;
    s.vui = true;
    f(s);
    return s;
  };
  const Case cases[] = {
      {"explicit aspect, 25 fps", vui([](SpsFields& s) {
         s.aspect_idc = 255;
         s.sar_w = 4;
         s.sar_h = 3;
         s.timing = true;
         s.units = 1;
         s.scale = 50;
       }),
       4, 3, 25.0, -1},
      {"table aspect, NTSC rate", vui([](SpsFields& s) {
         s.aspect_idc = 14;
         s.timing = true;
         s.units = 1001;
         s.scale = 60000;
         s.reorder = 2;
       }),
       4, 3, 60000.0 / 2002.0, 2},
      {"reserved aspect, no timing", vui([](SpsFields& s) { s.aspect_idc = 100; }), 0, 0, 0.0, -1},
      {"zero tick", vui([](SpsFields& s) {
         s.timing = true;
         s.units = 0;
         s.scale = 50;
       }),
       0, 0, 0.0, -1},
      {"cut after timing", vui([](SpsFields& s) {
         s.timing = true;
         s.units = 1;
         s.scale = 30;
         s.cut_after_timing = true;
       }),
       0, 0, 15.0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SPS s;
    ASSERT_NO_THROW(s = ParseSPS(buildSps(c.fields)));
    EXPECT_TRUE(s.vui_present);
    EXPECT_EQ(s.sar_width, c.sar_w);
    EXPECT_EQ(s.sar_height, c.sar_h);
    EXPECT_DOUBLE_EQ(s.FrameRate(), c.fps);
    EXPECT_EQ(s.bitstream_restriction, c.reorder >= 0);
    if (c.reorder >= 0) {
      EXPECT_EQ(s.max_num_reorder_frames, static_cast<std::uint32_t>(c.reorder));
    }
    EXPECT_EQ(s.video_signal_type_present, true);
    EXPECT_EQ(s.colour_primaries, 1);
  }
}

TEST(SPS, RealStream) {
  const SPS s = ParseSPS(kRealSps);
  EXPECT_EQ(s.profile_idc, 100);
  EXPECT_EQ(s.level_idc, 40);
  EXPECT_EQ(s.width, 1920u);
  EXPECT_EQ(s.height, 1080u);
  EXPECT_DOUBLE_EQ(s.FrameRate(), 25.0);
  EXPECT_TRUE(s.frame_cropping);
  EXPECT_TRUE(s.bitstream_restriction);
  EXPECT_EQ(s.bit_depth_luma, 8u);
  EXPECT_EQ(ParsePPSIds(kRealPps).sps_id, 0u);
}

TEST(SPS, TruncatedNeverGivesAnotherPicture) {
  const SPS whole = ParseSPS(kRealSps);
  for (std::size_t n = 0; n < kRealSps.size(); ++n) {
    SCOPED_TRACE(n);
    const ByteView prefix(kRealSps.data(), n);
    try {
      const SPS s = ParseSPS(prefix);
      // Only the buffer-sizing tail of the VUI may be missing.
      EXPECT_GT(n, 20u);
      EXPECT_EQ(s.width, whole.width);
      EXPECT_EQ(s.height, whole.height);
      EXPECT_EQ(s.FrameRate(), whole.FrameRate());
    } catch (const base::Error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("h264 sps: ", 0), 0u) << e.what();
    }
  }
}

TEST(SPS, BadValuesAreRefused) {
  struct Case {
    const char* name;
    Bytes nal;
    const char* message;
  };
  auto with = [](auto f) {
    SpsFields s;
    f(s);
    return buildSps(s);
  };
  const Case cases[] = {
      {"empty", {}, "h264 sps: empty NAL unit"},
      {"not an SPS", Hex("6842"), "h264 sps: NAL unit of type 8 is not an SPS"},
      {"forbidden bit", Hex("e742001e"), "h264 sps: forbidden zero bit set"},
      {"header only", Hex("67"), "h264 sps: bitstream ends early"},
      {"long exp-Golomb", Hex("6742001e0000000001"),
       "h264 sps: exp-Golomb code longer than 32 bits"},
      {"sps id", with([](SpsFields& s) { s.id = 32; }), "seq_parameter_set_id 32 out of range"},
      {"chroma format", with([](SpsFields& s) {
         s.profile = 100;
         s.chroma = 4;
       }),
       "chroma_format_idc 4 out of range"},
      {"bit depth", with([](SpsFields& s) {
         s.profile = 110;
         s.depth_luma_minus8 = 7;
       }),
       "bit depth out of range"},
      {"scaling delta", with([](SpsFields& s) {
         s.profile = 100;
         s.scaling = true;
         s.first_delta = 200;
       }),
       "delta_scale 200 out of range"},
      {"frame num", with([](SpsFields& s) { s.frame_num_minus4 = 13; }),
       "log2_max_frame_num_minus4 13 out of range"},
      {"poc type", with([](SpsFields& s) { s.poc_type = 3; }), "pic_order_cnt_type 3 out of range"},
      {"poc cycle", with([](SpsFields& s) {
         s.poc_type = 1;
         s.poc_cycle.assign(256, 1);
       }),
       "num_ref_frames_in_pic_order_cnt_cycle 256 out of range"},
      {"width", with([](SpsFields& s) { s.width_mbs = 5000; }), "picture size out of range"},
      {"crop all", with([](SpsFields& s) {
         s.crop[0] = 80;
         s.crop[1] = 80;
       }),
       "cropping exceeds the picture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ParseSPS(c.nal);
      ADD_FAILURE() << "no error";
    } catch (const base::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(SPS, GarbageNeverCrashes) {
  std::uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(seed >> 24);
  };
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    Bytes nal;
    if (round % 2 == 0) {
      nal.resize(1 + next() % 48);
      for (auto& b : nal) b = next();
      nal[0] = 0x67;
    } else {
      nal = kRealSps;  // one byte of a real SPS damaged
      nal[1 + next() % (nal.size() - 1)] = next();
    }
    try {
      const SPS s = ParseSPS(nal);
      EXPECT_GT(s.width, 0u);
      EXPECT_GT(s.height, 0u);
      ++parsed;
    } catch (const base::Error&) {
    }
  }
  EXPECT_GT(parsed, 0);
}

TEST(PPS, Ids) {
  struct Case {
    std::uint32_t pps, sps;
    bool ok;
  };
  const Case cases[] = {
      {0, 0, true}, {5, 3, true}, {255, 31, true}, {256, 0, false}, {0, 32, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pps);
    BitWriter w;
    w.UE(c.pps);
    w.UE(c.sps);
    w.Flag(true);
    Bytes nal = {0x68};
    const Bytes body = AddEmulationPrevention(w.Data());
    nal.insert(nal.end(), body.begin(), body.end());
    if (c.ok) {
      const PPSIds ids = ParsePPSIds(nal);
      EXPECT_EQ(ids.pps_id, c.pps);
      EXPECT_EQ(ids.sps_id, c.sps);
    } else {
      EXPECT_THROW(ParsePPSIds(nal), base::Error);
    }
  }
  EXPECT_THROW(ParsePPSIds(kRealSps), base::Error);
  EXPECT_THROW(ParsePPSIds(Hex("68")), base::Error);
}

TEST(AvcC, BuildsAndParses) {
  const ByteView sps[] = {kRealSps};
  const ByteView pps[] = {kRealPps};
  const Bytes rec = BuildAvcC(sps, pps);
  // High profile: the chroma and bit-depth extension follows the sets.
  Bytes want = Hex("01640028 ff e1 001b");
  want.insert(want.end(), kRealSps.begin(), kRealSps.end());
  const Bytes tail = Hex("01 0006 68ebe3cb22c0 fdf8f800");
  want.insert(want.end(), tail.begin(), tail.end());
  EXPECT_EQ(rec, want);

  const AvcConfig c = ParseAvcC(rec);
  EXPECT_EQ(c.profile, 100);
  EXPECT_EQ(c.level, 40);
  EXPECT_EQ(c.length_size, 4);
  ASSERT_EQ(c.sps.size(), 1u);
  EXPECT_EQ(c.sps[0], kRealSps);
  ASSERT_EQ(c.pps.size(), 1u);
  EXPECT_EQ(c.pps[0], kRealPps);
  EXPECT_TRUE(c.has_extension);
  EXPECT_EQ(c.chroma_format, 1);

  // Baseline: no extension.
  const Bytes base_sps = buildSps(SpsFields{});
  const ByteView bsps[] = {base_sps};
  const Bytes brec = BuildAvcC(bsps, pps);
  EXPECT_EQ(brec.size(), 6 + 2 + base_sps.size() + 1 + 2 + kRealPps.size());
  EXPECT_FALSE(ParseAvcC(brec).has_extension);

  // Every cut of the record is refused.
  for (std::size_t n = 0; n < rec.size() - 4; ++n) {
    SCOPED_TRACE(n);
    EXPECT_THROW(ParseAvcC(ByteView(rec.data(), n)), base::Error);
  }
  Bytes v2 = rec;
  v2[0] = 2;
  EXPECT_THROW(ParseAvcC(v2), base::Error);
}

TEST(AvcC, RefusesUnusableSets) {
  const Bytes short_sps = Hex("6764");
  const ByteView none[] = {short_sps};
  const ByteView pps[] = {kRealPps};
  EXPECT_THROW(BuildAvcC({}, pps), base::Error);
  EXPECT_THROW(BuildAvcC(none, pps), base::Error);
  const Bytes broken_high = Hex("67640028ff");  // High profile needs its chroma fields
  const ByteView bh[] = {broken_high};
  EXPECT_THROW(BuildAvcC(bh, pps), base::Error);
}

}  // namespace
}  // namespace korvanta::media
