// H.264 primitives: NAL unit types, emulation prevention, Annex B and
// length-prefixed framing, sequence and picture parameter sets, and the
// decoder configuration record (avcC) of ISO-BMFF files.
//
// Everything here reads untrusted camera data: malformed input gives a
// base::Error with a short English text, never a crash or an overread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "media/bytes.h"

namespace korvanta::media {

// NAL unit types (low five bits of the first byte).
enum NalType : std::uint8_t {
  kNalUnspecified = 0,
  kNalSlice = 1,
  kNalSliceA = 2,
  kNalSliceB = 3,
  kNalSliceC = 4,
  kNalIDR = 5,
  kNalSEI = 6,
  kNalSPS = 7,
  kNalPPS = 8,
  kNalAUD = 9,
  kNalEndOfSequence = 10,
  kNalEndOfStream = 11,
  kNalFiller = 12,
  kNalSPSExtension = 13,
  kNalPrefix = 14,
  kNalSubsetSPS = 15,
  kNalDepthPS = 16,
  kNalAuxiliarySlice = 19,
  kNalSliceExtension = 20,
  kNalSliceDepth = 21,
  // RTP payload structures (RFC 6184).
  kNalSTAPA = 24,
  kNalSTAPB = 25,
  kNalMTAP16 = 26,
  kNalMTAP24 = 27,
  kNalFUA = 28,
  kNalFUB = 29,
};

// The type of a NAL unit; 0 for an empty one.
inline std::uint8_t NaluType(ByteView nalu) { return nalu.empty() ? 0 : nalu[0] & 0x1f; }
// Whether some unit of the list has the type.
bool HasNaluType(std::span<const ByteView> nalus, std::uint8_t type);
bool HasNaluType(std::span<const Bytes> nalus, std::uint8_t type);
// Whether some unit is an IDR slice.
inline bool HasKeyframe(std::span<const ByteView> nalus) { return HasNaluType(nalus, kNalIDR); }
inline bool HasKeyframe(std::span<const Bytes> nalus) { return HasNaluType(nalus, kNalIDR); }

// Emulation prevention: the escaped NAL unit bytes to the raw RBSP (every
// 0x03 after two zero bytes dropped) and back.
Bytes RemoveEmulationPrevention(ByteView nalu);
Bytes AddEmulationPrevention(ByteView rbsp);

// --- framing ---

// Splits an Annex B byte stream at its 3- and 4-byte start codes. The units
// point into the input; trailing zero bytes before a start code and empty
// units are dropped. Data before the first start code is refused, unless it
// is all zero.
std::vector<ByteView> SplitAnnexB(ByteView stream);
// Joins units with 4-byte start codes.
Bytes JoinAnnexB(std::span<const ByteView> nalus);

// Each unit preceded by its length as a 4-byte big-endian number (the
// sample form of ISO-BMFF). An empty list, an empty unit or one of 4 GiB or
// more is refused.
void AppendLengthPrefixed(Bytes& out, std::span<const ByteView> nalus);
void AppendLengthPrefixed(Bytes& out, std::span<const Bytes> nalus);
Bytes LengthPrefixed(std::span<const ByteView> nalus);
// The units of length-prefixed data (length_size 1, 2 or 4), pointing into
// the input. A length that runs past the end is refused; a zero length gives
// no unit.
std::vector<ByteView> SplitLengthPrefixed(ByteView data, int length_size = 4);

Bytes AnnexBToLengthPrefixed(ByteView stream);
Bytes LengthPrefixedToAnnexB(ByteView data, int length_size = 4);

// --- parameter sets ---

struct SPS {
  std::uint8_t profile_idc = 0;
  std::uint8_t constraint_flags = 0;  // constraint_set0_flag is the top bit
  std::uint8_t level_idc = 0;
  std::uint32_t id = 0;

  std::uint32_t chroma_format_idc = 1;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  bool separate_colour_plane = false;
  std::uint32_t bit_depth_luma = 8;
  std::uint32_t bit_depth_chroma = 8;
  bool qpprime_y_zero_transform_bypass = false;
  bool scaling_matrix_present = false;

  std::uint32_t log2_max_frame_num = 4;
  std::uint32_t pic_order_cnt_type = 0;
  std::uint32_t log2_max_pic_order_cnt_lsb = 0;  // type 0 only
  bool delta_pic_order_always_zero = false;      // type 1 only
  std::int32_t offset_for_non_ref_pic = 0;
  std::int32_t offset_for_top_to_bottom_field = 0;
  std::uint32_t num_ref_frames_in_pic_order_cnt_cycle = 0;

  std::uint32_t max_num_ref_frames = 0;
  bool gaps_in_frame_num_allowed = false;
  std::uint32_t pic_width_in_mbs = 0;
  std::uint32_t pic_height_in_map_units = 0;
  bool frame_mbs_only = true;
  bool mb_adaptive_frame_field = false;
  bool direct_8x8_inference = false;

  bool frame_cropping = false;
  std::uint32_t crop_left = 0, crop_right = 0, crop_top = 0, crop_bottom = 0;

  // The displayed picture in pixels (cropping applied, both fields counted).
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool vui_present = false;
  bool aspect_ratio_present = false;
  std::uint8_t aspect_ratio_idc = 0;
  std::uint16_t sar_width = 0;  // 0 when unknown
  std::uint16_t sar_height = 0;
  bool video_signal_type_present = false;
  std::uint8_t video_format = 5;
  bool video_full_range = false;
  bool colour_description_present = false;
  std::uint8_t colour_primaries = 2, transfer_characteristics = 2, matrix_coefficients = 2;
  bool timing_info_present = false;
  std::uint32_t num_units_in_tick = 0;
  std::uint32_t time_scale = 0;
  bool fixed_frame_rate = false;
  bool bitstream_restriction = false;
  std::uint32_t max_num_reorder_frames = 0;
  std::uint32_t max_dec_frame_buffering = 0;

  bool ConstraintSet(int i) const { return i >= 0 && i < 8 && ((constraint_flags >> (7 - i)) & 1); }
  // Frames per second from the VUI timing (time_scale / (2 x
  // num_units_in_tick)); 0 when the stream does not tell.
  double FrameRate() const;
};

// Parses an SPS NAL unit (header byte included, emulation prevention still
// in place). A VUI cut short after its timing information still gives a
// result: nothing after it is needed and some cameras send it so.
SPS ParseSPS(ByteView nalu);

struct PPSIds {
  std::uint32_t pps_id = 0;
  std::uint32_t sps_id = 0;
};
// The two ids at the head of a PPS NAL unit.
PPSIds ParsePPSIds(ByteView nalu);

// --- decoder configuration record ---

struct AvcConfig {
  std::uint8_t version = 1;
  std::uint8_t profile = 0;
  std::uint8_t profile_compatibility = 0;
  std::uint8_t level = 0;
  int length_size = 4;
  std::vector<Bytes> sps;
  std::vector<Bytes> pps;
  // Present for the high profiles when the record carries it.
  bool has_extension = false;
  std::uint8_t chroma_format = 1;
  std::uint8_t bit_depth_luma_minus8 = 0;
  std::uint8_t bit_depth_chroma_minus8 = 0;
  std::vector<Bytes> sps_ext;
};

// The AVCDecoderConfigurationRecord (the body of an avcC box) for the given
// parameter sets, 4-byte lengths. Profile, compatibility and level come from
// the first SPS; the high profiles get the chroma and bit-depth extension.
Bytes BuildAvcC(std::span<const ByteView> sps, std::span<const ByteView> pps);
AvcConfig ParseAvcC(ByteView record);

}  // namespace korvanta::media
