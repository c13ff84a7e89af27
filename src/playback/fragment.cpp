#include "playback/fragment.h"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/format.h"
#include "base/ticks.h"
#include "media/mp4_reader.h"

namespace korvanta::playback {
namespace {

// Reads exactly n bytes at off; a file that ends first gives
// ErrUnexpectedEOF (it was shorter than the confirmed size promised).
// With cached, only what the page cache holds is read: false when a read
// would have waited for the disk, or the file system cannot tell.
bool preadFull(int fd, std::uint8_t* buf, std::size_t n, std::int64_t off,
               const std::string& path, bool cached = false) {
  std::size_t got = 0;
  while (got < n) {
    const off_t at = static_cast<off_t>(off) + static_cast<off_t>(got);
    ssize_t r = 0;
    if (cached) {
      iovec v{buf + got, n - got};
      r = ::preadv2(fd, &v, 1, at, RWF_NOWAIT);
    } else {
      r = ::pread(fd, buf + got, n - got, at);
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      if (cached && (errno == EAGAIN || errno == EOPNOTSUPP || errno == ENOSYS)) return false;
      throw base::OSError("read", path, errno);
    }
    if (r == 0) throw base::Error(ErrUnexpectedEOF);
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::int64_t fileSize(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw base::OSError("stat", path, errno);
  return static_cast<std::int64_t>(st.st_size);
}

// ticks / scale seconds as nanoseconds, in double precision, truncated;
// a file's times that do not fit are refused.
base::Duration ticksToDuration(std::uint64_t ticks, std::uint32_t scale) {
  const auto d = base::TicksToDuration(ticks, scale);
  if (!d) throw base::Error(ErrTimeOutOfRange);
  return *d;
}

base::Time addTime(base::Time t, base::Duration d) {
  const auto r = base::AddChecked(t, d);
  if (!r) throw base::Error(ErrTimeOutOfRange);
  return *r;
}

// The confirmed end for a file of file_size bytes and a limit.
std::int64_t confirmedEnd(std::int64_t file_size, std::int64_t limit) {
  if (limit <= 0) return file_size;
  if (file_size < limit) throw base::Error(ErrUnexpectedEOF);
  return limit;
}

// The index beside path, when it reads and may be trusted for size.
std::optional<std::vector<recorder::IndexEntry>> trustedIndex(const OpenFunc& open,
                                                              const std::string& path,
                                                              std::int64_t size) {
  try {
    const std::string index_path = recorder::IndexPath(path);
    std::vector<recorder::IndexEntry> entries;
    {
      base::UniqueFd fd = open(index_path);
      entries = recorder::ReadIndex(fd.Get(), index_path);
    }
    if (!ValidIndex(entries, size)) return std::nullopt;
    return entries;
  } catch (const std::exception&) {
    return std::nullopt;  // never reported: the caller starts at 0 or scans
  }
}

const media::FourCC kMoof("moof");
const media::FourCC kMdat("mdat");

}  // namespace

FragmentReader OpenSegmentWith(const base::Context& ctx, const OpenFunc& open,
                               const std::string& path, base::Time segment_start,
                               std::uint32_t timescale, base::Time seek, std::int64_t limit) {
  if (timescale == 0) throw base::Error(ErrNoTimescale);
  FragmentReader r;
  r.file_ = open(path);
  r.size_ = confirmedEnd(fileSize(r.file_.Get(), path), limit);
  r.ctx_ = ctx;
  r.path_ = path;
  r.start_ = segment_start;
  r.scale_ = timescale;
  r.offset_ = 0;
  if (!seek.IsZero()) {
    if (auto entries = trustedIndex(open, path, r.size_)) {
      for (const auto& e : *entries) {
        if (e.PTS > seek) break;
        r.offset_ = static_cast<std::int64_t>(e.Offset);
      }
    }
  }
  return r;
}

FragmentReader OpenSegmentLimit(const base::Context& ctx, const std::string& path,
                                base::Time segment_start, std::uint32_t timescale,
                                std::int64_t limit) {
  return OpenSegmentWith(ctx, PlainOpen(), path, segment_start, timescale, base::Time(), limit);
}

std::vector<Frame> FragmentReader::Next() {
  std::vector<Frame> out;
  read(false, 0, out);
  return out;
}

std::optional<std::vector<Frame>> FragmentReader::NextCached(std::int64_t most) {
  const std::int64_t offset = offset_;
  const std::int64_t fragment = fragmentOffset_;
  std::vector<Frame> out;
  if (read(true, most, out)) return out;
  offset_ = offset;
  fragmentOffset_ = fragment;
  return std::nullopt;
}

bool FragmentReader::read(bool cached, std::int64_t most, std::vector<Frame>& out) {
  media::Bytes moof;  // the pending moof, until its mdat is met
  bool pending = false;
  for (;;) {
    if (offset_ >= size_) throw base::Error(pending ? ErrUnexpectedEOF : ErrEOF);
    ctx_.Check();

    const std::int64_t left = size_ - offset_;
    std::uint8_t head[16];
    if (left < 8) throw base::Error(ErrBadBoundary);
    if (!preadFull(file_.Get(), head, 8, offset_, path_, cached)) return false;
    std::uint64_t box = media::GetU32(head);
    std::int64_t header = 8;
    if (box == 1) {
      if (left < 16) throw base::Error(ErrBadBoundary);
      if (!preadFull(file_.Get(), head + 8, 8, offset_ + 8, path_, cached)) return false;
      box = media::GetU64(head + 8);
      header = 16;
    } else if (box == 0) {
      box = static_cast<std::uint64_t>(left);
    }
    if (box < static_cast<std::uint64_t>(header) || box > static_cast<std::uint64_t>(left)) {
      throw base::Error(ErrBadBoundary);
    }
    const auto size = static_cast<std::int64_t>(box);
    const media::FourCC type(media::GetU32(head + 4));
    if (type != kMoof && type != kMdat) {
      offset_ += size;
      continue;
    }
    if (type == kMoof && pending) throw base::Error(ErrFragmentWithoutData);
    if (type == kMdat && !pending) throw base::Error(ErrDataWithoutFragment);
    const auto moof_size = static_cast<std::int64_t>(moof.size());
    if (size > kMaxFragmentBytes || (type == kMdat && moof_size + size > kMaxFragmentBytes)) {
      throw base::Error(ErrFragmentTooLarge,
                        base::sprintf("фрагмент превышает предел %d байт", kMaxFragmentBytes));
    }
    if (cached && (type == kMdat ? moof_size + size : size) > most) return false;
    if (type == kMoof) {
      fragmentOffset_ = offset_;
      moof.resize(static_cast<std::size_t>(size));
      if (!preadFull(file_.Get(), moof.data(), moof.size(), offset_, path_, cached)) return false;
      offset_ += size;
      pending = true;
      continue;
    }
    // One buffer for the pair: the frames' payloads point into it.
    media::Bytes pair(static_cast<std::size_t>(moof_size + size));
    std::copy(moof.begin(), moof.end(), pair.begin());
    if (!preadFull(file_.Get(), pair.data() + moof_size, static_cast<std::size_t>(size), offset_,
                   path_, cached)) {
      return false;
    }
    offset_ += size;
    out = frames(std::move(pair));
    return true;
  }
}

std::vector<Frame> FragmentReader::frames(media::Bytes&& buffer) {
  auto buf = std::make_shared<const media::Bytes>(std::move(buffer));
  const media::Fragment f =
      media::ParseFragment(*buf, {}, static_cast<std::uint64_t>(fragmentOffset_));
  const auto slice = [&](const media::FragmentSample& s) {
    return ingest::Slice(buf, static_cast<std::size_t>(s.payload.data() - buf->data()),
                         s.payload.size());
  };

  std::vector<Frame> out;
  for (const auto& tf : f.tracks) {
    if (tf.track_id() != 1) continue;
    for (const auto& s : tf.samples) {
      Frame fr;
      fr.At = addTime(start_, ticksToDuration(s.decode_time, scale_));
      fr.Duration = ticksToDuration(s.duration, scale_);
      addTime(fr.At, fr.Duration);  // the frame's end must be an instant too
      fr.Payload = slice(s);
      fr.Keyframe = !s.NonSync() || h264IDR(s.payload);
      out.push_back(std::move(fr));
    }
  }
  if (out.empty()) throw base::Error(ErrNoVideoFrames);
  if (AudioScale == 0) return out;
  for (const auto& tf : f.tracks) {
    if (tf.track_id() != 2) continue;
    for (const auto& s : tf.samples) {
      ingest::AudioSample a;
      a.PTS = addTime(start_, ticksToDuration(s.decode_time, AudioScale));
      a.Duration = s.duration;
      a.Payload = slice(s);
      // The last frame not after the sample, else the first.
      auto it = std::upper_bound(out.begin(), out.end(), a.PTS,
                                 [](base::Time t, const Frame& fr) { return t < fr.At; });
      Frame& to = it == out.begin() ? out.front() : *(it - 1);
      to.Audio.push_back(std::move(a));
    }
  }
  return out;
}

void FragmentReader::Close() {
  if (file_) file_.Close(path_);
}

bool ValidIndex(const std::vector<recorder::IndexEntry>& entries, std::int64_t size) {
  if (entries.empty() || size < 0) return false;
  const auto limit = static_cast<std::uint64_t>(size);
  std::uint64_t previous_end = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (e.Size == 0 || e.Duration.count() < 1) return false;
    if (e.Offset < previous_end || e.Offset > limit || e.Size > limit - e.Offset) return false;
    if (i > 0 && e.PTS < entries[i - 1].PTS) return false;
    if (!base::AddChecked(e.PTS, e.Duration)) return false;
    previous_end = e.Offset + e.Size;
  }
  return true;
}

FragmentRange SelectRangeWith(const base::Context& ctx, const OpenFunc& open,
                              const std::string& path, base::Time segment_start,
                              std::uint32_t timescale, base::Time window_start,
                              base::Duration window, std::int64_t limit) {
  std::int64_t size = 0;
  {
    base::UniqueFd fd = open(path);
    size = confirmedEnd(fileSize(fd.Get(), path), limit);
  }
  const base::Time window_end = base::AddSaturated(window_start, window);
  FragmentRange r;

  auto entries = trustedIndex(open, path, size);
  if (entries && entries->back().Offset + entries->back().Size == static_cast<std::uint64_t>(size)) {
    std::size_t first = 0;
    for (std::size_t i = 0; i < entries->size(); ++i) {
      if ((*entries)[i].PTS > window_start) break;
      first = i;
    }
    for (std::size_t i = first; i < entries->size(); ++i) {
      const auto& e = (*entries)[i];
      if (i == first) {
        r.Offset = static_cast<std::int64_t>(e.Offset);
        r.Start = e.PTS;
      }
      r.Length = static_cast<std::int64_t>(e.Offset + e.Size) - r.Offset;
      r.End = e.PTS + e.Duration;
      if (r.End >= window_end) break;
    }
    if (r.End > window_start) return r;
    throw base::Error(ErrEOF);
  }

  FragmentReader reader =
      OpenSegmentWith(ctx, open, path, segment_start, timescale, base::Time(), limit);
  bool begun = false;
  try {
    for (;;) {
      std::vector<Frame> frames;
      try {
        frames = reader.Next();
      } catch (const base::Error& e) {
        if (e.sentinel() == &ErrEOF) break;
        throw;
      }
      const Frame& head = frames.front();
      if (head.Keyframe && (head.At <= window_start || !begun)) {
        r = FragmentRange{};
        r.Offset = reader.FragmentOffset();
        r.Start = head.At;
        begun = true;
      }
      if (begun) {
        r.Length = reader.Offset() - r.Offset;
        r.End = frames.back().At + frames.back().Duration;
        if (r.End >= window_end) break;
      }
    }
  } catch (...) {
    try {
      reader.Close();
    } catch (...) {
    }
    throw;
  }
  try {
    reader.Close();
  } catch (...) {
  }
  if (!begun || r.End <= window_start) throw base::Error(ErrEOF);
  return r;
}

bool h264IDR(media::ByteView sample) {
  std::size_t pos = 0;
  while (sample.size() - pos >= 4) {
    const std::uint32_t n = media::GetU32(sample.data() + pos);
    pos += 4;
    if (n == 0 || n > sample.size() - pos) return false;
    if ((sample[pos] & 0x1f) == 5) return true;
    pos += n;
  }
  return false;
}

}  // namespace korvanta::playback
