// Keyframe previews: keyframes picked every step of recording, each sent
// as a one-sample fragment held on screen until the next pick. Nothing is
// decoded; stored keyframe samples are copied.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "media/bytes.h"
#include "playback/open.h"

namespace korvanta::playback {

inline constexpr std::uint32_t kMaxPreviewSample = 4u << 20;
inline constexpr std::size_t kMaxPreviewFrames = 32;

struct PreviewFrame {
  base::Time At;
  base::Time To;
  std::int64_t Offset = 0;  // of the keyframe sample's bytes
  std::uint32_t Size = 0;
  std::uint64_t BaseTime = 0;  // ticks
  std::uint32_t Duration = 0;  // the hold in ticks once planned
};

// The fragment at offset (moof at offset, confirmed end end): the frame
// with Duration its summed sample durations and To its end, and the
// fragment's length.
std::pair<PreviewFrame, std::int64_t> previewFragment(int fd, std::int64_t offset,
                                                      std::int64_t end, std::uint32_t timescale,
                                                      base::Time segment_start);

// The keyframes to show for [window_start, window_start + window), one per
// step (2, 4, 8 or 16 s); 1 to 32 frames, or ErrEOF for an empty window.
std::vector<PreviewFrame> PreviewPlan(const base::Context& ctx, const OpenFunc& open,
                                      const std::string& path, base::Time segment_start,
                                      std::uint32_t timescale, base::Time window_start,
                                      base::Duration window, base::Duration step,
                                      std::int64_t confirmed);

using PreviewWrite = std::function<void(media::ByteView fragment)>;

// Hands each frame, as one fragment (sequence numbers from 1), to write.
void WritePreview(const base::Context& ctx, int fd, std::span<const PreviewFrame> frames,
                  const PreviewWrite& write);

// The fragment of one planned frame with its sequence number.
media::Bytes previewBytes(int fd, const PreviewFrame& frame, std::uint32_t sequence);

// Reads exactly n bytes at off of fd (ErrUnexpectedEOF when it ends first).
media::Bytes readAt(int fd, std::int64_t off, std::size_t n);

}  // namespace korvanta::playback
