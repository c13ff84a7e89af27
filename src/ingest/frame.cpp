#include "ingest/frame.h"

#include <utility>

#include "media/h264.h"
#include "media/mp4.h"

namespace korvanta::ingest {

std::shared_ptr<std::uint8_t[]> NewPayloadBlock(std::size_t n) {
  return std::make_shared_for_overwrite<std::uint8_t[]>(n);
}

Slice::Slice(media::Bytes bytes) {
  auto buf = std::make_shared<const media::Bytes>(std::move(bytes));
  p_ = buf->data();
  n_ = buf->size();
  owner_ = std::move(buf);
}

Slice::Slice(std::shared_ptr<const media::Bytes> buf, std::size_t off, std::size_t len)
    : p_(buf->data() + off), n_(len) {
  owner_ = std::move(buf);
}

Slice::Slice(std::shared_ptr<const std::uint8_t[]> block, std::size_t off, std::size_t len)
    : p_(block.get() + off), n_(len) {
  owner_ = std::move(block);
}

media::TrackConfig AudioConfig::Track() const {
  return media::AudioTrackConfig(media::EncodeAudioSpecificConfig(AAC));
}

bool Equal(const AudioConfig* a, const AudioConfig* b) {
  if (!a || !b) return !a && !b;
  return a->AAC == b->AAC;
}

bool SupportedAudioConfig(const AudioConfig* c) {
  if (!c) return false;
  const auto& a = c->AAC;
  return a.object_type == media::kAacLC && a.extension_object_type == 0 &&
         a.extension_sample_rate == 0 && !a.frame_length_flag && !a.depends_on_core_coder &&
         a.sample_rate >= 8000 && a.sample_rate <= 96000 &&
         (a.channel_config == 1 || a.channel_config == 2);
}

std::int64_t FrameMemoryCost(const Frame& f) {
  std::int64_t sum = 0;
  for (const auto& n : f.NALUs) sum += static_cast<std::int64_t>(n.size());
  for (const auto& a : f.Audio) sum += static_cast<std::int64_t>(a.Payload.size());
  if (f.Bytes > sum) sum = f.Bytes;
  return sum + 24 * static_cast<std::int64_t>(f.NALUs.size()) +
         64 * static_cast<std::int64_t>(f.Audio.size()) + 128;
}

bool hasType(std::span<const Slice> nalus, std::uint8_t type) {
  for (const auto& n : nalus) {
    if (naluType(n) == type) return true;
  }
  return false;
}

OwnedSample VideoSample(std::span<const Slice> nalus, std::uint32_t duration, bool keyframe) {
  std::vector<media::ByteView> views(nalus.begin(), nalus.end());
  OwnedSample out;
  media::AppendLengthPrefixed(out.payload, std::span<const media::ByteView>(views));
  out.sample.duration = duration;
  out.sample.flags = keyframe ? 0 : media::kSampleNonSync;
  out.sample.composition_offset = 0;
  out.sample.payload = out.payload;
  return out;
}

std::vector<media::TrackRun> AudioTracks(std::span<const AudioSample> samples, base::Time origin,
                                         std::uint32_t sample_rate) {
  std::vector<media::TrackRun> runs;
  std::uint64_t next = 0;  // the current run's next expected tick
  for (const auto& s : samples) {
    if (s.PTS < origin || s.Duration == 0 || s.Payload.empty()) continue;
    const std::uint64_t d = MediaTicks(s.PTS - origin, sample_rate);
    if (runs.empty() || d > next + 1) {
      media::TrackRun run;
      run.track_id = 2;
      run.base_decode_time = d;
      runs.push_back(std::move(run));
      next = d;
    } else if (d + 1 < next) {
      continue;  // overlaps the previous sample
    }
    media::Sample m;
    m.duration = s.Duration;
    m.payload = s.Payload.view();
    runs.back().samples.push_back(m);
    next += s.Duration;
  }
  return runs;
}

std::uint64_t MediaTicks(base::Duration span, std::uint32_t rate) {
  const std::int64_t ns = span.count();
  if (ns <= 0) return 0;
  const std::uint64_t u = static_cast<std::uint64_t>(ns);
  const std::uint64_t sec = u / 1'000'000'000ULL;
  const std::uint64_t rem = u % 1'000'000'000ULL;
  return sec * rate + rem * rate / 1'000'000'000ULL;
}

base::Duration RTPDuration(std::int64_t ticks, std::int64_t rate) {
  if (rate <= 0) return base::Duration(0);
  constexpr std::int64_t kSecond = 1'000'000'000;
  return base::Duration((ticks / rate) * kSecond + ((ticks % rate) * kSecond) / rate);
}

}  // namespace korvanta::ingest
