#include "live/fmp4.h"

#include <vector>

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

}  // namespace korvanta::live
