#include "media/h264_dts.h"

#include "base/error.h"
#include "media/bits.h"

namespace korvanta::media {

std::uint64_t H264DecodeTime::Extract(const SPS& sps, ByteView slice, std::uint64_t pts) {
  if (slice.empty()) throw base::Error("h264: empty slice");
  const bool idr = NaluType(slice) == kNalIDR;
  const Bytes rbsp = RemoveEmulationPrevention(slice.subspan(1));
  BitReader r(rbsp);
  std::int64_t poc = 0;
  try {
    r.UE();  // first_mb_in_slice
    r.UE();  // slice_type
    r.UE();  // pic_parameter_set_id
    if (sps.separate_colour_plane) r.Bits(2);
    const std::uint32_t frame_num = r.Bits(static_cast<int>(sps.log2_max_frame_num));
    bool bottom = false;
    if (!sps.frame_mbs_only && r.Flag()) bottom = r.Flag();
    (void)bottom;
    if (idr) r.UE();  // idr_pic_id
    if (sps.pic_order_cnt_type == 0) {
      const std::uint32_t lsb = r.Bits(static_cast<int>(sps.log2_max_pic_order_cnt_lsb));
      const std::int64_t max = std::int64_t{1} << sps.log2_max_pic_order_cnt_lsb;
      std::int64_t msb = 0;
      if (!idr) {
        msb = prev_msb_;
        if (lsb < prev_lsb_ && prev_lsb_ - lsb >= max / 2) msb += max;
        else if (lsb > prev_lsb_ && lsb - prev_lsb_ > max / 2) msb -= max;
      }
      prev_msb_ = msb;
      prev_lsb_ = lsb;
      poc = msb + lsb;
    } else {
      // Type 2 follows decode order by construction; type 1 is treated alike
      // (its callers refuse it).
      poc = idr ? 0 : (prev_poc_.value_or(0) + 2);
      (void)frame_num;
    }
  } catch (const std::exception&) {
    base::rethrow_wrapped("h264: slice header");
  }
  if (idr) prev_poc_.reset();
  std::uint64_t dts = pts;
  // A picture shown before one decoded earlier: decoded at that earlier
  // picture's slot, not its own.
  if (prev_poc_ && poc <= *prev_poc_) dts = prev_pts_;
  prev_poc_ = poc;
  prev_pts_ = pts;
  return dts;
}

}  // namespace korvanta::media
