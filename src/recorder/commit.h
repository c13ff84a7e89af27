// The Segment record and the commit marker: the JSON document beside each
// segment file that says how much of it is committed and describes it.
//
//   {"version":1,"segment":{"Active":true,"PoolID":"…","Path":"…",
//    "IndexPath":"…","Start":"…","End":"…","Bytes":1,"Frames":1,
//    "Keyframes":1,"audio":[[0,1500]]}}\n
//
// Times are RFC 3339 in the local zone with its offset; "audio" is left out
// when there are no ranges.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace korvanta::recorder {

// [start, end] in milliseconds from Segment::Start.
using AudioRange = std::array<std::int64_t, 2>;

// One segment file as reported at every commit and close.
struct Segment {
  bool Active = false;  // an interim commit of a file still being written
  std::string PoolID;
  std::string Path;        // relative to the pool root, begins with the camera id
  std::string IndexPath;   // relative to the pool root
  base::Time Start;        // the first keyframe
  base::Time End;          // end of the last fragment written
  std::int64_t Bytes = 0;  // file length up to the end of the last fragment
  std::int64_t Frames = 0;
  std::int64_t Keyframes = 0;  // one per fragment
  std::vector<AudioRange> Audio;

  friend bool operator==(const Segment&, const Segment&) = default;
};

// The marker in memory.
struct Commit {
  int Version = 0;
  recorder::Segment Segment;
};

inline constexpr int kCommitVersion = 1;
// Only this much of a marker is read.
inline constexpr std::size_t kMaxCommitBytes = 16385;

// The marker's path for a segment path: the extension of the last element
// (from its last ".") replaced by ".commit".
std::string CommitPath(std::string_view segment_path);

// The marker's text for a commit of seg (version 1), newline included.
std::string EncodeCommit(const Segment& seg);

// The segment of a marker's text. A text that does not decode as one JSON
// object of the marker's shape fails with the decoder's error; a marker
// with another version, Bytes, Frames or Keyframes not positive, or End not
// after Start: "неверная отметка фиксации архива"; anything but blanks after
// the value: "лишние данные в отметке фиксации".
Segment DecodeCommit(std::string_view text);

// DecodeCommit of the first kMaxCommitBytes of the marker of the segment
// at segment_path (a plain path). The open error of a missing marker comes
// back unchanged.
Segment ReadCommit(const std::string& segment_path);

}  // namespace korvanta::recorder
