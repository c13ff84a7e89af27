#include "recorder/segmenter.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "media/mp4.h"
#include "media/mp4_writer.h"
#include "recorder/files.h"
#include "volume/volume.h"

namespace korvanta::recorder {
namespace {

constexpr std::uint32_t kVideoRate = 90000;
constexpr std::uint32_t kVideoTrack = 1;

// Bytes a fragment adds to its samples: moof and mfhd headers, the video
// traf with tfhd, tfdt and the trun head, the mdat header.
constexpr std::int64_t kFragmentOverhead = 8 + 16 + (8 + 16 + 20 + 20) + 8;
// Per video sample: its trun entry (duration, size, flags); per NAL unit
// its length prefix; per audio sample its trun entry and, at worst, a traf
// of its own.
constexpr std::int64_t kFrameOverhead = 12;
constexpr std::int64_t kNalOverhead = 4;
constexpr std::int64_t kAudioOverhead = 8 + (8 + 16 + 20 + 20);

std::string shownPath(const base::Root& root, std::string_view rel) {
  std::string s = root.Path();
  if (!s.empty() && s.back() != '/') s += '/';
  s += rel;
  return s;
}

off_t position(int fd, const std::string& shown) {
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) throw base::OSError("seek", shown, errno);
  return pos;
}

// Writes every byte the vector points at; a partial write continues where
// it stopped. More pieces than one call takes go in several calls.
void writeAllV(int fd, std::vector<iovec>& iov, const std::string& shown) {
  std::size_t i = 0;
  while (i < iov.size()) {
    const int count = static_cast<int>(std::min<std::size_t>(iov.size() - i, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + i, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::OSError("write", shown, errno);
    }
    if (n == 0) throw base::OSError("write", shown, EIO);
    auto left = static_cast<std::size_t>(n);
    while (i < iov.size() && left >= iov[i].iov_len) {
      left -= iov[i].iov_len;
      ++i;
    }
    if (left > 0) {
      iov[i].iov_base = static_cast<char*>(iov[i].iov_base) + left;
      iov[i].iov_len -= left;
    }
  }
}

[[noreturn]] void prepareFailed(std::string_view why) {
  throw base::wrap("подготовка кадра", std::make_exception_ptr(base::Error(std::string(why))));
}

}  // namespace

std::string SegmentPath(std::string_view camera_id, std::string_view role, base::Time t) {
  const base::Civil c = t.UTC();
  char dir[48];
  std::snprintf(dir, sizeof dir, "%04d/%02d/%02d/%02d/", c.year, c.month, c.day, c.hour);
  char name[48];
  std::snprintf(name, sizeof name, "%04d%02d%02dT%02d%02d%02d.%03d.m4s", c.year, c.month, c.day,
                c.hour, c.minute, c.second, c.nanosecond / 1'000'000);
  std::string p;
  p.reserve(camera_id.size() + role.size() + 48);
  p.append(camera_id).append("/").append(role).append("/").append(dir).append(name);
  return p;
}

Segmenter::Segmenter(SegmentCallback on_close, Config cfg)
    : cfg_(std::move(cfg)), on_close_(std::move(on_close)) {
  if (cfg_.Role.empty()) cfg_.Role = "main";
  if (cfg_.MaxDuration.count() <= 0) cfg_.MaxDuration = kDefaultMaxDuration;
  if (cfg_.MaxBytes <= 0) cfg_.MaxBytes = kDefaultMaxBytes;
  if (cfg_.CommitInterval.count() <= 0) cfg_.CommitInterval = kDefaultCommitInterval;
  commit_every_.store(cfg_.CommitInterval.count());
  max_duration_.store(cfg_.MaxDuration.count());
  max_bytes_.store(cfg_.MaxBytes);
}

Segmenter::~Segmenter() { abandon(); }

void Segmenter::SetLimits(base::Duration max_duration, std::int64_t max_bytes) {
  if (max_duration.count() > 0) max_duration_.store(max_duration.count());
  if (max_bytes > 0) max_bytes_.store(max_bytes);
}

void Segmenter::SetCommitInterval(base::Duration d) {
  if (d.count() > 0) commit_every_.store(d.count());
}

void Segmenter::Write(const ingest::Frame& f) {
  try {
    write(f);
  } catch (...) {
    abandon();
    throw;
  }
}

void Segmenter::Flush() {
  try {
    flushPending(std::nullopt);
    closeSegment();
  } catch (...) {
    abandon();
    throw;
  }
}

std::int64_t Segmenter::wireCost(const ingest::Frame& f) const {
  std::int64_t n = kFrameOverhead;
  for (const auto& u : f.NALUs) n += kNalOverhead + static_cast<std::int64_t>(u.size());
  for (const auto& a : f.Audio) n += kAudioOverhead + static_cast<std::int64_t>(a.Payload.size());
  return n;
}

void Segmenter::write(const ingest::Frame& in) {
  const ingest::Frame* f = &in;
  ingest::Frame trimmed;
  if (in.Keyframe) {
    // Audio stamped before the keyframe belongs to the group it closes.
    if (file_ && !pending_.empty() && ingest::Equal(in.AudioConfig, audio_config_) &&
        std::any_of(in.Audio.begin(), in.Audio.end(),
                    [&](const ingest::AudioSample& a) { return a.PTS < in.PTS; })) {
      std::vector<ingest::AudioSample> early, later;
      std::int64_t moved = 0, moved_wire = 0;
      for (const auto& a : in.Audio) {
        if (a.PTS < in.PTS) {
          early.push_back(a);
          moved += static_cast<std::int64_t>(a.Payload.size());
          moved_wire += kAudioOverhead + static_cast<std::int64_t>(a.Payload.size());
        } else {
          later.push_back(a);
        }
      }
      if (moved + pending_bytes_ > kMaxGopBytes ||
          kFragmentOverhead + pending_wire_ + moved_wire > kMaxGopBytes) {
        throw base::Error(std::string(kErrGopAudioTooLarge));
      }
      Pending& last = pending_.back();
      last.frame.Audio.insert(last.frame.Audio.end(), early.begin(), early.end());
      last.bytes += moved;
      pending_bytes_ += moved;
      pending_wire_ += moved_wire;
      trimmed = in;
      trimmed.Audio = std::move(later);
      trimmed.Bytes = std::max<std::int64_t>(0, in.Bytes - moved);
      f = &trimmed;
    }

    bool changed = captureParams(*f);
    if (!ingest::Equal(audio_config_, f->AudioConfig)) changed = true;
    flushPending(f->PTS);
    if (changed && file_) closeSegment();
    // A keyframe before the end of what the file holds (the clock went back
    // between sessions) would need a decode time that goes backwards.
    if (file_ && !index_.empty() && f->PTS < index_.back().PTS + index_.back().Duration) {
      closeSegment();
    }
    if (file_ && (written_ >= max_bytes_.load() ||
                  (f->PTS - file_start_).count() >= max_duration_.load())) {
      closeSegment();
    }
    if (!file_) {
      audio_config_ = f->AudioConfig;
      openSegment(f->PTS);
    }
    if (!index_.empty()) {
      const IndexEntry& e = index_.back();
      if ((e.PTS + e.Duration - committed_end_).count() >= commit_every_.load()) {
        const Segment seg = commit(true);
        if (cfg_.OnCommit) cfg_.OnCommit(seg);
      }
    }
    pending_start_ = f->PTS;
  }
  if (!file_) return;  // nothing reaches a file before a usable keyframe

  const std::int64_t wire = wireCost(*f);
  if (pending_.size() >= kMaxGopFrames || pending_bytes_ + f->Bytes > kMaxGopBytes ||
      kFragmentOverhead + pending_wire_ + wire > kMaxGopBytes) {
    throw base::Error(std::string(kErrGopTooLarge));
  }
  pending_.push_back({*f, f->Bytes});
  pending_bytes_ += f->Bytes;
  pending_wire_ += wire;
}

bool Segmenter::captureParams(const ingest::Frame& f) {
  bool changed = false;
  for (const auto& n : f.NALUs) {
    if (n.empty()) continue;
    const std::uint8_t type = n[0] & 0x1f;
    media::Bytes* stored = type == 7 ? &sps_ : type == 8 ? &pps_ : nullptr;
    if (!stored) continue;
    if (stored->size() == n.size() && std::equal(stored->begin(), stored->end(), n.data())) {
      continue;
    }
    if (!stored->empty()) changed = true;
    stored->assign(n.data(), n.data() + n.size());
  }
  return changed;
}

base::Duration Segmenter::frameDuration() const {
  if (pending_.size() <= 1) return kDefaultFrameDuration;
  const base::Duration span = pending_.back().frame.PTS - pending_.front().frame.PTS;
  const base::Duration d(span.count() / static_cast<std::int64_t>(pending_.size() - 1));
  return d.count() > 0 ? d : kDefaultFrameDuration;
}

void Segmenter::flushPending(std::optional<base::Time> next_key) {
  if (!file_ || pending_.empty()) {
    pending_.clear();
    pending_bytes_ = pending_wire_ = 0;
    return;
  }
  const base::Duration fd = frameDuration();
  const std::size_t n = pending_.size();
  // Positions in whole ticks from the file start: durations are their
  // differences, so a long group does not drift from the wall clock.
  auto tick = [&](base::Time t) { return ingest::MediaTicks(t - file_start_, kVideoRate); };

  std::size_t nal_count = 0;
  for (const auto& p : pending_) nal_count += p.frame.NALUs.size();
  std::vector<std::uint8_t> prefixes(4 * nal_count);
  std::vector<iovec> iov;
  iov.reserve(1 + 2 * nal_count);
  iov.push_back({nullptr, 0});  // the fragment header, filled in below

  std::vector<media::TrackRun> runs(1);
  media::TrackRun& video = runs[0];
  video.track_id = kVideoTrack;
  video.base_decode_time = tick(pending_start_);
  video.samples.reserve(n);
  base::Duration last_duration = fd;
  std::size_t prefix_at = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const ingest::Frame& f = pending_[i].frame;
    base::Duration d = i + 1 < n ? pending_[i + 1].frame.PTS - f.PTS : fd;
    // The last picture lasts until the keyframe that ends its group when
    // that comes sooner than the estimate, so fragments never overlap.
    if (i + 1 == n && next_key && *next_key > f.PTS && *next_key - f.PTS < fd) {
      d = *next_key - f.PTS;
    }
    if (d.count() <= 0) d = fd;
    if (i + 1 == n) last_duration = d;
    std::uint64_t ticks = tick(f.PTS + d) - tick(f.PTS);
    if (ticks == 0) ticks = 1;
    ticks = std::min<std::uint64_t>(ticks, std::numeric_limits<std::uint32_t>::max());

    if (f.NALUs.empty()) prepareFailed("length prefix: access unit has no NAL units");
    std::uint64_t size = 0;
    for (const auto& u : f.NALUs) {
      if (u.empty()) prepareFailed("length prefix: empty NAL unit");
      if (u.size() > std::numeric_limits<std::uint32_t>::max()) {
        prepareFailed(base::sprintf("length prefix: NAL unit of %d bytes is too large", u.size()));
      }
      std::uint8_t* pre = prefixes.data() + prefix_at;
      media::SetU32(pre, static_cast<std::uint32_t>(u.size()));
      prefix_at += 4;
      iov.push_back({pre, 4});
      iov.push_back({const_cast<std::uint8_t*>(u.data()), u.size()});
      size += 4 + u.size();
    }
    if (size > std::numeric_limits<std::uint32_t>::max()) {
      prepareFailed(base::sprintf("mp4: sample of %d bytes is too large", size));
    }
    media::Sample s;
    s.duration = static_cast<std::uint32_t>(ticks);
    s.flags = i == 0 ? 0 : media::kSampleNonSync;  // the keyframe is the only sync sample
    s.size = static_cast<std::uint32_t>(size);
    video.samples.push_back(s);
  }

