// Building one export file: the recorded main track of a span, copied
// from its source segments into one self-contained fragmented MP4 (the
// sources' initialisation, then one fragment per group of pictures).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/time.h"
#include "media/bytes.h"
#include "playback/fragment.h"
#include "playback/open.h"

namespace korvanta::exports {

// One source segment as the job keeps it.
struct Segment {
  std::string Root;      // pool directory; empty: plain paths, no volume check
  std::string VolumeID;  // the pool's recorded identity
  std::int64_t Bytes = 0;  // committed size; nothing beyond it is read
  std::string LegacyInitPath;
  std::string InitPath;
  std::string Path;  // under Root
  base::Time Start;
  base::Time End;
  // Offsets of Start and End as they were given (kept with the job).
  int StartOffset = 0;
  int EndOffset = 0;
};

struct BuildResult {
  std::int64_t Frames = 0;
  base::Time CoversFrom;
  base::Time CoversTo;
};

inline const base::Sentinel ErrExportTooLarge{
    "выгрузка превышает ограничение размера; выберите более короткий интервал"};

// The size-limited output: a write that would take the file past limit
// writes nothing.
class limitedWriter {
 public:
  limitedWriter(int fd, std::int64_t limit, std::string shown) : fd_(fd), limit_(limit), shown_(std::move(shown)) {}
  // All pieces as one write, within the limit.
  void Write(const std::vector<media::ByteView>& pieces);
  void Write(media::ByteView b) { Write(std::vector<media::ByteView>{b}); }

 private:
  int fd_;
  std::int64_t limit_;
  std::string shown_;
};

// The way to one segment's files: with a Root the pool's identity is
// checked and every path is opened inside it.
struct SourceOpener {
  playback::OpenFunc open;
  std::function<void()> close;
};
SourceOpener sourceOpener(const Segment& seg);

// The initialisation bytes of one segment and its video timescale.
std::pair<media::Bytes, std::uint32_t> segmentDescription(const std::string& request_init,
                                                          const Segment& seg);

// Builds output (created or truncated, flushed and closed) from the
// segments for [from, to), at most limit bytes. On failure the partial
// file stays for the caller to remove.
BuildResult buildLimited(const base::Context& ctx, const std::string& request_init,
                         const std::vector<Segment>& segments, const std::string& output,
                         base::Time from, base::Time to, std::int64_t limit);

}  // namespace korvanta::exports
