// The strict parser of one recorded moof for the derived archive views:
// the video track fragment, checked to have the layout the recorder
// writes, and where the fragment's payload must end. Messages are English.
#pragma once

#include <cstdint>

#include "media/bytes.h"
#include "media/mp4_reader.h"

namespace korvanta::playback {

// Track fragments per moof at most (a 1 MiB moof holds no more).
inline constexpr std::size_t kMaxTrackFragments = 16384;
// A sample at most this large.
inline constexpr std::uint32_t kMaxMetadataSample = 4u << 20;

struct VideoMetadata {
  media::TrackFragmentHeader tfhd;
  std::uint64_t tfdt = 0;
  media::TrackRunBox trun;
  // From the first byte of the moof to the end of the last payload byte:
  // the moof size plus the mdat size for a fragment as recorded.
  std::uint64_t length = 0;
};

// moof is the whole box, header included. A run may hold as many samples
// as the recorder puts in one group (recorder::kMaxGopFrames).
VideoMetadata videoMetadata(media::ByteView moof);

}  // namespace korvanta::playback
