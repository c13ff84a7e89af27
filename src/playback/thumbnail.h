// The server's one cache of produced archive views (still images, exact
// frames, speed proxies), which also lets only one view be produced at a
// time, and the still image of a preview keyframe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "media/bytes.h"
#include "playback/open.h"
#include "playback/preview.h"

namespace korvanta::playback {

inline const base::Sentinel ErrThumbnailBusy{"thumbnail worker busy"};

inline constexpr std::int64_t kThumbnailEntries = 64;
inline constexpr std::int64_t kThumbnailBytes = 16 << 20;
inline constexpr std::size_t kImageLimit = 256 << 10;
inline constexpr std::size_t kMaxViewBytes = 4 << 20;
// Still images one decoder run makes at most: the one asked for and the
// keyframes that follow it.
inline constexpr std::size_t kStillBurst = 8;

class ThumbnailCache {
 public:
  using Produce = std::function<media::Bytes()>;
  // Views under their keys, the one asked for first.
  using Views = std::vector<std::pair<std::string, media::Bytes>>;
  using ProduceMany = std::function<Views()>;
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
  // GetLimited whose production may make further views at once: each of
  // them within limit is stored beside the one asked for (which must come
  // first), the others are dropped.
  media::Bytes GetMany(const base::Context& ctx, const std::string& key, std::size_t limit,
                       const ProduceMany& produce);
  // Whether key holds a fresh entry; its age is left as it is.
  bool Fresh(const std::string& key);

 private:
  struct thumbnail {
    media::Bytes data;
    base::Time used;
  };
  base::Time now() const { return now_ ? now_() : base::Time::Now(); }
  void storeLocked(const std::string& key, media::Bytes data, base::Time used);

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

// The time one still image may take.
constexpr base::Duration kStillBudget = std::chrono::seconds(3);

// Throws "thumbnail input limit" unless frames, their samples, init and
// timescale fit one still image's limits.
void CheckStillInput(media::ByteView init, std::uint32_t timescale,
                     std::span<const PreviewFrame> frames);

// JPEGs of up to kStillBurst planned keyframes of one segment, in their
// order, from one decoder run: starting the decoder costs far more than a
// picture. Limits of one still apply to each picture and to the input as a
// whole.
std::vector<media::Bytes> JPEGFrames(const base::Context& ctx, media::ByteView init, int fd,
                                     std::uint32_t timescale,
                                     std::span<const PreviewFrame> frames);

// The keyframes a still image of first brings along: first, then those a
// preview at step would show after it up to end (at most 120 s on), while
// their samples stay within one still's input limit; at most kStillBurst.
std::vector<PreviewFrame> StillBurst(const base::Context& ctx, const OpenFunc& open,
                                     const std::string& path, base::Time segment_start,
                                     std::uint32_t timescale, const PreviewFrame& first,
                                     base::Duration step, base::Time end,
                                     std::int64_t confirmed);

// A segment whose still images are asked for.
struct StillSegment {
  OpenFunc open;
  std::string path;
  std::string initPath;  // the initialisation to decode with
  base::Time start;
  base::Time end;
  std::int64_t confirmed = 0;
  std::uint32_t timescale = 0;
  int fd = -1;  // the segment file, open
};

class StillDecoder;

// The still image of the planned keyframe first, through cache under
// keyOf(its BaseTime). A miss decodes the keyframes of StillBurst not
// cached yet and stores them too, as a review at that step asks for them
// next: with the kept decoder (the shared one when none is given), or when
// that fails in a run of their own; when that run fails too, first is made
// on its own.
media::Bytes CachedStill(const base::Context& ctx, ThumbnailCache& cache,
                         const std::function<std::string(std::uint64_t)>& keyOf,
                         const StillSegment& seg, const PreviewFrame& first,
                         base::Duration step, StillDecoder* kept = nullptr);

// The pictures of a decoder's image2pipe output, one JPEG each ("invalid
// decoder output" when it is not a sequence of whole JPEGs).
std::vector<media::Bytes> splitJPEGs(media::ByteView out);

}  // namespace korvanta::playback
