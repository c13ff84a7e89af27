#include "playback/proxy.h"

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "base/eof.h"
#include "base/error.h"
#include "base/format.h"
#include "media/h264.h"
#include "media/mp4.h"
#include "media/mp4_reader.h"
#include "media/mp4_writer.h"
#include "playback/decoder.h"
#include "playback/fragment.h"
#include "playback/init.h"
#include "playback/metadata.h"
#include "playback/preview.h"

namespace korvanta::playback {
namespace {

constexpr std::size_t kMaxKeptBytes = 12u << 20;
constexpr std::size_t kProxyLimit = 4u << 20;
constexpr base::Duration kProxyBudget = std::chrono::seconds(12);

double secondsOf(base::Duration d) {
  return static_cast<double>(d.count() / 1'000'000'000) +
         static_cast<double>(d.count() % 1'000'000'000) / 1e9;
}

int usableCPUs() {
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) online = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int mask = CPU_COUNT(&set);
    if (mask > 0 && mask < online) return mask;
  }
  return static_cast<int>(online);
}

}  // namespace

ProxyQuality ParseProxyQuality(const std::string& text) {
  if (text.empty()) return "1080";
  if (text == "720" || text == "1080" || text == "source") return text;
  throw base::Error("proxy quality must be 720, 1080 or source");
}

proxyEncoding encoding(const ProxyQuality& q) {
  if (q == "720") return {1280, 720, 24, "800k"};
  if (q == "1080") return {1920, 1080, 24, "1600k"};
  if (q == "source") return {3840, 2160, 24, "2400k"};
  throw base::Error("unsupported proxy quality");
}

base::Time ProxyFrom(base::Time start, base::Time requested) {
  return requested - start >= base::Duration(1000001) ? requested : start;
}

std::unique_ptr<proxyInput> newProxyInput(const base::Context& ctx, media::ByteView init, int fd,
                                          int speed, std::int64_t offset, std::int64_t length) {
  const media::InitSegment parsed = media::ParseInit(init);
  if (!ValidTrackLayout(parsed.tracks) || parsed.tracks.front().track_id != 1 ||
      parsed.tracks.front().timescale == 0) {
    throw base::Error("proxy track");
  }
  const media::InitTrack& t = parsed.tracks.front();
  if (t.codec != media::FourCC("avc1") && t.codec != media::FourCC("avc3")) {
    throw base::Error("proxy sampling requires H264");
  }
  if (offset < 0 || length < 1 || length > kMaxFragmentBytes ||
      offset > std::numeric_limits<std::int64_t>::max() - length || (speed != 8 && speed != 16)) {
    throw base::Error("proxy input range");
  }
  auto in = std::make_unique<proxyInput>();
  in->ctx = ctx;
  in->source = fd;
  in->offset = offset;
  in->end = offset + length;
  in->scale = t.timescale;
  in->rate = speed;
  return in;
}

std::size_t proxyInput::Read(std::uint8_t* buf, std::size_t n) {
  if (n == 0) return 0;
  ctx.Check();
  if (pendingAt == pending.size()) {
    if (offset == end) return 0;  // the end of file
    pending = fragment();
    pendingAt = 0;
  }
  const std::size_t k = std::min(n, pending.size() - pendingAt);
  std::memcpy(buf, pending.data() + pendingAt, k);
  pendingAt += k;
  return k;
}

media::Bytes proxyInput::fragment() {
  if (end - offset < 16) throw base::Error(base::ErrUnexpectedEOF);
  media::Bytes head = readAt(source, offset, 8);
  const std::uint32_t moof_size = media::GetU32(head.data());
  if (media::FourCC(media::GetU32(head.data() + 4)) != media::FourCC("moof") || moof_size < 8 ||
      moof_size > kMaxMoofBytes || end - offset - moof_size < 8) {
    throw base::Error("proxy moof bounds");
  }
  const media::Bytes moof = readAt(source, offset, moof_size);
  const VideoMetadata m = videoMetadata(moof);
  head = readAt(source, offset + moof_size, 8);
  const std::uint32_t mdat_size = media::GetU32(head.data());
  if (media::FourCC(media::GetU32(head.data() + 4)) != media::FourCC("mdat") || mdat_size < 8 ||
      mdat_size > end - offset - moof_size) {
    throw base::Error("proxy mdat bounds");
  }
  const std::int64_t length = static_cast<std::int64_t>(moof_size) + mdat_size;
  const std::int64_t data_offset = m.trun.data_offset.value_or(0);
  if (data_offset < moof_size + 8 || data_offset > length) {
    throw base::Error("proxy payload offset");
  }
  const std::uint64_t base = m.tfdt;
  if (started && lastBase >= base) throw base::Error("proxy GOP discontinuity");

  std::vector<media::Bytes> kept_bytes;
  media::TrackRun run;
  run.track_id = 1;
  run.base_decode_time = base;
  std::uint64_t sum = 0, kept_sum = 0;
  std::size_t kept_total = 0;
  std::int64_t at = data_offset;
  bool first = true;
  for (const auto& e : m.trun.entries) {
    ctx.Check();
    const std::uint32_t d = (m.trun.flags & media::kTrunSampleDuration)
                                ? e.duration
                                : m.tfhd.default_sample_duration.value_or(0);
    const std::uint32_t s =
        (m.trun.flags & media::kTrunSampleSize) ? e.size : m.tfhd.default_sample_size.value_or(0);
    if (d == 0 || s == 0 || s > kMaxMetadataSample || at + s > length ||
        e.composition_offset != 0) {
      throw base::Error("proxy sample bounds/timing");
    }
    const bool keep = first || (rate == 8 && sum <= scale);
    if (keep) {
      kept_total += s;
      if (kept_total > kMaxKeptBytes) throw base::Error("proxy GOP payload limit");
      media::Bytes bytes = readAt(source, offset + at, s);
      const bool idr = h264IDR(bytes);
      if (first && !idr) throw base::Error("proxy GOP has no IDR");
      media::Sample sample;
      sample.duration = d;
      sample.flags = idr ? 0 : media::kSampleNonSync;
      run.samples.push_back(sample);
      kept_bytes.push_back(std::move(bytes));
      kept_sum += d;
    }
    first = false;
    sum += d;
    std::uint64_t t = 0;
    if (sum > 60ULL * scale || sum > std::numeric_limits<std::uint32_t>::max() ||
        __builtin_add_overflow(base, sum, &t)) {
      throw base::Error("proxy GOP duration limit");
    }
    at += s;
  }
  if (static_cast<std::uint64_t>(length) != m.length) {
    throw base::Error("proxy mdat sample mismatch");
  }
  run.samples.back().duration += static_cast<std::uint32_t>(sum - kept_sum);
  for (std::size_t i = 0; i < run.samples.size(); ++i) run.samples[i].payload = kept_bytes[i];
  if (!started) firstBase = base;
  if (base + sum - firstBase > 60ULL * scale) throw base::Error("proxy source duration limit");
  started = true;
  lastBase = base;
  offset += length;
  ++sequence;
  previewBuffer out;
  out.Write(media::BuildFragment(sequence, std::span(&run, 1)));
  return out.Take();
}

std::vector<std::string> proxyArgs(const proxyEncoding& e, int speed, int decoder_threads,
                                   int encoder_threads, double range_seconds, double trim_seconds,
                                   double output_seconds) {
  std::string filter = "setpts=PTS-STARTPTS,";
  if (speed == 8 || speed == 16) {
    filter += "fps=20:round=up,settb=1/90000,";
    trim_seconds = std::floor(trim_seconds * 20 + 1e-9) / 20;
  }
  filter += base::sprintf(
      "tpad=stop_mode=clone:stop_duration=%.9f,trim=start=%.9f,setpts=(PTS-STARTPTS)/%d,"
      "fps=12:round=up,scale=w='min(%d,iw)':h='min(%d,ih)':force_original_aspect_ratio="
      "decrease:force_divisible_by=2",
      range_seconds, trim_seconds, speed, e.width, e.height);
  return {"-hide_banner", "-loglevel", "error", "-max_alloc", "67108864", "-threads",
          std::to_string(decoder_threads), "-skip_loop_filter", "all", "-max_pixels", "9000000",
          "-probesize", "32768", "-analyzeduration", "1", "-fpsprobesize", "0", "-f", "mp4", "-i",
          "pipe:0", "-an", "-filter_threads", "1", "-vf", filter, "-threads",
          std::to_string(encoder_threads), "-c:v", "libx264", "-preset", "superfast", "-tune",
          "zerolatency", "-profile:v", "high", "-bf", "0", "-pix_fmt", "yuv420p", "-t",
          base::sprintf("%.9f", output_seconds), "-crf", std::to_string(e.crf), "-maxrate", e.rate,
          "-bufsize", e.rate, "-g", "36", "-keyint_min", "36", "-sc_threshold", "0", "-movflags",
          "+frag_keyframe+empty_moov+default_base_moof", "-video_track_timescale", "10000", "-f",
          "mp4", "pipe:1"};
}

media::Bytes VideoProxy(const base::Context& ctx, media::ByteView init, int fd, int speed,
                        const FragmentRange& range, base::Time requested,
                        const std::vector<ProxyQuality>& qualities) {
  if (qualities.size() > 1) throw base::Error("one proxy quality required");
  const proxyEncoding enc = encoding(qualities.empty() ? ProxyQuality("1080") : qualities[0]);
  const base::Duration duration = range.End - range.Start;
  const base::Time from = ProxyFrom(range.Start, requested);
  const base::Duration span = range.End - from;
  const base::Duration trim = from - range.Start;
  if (init.empty() || init.size() > static_cast<std::size_t>(kMaxInitBytes) || range.Offset < 0 ||
      range.Length < 1 || range.Length > kMaxFragmentBytes || span.count() <= 0 ||
      duration > std::chrono::seconds(60) ||
      (speed != 2 && speed != 4 && speed != 8 && speed != 16)) {
    throw base::Error("proxy input limit");
  }
  const base::Context run = ctx.WithTimeout(detail::DecoderBudget(kProxyBudget));
  struct cancel {
    const base::Context& c;
    ~cancel() { c.Cancel(); }
  } done{run};
  const int u = usableCPUs();
  const int dec = ((speed == 4 || speed == 8) && u >= 2) ? 2 : 1;
  const int encThreads = u >= 4 ? 2 : 1;
  const std::vector<std::string> args =
      proxyArgs(enc, speed, dec, encThreads, secondsOf(duration), secondsOf(trim),
                secondsOf(span) / speed);

  media::Bytes head;
  DecoderInput body;
  std::shared_ptr<proxyInput> sampled;
  if (speed == 2 || speed == 4) {
    head.assign(init.begin(), init.end());
    auto pos = std::make_shared<std::int64_t>(range.Offset);
    const std::int64_t end = range.Offset + range.Length;
    body = [fd, pos, end](std::uint8_t* buf, std::size_t n) -> std::size_t {
      const std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(n, end - *pos));
      if (k == 0) return 0;
      const ssize_t r = ::pread(fd, buf, k, static_cast<off_t>(*pos));
      if (r < 0) throw base::OSError("read", "", errno);
      if (r == 0) throw base::Error(base::ErrUnexpectedEOF);
      *pos += r;
      return static_cast<std::size_t>(r);
    };
  } else {
    sampled = newProxyInput(run, init, fd, speed, range.Offset, range.Length);
    head = VideoOnlyInit(init);
    body = [sampled](std::uint8_t* buf, std::size_t n) { return sampled->Read(buf, n); };
  }
  auto head_at = std::make_shared<std::size_t>(0);
  auto shared_head = std::make_shared<media::Bytes>(std::move(head));
  DecoderInput input = [shared_head, head_at, body](std::uint8_t* buf, std::size_t n) {
    if (*head_at < shared_head->size()) {
      const std::size_t k = std::min(n, shared_head->size() - *head_at);
      std::memcpy(buf, shared_head->data() + *head_at, k);
      *head_at += k;
      return k;
    }
    return body(buf, n);
  };
  media::Bytes out;
  try {
    out = runDecoder(run, args, input, kProxyLimit);
  } catch (...) {
    if (run.Done()) std::rethrow_exception(run.Err());
    base::rethrow_wrapped("proxy decoder");
  }
  return normalizeProxy(out, span, speed);
}

