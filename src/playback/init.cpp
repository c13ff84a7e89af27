#include "playback/init.h"

#include <unistd.h>

#include <cerrno>

#include "base/eof.h"
#include "ingest/frame.h"
#include "media/mp4_writer.h"

namespace korvanta::playback {
namespace {

// Reads exactly n bytes at off, as a full read does: ErrEOF when the file
// ends before the first byte, ErrUnexpectedEOF when it ends inside.
void readFull(int fd, std::uint8_t* buf, std::size_t n, std::int64_t off,
              const std::string& path) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off) + got);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw base::OSError("read", path, errno);
    }
    if (r == 0) throw base::Error(got == 0 ? base::ErrEOF : base::ErrUnexpectedEOF);
    got += static_cast<std::size_t>(r);
  }
}

const media::FourCC kFtyp("ftyp");
const media::FourCC kMoov("moov");
const media::FourCC kMoofType("moof");
const media::FourCC kTrak("trak");
const media::FourCC kMvex("mvex");
const media::FourCC kTrex("trex");

}  // namespace

std::string SegmentInitPathWith(const OpenFunc& open, const std::string& segment_path,
                                const std::string& shared_path) {
  base::UniqueFd fd = open(segment_path);
  std::uint8_t head[8];
  readFull(fd.Get(), head, sizeof head, 0, segment_path);
  const media::FourCC type(media::GetU32(head + 4));
  if (type == kFtyp) return segment_path;
  if (type == kMoofType) return shared_path;
  throw base::Error(ErrUnknownSegmentFormat);
}

std::string SegmentInitPath(const std::string& segment_path, const std::string& shared_path) {
  return SegmentInitPathWith(PlainOpen(), segment_path, shared_path);
}

media::Bytes InitBytesWith(const OpenFunc& open, const std::string& path) {
  base::UniqueFd fd;
  try {
    fd = open(path);
  } catch (...) {
    base::rethrow_wrapped("описание дорожки");
  }
  media::Bytes out;
  for (const media::FourCC want : {kFtyp, kMoov}) {
    const auto at = static_cast<std::int64_t>(out.size());
    std::uint8_t head[16];
    try {
      readFull(fd.Get(), head, 8, at, path);
    } catch (...) {
      base::rethrow_wrapped("неполное описание дорожки");
    }
    std::uint64_t size = media::GetU32(head);
    std::size_t header = 8;
    if (size == 1) {
      readFull(fd.Get(), head + 8, 8, at + 8, path);
      size = media::GetU64(head + 8);
      header = 16;
    }
    if (media::FourCC(media::GetU32(head + 4)) != want || size < header ||
        size > static_cast<std::uint64_t>(kMaxInitBytes) - out.size()) {
      throw base::Error(ErrBadInit);
    }
    out.insert(out.end(), head, head + header);
    const std::size_t rest = static_cast<std::size_t>(size) - header;
    out.resize(out.size() + rest);
    if (rest > 0) readFull(fd.Get(), out.data() + out.size() - rest, rest, at + header, path);
  }
  media::InitSegment init;
  try {
    init = media::ParseInit(out);
  } catch (...) {
    base::rethrow_wrapped("разбор описания дорожки");
  }
  if (!ValidTrackLayout(init.tracks)) throw base::Error(ErrUnsupportedInit);
  return out;
}

std::uint32_t TimeScaleWith(const OpenFunc& open, const std::string& path) {
  const media::Bytes init = InitBytesWith(open, path);
  return media::ParseInit(init).tracks.front().timescale;
}

std::uint32_t TimeScale(const std::string& path) { return TimeScaleWith(PlainOpen(), path); }

bool ValidTrackLayout(const std::vector<media::InitTrack>& tracks) {
  if (tracks.empty() || tracks.size() > 2) return false;
  if (tracks[0].track_id != 1 || tracks[0].timescale == 0) return false;
  if (tracks.size() == 1) return true;
  const media::InitTrack& a = tracks[1];
  if (a.track_id != 2 || !a.aac) return false;
  ingest::AudioConfig cfg;
  cfg.AAC = *a.aac;
  return ingest::SupportedAudioConfig(&cfg) && a.aac->sample_rate == a.timescale;
}

// The video track and its trex are copied box for box, so everything the
// input says of the picture (and its fragment defaults) stays as it was.
media::Bytes VideoOnlyInit(media::ByteView init) {
  const media::InitSegment parsed = media::ParseInit(init);
  if (!ValidTrackLayout(parsed.tracks)) throw base::Error(ErrUnsupportedLayout);
  if (parsed.tracks.size() == 1) return media::Bytes(init.begin(), init.end());

  const std::uint32_t video = parsed.tracks[0].track_id;
  const auto trackID = [](const media::Box& trak) {
    const auto tkhd = media::FindBox(trak, "tkhd");
    return tkhd ? media::ParseTkhd(*tkhd).track_id : 0;
  };
  media::Bytes out;
  media::BoxWriter w(out);
  for (const media::Box& top : media::ReadBoxes(init)) {
    if (top.type == kFtyp) {
      w.Raw(top.data);
      continue;
    }
    if (top.type != kMoov) continue;
    w.Begin(kMoov);
    for (const media::Box& b : media::ChildBoxes(top)) {
      if (b.type == kTrak) {
        if (trackID(b) == video) w.Raw(b.data);
      } else if (b.type == kMvex) {
        w.Begin(kMvex);
        for (const media::Box& x : media::ChildBoxes(b)) {
          if (x.type != kTrex || media::ParseTrex(x).track_id == video) w.Raw(x.data);
        }
        w.End();
      } else {
        w.Raw(b.data);  // mvhd, udta and whatever else the movie carries
      }
    }
    w.End();
    break;
  }
  previewBuffer buf;
  buf.Write(out);
  return buf.Take();
}

std::size_t previewBuffer::Write(media::ByteView b) {
  if (pos_ < 0 || pos_ > kPreviewBufferLimit ||
      static_cast<std::int64_t>(b.size()) > kPreviewBufferLimit - pos_) {
    throw base::Error("preview output limit");
  }
  const auto end = static_cast<std::size_t>(pos_) + b.size();
  if (data_.size() < end) data_.resize(end, 0);
  std::copy(b.begin(), b.end(), data_.begin() + pos_);
  pos_ = static_cast<std::int64_t>(end);
  return b.size();
}

std::int64_t previewBuffer::Seek(std::int64_t offset, int whence) {
  std::int64_t base = 0;
  switch (whence) {
    case 0:
      break;
    case 1:
      base = pos_;
      break;
    case 2:
      base = static_cast<std::int64_t>(data_.size());
      break;
    default:
      throw base::Error("invalid seek");
  }
  if (__builtin_add_overflow(base, offset, &pos_)) pos_ = -1;
  if (pos_ < 0 || pos_ > kPreviewBufferLimit) throw base::Error("invalid output position");
  return pos_;
}

}  // namespace korvanta::playback
