// Frames: one H.264 access unit with a wall-clock time and the AAC audio
// that arrived since the previous picture; and the helpers that turn frames
// into fragmented-MP4 samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/time.h"
#include "media/aac.h"
#include "media/bytes.h"
#include "media/mp4_writer.h"

namespace korvanta::ingest {

// A read-only piece of a shared buffer. Copies share the bytes, so a frame
// can be copied (or fanned out) without copying its payload.
class Slice {
 public:
  Slice() = default;
  // The whole of an owned buffer.
  explicit Slice(media::Bytes bytes);
  // Part of a shared buffer; off + len must lie inside it.
  Slice(std::shared_ptr<const media::Bytes> buf, std::size_t off, std::size_t len);
  // Part of a payload block (NewPayloadBlock); off + len must lie inside it.
  Slice(std::shared_ptr<const std::uint8_t[]> block, std::size_t off, std::size_t len);

  const std::uint8_t* data() const { return p_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  std::uint8_t operator[](std::size_t i) const { return p_[i]; }
  media::ByteView view() const { return {p_, n_}; }
  operator media::ByteView() const { return view(); }  // NOLINT(google-explicit-constructor)

 private:
  std::shared_ptr<const void> owner_;  // keeps the bytes alive
  const std::uint8_t* p_ = nullptr;
  std::size_t n_ = 0;
};

// A block of n payload bytes (not initialised) whose bytes and reference
// count are one allocation. Released blocks go straight back to the heap:
// a pool of them held blocks that fit only payloads of their own size, on
// top of the heap's free space, and none of it went back to the system.
std::shared_ptr<std::uint8_t[]> NewPayloadBlock(std::size_t n);

// The stream's audio configuration (an MPEG-4 AudioSpecificConfig).
struct AudioConfig {
  media::AudioSpecificConfig AAC;

  // The fragmented-MP4 track of the audio: ID 2, time scale = sample rate.
  media::TrackConfig Track() const;
};
using AudioConfigPtr = std::shared_ptr<const AudioConfig>;

// Both absent, or both present with every member equal.
bool Equal(const AudioConfig* a, const AudioConfig* b);
inline bool Equal(const AudioConfigPtr& a, const AudioConfigPtr& b) {
  return Equal(a.get(), b.get());
}

// AAC LC, no extension, 1024-sample frames, 8000..96000 Hz, mono or stereo.
bool SupportedAudioConfig(const AudioConfig* c);

struct AudioSample {
  base::Time PTS;      // wall-clock time of the first sample
  Slice Payload;       // raw AAC access unit (no ADTS), 1..65536 bytes
  std::uint32_t Duration = 1024;  // in samples at the stream's rate
};

struct Frame {
  AudioConfigPtr AudioConfig;     // absent unless audio keeps arriving
  std::vector<AudioSample> Audio;  // accepted since the previous frame
  base::Time PTS;
  std::vector<Slice> NALUs;        // raw units in decoding order, never empty
  bool Keyframe = false;           // an IDR unit is present
  std::int64_t Bytes = 0;          // NAL plus audio payload bytes
  bool Discontinuity = false;      // first after a (re)connect, or a clock jump
};

// What a frame is charged against byte budgets and queue limits.
std::int64_t FrameMemoryCost(const Frame& f);

// NAL unit helpers.
inline std::uint8_t naluType(media::ByteView n) { return n.empty() ? 0 : n[0] & 0x1f; }
bool hasType(std::span<const Slice> nalus, std::uint8_t type);
inline bool hasKeyframe(std::span<const Slice> nalus) { return hasType(nalus, 5); }

// A fragment-writer sample with the bytes it points at. Moving keeps the
// view valid (the buffer moves with it); do not copy it.
struct OwnedSample {
  media::Sample sample;
  media::Bytes payload;
};

// One video sample: the units each preceded by a 4-byte big-endian length,
// composition offset 0, non-sync unless keyframe. Throws what the length
// prefixing refuses (an empty unit, for one).
OwnedSample VideoSample(std::span<const Slice> nalus, std::uint32_t duration, bool keyframe);

// The audio part tracks of one fragment; origin is the wall-clock time of
// decode time 0. Samples point at the frames' payloads.
std::vector<media::TrackRun> AudioTracks(std::span<const AudioSample> samples, base::Time origin,
                                         std::uint32_t sample_rate);

// A span in ticks of a rate, rounded down; 0 for spans of 0 or less.
std::uint64_t MediaTicks(base::Duration span, std::uint32_t rate);
// RTP ticks at a clock rate as a span, truncating toward zero; 0 for a rate
// of 0 or less.
base::Duration RTPDuration(std::int64_t ticks, std::int64_t rate);

}  // namespace korvanta::ingest
