#include "media/h264.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include "base/error.h"
#include "base/format.h"
#include "media/bits.h"

namespace korvanta::media {

namespace {

template <class Seq>
bool hasType(const Seq& nalus, std::uint8_t type) {
  for (const auto& n : nalus) {
    if (!n.empty() && (n[0] & 0x1f) == type) return true;
  }
  return false;
}

// Position of the next 00 00 01 at or after from, or npos.
std::size_t findStartCode(ByteView d, std::size_t from) {
  const std::size_t n = d.size();
  std::size_t i = from;
  while (i + 2 < n) {
    if (d[i + 2] > 1) {
      i += 3;
    } else if (d[i + 2] == 0) {
      i += 1;
    } else {
      if (d[i] == 0 && d[i + 1] == 0) return i;
      i += 3;
    }
  }
  return std::numeric_limits<std::size_t>::max();
}

template <class Seq>
void appendLengthPrefixed(Bytes& out, const Seq& nalus) {
  if (nalus.empty()) throw base::Error("length prefix: access unit has no NAL units");
  std::size_t total = 0;
  for (const auto& n : nalus) {
    if (n.empty()) throw base::Error("length prefix: empty NAL unit");
    if (n.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw base::Error(
          base::sprintf("length prefix: NAL unit of %d bytes is too large", n.size()));
    }
    total += 4 + n.size();
  }
  out.reserve(out.size() + total);
  for (const auto& n : nalus) {
    PutU32(out, static_cast<std::uint32_t>(n.size()));
    out.insert(out.end(), n.begin(), n.end());
  }
}

void checkNalHeader(ByteView nalu, std::uint8_t want, const char* what) {
  if (nalu.empty()) throw base::Error("empty NAL unit");
  if (nalu[0] & 0x80) throw base::Error("forbidden zero bit set");
  if ((nalu[0] & 0x1f) != want) {
    throw base::Error(base::sprintf("NAL unit of type %d is not %s", nalu[0] & 0x1f, what));
  }
}

void skipScalingList(BitReader& r, int size) {
  int last = 8, next = 8;
  for (int j = 0; j < size; ++j) {
    if (next != 0) {
      const std::int32_t delta = r.SE();
      if (delta < -128 || delta > 127) {
        throw base::Error(base::sprintf("delta_scale %d out of range", delta));
      }
      next = (last + delta + 256) % 256;
    }
    last = next == 0 ? last : next;
  }
}

void skipHrd(BitReader& r) {
  const std::uint32_t cpb_cnt = r.UE() + 1;
  if (cpb_cnt > 32) throw base::Error(base::sprintf("cpb_cnt %d out of range", cpb_cnt));
  r.Bits(4);  // bit_rate_scale
  r.Bits(4);  // cpb_size_scale
  for (std::uint32_t i = 0; i < cpb_cnt; ++i) {
    r.UE();    // bit_rate_value_minus1
    r.UE();    // cpb_size_value_minus1
    r.Flag();  // cbr_flag
  }
  r.Bits(20);  // four delay and offset lengths of five bits
}

bool hasChromaInfo(std::uint8_t profile) {
  static constexpr std::uint8_t kProfiles[] = {100, 110, 122, 244, 44, 83, 86,
                                               118, 128, 138, 139, 134, 135};
  return std::find(std::begin(kProfiles), std::end(kProfiles), profile) != std::end(kProfiles);
}

// Profiles whose avcC carries the chroma and bit-depth extension.
bool avcExtensionProfile(std::uint8_t profile) {
  return profile == 100 || profile == 110 || profile == 122 || profile == 144 || profile == 244;
}

constexpr std::array<std::array<std::uint16_t, 2>, 17> kSampleAspect = {{
    {0, 0},
    {1, 1},
    {12, 11},
    {10, 11},
    {16, 11},
    {40, 33},
    {24, 11},
    {20, 11},
    {32, 11},
    {80, 33},
    {18, 11},
    {15, 11},
    {64, 33},
    {160, 99},
    {4, 3},
    {3, 2},
    {2, 1},
}};

void parseVui(BitReader& r, SPS& s) {
  s.aspect_ratio_present = r.Flag();
  if (s.aspect_ratio_present) {
    s.aspect_ratio_idc = static_cast<std::uint8_t>(r.Bits(8));
    if (s.aspect_ratio_idc == 255) {
      s.sar_width = static_cast<std::uint16_t>(r.Bits(16));
      s.sar_height = static_cast<std::uint16_t>(r.Bits(16));
    } else if (s.aspect_ratio_idc < kSampleAspect.size()) {
      s.sar_width = kSampleAspect[s.aspect_ratio_idc][0];
      s.sar_height = kSampleAspect[s.aspect_ratio_idc][1];
    }
  }
  if (r.Flag()) r.Flag();  // overscan_info_present_flag, overscan_appropriate_flag
  s.video_signal_type_present = r.Flag();
  if (s.video_signal_type_present) {
    s.video_format = static_cast<std::uint8_t>(r.Bits(3));
    s.video_full_range = r.Flag();
    s.colour_description_present = r.Flag();
    if (s.colour_description_present) {
      s.colour_primaries = static_cast<std::uint8_t>(r.Bits(8));
      s.transfer_characteristics = static_cast<std::uint8_t>(r.Bits(8));
      s.matrix_coefficients = static_cast<std::uint8_t>(r.Bits(8));
    }
  }
  if (r.Flag()) {  // chroma_loc_info_present_flag
    r.UE();
    r.UE();
  }
  s.timing_info_present = r.Flag();
  if (s.timing_info_present) {
    s.num_units_in_tick = r.Bits(32);
    s.time_scale = r.Bits(32);
    s.fixed_frame_rate = r.Flag();
  }

  // The rest only sizes decoder buffers; a camera that cuts it short (or
  // gets it wrong) still has a usable SPS.
  BitReader tail = r;
  try {
    const bool nal_hrd = tail.Flag();
    if (nal_hrd) skipHrd(tail);
    const bool vcl_hrd = tail.Flag();
    if (vcl_hrd) skipHrd(tail);
    if (nal_hrd || vcl_hrd) tail.Flag();  // low_delay_hrd_flag
    tail.Flag();                          // pic_struct_present_flag
    if (tail.Flag()) {
      tail.Flag();  // motion_vectors_over_pic_boundaries_flag
      tail.UE();    // max_bytes_per_pic_denom
      tail.UE();    // max_bits_per_mb_denom
      tail.UE();    // log2_max_mv_length_horizontal
      tail.UE();    // log2_max_mv_length_vertical
      const std::uint32_t reorder = tail.UE();
      const std::uint32_t dpb = tail.UE();
      s.bitstream_restriction = true;
      s.max_num_reorder_frames = reorder;
      s.max_dec_frame_buffering = dpb;
    }
  } catch (const base::Error&) {
    s.bitstream_restriction = false;
  }
}

SPS parseSps(ByteView nalu) {
  checkNalHeader(nalu, kNalSPS, "an SPS");
  const Bytes rbsp = RemoveEmulationPrevention(nalu.subspan(1));
  BitReader r(rbsp);
  SPS s;
  s.profile_idc = static_cast<std::uint8_t>(r.Bits(8));
  s.constraint_flags = static_cast<std::uint8_t>(r.Bits(8));
  s.level_idc = static_cast<std::uint8_t>(r.Bits(8));
  s.id = r.UE();
  if (s.id > 31) throw base::Error(base::sprintf("seq_parameter_set_id %d out of range", s.id));

  if (hasChromaInfo(s.profile_idc)) {
    s.chroma_format_idc = r.UE();
    if (s.chroma_format_idc > 3) {
      throw base::Error(base::sprintf("chroma_format_idc %d out of range", s.chroma_format_idc));
    }
    if (s.chroma_format_idc == 3) s.separate_colour_plane = r.Flag();
    const std::uint32_t luma = r.UE();
    const std::uint32_t chroma = r.UE();
    if (luma > 6 || chroma > 6) throw base::Error("bit depth out of range");
    s.bit_depth_luma = luma + 8;
    s.bit_depth_chroma = chroma + 8;
    s.qpprime_y_zero_transform_bypass = r.Flag();
    s.scaling_matrix_present = r.Flag();
    if (s.scaling_matrix_present) {
      const int lists = s.chroma_format_idc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        if (r.Flag()) skipScalingList(r, i < 6 ? 16 : 64);
      }
    }
  }

