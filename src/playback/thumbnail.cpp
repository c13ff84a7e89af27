#include "playback/thumbnail.h"

#include <algorithm>

#include "base/format.h"
#include "playback/decoder.h"
#include "playback/init.h"
#include "playback/stills.h"

namespace korvanta::playback {
namespace {

constexpr base::Duration kFresh = std::chrono::minutes(5);

const std::vector<std::string> kStillArgs = {
    "-hide_banner", "-loglevel", "error", "-max_alloc", "67108864", "-threads", "1",
    "-max_pixels", "9000000", "-f", "mp4", "-i", "pipe:0", "-frames:v", "1",
    "-filter_threads", "1", "-vf",
    "scale=w='min(640,iw)':h='min(360,ih)':force_original_aspect_ratio=decrease", "-threads",
    "1", "-c:v", "mjpeg", "-q:v", "6", "-f", "image2pipe", "pipe:1"};

}  // namespace

media::Bytes ThumbnailCache::GetLimited(const base::Context& ctx, const std::string& key,
                                        std::size_t limit, const Produce& produce) {
  if (limit < 1 || limit > kMaxViewBytes) throw base::Error("archive cache entry limit");
  ctx.Check();
  {
    std::lock_guard lock(mu_);
    const base::Time t = now();
    auto it = items_.find(key);
    if (it != items_.end() && t - it->second.used < kFresh) {
      if (it->second.data.size() > limit) {
        throw base::Error("archive cache entry exceeds requested limit");
      }
      it->second.used = t;
      return it->second.data;
    }
    if (busy_) throw base::Error(ErrThumbnailBusy);
    busy_ = true;
  }
  struct clear {
    ThumbnailCache* c;
    ~clear() {
      std::lock_guard lock(c->mu_);
      c->busy_ = false;
    }
  } done{this};
  media::Bytes data = produce();
  ctx.Check();
  if (data.empty() || data.size() > limit) throw base::Error("thumbnail size limit");
  std::lock_guard lock(mu_);
  storeLocked(key, data, now());
  return data;
}

media::Bytes ThumbnailCache::GetMany(const base::Context& ctx, const std::string& key,
                                     std::size_t limit, const ProduceMany& produce) {
  Views rest;
  media::Bytes data = GetLimited(ctx, key, limit, [&] {
    Views views = produce();
    if (views.empty() || views.front().first != key) throw base::Error("thumbnail size limit");
    rest.assign(std::make_move_iterator(views.begin() + 1), std::make_move_iterator(views.end()));
    return std::move(views.front().second);
  });
  if (rest.empty()) return data;
  // The others are stored older than the one asked for, so storing them
  // never evicts it.
  std::lock_guard lock(mu_);
  const base::Time t = now();
  auto asked = items_.find(key);
  const base::Time used = asked != items_.end() ? asked->second.used : t;
  for (auto& [k, v] : rest) {
    if (k == key || v.empty() || v.size() > limit) continue;
    storeLocked(k, std::move(v), used - std::chrono::nanoseconds(1));
  }
  return data;
}

bool ThumbnailCache::Fresh(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  return it != items_.end() && now() - it->second.used < kFresh;
}

void ThumbnailCache::storeLocked(const std::string& key, media::Bytes data, base::Time used) {
  if (auto it = items_.find(key); it != items_.end()) {
    bytes_ -= static_cast<std::int64_t>(it->second.data.size());
    items_.erase(it);
  }
  const auto len = static_cast<std::int64_t>(data.size());
  while (!items_.empty() && (static_cast<std::int64_t>(items_.size()) >= kThumbnailEntries ||
                             bytes_ + len > kThumbnailBytes)) {
    auto oldest = items_.begin();
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->second.used < oldest->second.used) oldest = it;
    }
    bytes_ -= static_cast<std::int64_t>(oldest->second.data.size());
    items_.erase(oldest);
  }
  items_[key] = thumbnail{std::move(data), used};
  bytes_ += len;
}

void CheckStillInput(media::ByteView init, std::uint32_t timescale,
                     std::span<const PreviewFrame> frames) {
  if (frames.empty() || frames.size() > kStillBurst) throw base::Error("thumbnail input limit");
  std::uint64_t samples = 0;
  for (const PreviewFrame& f : frames) samples += f.Size;
  if (init.size() > static_cast<std::size_t>(kMaxInitBytes) || samples > kMaxPreviewSample ||
      timescale == 0) {
    throw base::Error("thumbnail input limit");
  }
}

media::Bytes JPEGFrame(const base::Context& ctx, media::ByteView init, int fd,
                       std::uint32_t timescale, const PreviewFrame& frame) {
  return std::move(JPEGFrames(ctx, init, fd, timescale, std::span(&frame, 1)).front());
}