media::Bytes normalizeProxy(media::ByteView out, base::Duration span, int speed) {
  std::size_t pos = 0, init_end = 0;
  bool found = false;
  while (out.size() - pos >= 8) {
    const std::uint32_t size = media::GetU32(out.data() + pos);
    if (size < 8 || size > out.size() - pos) throw base::Error("proxy MP4 bounds");
    const media::FourCC type(media::GetU32(out.data() + pos + 4));
    if (type == media::FourCC("moof")) {
      init_end = pos;
      found = true;
      break;
    }
    if (type != media::FourCC("ftyp") && type != media::FourCC("moov")) {
      throw base::Error("proxy metadata");
    }
    pos += size;
  }
  if (!found) init_end = pos;
  const media::ByteView init = out.subspan(0, init_end);
  const media::InitSegment parsed = media::ParseInit(init);
  if (parsed.tracks.size() != 1 || parsed.tracks[0].timescale != 10000) {
    throw base::Error("proxy timescale");
  }
  // The fragments, up to a trailing mfra (written even to a pipe).
  std::vector<media::Fragment> frags;
  std::vector<media::Bytes> payloads;
  pos = init_end;
  std::size_t n = 0;
  while (out.size() - pos >= 8) {
    const std::uint32_t size = media::GetU32(out.data() + pos);
    if (size < 8 || size > out.size() - pos) throw base::Error("proxy MP4 bounds");
    const media::FourCC type(media::GetU32(out.data() + pos + 4));
    if (type == media::FourCC("mfra")) break;
    if (type != media::FourCC("moof")) throw base::Error("proxy metadata");
    const std::size_t moof_end = pos + size;
    if (out.size() - moof_end < 8) throw base::Error("proxy MP4 bounds");
    const std::uint32_t mdat = media::GetU32(out.data() + moof_end);
    if (mdat < 8 || mdat > out.size() - moof_end) throw base::Error("proxy MP4 bounds");
    media::Fragment f = media::ParseFragment(out.subspan(pos, size + mdat), parsed.trex);
    if (f.tracks.size() != 1 || f.tracks[0].track_id() != 1) throw base::Error("proxy tracks");
    n += f.tracks[0].samples.size();
    frags.push_back(std::move(f));
    pos = moof_end + mdat;
  }
  const double expected = secondsOf(span) / speed * 12;
  const std::int64_t T = span.count() / 100000;
  if (n < 1 || n > 362 || std::fabs(static_cast<double>(n) - expected) > 1.1 ||
      static_cast<std::int64_t>(n) > T) {
    throw base::Error(base::sprintf("proxy frame count %d for %.2f expected", n, expected));
  }
  media::Bytes result(init.begin(), init.end());
  std::uint64_t k = 0, prev_end = 0;
  for (const media::Fragment& f : frags) {
    const media::TrackFragment& tf = f.tracks[0];
    media::TrackRun run;
    run.track_id = tf.track_id();
    run.base_decode_time = prev_end;
    for (const auto& s : tf.samples) {
      if (s.composition_offset != 0) throw base::Error("proxy reordered frame");
      ++k;
      const std::uint64_t e = static_cast<std::uint64_t>(T) * k / n;
      media::Sample m;
      m.duration = static_cast<std::uint32_t>(e - prev_end);
      m.flags = s.flags;
      m.payload = s.payload;
      run.samples.push_back(m);
      prev_end = e;
    }
    previewBuffer buf;
    buf.Write(media::BuildFragment(f.sequence_number, std::span(&run, 1)));
    if (result.size() + buf.Data().size() > kProxyLimit) throw base::Error("proxy output limit");
    result.insert(result.end(), buf.Data().begin(), buf.Data().end());
  }
  return result;
}

