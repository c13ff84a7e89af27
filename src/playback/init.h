// Initialisation segments of recorded files: where a segment's ftyp and
// moov lie, reading them within limits, the supported track layout, the
// video timescale, and a copy without the audio track.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "media/bytes.h"
#include "media/mp4_reader.h"
#include "playback/open.h"

namespace korvanta::playback {

// ftyp and moov together at most this large.
inline constexpr std::int64_t kMaxInitBytes = 1LL << 20;
// Everything package playback builds in memory, at most this large.
inline constexpr std::int64_t kPreviewBufferLimit = 5LL << 20;

inline const base::Sentinel ErrUnknownSegmentFormat{"неизвестный формат сегмента архива"};
inline const base::Sentinel ErrBadInit{"повреждённое или слишком большое описание дорожки"};
inline const base::Sentinel ErrUnsupportedInit{"неподдерживаемое описание дорожки архива"};
inline const base::Sentinel ErrUnsupportedLayout{"unsupported track layout"};

// The path holding a segment's initialisation: the segment itself when it
// begins with ftyp, shared_path (camera/role/init.mp4, not tested for
// existence) when it begins with moof; else ErrUnknownSegmentFormat. Open
// and read failures (a file under 8 bytes included) come back unchanged.
std::string SegmentInitPathWith(const OpenFunc& open, const std::string& segment_path,
                                const std::string& shared_path);
std::string SegmentInitPath(const std::string& segment_path, const std::string& shared_path);

// The bytes of the ftyp and moov at the start of path, exactly as stored,
// checked to hold a supported layout. Failures: "описание дорожки: %w"
// (open), "неполное описание дорожки: %w" (a header cut short), ErrBadInit,
// "разбор описания дорожки: %w", ErrUnsupportedInit.
media::Bytes InitBytesWith(const OpenFunc& open, const std::string& path);

// The timescale of the first track of the initialisation at path.
std::uint32_t TimeScaleWith(const OpenFunc& open, const std::string& path);
std::uint32_t TimeScale(const std::string& path);

// One or two tracks: track 1 with a timescale above 0, and optionally
// track 2 with supported AAC whose sample rate is its timescale.
bool ValidTrackLayout(const std::vector<media::InitTrack>& tracks);

// The initialisation with its video track only (the input itself when it
// has no other); ErrUnsupportedLayout for an unsupported layout.
media::Bytes VideoOnlyInit(media::ByteView init);

// A seekable in-memory output of at most kPreviewBufferLimit bytes.
class previewBuffer {
 public:
  // Writes at the position; "preview output limit" past the limit or
  // before 0. Bytes between the old end and the position become 0.
  std::size_t Write(media::ByteView b);
  // whence 0 (start), 1 (position), 2 (end); "invalid seek" for others,
  // "invalid output position" for a result below 0 or past the limit (the
  // position is still set, so a following Write fails).
  std::int64_t Seek(std::int64_t offset, int whence);

  const media::Bytes& Data() const { return data_; }
  media::Bytes Take() { return std::move(data_); }
  std::int64_t Position() const { return pos_; }

 private:
  media::Bytes data_;
  std::int64_t pos_ = 0;
};

}  // namespace korvanta::playback