  std::vector<ingest::AudioSample> kept;
  if (audio_config_) {
    for (const auto& p : pending_) {
      if (!ingest::Equal(p.frame.AudioConfig, audio_config_)) continue;
      for (const auto& a : p.frame.Audio) {
        if (!cfg_.KeepAudio || cfg_.KeepAudio(a.PTS)) kept.push_back(a);
      }
    }
    const std::uint32_t rate = audio_config_->AAC.sample_rate;
    noteAudio(kept, rate);
    for (auto& r : ingest::AudioTracks(kept, file_start_, rate)) {
      // Readers bound a run to the group bound: a longer one goes out as
      // consecutive track fragments.
      while (r.samples.size() > kMaxGopFrames) {
        media::TrackRun head;
        head.track_id = r.track_id;
        head.base_decode_time = r.base_decode_time;
        head.samples.assign(r.samples.begin(), r.samples.begin() + kMaxGopFrames);
        r.samples.erase(r.samples.begin(), r.samples.begin() + kMaxGopFrames);
        for (const auto& s : head.samples) r.base_decode_time += s.duration;
        runs.push_back(std::move(head));
      }
      runs.push_back(std::move(r));
    }
    for (std::size_t r = 1; r < runs.size(); ++r) {
      for (const auto& s : runs[r].samples) {
        iov.push_back({const_cast<std::uint8_t*>(s.payload.data()), s.payload.size()});
      }
    }
  }

