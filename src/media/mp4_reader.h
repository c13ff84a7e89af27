// Reading ISO-BMFF (MP4) data held in memory: a box walker that checks
// every size against the bytes it walks, lookups by path, decoders of the
// boxes readers need, and whole initialisation segments and fragments.
//
// Sizes come from files that may be damaged or hostile: a box that claims
// more bytes than its parent holds is refused with a clear error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/aac.h"
#include "media/bytes.h"
#include "media/h264.h"
#include "media/mp4.h"

namespace korvanta::media {

// One box inside the walked bytes.
struct Box {
  FourCC type;
  std::uint64_t offset = 0;       // of its first header byte, from the start of the root bytes
  std::uint32_t header_size = 0;  // 8, 16 with a 64-bit size, +16 for "uuid"
  std::uint64_t size = 0;         // header included
  ByteView data;                  // the whole box

  ByteView Payload() const { return data.subspan(header_size); }
};

// The bytes before the children of a container box: 8 for stsd and dref
// (version, flags, count), 4 for meta, 78 for visual and 28 for audio sample
// entries, 0 for the plain containers.
std::size_t ChildrenOffset(FourCC type);
// The children area of a box (its payload after ChildrenOffset); a payload
// shorter than that offset is refused.
ByteView Children(const Box& box);

// Iterates over the boxes laid end to end in a byte range. Size 0 means
// "to the end of the range"; size 1 announces a 64-bit size. A box whose
// size is below its header or beyond the range, or a header cut short, is
// refused (base::Error "mp4: ...").
class BoxIterator {
 public:
  // base_offset is the position of range within the root bytes, so that
  // Box::offset stays absolute.
  explicit BoxIterator(ByteView range, std::uint64_t base_offset = 0)
      : range_(range), base_(base_offset) {}
  // The next box into out; false at the end of the range.
  bool Next(Box& out);
  std::size_t Position() const { return pos_; }

