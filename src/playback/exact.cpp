#include "playback/exact.h"

#include <limits>

#include "base/format.h"
#include "media/h264.h"
#include "media/h264_dts.h"
#include "media/mp4.h"
#include "media/mp4_reader.h"
#include "playback/decoder.h"
#include "playback/init.h"
#include "playback/metadata.h"
#include "playback/preview.h"

namespace korvanta::playback {
namespace {

constexpr std::size_t kExactImageLimit = 256 << 10;
constexpr base::Duration kExactBudget = std::chrono::seconds(12);

[[noreturn]] void exactError(const std::string& text) {
  throw base::Error(ErrExactFrameUnavailable, ErrExactFrameUnavailable.message() + ": " + text);
}

struct nalState {
  int slices = 0;
  bool idr = false;
  media::Bytes first;
};

void exactSampleSafe(const base::Context& ctx, int fd, const exactSample& s, bool first,
                     const media::InitTrack& track, const media::SPS& sps,
                     media::H264DecodeTime& dts) {
  ctx.Check();
  const media::AvcConfig& avc = *track.avc;
  nalState st;
  std::uint64_t pos = 0;
  while (pos < s.size) {
    ctx.Check();
    if (s.size - pos < 4) exactError("truncated AVCC");
    const media::Bytes len = readAt(fd, s.offset + static_cast<std::int64_t>(pos), 4);
    const std::uint32_t n = media::GetU32(len.data());
    pos += 4;
    if (n == 0 || n > s.size - pos) exactError("NAL bounds");
    const std::size_t lead = std::min<std::uint32_t>(n, 64);
    const media::Bytes head = readAt(fd, s.offset + static_cast<std::int64_t>(pos), lead);
    if (head[0] & 0x80) exactError("invalid H264 NAL header");
    const int type = head[0] & 0x1f;
    switch (type) {
      case 2: case 3: case 4: case 20: case 21:
        exactError("partitioned or multiview H264");
      case 7: case 8: {
        const auto& sets = type == 7 ? avc.sps : avc.pps;
        if (n > 4096 || sets.empty()) exactError("changed in-band H264 description");
        const media::Bytes whole = readAt(fd, s.offset + static_cast<std::int64_t>(pos), n);
        if (whole != sets.front()) exactError("changed in-band H264 description");
        break;
      }
      case 1: case 5: {
        const media::Bytes rbsp = media::RemoveEmulationPrevention(
            media::ByteView(head).subspan(1));
        std::size_t bit = 0;
        exactUE(rbsp, &bit);
        const std::uint32_t slice_type = exactUE(rbsp, &bit);
        if (slice_type > 9 || (slice_type % 5 != 0 && slice_type % 5 != 2) ||
            (type == 5 && slice_type % 5 != 2)) {
          exactError("reordered or unsupported H264 slice");
        }
        if (st.slices == 0) st.first = head;
        ++st.slices;
        if (type == 5) st.idr = true;
        break;
      }
      default:
        break;
    }
    pos += n;
  }
  if (st.slices == 0 || (first && !st.idr)) exactError("missing independently decodable GOP");
  if (s.base > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    exactError("timestamp overflow");
  }
  std::uint64_t got = 0;
  try {
    got = dts.Extract(sps, st.first, s.base);
  } catch (const std::exception&) {
    exactError("reordered H264 picture");
  }
  if (got != s.base) exactError("reordered H264 picture");
}

const char* const kExactArgs[] = {
    "-hide_banner", "-loglevel", "error", "-xerror", "-max_alloc", "67108864", "-threads", "1",
    "-max_pixels", "9000000", "-f", "mp4", "-i", "pipe:0", "-an", "-filter_threads", "1", "-vf"};
const char* const kExactTail[] = {"-frames:v", "1",     "-threads", "1",          "-c:v",
                                  "mjpeg",     "-q:v",  "12",       "-f",         "image2pipe",
                                  "pipe:1"};

}  // namespace

base::Time exactTime(base::Time start, std::uint64_t ticks, std::uint32_t timescale) {
  if (timescale == 0) exactError("zero timescale");
  const std::uint64_t secs = ticks / timescale;
  if (secs > 9223372036ULL) exactError("timestamp overflow");
  const std::uint64_t rem = (ticks % timescale) * 1'000'000'000ULL / timescale;
  const std::int64_t ns = static_cast<std::int64_t>(secs * 1'000'000'000ULL + rem);
  if (ns < 0) exactError("timestamp overflow");
  std::int64_t out = 0;
  if (__builtin_add_overflow(start.UnixNano(), ns, &out)) exactError("timestamp overflow");
  return base::Time::FromUnixNano(out);
}

std::uint32_t exactUE(media::ByteView bits, std::size_t* pos) {
  auto bit = [&]() -> std::uint32_t {
    if (*pos >= bits.size() * 8) exactError("truncated slice header");
    const std::uint32_t b = (bits[*pos / 8] >> (7 - *pos % 8)) & 1;
    ++*pos;
    return b;
  };
  int zeros = 0;
  while (bit() == 0) {
    if (++zeros == 32) exactError("slice header overflow");
  }
  std::uint32_t v = 0;
  for (int i = 0; i < zeros; ++i) v = (v << 1) | bit();
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + v);
}

exactGOP readExactGOP(int fd, std::int64_t pos, std::int64_t end, std::uint32_t timescale) {
  if (end - pos < 16) exactError("truncated GOP");
  media::Bytes head = readAt(fd, pos, 8);
  const std::uint32_t moof_size = media::GetU32(head.data());
  if (media::FourCC(media::GetU32(head.data() + 4)) != media::FourCC("moof") || moof_size < 8 ||
      moof_size > kMaxMoofBytes || end - pos - moof_size < 8) {
    exactError("moof bounds");
  }
  const media::Bytes moof = readAt(fd, pos, moof_size);
  VideoMetadata m;
  try {
    m = videoMetadata(moof);
  } catch (const std::exception& e) {
    exactError(e.what());
  }
  head = readAt(fd, pos + moof_size, 8);
  const std::uint32_t mdat_size = media::GetU32(head.data());
  const std::int64_t length = static_cast<std::int64_t>(moof_size) + mdat_size;
  const std::int64_t data_offset = m.trun.data_offset.value_or(0);
  if (media::FourCC(media::GetU32(head.data() + 4)) != media::FourCC("mdat") || mdat_size < 8 ||
      mdat_size > end - pos - moof_size || data_offset < moof_size + 8 || data_offset > length) {
    exactError("mdat bounds");
  }
  exactGOP g;
  g.base = m.tfdt;
  g.length = length;
  std::uint64_t sum = 0;
  std::int64_t at = data_offset;
  for (const auto& e : m.trun.entries) {
    const std::uint32_t d = (m.trun.flags & media::kTrunSampleDuration)
                                ? e.duration
                                : m.tfhd.default_sample_duration.value_or(0);
    const std::uint32_t s =
        (m.trun.flags & media::kTrunSampleSize) ? e.size : m.tfhd.default_sample_size.value_or(0);
    if (d == 0 || s == 0 || s > kMaxMetadataSample || at + s > length ||
        e.composition_offset != 0) {
      exactError("unsupported sample timing/bounds");
    }
    std::uint64_t t = 0;
    if (__builtin_add_overflow(g.base, sum, &t)) exactError("sample time overflow");
    g.samples.push_back({pos + at, s, d, t});
    at += s;
    sum += d;
    if (sum > 60ULL * timescale) exactError("GOP exceeds 60 seconds");
  }
  g.duration = sum;
  if (static_cast<std::uint64_t>(length) != m.length) exactError("sample payload mismatch");
  return g;
}

ExactFrame ExactFramePlan(const base::Context& ctx, int fd, base::Time segment_start,
                          std::uint32_t timescale, const FragmentRange& range, base::Time at) {
  if (range.Offset < 0 || range.Length < 1 || range.Length > kMaxFragmentBytes ||
      range.Offset > std::numeric_limits<std::int64_t>::max() - range.Length || timescale == 0) {
    exactError("input bounds");
  }
  const std::int64_t end = range.Offset + range.Length;
  std::int64_t pos = range.Offset;
  while (pos < end) {
    ctx.Check();
    exactGOP g = readExactGOP(fd, pos, end, timescale);
    const base::Time gs = exactTime(segment_start, g.base, timescale);
    const base::Time ge = exactTime(segment_start, g.base + g.duration, timescale);
    if (at >= gs && at < ge) {
      for (std::size_t i = 0; i < g.samples.size(); ++i) {
        const exactSample& s = g.samples[i];
        const base::Time fs = exactTime(segment_start, s.base, timescale);
        const base::Time fe = exactTime(segment_start, s.base + s.duration, timescale);
        if (fs <= at && fe > at) {
          ExactFrame f;
          f.FrameStart = fs;
          f.FrameEnd = fe;
          f.DecodeTime = s.base;
          f.Index = static_cast<int>(i);
          f.GOPOffset = pos;
          f.GOPLength = g.length;
          f.GOPStart = gs;
          f.GOPEnd = ge;
          f.Samples = std::move(g.samples);
          return f;
        }
      }
    }
    pos += g.length;
  }
  exactError("no sample covers requested position");
}

media::Bytes ExactJPEG(const base::Context& ctx, media::ByteView init, int fd,
                       const ExactFrame& frame) {
  if (init.empty() || init.size() > static_cast<std::size_t>(kMaxInitBytes) ||
      frame.GOPLength < 1 || frame.GOPLength > kMaxFragmentBytes || frame.Index < 0 ||
      static_cast<std::size_t>(frame.Index) >= frame.Samples.size()) {
    exactError("input limits");
  }
  const base::Context run = ctx.WithTimeout(detail::DecoderBudget(kExactBudget));
  struct cancel {
    const base::Context& c;
    ~cancel() { c.Cancel(); }
  } done{run};
  const media::InitSegment parsed = media::ParseInit(init);
  if (!ValidTrackLayout(parsed.tracks) || parsed.tracks.front().track_id != 1) {
    exactError("track layout");
  }
  const media::InitTrack& track = parsed.tracks.front();
  if ((track.codec != media::FourCC("avc1") && track.codec != media::FourCC("avc3")) ||
      !track.avc || track.avc->sps.empty()) {
    exactError("H264 required");
  }
  const media::SPS sps = media::ParseSPS(track.avc->sps.front());
  if (!sps.frame_mbs_only || sps.separate_colour_plane || sps.pic_order_cnt_type == 1 ||
      sps.width < 1 || sps.width > 8192 || sps.height < 1 || sps.height > 8192 ||
      static_cast<std::uint64_t>(sps.width) * sps.height > 9000000 || sps.bit_depth_luma != 8 ||
      sps.bit_depth_chroma != 8) {
    exactError("unsupported native picture");
  }
  media::H264DecodeTime dts;
  for (std::size_t i = 0; i < frame.Samples.size(); ++i) {
    exactSampleSafe(run, fd, frame.Samples[i], i == 0, track, sps, dts);
  }
  std::vector<std::string> args(std::begin(kExactArgs), std::end(kExactArgs));
  args.push_back(base::sprintf("select=eq(n\\,%d)", frame.Index));
  args.insert(args.end(), std::begin(kExactTail), std::end(kExactTail));
  // The group is read into memory: at most 64 MiB, reserved by the caller.
  media::Bytes input(init.begin(), init.end());
  const media::Bytes gop = readAt(fd, frame.GOPOffset, static_cast<std::size_t>(frame.GOPLength));
  input.insert(input.end(), gop.begin(), gop.end());
  media::Bytes out;
  try {
    out = runDecoder(run, args, BytesInput(input), kExactImageLimit);
  } catch (...) {
    if (run.Done()) std::rethrow_exception(run.Err());
    const std::string m = base::message(std::current_exception());
    throw base::Error(ErrExactFrameUnavailable,
                      ErrExactFrameUnavailable.message() + ": decoder: " + m);
  }
  if (out.empty()) exactError("empty decoded frame");
  if (run.Done()) std::rethrow_exception(run.Err());
  return out;
}

}  // namespace korvanta::playback
