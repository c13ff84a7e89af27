#include "playback/preview.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "base/eof.h"
#include "base/error.h"
#include "base/files.h"
#include "base/ticks.h"
#include "media/mp4.h"
#include "media/mp4_writer.h"
#include "playback/fragment.h"
#include "playback/init.h"
#include "playback/metadata.h"
#include "recorder/index.h"

namespace korvanta::playback {
namespace {

constexpr std::size_t kMaxIndexRead = 4u << 20;
constexpr std::size_t kMaxIndexEntries = 100000;
constexpr std::uint32_t kLargeKeyframe = 128u << 10;

base::Duration seconds(double s) { return base::Duration(static_cast<std::int64_t>(s * 1e9)); }

std::uint32_t sampleSize(const VideoMetadata& m, const media::TrackRunEntry& e) {
  return (m.trun.flags & media::kTrunSampleSize) ? e.size : m.tfhd.default_sample_size.value_or(0);
}
std::uint32_t sampleDuration(const VideoMetadata& m, const media::TrackRunEntry& e) {
  return (m.trun.flags & media::kTrunSampleDuration) ? e.duration
                                                     : m.tfhd.default_sample_duration.value_or(0);
}

std::vector<recorder::IndexEntry> usableIndex(const OpenFunc& open, const std::string& path,
                                              std::int64_t confirmed) {
  std::vector<recorder::IndexEntry> entries;
  try {
    base::UniqueFd fd = open(recorder::IndexPath(path));
    std::size_t left = kMaxIndexRead;
    const int f = fd.Get();
    entries = recorder::ReadIndex([f, &left](char* buf, std::size_t n) -> std::size_t {
      n = std::min(n, left);
      if (n == 0) return 0;
      for (;;) {
        const ssize_t r = ::read(f, buf, n);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw base::OSError("read", "", errno);
        left -= static_cast<std::size_t>(r);
        return static_cast<std::size_t>(r);
      }
    });
  } catch (const std::exception&) {
    return {};
  }
  while (!entries.empty() && static_cast<std::int64_t>(entries.back().Offset + entries.back().Size) >
                                 confirmed) {
    entries.pop_back();
  }
  if (!ValidIndex(entries, confirmed) ||
      static_cast<std::int64_t>(entries.back().Offset + entries.back().Size) != confirmed) {
    return {};
  }
  return entries;
}

}  // namespace

media::Bytes readAt(int fd, std::int64_t off, std::size_t n) {
  media::Bytes b(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, b.data() + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      throw base::OSError("read", "", errno);
    }
    if (r == 0) throw base::Error(base::ErrUnexpectedEOF);
    got += static_cast<std::size_t>(r);
  }
  return b;
}

std::pair<PreviewFrame, std::int64_t> previewFragment(int fd, std::int64_t offset,
                                                      std::int64_t end, std::uint32_t timescale,
                                                      base::Time segment_start) {
  if (offset < 0 || end - offset < 8) throw base::Error(base::ErrUnexpectedEOF);
  media::Bytes head = readAt(fd, offset, 8);
  const std::uint32_t moof_size = media::GetU32(head.data());
  if (media::FourCC(media::GetU32(head.data() + 4)) != media::FourCC("moof") || moof_size < 8 ||
      moof_size > kMaxMoofBytes || end - offset - moof_size < 8) {
    throw base::Error("invalid preview moof");
  }
  const media::Bytes moof = readAt(fd, offset, moof_size);
  const VideoMetadata m = videoMetadata(moof);
  head = readAt(fd, offset + moof_size, 8);
  const std::uint32_t mdat_size = media::GetU32(head.data());
  if (media::FourCC(media::GetU32(head.data() + 4)) != media::FourCC("mdat") || mdat_size < 8 ||
      mdat_size > end - offset - moof_size ||
      static_cast<std::uint64_t>(moof_size) + mdat_size != m.length) {
    throw base::Error("invalid preview mdat");
  }
  const std::int64_t length = static_cast<std::int64_t>(moof_size) + mdat_size;
  const std::int64_t data_offset = m.trun.data_offset.value_or(0);
  const std::uint32_t first = sampleSize(m, m.trun.entries.front());
  if (first < 1 || first > kMaxPreviewSample || data_offset < moof_size + 8 ||
      data_offset + first > length) {
    throw base::Error("invalid preview sample offset/size");
  }
  if (m.trun.entries.front().composition_offset != 0) {
    throw base::Error("preview needs zero composition offset");
  }
  std::uint64_t sizes = 0, durations = 0;
  for (const auto& e : m.trun.entries) {
    const std::uint32_t d = sampleDuration(m, e), s = sampleSize(m, e);
    if (d == 0 || s == 0) throw base::Error("invalid preview sample");
    sizes += s;
    durations += d;
  }
  if (sizes > static_cast<std::uint64_t>(length - data_offset) ||
      durations > std::numeric_limits<std::uint32_t>::max() || timescale == 0) {
    throw base::Error("invalid preview duration/payload");
  }
  const std::uint64_t base = m.tfdt;
  // Divided, not multiplied: the product may itself overflow.
  if (base / timescale > 9223372036ULL ||
      (base / timescale == 9223372036ULL && base % timescale != 0)) {
    throw base::Error("preview time overflow");
  }
  PreviewFrame f;
  const auto at = base::AddChecked(segment_start, seconds(static_cast<double>(base) / timescale));
  const auto to =
      at ? base::AddChecked(*at, seconds(static_cast<double>(durations) / timescale)) : std::nullopt;
  if (!to) throw base::Error("preview time overflow");
  f.At = *at;
  f.To = *to;
  f.Offset = offset + data_offset;
  f.Size = first;
  f.BaseTime = base;
  f.Duration = static_cast<std::uint32_t>(durations);
  return {f, length};
}