 private:
  ByteView range_;
  std::uint64_t base_;
  std::size_t pos_ = 0;
};

// The boxes at the top level of a range.
std::vector<Box> ReadBoxes(ByteView range, std::uint64_t base_offset = 0);
// The children of a box.
std::vector<Box> ChildBoxes(const Box& box);

// A box header read from its first bytes, for readers that fetch boxes from
// a file piece by piece. head holds at least the 8 (or 16) header bytes
// available; available is how many bytes the box may span from its start.
struct BoxHeader {
  FourCC type;
  std::uint32_t header_size = 0;
  std::uint64_t size = 0;
};
// Needs 8 bytes, or 16 when the size field is 1; returns nullopt when head
// is too short to tell. Refuses sizes below the header or above available.
std::optional<BoxHeader> ParseBoxHeader(ByteView head, std::uint64_t available);

enum class WalkAction { kDescend, kSkip, kStop };
// Depth-first visit of every box; the visitor decides whether to descend
// into the box it is given (depth 0 at the top). Returns false when the
// visitor stopped the walk.
bool Walk(ByteView range, const std::function<WalkAction(const Box&, int depth)>& visit);

// The first box at a path of types separated by "/" ("moov/trak/mdia/mdhd"),
// depth first in file order.
std::optional<Box> FindBox(ByteView range, std::string_view path);
std::optional<Box> FindBox(const Box& parent, std::string_view path);
// Every box at the path ("moov/trak" gives all tracks).
std::vector<Box> FindBoxes(ByteView range, std::string_view path);
std::vector<Box> FindBoxes(const Box& parent, std::string_view path);

// --- decoders of single boxes (given the whole box) ---

struct FullBoxHeader {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
};

struct FileType {
  FourCC major_brand;
  std::uint32_t minor_version = 0;
  std::vector<FourCC> compatible_brands;
};
FileType ParseFtyp(const Box& box);

struct MovieHeader {
  std::uint8_t version = 0;
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
  std::uint32_t next_track_id = 0;
};
MovieHeader ParseMvhd(const Box& box);

struct TrackHeader {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  std::uint32_t track_id = 0;
  std::uint64_t duration = 0;
  std::int16_t alternate_group = 0;
  std::uint16_t volume = 0;  // 8.8 fixed point
  std::uint32_t width = 0;   // 16.16 fixed point
  std::uint32_t height = 0;
};
TrackHeader ParseTkhd(const Box& box);

struct MediaHeader {
  std::uint8_t version = 0;
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
  std::string language;  // three letters
};
MediaHeader ParseMdhd(const Box& box);

struct HandlerInfo {
  FourCC handler_type;
  std::string name;  // up to the first NUL
};
HandlerInfo ParseHdlr(const Box& box);

// The DecoderSpecificInfo of an esds box: the AudioSpecificConfig bytes for
// MPEG-4 audio.
struct EsDescriptor {
  std::uint16_t es_id = 0;
  std::uint8_t object_type_indication = 0;  // 0x40 for MPEG-4 audio
  std::uint8_t stream_type = 0;             // 5 for audio
  std::uint32_t buffer_size = 0;
  std::uint32_t max_bitrate = 0;
  std::uint32_t avg_bitrate = 0;
  Bytes decoder_specific_info;
};
EsDescriptor ParseEsds(const Box& box);

struct TrackExtends {
  std::uint32_t track_id = 0;
  std::uint32_t default_sample_description_index = 0;
  std::uint32_t default_sample_duration = 0;
  std::uint32_t default_sample_size = 0;
  std::uint32_t default_sample_flags = 0;
};
TrackExtends ParseTrex(const Box& box);

std::uint32_t ParseMfhd(const Box& box);  // the sequence number

struct TrackFragmentHeader {
  std::uint32_t flags = 0;
  std::uint32_t track_id = 0;
  std::optional<std::uint64_t> base_data_offset;
  std::optional<std::uint32_t> sample_description_index;
  std::optional<std::uint32_t> default_sample_duration;
  std::optional<std::uint32_t> default_sample_size;
  std::optional<std::uint32_t> default_sample_flags;
};
TrackFragmentHeader ParseTfhd(const Box& box);

std::uint64_t ParseTfdt(const Box& box);  // the base media decode time (version 0 or 1)

struct TrackRunEntry {  // fields absent from the box stay 0
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
  std::int64_t composition_offset = 0;  // signed in version 1
};
struct TrackRunBox {
  std::uint8_t version = 0;
  std::uint32_t flags = 0;
  std::optional<std::int32_t> data_offset;
  std::optional<std::uint32_t> first_sample_flags;
  std::vector<TrackRunEntry> entries;
};
// Refuses a sample count the box cannot hold.
TrackRunBox ParseTrun(const Box& box);

// --- whole structures ---

struct InitTrack {
  std::uint32_t track_id = 0;
  FourCC handler;  // "vide", "soun", ...
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
  std::string language;
  std::uint32_t width = 0;  // whole pixels from tkhd
  std::uint32_t height = 0;
  FourCC codec;  // the first sample entry: "avc1", "mp4a", ...
  // avc1/avc3: the picture size of the entry and its decoder configuration.
  std::uint16_t coded_width = 0;
  std::uint16_t coded_height = 0;
  Bytes avcc;  // the avcC body as stored
  std::optional<AvcConfig> avc;
  // mp4a: the entry's fields and the MPEG-4 audio configuration.
  std::uint16_t channel_count = 0;
  std::uint16_t sample_size = 0;
  std::uint32_t sample_rate = 0;           // whole Hz from the entry (0 above 65535)
  Bytes audio_config;                      // AudioSpecificConfig bytes as stored
  std::optional<AudioSpecificConfig> aac;  // absent when they do not parse
  std::uint32_t max_bitrate = 0;           // from btrt, else esds
  std::uint32_t avg_bitrate = 0;
};

struct InitSegment {
  std::optional<FileType> file_type;
  std::uint32_t movie_timescale = 0;
  std::vector<InitTrack> tracks;   // in file order
  std::vector<TrackExtends> trex;  // from mvex
  std::vector<Box> user_data;      // udta boxes directly under moov
};
// Parses an initialisation (optional ftyp, then moov; other top-level boxes
// are passed over). user_data points into the given bytes.
InitSegment ParseInit(ByteView data);

// One sample of a parsed fragment with every default resolved.
struct FragmentSample {
  std::uint64_t decode_time = 0;  // base decode time plus the earlier durations
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
  std::int64_t composition_offset = 0;
  std::uint64_t offset = 0;  // of its first byte, from the first byte of the moof
  ByteView payload;          // set by ParseFragment only

  bool NonSync() const { return (flags & kSampleNonSync) != 0; }
};

// One traf: several trun boxes are joined in order.
struct TrackFragment {
  TrackFragmentHeader header;
  bool has_decode_time = false;
  std::uint64_t base_decode_time = 0;
  std::vector<FragmentSample> samples;
  std::uint32_t track_id() const { return header.track_id; }
};

struct Fragment {
  std::uint32_t sequence_number = 0;
  std::uint64_t moof_size = 0;
  std::vector<TrackFragment> tracks;  // one per traf, in file order
};

// Parses a moof box given as the start of data. Sample defaults fall back
// from trun to tfhd to the matching trex. moof_position is where the moof
// lies in its file, for explicit base data offsets; offsets of the result
// are from the moof's first byte.
Fragment ParseMoof(ByteView data, std::span<const TrackExtends> trex = {},
                   std::uint64_t moof_position = 0);
// The same for a moof followed by its mdat (or any bytes that hold the
// samples): every sample must lie inside the mdat payload, and gets its
// payload view into data.
Fragment ParseFragment(ByteView data, std::span<const TrackExtends> trex = {},
                       std::uint64_t moof_position = 0);

}  // namespace korvanta::media