std::vector<media::Bytes> JPEGFrames(const base::Context& ctx, media::ByteView init, int fd,
                                     std::uint32_t timescale,
                                     std::span<const PreviewFrame> frames) {
  CheckStillInput(init, timescale, frames);
  // Each keyframe held for one second of its own, one after another.
  std::vector<PreviewFrame> list(frames.begin(), frames.end());
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].BaseTime = static_cast<std::uint64_t>(i) * timescale;
    list[i].Duration = timescale;
  }
  media::Bytes input(init.begin(), init.end());
  WritePreview(ctx, fd, list, [&](media::ByteView b) { input.insert(input.end(), b.begin(), b.end()); });
  std::vector<std::string> args = kStillArgs;
  if (list.size() > 1) {
    args[14] = std::to_string(list.size());  // the value of -frames:v
    // One picture out for each in: at a constant rate the encoder would
    // repeat the first to fill the seconds between them.
    args.insert(args.end() - 3, {"-fps_mode", "passthrough"});
  }
  const base::Context run = ctx.WithTimeout(detail::DecoderBudget(kStillBudget));
  media::Bytes out;
  try {
    out = runDecoder(run, args, BytesInput(input), kImageLimit * list.size());
  } catch (...) {
    run.Cancel();
    base::rethrow_wrapped("thumbnail decoder");
  }
  run.Cancel();
  if (out.empty()) throw base::Error("empty thumbnail");
  std::vector<media::Bytes> pictures;
  if (list.size() == 1) {
    pictures.push_back(std::move(out));
    return pictures;
  }
  try {
    pictures = splitJPEGs(out);
  } catch (...) {
    base::rethrow_wrapped("thumbnail decoder");
  }
  if (pictures.size() != list.size()) {
    throw base::errorf("thumbnail decoder: %d pictures of %d",
                       static_cast<std::int64_t>(pictures.size()),
                       static_cast<std::int64_t>(list.size()));
  }
  return pictures;
}

std::vector<PreviewFrame> StillBurst(const base::Context& ctx, const OpenFunc& open,
                                     const std::string& path, base::Time segment_start,
                                     std::uint32_t timescale, const PreviewFrame& first,
                                     base::Duration step, base::Time end,
                                     std::int64_t confirmed) {
  std::vector<PreviewFrame> burst{first};
  const base::Duration window =
      std::min<base::Duration>(end - first.At, std::chrono::seconds(120));
  if (window <= base::Duration(0)) return burst;
  std::vector<PreviewFrame> plan;
  try {
    plan = PreviewPlan(ctx, open, path, segment_start, timescale, first.At, window, step,
                       confirmed);
  } catch (const std::exception&) {
    // The picture asked for stands on its own.
    ctx.Check();
    return burst;
  }
  std::uint64_t samples = first.Size;
  for (const PreviewFrame& f : plan) {
    if (burst.size() == kStillBurst) break;
    if (f.BaseTime <= burst.back().BaseTime) continue;
    if (samples + f.Size > kMaxPreviewSample) break;
    samples += f.Size;
    burst.push_back(f);
  }
  return burst;
}

media::Bytes CachedStill(const base::Context& ctx, ThumbnailCache& cache,
                         const std::function<std::string(std::uint64_t)>& keyOf,
                         const StillSegment& seg, const PreviewFrame& first,
                         base::Duration step, StillDecoder* kept) {
  return cache.GetMany(ctx, keyOf(first.BaseTime), kImageLimit, [&] {
    // One budget for the still, whichever way it is made: a fallback does
    // not start a fresh one.
    const base::Context still = ctx.WithTimeout(detail::DecoderBudget(kStillBudget));
    struct cancel {
      const base::Context& c;
      ~cancel() { c.Cancel(); }
    } end{still};
    const media::Bytes init = InitBytesWith(seg.open, seg.initPath);
    ThumbnailCache::Views views;
    std::vector<PreviewFrame> wanted;
    for (const PreviewFrame& f : StillBurst(still, seg.open, seg.path, seg.start, seg.timescale,
                                            first, step, seg.end, seg.confirmed)) {
      std::string key = keyOf(f.BaseTime);
      if (!wanted.empty() && cache.Fresh(key)) continue;
      views.emplace_back(std::move(key), media::Bytes{});
      wanted.push_back(f);
    }
    std::vector<media::Bytes> pictures;
    try {
      pictures = (kept ? *kept : SharedStillDecoder()).Decode(still, init, seg.fd, seg.timescale, wanted);
    } catch (...) {
      // A run of their own makes them as before, whatever the kept decoder
      // failed on, unless the budget is spent.
      ctx.Check();
      try {
        still.Check();
      } catch (...) {
        base::rethrow_wrapped("thumbnail decoder");
      }
    }
    if (pictures.empty()) {
      try {
        pictures = JPEGFrames(still, init, seg.fd, seg.timescale, wanted);
      } catch (...) {
        // A keyframe further on may be what failed.
        if (wanted.size() == 1 || still.Done()) throw;
        views.resize(1);
        pictures = {JPEGFrame(still, init, seg.fd, seg.timescale, first)};
      }
    }
    for (std::size_t i = 0; i < views.size(); ++i) views[i].second = std::move(pictures[i]);
    return views;
  });
}

std::vector<media::Bytes> splitJPEGs(media::ByteView out) {
  std::vector<media::Bytes> pictures;
  std::size_t i = 0;
  while (i < out.size()) {
    const std::size_t len = wholeJPEG(out.subspan(i));
    if (len == 0) throw base::Error("invalid decoder output");
    pictures.emplace_back(out.begin() + static_cast<std::ptrdiff_t>(i),
                          out.begin() + static_cast<std::ptrdiff_t>(i + len));
    i += len;
  }
  return pictures;
}

}  // namespace korvanta::playback
