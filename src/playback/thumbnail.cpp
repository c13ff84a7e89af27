#include "playback/thumbnail.h"

#include "playback/decoder.h"
#include "playback/init.h"

namespace korvanta::playback {
namespace {

constexpr base::Duration kFresh = std::chrono::minutes(5);
constexpr base::Duration kStillBudget = std::chrono::seconds(3);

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
  items_[key] = thumbnail{data, now()};
  bytes_ += len;
  return data;
}

media::Bytes JPEGFrame(const base::Context& ctx, media::ByteView init, int fd,
                       std::uint32_t timescale, const PreviewFrame& frame) {
  if (init.size() > static_cast<std::size_t>(kMaxInitBytes) || frame.Size > kMaxPreviewSample ||
      timescale == 0) {
    throw base::Error("thumbnail input limit");
  }
  PreviewFrame one = frame;
  one.BaseTime = 0;
  one.Duration = timescale;
  media::Bytes input(init.begin(), init.end());
  const PreviewFrame list[] = {one};
  WritePreview(ctx, fd, list, [&](media::ByteView b) { input.insert(input.end(), b.begin(), b.end()); });
  const base::Context run = ctx.WithTimeout(kStillBudget);
  media::Bytes out;
  try {
    out = runDecoder(run, kStillArgs, BytesInput(input), kImageLimit);
  } catch (...) {
    run.Cancel();
    base::rethrow_wrapped("thumbnail decoder");
  }
  run.Cancel();
  if (out.empty()) throw base::Error("empty thumbnail");
  return out;
}

}  // namespace korvanta::playback
