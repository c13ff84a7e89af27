// Writing ISO-BMFF (MP4): a generic box builder with big-endian helpers,
// and the fragmented-MP4 initialisation and fragments the recorder, live
// view and archive views send out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/bytes.h"
#include "media/mp4.h"

namespace korvanta::media {

// Appends boxes to a buffer. Begin reserves a 32-bit size that End patches
// once the box is complete; a box that grows to 4 GiB or more gets a 64-bit
// size at End (its content moves 8 bytes, so positions taken inside it
// shift). Boxes nest; End closes the innermost.
class BoxWriter {
 public:
  explicit BoxWriter(Bytes& out) : out_(out) {}
  BoxWriter(const BoxWriter&) = delete;
  BoxWriter& operator=(const BoxWriter&) = delete;

  void Begin(FourCC type);
  // A full box: version and 24-bit flags after the header.
  void BeginFull(FourCC type, std::uint8_t version, std::uint32_t flags);
  void End();
  // Open boxes; 0 when every box is closed.
  std::size_t Depth() const { return open_.size(); }

  void U8(std::uint8_t v) { PutU8(out_, v); }
  void U16(std::uint16_t v) { PutU16(out_, v); }
  void U24(std::uint32_t v) { PutU24(out_, v); }
  void U32(std::uint32_t v) { PutU32(out_, v); }
  void U64(std::uint64_t v) { PutU64(out_, v); }
  void I16(std::int16_t v) { PutU16(out_, static_cast<std::uint16_t>(v)); }
  void I32(std::int32_t v) { PutU32(out_, static_cast<std::uint32_t>(v)); }
  void Type(FourCC c) { PutFourCC(out_, c); }
  void Raw(ByteView b) { PutBytes(out_, b); }
  void Zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  // The 3x3 identity matrix of movie and track headers.
  void IdentityMatrix();
  // A NUL-terminated text.
  void CString(std::string_view s);

  // Current length of the buffer, and a 32-bit value written at a position
  // taken earlier (for offsets known only later).
  std::size_t Position() const { return out_.size(); }
  void PatchU32(std::size_t pos, std::uint32_t v) { SetU32(out_.data() + pos, v); }

  Bytes& Buffer() { return out_; }

 private:
  Bytes& out_;
  std::vector<std::size_t> open_;
};

// Appends a box header for a box whose payload size is known: 8 bytes, or
// 16 with a 64-bit size when the box reaches 4 GiB.
void AppendBoxHeader(Bytes& out, FourCC type, std::uint64_t payload_size);
std::size_t BoxHeaderSize(std::uint64_t payload_size);

// --- initialisation ---

struct TrackConfig {
  enum class Kind { kVideo, kAudio };
  Kind kind = Kind::kVideo;
  std::uint32_t track_id = 0;
  std::uint32_t timescale = 0;
  // Video: picture size and the avcC body (AVCDecoderConfigurationRecord).
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  Bytes avcc;
  // Audio: the AudioSpecificConfig, the channel count and sample rate.
  Bytes audio_config;
  std::uint16_t channel_count = 0;
  std::uint32_t sample_rate = 0;
  // Maximum and average bit rate of the btrt box (and of esds for audio).
  std::uint32_t bitrate = 0;
};

// Track 1 at 90 kHz, size from the SPS, avcC of the parameter sets,
// bit rate 1,000,000.
TrackConfig VideoTrackConfig(ByteView sps, ByteView pps);
// Track 2 with the sample rate as timescale, bit rate 128,825.
TrackConfig AudioTrackConfig(ByteView audio_specific_config);

// Appends ftyp ("mp42", minor 1, brands "mp41" "mp42" "isom" "hlsf") and a
// moov with mvhd (timescale 1000), one trak per track and an mvex with one
// trex per track; user_data boxes (whole udta boxes) go at the end of moov.
void AppendInit(Bytes& out, std::span<const TrackConfig> tracks,
                std::span<const ByteView> user_data = {});
Bytes BuildInit(std::span<const TrackConfig> tracks, std::span<const ByteView> user_data = {});

// --- fragments ---

struct Sample {
  std::uint32_t duration = 0;
  std::uint32_t flags = 0;  // kSampleNonSync, or 0 for a sync sample
  std::int32_t composition_offset = 0;
  ByteView payload;  // the caller keeps the bytes alive until written
  // With payload left empty: the payload's size, for a caller that writes
  // the bytes itself after AppendFragmentHeader (from pieces, one writev).
  std::uint32_t size = 0;

  std::uint64_t PayloadSize() const { return payload.empty() ? size : payload.size(); }
};

struct TrackRun {
  std::uint32_t track_id = 0;
  std::uint64_t base_decode_time = 0;
  std::vector<Sample> samples;
};

// Appends a moof (mfhd with the sequence number, one traf per run: tfhd
// with default-base-is-moof, tfdt version 1, trun version 1 with data
// offset, durations and sizes, plus flags when a sample has any and
// composition offsets when one is not 0) and the mdat header, but not the
// payloads: the caller sends those after it, runs in order, samples in
// order (one writev). Refuses a run without samples and a payload total
// that data offsets cannot reach. Sample sizes are PayloadSize().
void AppendFragmentHeader(Bytes& out, std::uint32_t sequence, std::span<const TrackRun> runs);
// The same followed by the payloads (every sample must carry its payload).
void AppendFragment(Bytes& out, std::uint32_t sequence, std::span<const TrackRun> runs);
Bytes BuildFragment(std::uint32_t sequence, std::span<const TrackRun> runs);

}  // namespace korvanta::media