std::pair<int, int> ProxyDimensions(media::ByteView proxy) {
  std::size_t pos = 0;
  for (;;) {
    if (proxy.size() - pos < 8) throw base::Error("proxy init missing");
    const std::uint32_t size = media::GetU32(proxy.data() + pos);
    if (size < 8 || size > proxy.size() - pos || pos + size > (1u << 20)) {
      throw base::Error("proxy init bounds");
    }
    const media::FourCC type(media::GetU32(proxy.data() + pos + 4));
    if (type != media::FourCC("ftyp") && type != media::FourCC("moov")) {
      throw base::Error("proxy init layout");
    }
    pos += size;
    if (type == media::FourCC("moov")) break;
  }
  const media::InitSegment parsed = media::ParseInit(proxy.subspan(0, pos));
  if (!ValidTrackLayout(parsed.tracks)) throw base::Error("proxy tracks");
  const media::InitTrack& t = parsed.tracks.front();
  if ((t.codec != media::FourCC("avc1") && t.codec != media::FourCC("avc3")) || !t.avc ||
      t.avc->sps.empty()) {
    throw base::Error("proxy H264 required");
  }
  const media::SPS sps = media::ParseSPS(t.avc->sps.front());
  if (sps.width < 1 || sps.height < 1 || sps.width > 3840 || sps.height > 2160) {
    throw base::Error("proxy picture bounds");
  }
  return {static_cast<int>(sps.width), static_cast<int>(sps.height)};
}

}  // namespace korvanta::playback