  const std::uint32_t frame_num = r.UE();
  if (frame_num > 12) {
    throw base::Error(base::sprintf("log2_max_frame_num_minus4 %d out of range", frame_num));
  }
  s.log2_max_frame_num = frame_num + 4;

  s.pic_order_cnt_type = r.UE();
  if (s.pic_order_cnt_type == 0) {
    const std::uint32_t lsb = r.UE();
    if (lsb > 12) {
      throw base::Error(base::sprintf("log2_max_pic_order_cnt_lsb_minus4 %d out of range", lsb));
    }
    s.log2_max_pic_order_cnt_lsb = lsb + 4;
  } else if (s.pic_order_cnt_type == 1) {
    s.delta_pic_order_always_zero = r.Flag();
    s.offset_for_non_ref_pic = r.SE();
    s.offset_for_top_to_bottom_field = r.SE();
    s.num_ref_frames_in_pic_order_cnt_cycle = r.UE();
    if (s.num_ref_frames_in_pic_order_cnt_cycle > 255) {
      throw base::Error(base::sprintf("num_ref_frames_in_pic_order_cnt_cycle %d out of range",
                                      s.num_ref_frames_in_pic_order_cnt_cycle));
    }
    for (std::uint32_t i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle; ++i) r.SE();
  } else if (s.pic_order_cnt_type != 2) {
    throw base::Error(base::sprintf("pic_order_cnt_type %d out of range", s.pic_order_cnt_type));
  }

