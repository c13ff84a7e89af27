#include "playback/metadata.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/error.h"
#include "media/mp4.h"
#include "recorder/segmenter.h"

namespace korvanta::playback {
namespace {

struct run {
  std::optional<media::TrackFragmentHeader> h;
  std::optional<std::uint64_t> d;
  std::optional<media::TrackRunBox> r;
};

struct span {
  std::uint64_t from = 0, to = 0;
};

constexpr std::uint64_t kPayloadLimit = 64u << 20;

}  // namespace

VideoMetadata videoMetadata(media::ByteView moof) {
  std::vector<run> runs;
  media::Walk(moof, [&](const media::Box& b, int) {
    if (b.type == media::FourCC("moof")) return media::WalkAction::kDescend;
    if (b.type == media::FourCC("traf")) {
      if (runs.size() >= kMaxTrackFragments) throw base::Error("too many track runs");
      runs.emplace_back();
      return media::WalkAction::kDescend;
    }
    const bool tfhd = b.type == media::FourCC("tfhd");
    const bool tfdt = b.type == media::FourCC("tfdt");
    const bool trun = b.type == media::FourCC("trun");
    if (!tfhd && !tfdt && !trun) return media::WalkAction::kSkip;
    if (runs.empty()) throw base::Error("track header outside traf");
    run& cur = runs.back();
    if (trun) {
      // The count is bounded before the box is decoded.
      const std::uint64_t at = b.header_size + 4;
      if (b.data.size() < at + 4) throw base::Error("sample count");
      if (media::GetU32(b.data.data() + at) > recorder::kMaxGopFrames) {
        throw base::Error("sample count");
      }
      media::TrackRunBox r = media::ParseTrun(b);
      if (cur.r) throw base::Error("multiple runs");
      cur.r = std::move(r);
    } else if (tfhd) {
      media::TrackFragmentHeader h = media::ParseTfhd(b);
      if (cur.h) throw base::Error("duplicate tfhd");
      cur.h = h;
    } else {
      const std::uint64_t d = media::ParseTfdt(b);
      if (cur.d) throw base::Error("duplicate tfdt");
      cur.d = d;
    }
    return media::WalkAction::kSkip;
  });

  const std::uint64_t payload_start = moof.size() + 8;
  std::vector<span> spans;
  const run* video = nullptr;
  for (const run& r : runs) {
    if (!r.h || !r.d || !r.r || r.r->entries.empty() ||
        !(r.h->flags & media::kTfhdDefaultBaseIsMoof) ||
        (r.h->flags & media::kTfhdBaseDataOffset) || !r.r->data_offset) {
      throw base::Error("unsupported fragment layout");
    }
    if (r.h->track_id == 1) {
      if (video) throw base::Error("duplicate video track");
      video = &r;
    } else if (r.h->track_id != 2) {
      throw base::Error("unknown track");
    }
    if (*r.r->data_offset < 0 || static_cast<std::uint64_t>(*r.r->data_offset) < payload_start) {
      throw base::Error("payload offset");
    }
    const auto from = static_cast<std::uint64_t>(*r.r->data_offset);
    std::uint64_t end = from;
    for (const auto& e : r.r->entries) {
      const std::uint32_t size =
          (r.r->flags & media::kTrunSampleSize) ? e.size : r.h->default_sample_size.value_or(0);
      if (size < 1 || size > kMaxMetadataSample) throw base::Error("payload size");
      end += size;
      if (end > kPayloadLimit) throw base::Error("payload limit");
    }
    spans.push_back({from, end});
  }
  if (!video) throw base::Error("missing video track");

  std::sort(spans.begin(), spans.end(),
            [](const span& a, const span& b) { return a.from < b.from; });
  std::uint64_t at = payload_start;
  for (const span& s : spans) {
    if (s.from != at) throw base::Error("overlapping or missing track payload");
    at = s.to;
  }
  VideoMetadata m;
  m.tfhd = *video->h;
  m.tfdt = *video->d;
  m.trun = *video->r;
  m.length = at;
  return m;
}

}  // namespace korvanta::playback
