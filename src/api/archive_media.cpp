#include "api/archive_media.h"

#include "playback/fragment.h"
#include "playback/init.h"

namespace korvanta::api {

namespace {

std::string text(const media::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::string ArchiveMedia::InitPath(const std::string& segment, const std::string& legacy) const {
  return playback::SegmentInitPathWith(playback::RootOpen(root_), segment, legacy);
}

std::string ArchiveMedia::InitBytes(const std::string& path) const {
  return text(playback::InitBytesWith(playback::RootOpen(root_), path));
}

std::string ArchiveMedia::VideoOnly(const std::string& init) const {
  const media::ByteView view(reinterpret_cast<const std::uint8_t*>(init.data()), init.size());
  return text(playback::VideoOnlyInit(view));
}

std::uint32_t ArchiveMedia::TimeScale(const std::string& path) const {
  return playback::TimeScaleWith(playback::RootOpen(root_), path);
}

FragmentSpan ArchiveMedia::SelectRange(const base::Context& ctx, const std::string& segment,
                                       base::Time start, std::uint32_t timescale, base::Time from,
                                       base::Duration window, std::int64_t limit) const {
  const playback::FragmentRange r = playback::SelectRangeWith(
      ctx, playback::RootOpen(root_), segment, start, timescale, from, window, limit);
  return {r.Offset, r.Length, r.Start, r.End};
}

}  // namespace korvanta::api