  s.max_num_ref_frames = r.UE();
  s.gaps_in_frame_num_allowed = r.Flag();
  // 4096 macroblocks (65536 pixels) a side is far beyond any level and keeps
  // every product below in 32 bits.
  const std::uint32_t w_mbs = r.UE();
  const std::uint32_t h_units = r.UE();
  if (w_mbs >= 4096 || h_units >= 4096) throw base::Error("picture size out of range");
  s.pic_width_in_mbs = w_mbs + 1;
  s.pic_height_in_map_units = h_units + 1;
  s.frame_mbs_only = r.Flag();
  if (!s.frame_mbs_only) s.mb_adaptive_frame_field = r.Flag();
  s.direct_8x8_inference = r.Flag();
  s.frame_cropping = r.Flag();
  if (s.frame_cropping) {
    s.crop_left = r.UE();
    s.crop_right = r.UE();
    s.crop_top = r.UE();
    s.crop_bottom = r.UE();
  }

  const std::uint64_t field_factor = s.frame_mbs_only ? 1 : 2;
  std::uint64_t crop_x = 1, crop_y = field_factor;
  if (!s.separate_colour_plane && s.chroma_format_idc != 0) {
    const std::uint64_t sub_w = s.chroma_format_idc == 3 ? 1 : 2;
    const std::uint64_t sub_h = s.chroma_format_idc == 1 ? 2 : 1;
    crop_x = sub_w;
    crop_y = sub_h * field_factor;
  }
  const std::uint64_t full_w = std::uint64_t{s.pic_width_in_mbs} * 16;
  const std::uint64_t full_h = field_factor * s.pic_height_in_map_units * 16;
  const std::uint64_t cut_w = crop_x * (std::uint64_t{s.crop_left} + s.crop_right);
  const std::uint64_t cut_h = crop_y * (std::uint64_t{s.crop_top} + s.crop_bottom);
  if (cut_w >= full_w || cut_h >= full_h) throw base::Error("cropping exceeds the picture");
  s.width = static_cast<std::uint32_t>(full_w - cut_w);
  s.height = static_cast<std::uint32_t>(full_h - cut_h);

  s.vui_present = r.Flag();
  if (s.vui_present) parseVui(r, s);
  return s;
}

}  // namespace

bool HasNaluType(std::span<const ByteView> nalus, std::uint8_t type) {
  return hasType(nalus, type);
}
bool HasNaluType(std::span<const Bytes> nalus, std::uint8_t type) { return hasType(nalus, type); }

