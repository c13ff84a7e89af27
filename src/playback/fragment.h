// Reading recorded segment files back: a reader that walks one file's
// fragments (moof + mdat) up to the segment's confirmed size and yields the
// video frames of each with its audio attached, and the choice of the whole
// fragments that cover a time window.
//
// Nothing at or past the confirmed size is read: the recorder may still be
// writing behind it. All reads are positioned reads (pread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/eof.h"
#include "base/error.h"
#include "base/files.h"
#include "base/time.h"
#include "ingest/frame.h"
#include "media/bytes.h"
#include "playback/open.h"
#include "recorder/index.h"

namespace korvanta::playback {

// A moof, an mdat, or both together, at most this large.
inline constexpr std::int64_t kMaxFragmentBytes = 64LL << 20;
// The largest fragment read from the page cache on a caller's own thread
// (NextCached): a copy of 4 MiB takes well under a millisecond.
inline constexpr std::int64_t kCachedFragmentBytes = 4LL << 20;
// The most a derived view reads of one moof box.
inline constexpr std::uint32_t kMaxMoofBytes = 1u << 20;

// The clean end of a segment (no fragment pending), and an end inside one
// or before the confirmed size: base::ErrEOF ("EOF") and
// base::ErrUnexpectedEOF ("unexpected EOF").
using base::ErrEOF;
using base::ErrUnexpectedEOF;

inline const base::Sentinel ErrNoTimescale{"не задана тактовая частота"};
inline const base::Sentinel ErrBadBoundary{"повреждённая граница MP4"};
inline const base::Sentinel ErrFragmentWithoutData{"фрагмент без данных"};
inline const base::Sentinel ErrDataWithoutFragment{"данные без описания фрагмента"};
// "фрагмент превышает предел 67108864 байт"
inline const base::Sentinel ErrFragmentTooLarge{"фрагмент превышает предел"};
inline const base::Sentinel ErrNoVideoFrames{"во фрагменте нет видеокадров"};
// A decode time or duration whose instant does not fit the time range.
inline const base::Sentinel ErrTimeOutOfRange{"время кадра вне допустимого диапазона"};

// One archived video sample.
struct Frame {
  std::vector<ingest::AudioSample> Audio;  // Duration in ticks of the audio scale
  base::Time At;
  // NAL units each behind a 4-byte big-endian length, as stored; shares
  // the fragment's buffer and outlives the reader.
  ingest::Slice Payload;
  bool Keyframe = false;
  base::Duration Duration{0};
};

// The whole fragments that cover a window.
struct FragmentRange {
  std::int64_t Offset = 0;  // of the first fragment's moof
  std::int64_t Length = 0;  // to the end of the last fragment's mdat
  base::Time Start;         // of the first fragment
  base::Time End;           // end of the last fragment

  friend bool operator==(const FragmentRange&, const FragmentRange&) = default;
};

// Sequential reader of one segment file, owned by one task at a time.
class FragmentReader {
 public:
  FragmentReader() = default;
  FragmentReader(FragmentReader&&) noexcept = default;
  FragmentReader& operator=(FragmentReader&&) noexcept = default;
  ~FragmentReader() = default;  // closes the file, ignoring a close error

  // Timescale of the audio track; 0 leaves audio samples out. Set after
  // opening when audio is wanted.
  std::uint32_t AudioScale = 0;

  // The frames of the next fragment; ErrEOF at the clean end (again on
  // every later call). Other failures: see the sentinels above; failures of
  // reads and of the fragment parser come back unchanged.
  std::vector<Frame> Next();
  // The same when every byte it needs is in the page cache and the
  // fragment is at most most bytes; otherwise nothing (the position
  // unchanged), so a caller that must not wait for a disk, or hold its loop
  // for a long copy, can hand the read to a thread that may.
  std::optional<std::vector<Frame>> NextCached(std::int64_t most = kCachedFragmentBytes);
  // Closes the file; the close error is thrown. The frames already
  // answered stay valid.
  void Close();

  // The position of the next box to read, and of the moof of the fragment
  // most recently answered.
  std::int64_t Offset() const { return offset_; }
  std::int64_t FragmentOffset() const { return fragmentOffset_; }
  // The confirmed end.
  std::int64_t Size() const { return size_; }

 private:
  friend FragmentReader OpenSegmentWith(const base::Context&, const OpenFunc&,
                                        const std::string&, base::Time, std::uint32_t,
                                        base::Time, std::int64_t);
  // Next, or with cached only from the page cache and for a fragment of at
  // most most bytes: false then when a read would wait or the fragment is
  // larger.
  bool read(bool cached, std::int64_t most, std::vector<Frame>& out);
  std::vector<Frame> frames(media::Bytes&& buffer);

  base::Context ctx_;
  base::UniqueFd file_;
  std::string path_;  // for error texts
  base::Time start_;
  std::uint32_t scale_ = 0;
  std::int64_t offset_ = 0;
  std::int64_t size_ = 0;
  std::int64_t fragmentOffset_ = 0;
};

// Opens path through open. timescale is the video track's (TimeScaleWith);
// a seek time other than the zero time starts at the last fragment that
// begins at or before it, found through the segment's index (any trouble
// with the index starts at 0); limit is the confirmed size, 0 or less
// meaning the file's current size. A file shorter than the limit fails
// with ErrUnexpectedEOF; a timescale of 0 with ErrNoTimescale.
FragmentReader OpenSegmentWith(const base::Context& ctx, const OpenFunc& open,
                               const std::string& path, base::Time segment_start,
                               std::uint32_t timescale, base::Time seek, std::int64_t limit);
// The same with the plain file open and no seek time.
FragmentReader OpenSegmentLimit(const base::Context& ctx, const std::string& path,
                                base::Time segment_start, std::uint32_t timescale,
                                std::int64_t limit);

// Whether an index may be trusted for a file of the given confirmed size:
// not empty, entries in file order without overlap, each of positive size
// and duration, none past size, times never going back, every end time
// within the time range.
bool ValidIndex(const std::vector<recorder::IndexEntry>& entries, std::int64_t size);

// The fragments that cover [window_start, window_start + window): from the
// index when it is valid and ends exactly at the confirmed size, else by
// reading the fragments. ErrEOF when no fragment ends after window_start.
FragmentRange SelectRangeWith(const base::Context& ctx, const OpenFunc& open,
                              const std::string& path, base::Time segment_start,
                              std::uint32_t timescale, base::Time window_start,
                              base::Duration window, std::int64_t limit);

// Whether a stored H.264 sample (length-prefixed units) holds an IDR picture.
bool h264IDR(media::ByteView sample);

}  // namespace korvanta::playback