  const off_t offset = position(file_.Get(), file_path_);
  try {
    header_.clear();
    media::AppendFragmentHeader(header_, seq_num_, runs);
    iov[0] = {header_.data(), header_.size()};
    writeAllV(file_.Get(), iov, file_path_);
  } catch (...) {
    base::rethrow_wrapped("запись фрагмента");
  }
  const off_t end = position(file_.Get(), file_path_);

  IndexEntry e;
  e.PTS = pending_start_;
  e.Offset = static_cast<std::uint64_t>(offset);
  e.Size = static_cast<std::uint32_t>(end - offset);
  e.Duration = pending_.back().frame.PTS + last_duration - pending_start_;
  index_.push_back(e);

  written_ = end;
  frames_ += static_cast<std::int64_t>(n);
  ++keyframes_;
  ++seq_num_;
  pending_.clear();
  pending_bytes_ = pending_wire_ = 0;
}

void Segmenter::noteAudio(const std::vector<ingest::AudioSample>& samples, std::uint32_t rate) {
  if (rate == 0) return;
  for (const auto& s : samples) {
    if (s.PTS < file_start_ || s.Duration == 0) continue;
    const std::int64_t start = (s.PTS - file_start_).count() / 1'000'000;
    const std::int64_t end = start + static_cast<std::int64_t>(s.Duration) * 1000 / rate;
    if (!audio_.empty() && start <= audio_.back()[1] + 1000) {
      audio_.back()[1] = std::max(audio_.back()[1], end);
    } else if (audio_.size() >= kMaxAudioRanges) {
      audio_.back()[1] = end;
    } else {
      audio_.push_back({start, end});
    }
  }
}

