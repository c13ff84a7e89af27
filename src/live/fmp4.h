// The fragmented MP4 of the live views: parameter sets from frames, the
// initialisation of a stream and one movie fragment per frame.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "camera/ring.h"
#include "ingest/frame.h"
#include "media/bytes.h"

namespace korvanta::live {

// The SPS and PPS found in frames; either may be missing.
struct ParamSets {
  std::optional<ingest::Slice> SPS;
  std::optional<ingest::Slice> PPS;
  bool Complete() const { return SPS && PPS; }
};

// Frames oldest first, units in order; after each frame the walk stops once
// both were found, so within the deciding frame the last of each wins.
ParamSets findParams(std::span<const camera::FramePtr> frames);
ParamSets findParams(const ingest::Frame& f);

// The pair a starting keyframe uses: its own when it carries an SPS, else the
// preroll's.
ParamSets startParams(const ingest::Frame& f, const ParamSets& preroll);

// ftyp + moov: H.264 as track 1 at 90 kHz, AAC as track 2 when audio is set.
media::Bytes initSegment(const ParamSets& ps, const ingest::AudioConfig* audio);

// What one stream carries from fragment to fragment.
struct FragmentState {
  ingest::AudioConfigPtr Audio;  // of the starting frame
  base::Time Base;               // PTS of the starting frame
  base::Time Last;               // PTS of the last frame written; zero before
  std::uint32_t Sequence = 0;    // the next one
};

// 90 kHz ticks from the last frame to pts when that gap is inside (0, 1 s),
// truncated; otherwise 3600 (40 ms).
std::uint32_t sampleDuration(base::Time last, base::Time pts);

// The moof + mdat of one frame; advances Last and Sequence. Throws what the
// sample or the box writer refuses.
media::Bytes fragment(FragmentState& st, const ingest::Frame& f);

// One frame's movie fragment as the pieces of one write: head holds a
// prefix, the moof, the mdat header and the 4-byte lengths of the units;
// parts are the whole in order, pointing into head and into the frame's own
// unit and audio bytes, which every viewer shares and nobody copies. The
// views stay valid while the frame lives and the object is not copied
// (moving keeps them).
struct FragmentParts {
  media::Bytes head;
  std::vector<std::string_view> parts;
  std::size_t size = 0;  // of all parts
};

// As fragment, with prefix (the message header of the WebSocket view)
// before the moof.
FragmentParts fragmentParts(FragmentState& st, const ingest::Frame& f, media::ByteView prefix = {});

}  // namespace korvanta::live