Bytes RemoveEmulationPrevention(ByteView nalu) {
  Bytes out;
  out.reserve(nalu.size());
  int zeros = 0;
  for (std::uint8_t b : nalu) {
    if (zeros >= 2 && b == 3) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

Bytes AddEmulationPrevention(ByteView rbsp) {
  Bytes out;
  out.reserve(rbsp.size() + rbsp.size() / 64 + 1);
  int zeros = 0;
  for (std::uint8_t b : rbsp) {
    if (zeros >= 2 && b <= 3) {
      out.push_back(3);
      zeros = 0;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  // A unit may not end in a zero byte; after two zeros the byte added is an
  // ordinary emulation prevention byte, so removal gives the data back.
  if (zeros >= 2) out.push_back(3);
  return out;
}

std::vector<ByteView> SplitAnnexB(ByteView stream) {
  std::vector<ByteView> out;
  if (stream.empty()) return out;
  std::size_t sc = findStartCode(stream, 0);
  if (sc == std::numeric_limits<std::size_t>::max()) {
    throw base::Error("annex b: no start code");
  }
  for (std::size_t i = 0; i < sc; ++i) {
    if (stream[i] != 0) throw base::Error("annex b: data before the first start code");
  }
  while (sc != std::numeric_limits<std::size_t>::max()) {
    const std::size_t begin = sc + 3;
    const std::size_t next = findStartCode(stream, begin);
    std::size_t end = next == std::numeric_limits<std::size_t>::max() ? stream.size() : next;
    while (end > begin && stream[end - 1] == 0) --end;
    if (end > begin) out.push_back(stream.subspan(begin, end - begin));
    sc = next;
  }
  return out;
}

Bytes JoinAnnexB(std::span<const ByteView> nalus) {
  Bytes out;
  std::size_t total = 0;
  for (const auto& n : nalus) total += 4 + n.size();
  out.reserve(total);
  for (const auto& n : nalus) {
    PutU32(out, 1);
    PutBytes(out, n);
  }
  return out;
}

void AppendLengthPrefixed(Bytes& out, std::span<const ByteView> nalus) {
  appendLengthPrefixed(out, nalus);
}
void AppendLengthPrefixed(Bytes& out, std::span<const Bytes> nalus) {
  appendLengthPrefixed(out, nalus);
}

Bytes LengthPrefixed(std::span<const ByteView> nalus) {
  Bytes out;
  appendLengthPrefixed(out, nalus);
  return out;
}

std::vector<ByteView> SplitLengthPrefixed(ByteView data, int length_size) {
  if (length_size != 1 && length_size != 2 && length_size != 4) {
    throw base::Error(base::sprintf("length prefix: unsupported length size %d", length_size));
  }
  const auto ls = static_cast<std::size_t>(length_size);
  std::vector<ByteView> out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    if (data.size() - pos < ls) {
      throw base::Error(base::sprintf("length prefix: truncated length at offset %d", pos));
    }
    std::size_t len = 0;
    for (std::size_t i = 0; i < ls; ++i) len = (len << 8) | data[pos + i];
    pos += ls;
    if (len > data.size() - pos) {
      throw base::Error(base::sprintf(
          "length prefix: NAL unit of %d bytes at offset %d runs past the end of %d bytes", len,
          pos - ls, data.size()));
    }
    if (len > 0) out.push_back(data.subspan(pos, len));
    pos += len;
  }
  return out;
}

Bytes AnnexBToLengthPrefixed(ByteView stream) {
  const auto nalus = SplitAnnexB(stream);
  return LengthPrefixed(nalus);
}

Bytes LengthPrefixedToAnnexB(ByteView data, int length_size) {
  const auto nalus = SplitLengthPrefixed(data, length_size);
  return JoinAnnexB(nalus);
}

double SPS::FrameRate() const {
  if (!timing_info_present || num_units_in_tick == 0 || time_scale == 0) return 0;
  return static_cast<double>(time_scale) / (2.0 * num_units_in_tick);
}

SPS ParseSPS(ByteView nalu) {
  try {
    return parseSps(nalu);
  } catch (...) {
    base::rethrow_wrapped("h264 sps");
  }
}

PPSIds ParsePPSIds(ByteView nalu) {
  try {
    checkNalHeader(nalu, kNalPPS, "a PPS");
    // The ids sit in the first few bytes; no need to unescape the rest.
    const Bytes rbsp =
        RemoveEmulationPrevention(nalu.subspan(1, std::min<std::size_t>(nalu.size() - 1, 16)));
    BitReader r(rbsp);
    PPSIds ids;
    ids.pps_id = r.UE();
    ids.sps_id = r.UE();
    if (ids.pps_id > 255)
      throw base::Error(base::sprintf("pic_parameter_set_id %d out of range", ids.pps_id));
    if (ids.sps_id > 31)
      throw base::Error(base::sprintf("seq_parameter_set_id %d out of range", ids.sps_id));
    return ids;
  } catch (...) {
    base::rethrow_wrapped("h264 pps");
  }
}

Bytes BuildAvcC(std::span<const ByteView> sps, std::span<const ByteView> pps) {
  if (sps.empty()) throw base::Error("avcC: no SPS");
  if (sps.size() > 31) throw base::Error("avcC: more than 31 SPS");
  if (pps.size() > 255) throw base::Error("avcC: more than 255 PPS");
  for (const auto& s : sps) {
    if (s.size() < 4)
      throw base::Error(base::sprintf("avcC: SPS of %d bytes is too short", s.size()));
    if (s.size() > 0xffff) throw base::Error("avcC: SPS too large");
  }
  for (const auto& p : pps) {
    if (p.empty()) throw base::Error("avcC: empty PPS");
    if (p.size() > 0xffff) throw base::Error("avcC: PPS too large");
  }
  Bytes out;
  PutU8(out, 1);
  PutU8(out, sps[0][1]);
  PutU8(out, sps[0][2]);
  PutU8(out, sps[0][3]);
  PutU8(out, 0xff);  // six reserved bits, lengthSizeMinusOne = 3
  PutU8(out, static_cast<std::uint8_t>(0xe0 | sps.size()));
  for (const auto& s : sps) {
    PutU16(out, static_cast<std::uint16_t>(s.size()));
    PutBytes(out, s);
  }
  PutU8(out, static_cast<std::uint8_t>(pps.size()));
  for (const auto& p : pps) {
    PutU16(out, static_cast<std::uint16_t>(p.size()));
    PutBytes(out, p);
  }
  if (avcExtensionProfile(sps[0][1])) {
    SPS info;
    try {
      info = ParseSPS(sps[0]);
    } catch (...) {
      base::rethrow_wrapped("avcC");
    }
    PutU8(out, static_cast<std::uint8_t>(0xfc | info.chroma_format_idc));
    PutU8(out, static_cast<std::uint8_t>(0xf8 | (info.bit_depth_luma - 8)));
    PutU8(out, static_cast<std::uint8_t>(0xf8 | (info.bit_depth_chroma - 8)));
    PutU8(out, 0);
  }
  return out;
}

AvcConfig ParseAvcC(ByteView rec) {
  auto need = [&](std::size_t pos, std::size_t n) {
    if (pos + n > rec.size()) throw base::Error("avcC: record ends early");
  };
  need(0, 6);
  AvcConfig c;
  c.version = rec[0];
  if (c.version != 1) throw base::Error(base::sprintf("avcC: unsupported version %d", c.version));
  c.profile = rec[1];
  c.profile_compatibility = rec[2];
  c.level = rec[3];
  c.length_size = (rec[4] & 3) + 1;
  if (c.length_size == 3) throw base::Error("avcC: unsupported length size 3");
  std::size_t pos = 6;
  auto readSets = [&](std::size_t count, std::vector<Bytes>& into) {
    for (std::size_t i = 0; i < count; ++i) {
      need(pos, 2);
      const std::size_t len = GetU16(&rec[pos]);
      pos += 2;
      need(pos, len);
      into.emplace_back(rec.begin() + static_cast<std::ptrdiff_t>(pos),
                        rec.begin() + static_cast<std::ptrdiff_t>(pos + len));
      pos += len;
    }
  };
  readSets(rec[5] & 0x1f, c.sps);
  need(pos, 1);
  const std::size_t pps_count = rec[pos++];
  readSets(pps_count, c.pps);
  if (avcExtensionProfile(c.profile) && rec.size() - pos >= 4) {
    c.has_extension = true;
    c.chroma_format = rec[pos] & 3;
    c.bit_depth_luma_minus8 = rec[pos + 1] & 7;
    c.bit_depth_chroma_minus8 = rec[pos + 2] & 7;
    const std::size_t ext_count = rec[pos + 3];
    pos += 4;
    readSets(ext_count, c.sps_ext);
  }
  return c;
}

}  // namespace korvanta::media
