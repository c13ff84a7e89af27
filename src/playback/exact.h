// Exact frames: the one recorded picture shown at an instant, decoded to a
// JPEG, after checking that its group decodes in order from its keyframe.
#pragma once

#include <cstdint>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/bytes.h"
#include "playback/fragment.h"

namespace korvanta::playback {

inline const base::Sentinel ErrExactFrameUnavailable{"exact frame is unavailable"};

struct exactSample {
  std::int64_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t duration = 0;
  std::uint64_t base = 0;
};

struct ExactFrame {
  base::Time FrameStart;
  base::Time FrameEnd;
  std::uint64_t DecodeTime = 0;
  int Index = 0;
  std::int64_t GOPOffset = 0;
  std::int64_t GOPLength = 0;
  base::Time GOPStart, GOPEnd;
  std::vector<exactSample> Samples;
};

struct exactGOP {
  std::uint64_t base = 0;
  std::uint64_t duration = 0;
  std::int64_t length = 0;
  std::vector<exactSample> samples;
};

// segment start + ticks / timescale, in integers, rounded down.
base::Time exactTime(base::Time start, std::uint64_t ticks, std::uint32_t timescale);

exactGOP readExactGOP(int fd, std::int64_t pos, std::int64_t end, std::uint32_t timescale);

ExactFrame ExactFramePlan(const base::Context& ctx, int fd, base::Time segment_start,
                          std::uint32_t timescale, const FragmentRange& range, base::Time at);

// One unsigned Exp-Golomb code of bits from *pos (in bits).
std::uint32_t exactUE(media::ByteView bits, std::size_t* pos);

media::Bytes ExactJPEG(const base::Context& ctx, media::ByteView init, int fd,
                       const ExactFrame& frame);

}  // namespace korvanta::playback
