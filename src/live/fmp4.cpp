#include "live/fmp4.h"

#include <limits>
#include <vector>

#include "base/error.h"
#include "media/mp4_writer.h"

namespace korvanta::live {

namespace {

// Returns true once both were found.
bool scan(const ingest::Frame& f, ParamSets& ps) {
  for (const auto& n : f.NALUs) {
    if (n.empty()) continue;
    const std::uint8_t t = ingest::naluType(n.view());
    if (t == 7) ps.SPS = n;
    if (t == 8) ps.PPS = n;
  }
  return ps.Complete();
}

}  // namespace

ParamSets findParams(std::span<const camera::FramePtr> frames) {
  ParamSets ps;
  for (const auto& f : frames) {
    if (f && scan(*f, ps)) break;
  }
  return ps;
}

ParamSets findParams(const ingest::Frame& f) {
  ParamSets ps;
  scan(f, ps);
  return ps;
}

ParamSets startParams(const ingest::Frame& f, const ParamSets& preroll) {
  ParamSets own = findParams(f);
  if (own.SPS) return own;
  return preroll;
}

media::Bytes initSegment(const ParamSets& ps, const ingest::AudioConfig* audio) {
  std::vector<media::TrackConfig> tracks;
  tracks.push_back(media::VideoTrackConfig(ps.SPS->view(), ps.PPS->view()));
  if (audio != nullptr) tracks.push_back(audio->Track());
  return media::BuildInit(tracks);
}

std::uint32_t sampleDuration(base::Time last, base::Time pts) {
  if (!last.IsZero()) {
    const base::Duration gap = pts.Sub(last);
    if (gap > base::Duration::zero() && gap < std::chrono::seconds(1)) {
      // Seconds times 90000, truncated: whole ticks of the gap.
      return static_cast<std::uint32_t>(gap.count() * 9 / 100000);
    }
  }
  return 3600;
}

media::Bytes fragment(FragmentState& st, const ingest::Frame& f) {
  const std::uint32_t dur = sampleDuration(st.Last, f.PTS);
  st.Last = f.PTS;
  ingest::OwnedSample video = ingest::VideoSample(f.NALUs, dur, f.Keyframe);
  std::vector<media::TrackRun> runs(1);
  runs[0].track_id = 1;
  runs[0].base_decode_time = ingest::MediaTicks(f.PTS.Sub(st.Base), 90000);
  runs[0].samples.push_back(video.sample);
  if (st.Audio && ingest::Equal(st.Audio.get(), f.AudioConfig.get()) && !f.Audio.empty()) {
    auto audio = ingest::AudioTracks(f.Audio, st.Base, st.Audio->AAC.sample_rate);
    for (auto& r : audio) runs.push_back(std::move(r));
  }
  const std::uint32_t seq = st.Sequence++;
  return media::BuildFragment(seq, runs);
}

FragmentParts fragmentParts(FragmentState& st, const ingest::Frame& f, media::ByteView prefix) {
  const std::uint32_t dur = sampleDuration(st.Last, f.PTS);
  st.Last = f.PTS;
  // The refusals of the length prefixing, without building the payload.
  if (f.NALUs.empty()) throw base::Error("length prefix: access unit has no NAL units");
  std::uint64_t videoSize = 0;
  for (const auto& n : f.NALUs) {
    if (n.empty()) throw base::Error("length prefix: empty NAL unit");
    if (n.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw base::Error("length prefix: NAL unit is too large");
    }
    videoSize += 4 + n.size();
  }
  if (videoSize > std::numeric_limits<std::uint32_t>::max()) {
    throw base::Error("length prefix: access unit is too large");
  }
  std::vector<media::TrackRun> runs(1);
  runs[0].track_id = 1;
  runs[0].base_decode_time = ingest::MediaTicks(f.PTS.Sub(st.Base), 90000);
  media::Sample video;
  video.duration = dur;
  video.flags = f.Keyframe ? 0 : media::kSampleNonSync;
  video.size = static_cast<std::uint32_t>(videoSize);
  runs[0].samples.push_back(video);
  if (st.Audio && ingest::Equal(st.Audio.get(), f.AudioConfig.get()) && !f.Audio.empty()) {
    auto audio = ingest::AudioTracks(f.Audio, st.Base, st.Audio->AAC.sample_rate);
    for (auto& r : audio) runs.push_back(std::move(r));
  }
  const std::uint32_t seq = st.Sequence++;

  FragmentParts out;
  out.head.reserve(prefix.size() + 256 + 4 * f.NALUs.size());
  out.head.insert(out.head.end(), prefix.begin(), prefix.end());
  media::AppendFragmentHeader(out.head, seq, runs);
  const std::size_t boxes = out.head.size();
  for (const auto& n : f.NALUs) media::PutU32(out.head, static_cast<std::uint32_t>(n.size()));
  // Views only now: head no longer grows.
  auto view = [](const std::uint8_t* p, std::size_t n) {
    return std::string_view(reinterpret_cast<const char*>(p), n);
  };
  out.parts.reserve(1 + 2 * f.NALUs.size() + f.Audio.size());
  out.parts.push_back(view(out.head.data(), boxes));
  std::size_t at = boxes;
  for (const auto& n : f.NALUs) {
    out.parts.push_back(view(out.head.data() + at, 4));
    out.parts.push_back(view(n.data(), n.size()));
    at += 4;
  }
  for (std::size_t r = 1; r < runs.size(); ++r) {
    for (const auto& a : runs[r].samples) out.parts.push_back(view(a.payload.data(), a.payload.size()));
  }
  out.size = boxes;
  out.size += static_cast<std::size_t>(videoSize);
  for (std::size_t r = 1; r < runs.size(); ++r) {
    for (const auto& a : runs[r].samples) out.size += a.payload.size();
  }
  return out;
}

}  // namespace korvanta::live