void Segmenter::openSegment(base::Time t) {
  if (sps_.empty() || pps_.empty()) throw base::Error(std::string(kErrNoParams));
  base::Root root = cfg_.RequireVolume || !cfg_.VolumeID.empty()
                        ? volume::Open(cfg_.Root, cfg_.VolumeID)
                        : base::Root::Open(cfg_.Root);
  const std::string rel = SegmentPath(cfg_.CameraID, cfg_.Role, t);
  const std::string hour = base::PathDir(rel);
  const std::string shown = shownPath(root, rel);
  root.MkdirAll(hour, 0755);
  base::UniqueFd fd = root.OpenFile(rel, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
  LockRecording(fd.Get(), shown);
  try {
    std::vector<media::TrackConfig> tracks = {media::VideoTrackConfig(sps_, pps_)};
    if (audio_config_) tracks.push_back(audio_config_->Track());
    const media::Bytes init = media::BuildInit(tracks);
    base::WriteAll(fd.Get(),
                   std::string_view(reinterpret_cast<const char*>(init.data()), init.size()),
                   shown);
  } catch (...) {
    fd.Reset();
    try {
      root.Remove(rel);
    } catch (const std::exception&) {
      // The failed write is the error to report.
    }
    throw;
  }
  const off_t pos = position(fd.Get(), shown);
  // The new file and its directories must survive a crash, deepest first.
  for (std::string d = hour;; d = base::PathDir(d)) {
    root.SyncDir(d);
    if (d == ".") break;
  }

  root_ = std::move(root);
  file_ = std::move(fd);
  rel_ = rel;
  hour_dir_ = hour;
  file_path_ = shown;
  file_start_ = t;
  committed_end_ = t;
  written_ = pos;
  index_.clear();
  audio_.clear();
  seq_num_ = 0;
  frames_ = keyframes_ = 0;
}

Segment Segmenter::commit(bool active) {
  try {
    base::SyncFd(file_.Get(), file_path_);
  } catch (...) {
    base::rethrow_wrapped("фиксация сегмента");
  }
  WriteIndexAt(root_, rel_, index_);
  Segment s;
  s.Active = active;
  s.PoolID = cfg_.PoolID;
  s.Path = rel_;
  s.IndexPath = IndexPath(rel_);
  s.Start = file_start_;
  s.End = index_.back().PTS + index_.back().Duration;
  s.Bytes = written_;
  s.Frames = frames_;
  s.Keyframes = keyframes_;
  s.Audio = audio_;
  WriteCommitAt(root_, rel_, s);
  syncDirectoryAt(root_, hour_dir_);
  committed_end_ = s.End;
  return s;
}

void Segmenter::closeSegment() {
  if (!file_) {
    root_.Close();
    return;
  }
  std::exception_ptr err;
  Segment seg;
  const bool committed = !index_.empty();
  if (committed) {
    try {
      seg = commit(false);
    } catch (...) {
      err = std::current_exception();
    }
  }
  try {
    file_.Close(file_path_);
  } catch (...) {
    if (!err) err = std::current_exception();
  }
  file_.Reset();
  rel_.clear();
  file_path_.clear();
  hour_dir_.clear();
  index_.clear();
  root_.Close();
  if (err) std::rethrow_exception(err);
  if (committed && on_close_) on_close_(seg);
}

void Segmenter::abandon() noexcept {
  file_.Reset();
  rel_.clear();
  file_path_.clear();
  hour_dir_.clear();
  index_.clear();
  pending_.clear();
  pending_bytes_ = pending_wire_ = 0;
  root_.Close();
}

}  // namespace korvanta::recorder
