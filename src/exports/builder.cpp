#include "exports/builder.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <memory>

#include "base/error.h"
#include "ingest/frame.h"
#include "media/mp4.h"
#include "media/mp4_reader.h"
#include "media/mp4_writer.h"
#include "playback/init.h"
#include "volume/volume.h"

namespace korvanta::exports {

namespace {

constexpr std::int64_t kMaxGroupBytes = 64LL << 20;
constexpr base::Duration kLeadIn = std::chrono::seconds(10);

std::uint64_t ticks(base::Duration d, std::uint32_t scale) {
  if (d.count() <= 0) return 0;
  double v = static_cast<double>(d.count()) / 1e9 * static_cast<double>(scale);
  return static_cast<std::uint64_t>(v);
}

std::string relativeTo(const std::string& root, const std::string& path) {
  std::string r = base::CleanPath(root), p = base::CleanPath(path);
  if (r == "/") return p.size() > 1 && p[0] == '/' ? p.substr(1) : throw base::Error(base::ErrOutsideRoot, "путь вне хранилища: " + path);
  if (p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/')
    return p.substr(r.size() + 1);
  throw base::Error(base::ErrOutsideRoot, "путь вне хранилища: " + path);
}

}  // namespace

void limitedWriter::Write(const std::vector<media::ByteView>& pieces) {
  std::int64_t total = 0;
  for (const auto& p : pieces) total += static_cast<std::int64_t>(p.size());
  off_t pos = ::lseek(fd_, 0, SEEK_CUR);
  if (pos < 0) throw base::OSError("seek", shown_, errno);
  if (pos > limit_ || limit_ - pos < total) throw base::Error(ErrExportTooLarge);
  std::vector<iovec> iov;
  for (const auto& p : pieces)
    if (!p.empty()) iov.push_back({const_cast<std::uint8_t*>(p.data()), p.size()});
  std::size_t i = 0;
  while (i < iov.size()) {
    int n = static_cast<int>(std::min<std::size_t>(iov.size() - i, IOV_MAX));
    ssize_t w = ::writev(fd_, iov.data() + i, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw base::OSError("write", shown_, errno);
    }
    auto left = static_cast<std::size_t>(w);
    while (i < iov.size() && left >= iov[i].iov_len) left -= iov[i++].iov_len;
    if (left > 0) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
}

SourceOpener sourceOpener(const Segment& seg) {
  if (seg.Root.empty()) return {playback::PlainOpen(), [] {}};
  auto root = std::make_shared<base::Root>(volume::Open(seg.Root, seg.VolumeID));
  std::string rootPath = seg.Root;
  playback::OpenFunc open = [root, rootPath](const std::string& path) {
    return root->OpenFile(relativeTo(rootPath, path), O_RDONLY);
  };
  return {std::move(open), [root] { root->Close(); }};
}

std::pair<media::Bytes, std::uint32_t> segmentDescription(const std::string& request_init,
                                                          const Segment& seg) {
  SourceOpener src = sourceOpener(seg);
  struct Closer {
    SourceOpener& s;
    ~Closer() { s.close(); }
  } closer{src};
  std::string initPath;
  if (!seg.LegacyInitPath.empty())
    initPath = playback::SegmentInitPathWith(src.open, seg.Path, seg.LegacyInitPath);
  else
    initPath = seg.InitPath.empty() ? request_init : seg.InitPath;
  media::Bytes init = playback::InitBytesWith(src.open, initPath);
  auto parsed = media::ParseInit(init);
  std::uint32_t scale = parsed.tracks.empty() ? 0 : parsed.tracks[0].timescale;
  return {std::move(init), scale};
}

namespace {

class Builder {
 public:
  Builder(const base::Context& ctx, limitedWriter& out, std::uint32_t vscale, std::uint32_t ascale,
          base::Time from, base::Time to)
      : ctx_(ctx), out_(out), vscale_(vscale), ascale_(ascale), from_(from), to_(to) {}

  void segment(const Segment& seg) {
    ctx_.Check();
    if (!seg.Root.empty() && seg.Bytes < 1) throw base::Error("сегмент не подтверждён");
    playback::FragmentReader reader;
    {
      SourceOpener src = sourceOpener(seg);
      struct Closer {
        SourceOpener& s;
        ~Closer() { s.close(); }
      } closer{src};
      reader = playback::OpenSegmentWith(ctx_, src.open, seg.Path, seg.Start, vscale_,
                                         from_ - kLeadIn, seg.Bytes);
    }
    reader.AudioScale = ascale_;
    bool aligned = !emitting_;
    for (;;) {
      std::vector<playback::Frame> frames;
      try {
        frames = reader.Next();
      } catch (const base::Error& e) {
        if (base::is(e, base::ErrEOF)) break;
        throw;
      }
      bool ended = false;
      for (auto& f : frames) {
        if (!aligned) {
          if (f.At < coveredTo_ || !f.Keyframe) continue;
          aligned = true;
        }
        if (f.At >= to_) {
          ended = true;
          break;
        }
        if (emitting_) {
          emit(f);
          continue;
        }
        leadIn(std::move(f));
      }
      if (ended) break;
    }
    reader.Close();
  }

  void finish() {
    if (!emitting_) throw base::Error("в запрошенном интервале нет записи");
    ctx_.Check();
    flush();
  }

  BuildResult result() const { return {frames_, coveredFrom_, coveredTo_}; }

 private:
  void leadIn(playback::Frame f) {
    if (f.At < from_ - kLeadIn) return;
    if (f.Keyframe && f.At <= from_) {
      lead_.clear();
      leadBytes_ = 0;
    }
    if (!lead_.empty() || f.Keyframe) {
      leadBytes_ += static_cast<std::int64_t>(f.Payload.size());
      for (const auto& a : f.Audio) leadBytes_ += static_cast<std::int64_t>(a.Payload.size());
      if (leadBytes_ > kMaxGroupBytes) throw base::Error("группа кадров слишком велика");
      bool before = f.At < from_;
      lead_.push_back(std::move(f));
      if (before) return;
      for (const auto& g : lead_) emit(g);
      lead_.clear();
      leadBytes_ = 0;
      emitting_ = true;
    }
  }

  void emit(const playback::Frame& f) {
    if (!haveCovered_) {
      coveredFrom_ = f.At;
      haveCovered_ = true;
    }
    if (f.Keyframe && !video_.empty()) flush();
    if (video_.empty()) fragmentStart_ = f.At;
    for (const auto& a : f.Audio) {
      if (a.PTS < coveredFrom_ || a.PTS >= to_) continue;
      audio_.push_back(a);
      pendingBytes_ += static_cast<std::int64_t>(a.Payload.size());
    }
    pendingBytes_ += static_cast<std::int64_t>(f.Payload.size());
    if (pendingBytes_ > kMaxGroupBytes) throw base::Error("группа кадров превышает предел памяти");
    media::Sample s;
    s.duration = static_cast<std::uint32_t>(ticks(f.Duration, vscale_));
    s.flags = f.Keyframe ? 0 : media::kSampleNonSync;
    s.payload = f.Payload.view();
    video_.push_back(s);
    keep_.push_back(f.Payload);
    ++frames_;
    coveredTo_ = f.At + f.Duration;
  }

  void flush() {
    ctx_.Check();
    if (video_.empty()) return;
    std::vector<media::TrackRun> runs;
    media::TrackRun v;
    v.track_id = 1;
    v.base_decode_time = ticks(fragmentStart_ - coveredFrom_, vscale_);
    v.samples = std::move(video_);
    runs.push_back(std::move(v));
    if (ascale_ != 0) {
      auto a = ingest::AudioTracks(audio_, coveredFrom_, ascale_);
      for (auto& r : a) runs.push_back(std::move(r));
    }
    media::Bytes header;
    media::AppendFragmentHeader(header, sequence_++, runs);
    std::vector<media::ByteView> pieces{header};
    for (const auto& r : runs)
      for (const auto& s : r.samples) pieces.push_back(s.payload);
    out_.Write(pieces);
    video_.clear();
    audio_.clear();
    keep_.clear();
    pendingBytes_ = 0;
  }

  const base::Context& ctx_;
  limitedWriter& out_;
  std::uint32_t vscale_, ascale_;
  base::Time from_, to_;
  std::uint32_t sequence_ = 1;
  std::vector<media::Sample> video_;
  std::vector<ingest::Slice> keep_;
  std::vector<ingest::AudioSample> audio_;
  base::Time fragmentStart_;
  std::int64_t pendingBytes_ = 0;
  bool haveCovered_ = false;
  base::Time coveredFrom_, coveredTo_;
  std::int64_t frames_ = 0;
  std::vector<playback::Frame> lead_;
  std::int64_t leadBytes_ = 0;
  bool emitting_ = false;
};

}  // namespace

BuildResult buildLimited(const base::Context& ctx, const std::string& request_init,
                         const std::vector<Segment>& segments, const std::string& output,
                         base::Time from, base::Time to, std::int64_t limit) {
  media::Bytes reference;
  std::uint32_t vscale = 0;
  bool first = true;
  for (const auto& seg : segments) {
    ctx.Check();
    auto [init, scale] = segmentDescription(request_init, seg);
    if (first) {
      reference = std::move(init);
      vscale = scale;
      first = false;
    } else if (init != reference) {
      throw base::Error("интервал содержит разные параметры видео или звука; разделите выгрузку");
    }
  }
  if (first) throw base::Error("нет описания записи");
  auto parsed = media::ParseInit(reference);
  std::uint32_t ascale = parsed.tracks.size() == 2 ? parsed.tracks[1].timescale : 0;

  base::UniqueFd fd(::open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) throw base::OSError("open", output, errno);
  limitedWriter out(fd.Get(), limit, output);
  out.Write(media::ByteView(reference));
  Builder b(ctx, out, vscale, ascale, from, to);
  for (const auto& seg : segments) b.segment(seg);
  b.finish();
  base::SyncFd(fd.Get(), output);
  fd.Close(output);
  return b.result();
}

}  // namespace korvanta::exports
