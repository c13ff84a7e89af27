// The server's one cache of produced archive views (still images, exact
// frames, speed proxies), which also lets only one view be produced at a
// time, and the still image of a preview keyframe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/bytes.h"
#include "playback/preview.h"

namespace korvanta::playback {

inline const base::Sentinel ErrThumbnailBusy{"thumbnail worker busy"};

inline constexpr std::int64_t kThumbnailEntries = 64;
inline constexpr std::int64_t kThumbnailBytes = 16 << 20;
inline constexpr std::size_t kImageLimit = 256 << 10;
inline constexpr std::size_t kMaxViewBytes = 4 << 20;

class ThumbnailCache {
 public:
  using Produce = std::function<media::Bytes()>;
  // Clock of the freshness test; absent: the wall clock.
  using Clock = std::function<base::Time()>;

  ThumbnailCache() = default;
  explicit ThumbnailCache(Clock now) : now_(std::move(now)) {}

  // The view for key, from the cache or produced now (never while the lock
  // is held). A miss while another view is produced fails at once with
  // ErrThumbnailBusy. limit is 1 to 4 MiB.
  media::Bytes GetLimited(const base::Context& ctx, const std::string& key, std::size_t limit,
                          const Produce& produce);
  // GetLimited with the image limit (256 KiB).
  media::Bytes Get(const base::Context& ctx, const std::string& key, const Produce& produce) {
    return GetLimited(ctx, key, kImageLimit, produce);
  }

 private:
  struct thumbnail {
    media::Bytes data;
    base::Time used;
  };
  base::Time now() const { return now_ ? now_() : base::Time::Now(); }

  Clock now_;
  std::mutex mu_;
  bool busy_ = false;
  std::map<std::string, thumbnail> items_;
  std::int64_t bytes_ = 0;
};

// A JPEG of the planned keyframe, scaled to fit 640 by 360. init is the
// segment's initialisation; fd the segment file.
media::Bytes JPEGFrame(const base::Context& ctx, media::ByteView init, int fd,
                       std::uint32_t timescale, const PreviewFrame& frame);

}  // namespace korvanta::playback