std::vector<PreviewFrame> PreviewPlan(const base::Context& ctx, const OpenFunc& open,
                                      const std::string& path, base::Time segment_start,
                                      std::uint32_t timescale, base::Time window_start,
                                      base::Duration window, base::Duration step,
                                      std::int64_t confirmed) {
  using namespace std::chrono_literals;
  if (timescale == 0 || confirmed <= 0 || window < 1ns || window > 120s ||
      (step != 2s && step != 4s && step != 8s && step != 16s)) {
    throw base::Error("invalid preview range");
  }
  base::UniqueFd file = open(path);
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0) throw base::OSError("stat", path, errno);
  if (st.st_size < confirmed) throw base::Error(base::ErrUnexpectedEOF);
  const int fd = file.Get();

  std::vector<recorder::IndexEntry> index = usableIndex(open, path, confirmed);
  if (index.empty()) {
    std::int64_t pos = 0;
    while (pos < confirmed) {
      ctx.Check();
      if (confirmed - pos < 8) throw base::Error(base::ErrUnexpectedEOF);
      const media::Bytes head = readAt(fd, pos, 8);
      const std::uint32_t size = media::GetU32(head.data());
      if (size < 8 || size > confirmed - pos) throw base::Error("invalid archive box");
      if (media::FourCC(media::GetU32(head.data() + 4)) != media::FourCC("moof")) {
        pos += size;
        continue;
      }
      auto [f, length] = previewFragment(fd, pos, confirmed, timescale, segment_start);
      recorder::IndexEntry e;
      e.PTS = f.At;
      e.Offset = static_cast<std::uint64_t>(pos);
      e.Size = static_cast<std::uint32_t>(length);
      e.Duration = f.To - f.At;
      index.push_back(e);
      if (index.size() > kMaxIndexEntries) throw base::Error("preview index limit");
      pos += length;
    }
  }
  if (index.empty()) throw base::Error(base::ErrEOF);

  const base::Time window_end = window_start + window;
  std::size_t first = 0;
  for (std::size_t i = 0; i < index.size(); ++i) {
    if (index[i].PTS <= window_start) first = i;
  }
  base::Time stop = index.back().PTS + index.back().Duration;
  for (std::size_t i = first; i < index.size(); ++i) {
    if (index[i].PTS >= window_end) {
      stop = index[i].PTS;
      break;
    }
  }
  if (stop <= window_start) throw base::Error(base::ErrEOF);

  std::vector<PreviewFrame> frames;
  for (std::size_t i = first; i < index.size() && index[i].PTS < stop; ++i) {
    ctx.Check();
    if (!frames.empty()) {
      const PreviewFrame& last = frames.back();
      base::Duration spacing = step;
      if (last.Size > kLargeKeyframe) {
        spacing = base::Duration(static_cast<std::int64_t>(
            static_cast<double>(step.count()) * last.Size / kLargeKeyframe));
      }
      if (index[i].PTS - last.At < spacing) continue;
    }
    auto [f, length] = previewFragment(fd, static_cast<std::int64_t>(index[i].Offset), confirmed,
                                       timescale, segment_start);
    (void)length;
    const base::Duration diff = f.At - index[i].PTS;
    if (diff > 1ms || diff < -1ms) throw base::Error("preview index time mismatch");
    if (frames.size() == kMaxPreviewFrames) throw base::Error("preview frame limit");
    if (!frames.empty()) frames.back().To = f.At;
    frames.push_back(f);
  }
  if (frames.empty()) throw base::Error(base::ErrEOF);
  frames.back().To = stop;
  for (PreviewFrame& f : frames) {
    const base::Duration d = f.To - f.At;
    const double secs = static_cast<double>(d.count() / 1'000'000'000) +
                        static_cast<double>(d.count() % 1'000'000'000) / 1e9;
    const double hold = secs * timescale;
    if (hold <= 0 || hold > 4294967295.0) throw base::Error("preview hold overflow");
    f.Duration = static_cast<std::uint32_t>(std::round(hold));
  }
  return frames;
}

media::Bytes previewBytes(int fd, const PreviewFrame& f, std::uint32_t sequence) {
  if (f.Size == 0 || f.Size > kMaxPreviewSample) throw base::Error("preview sample limit");
  const media::Bytes sample = readAt(fd, f.Offset, f.Size);
  if (!h264IDR(sample)) throw base::Error("preview sample is not an H264 IDR");
  media::TrackRun run;
  run.track_id = 1;
  run.base_decode_time = f.BaseTime;
  media::Sample s;
  s.duration = f.Duration;
  s.payload = sample;
  run.samples.push_back(s);
  previewBuffer out;
  out.Write(media::BuildFragment(sequence, std::span(&run, 1)));
  return out.Take();
}

void WritePreview(const base::Context& ctx, int fd, std::span<const PreviewFrame> frames,
                  const PreviewWrite& write) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    ctx.Check();
    write(previewBytes(fd, frames[i], static_cast<std::uint32_t>(i + 1)));
  }
}

}  // namespace korvanta::playback
