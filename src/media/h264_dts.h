// The decode time a picture's order count implies, for streams read
// without a decoder: a picture shown no later than every picture decoded
// after it since the last IDR is decoded at its own presentation time.
#pragma once

#include <cstdint>
#include <optional>

#include "media/bytes.h"
#include "media/h264.h"

namespace korvanta::media {

class H264DecodeTime {
 public:
  // au: the SPS and the leading bytes of the picture's first slice (header
  // byte included, emulation prevention in place). Answers the decode time
  // (equal to pts for a picture in output order), or throws on a header it
  // cannot read.
  std::uint64_t Extract(const SPS& sps, ByteView slice, std::uint64_t pts);

 private:
  std::optional<std::int64_t> prev_poc_;
  std::uint64_t prev_pts_ = 0;
  std::int64_t prev_msb_ = 0;
  std::uint32_t prev_lsb_ = 0;
};

}  // namespace korvanta::media
