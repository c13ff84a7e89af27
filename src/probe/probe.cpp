#include "probe/probe.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "media/h264.h"

namespace korvanta::probe {

using namespace std::chrono_literals;

void Measurement::Frame(const ingest::Frame& f, base::Time arrival) {
  if (!first_arrival) {
    first_arrival = arrival;
    first_pts = f.PTS;
  }
  last_pts = f.PTS;
  ++frames;
  if (f.Keyframe) ++keyframes;
  bytes += static_cast<std::uint64_t>(f.Bytes);
  if (have_sps) return;
  for (const auto& n : f.NALUs) {
    if (ingest::naluType(n) != 7) continue;
    try {
      const media::SPS sps = media::ParseSPS(n);
      have_sps = true;
      width = sps.width;
      height = sps.height;
      declared_fps = sps.FrameRate();
    } catch (const std::exception&) {
      // A unit that fails to parse: later frames are tried.
    }
    break;
  }
}

namespace {

double spanSeconds(const Measurement& m) {
  return static_cast<double>((m.last_pts - m.first_pts).count()) / 1e9;
}

void common(Result& r, const Measurement& m, std::uint64_t frames, std::uint64_t bytes) {
  r.OK = true;
  r.Codec = "H264";
  if (m.have_sps) {
    r.Width = m.width;
    r.Height = m.height;
    r.DeclaredFPS = m.declared_fps;
  }
  const double span = spanSeconds(m);
  if (span > 0) {
    r.MeasuredFPS = static_cast<double>(frames - 1) / span;
    r.BitrateKbps = static_cast<std::int64_t>(static_cast<double>(bytes) * 8 / span / 1000);
  }
}

}  // namespace

Result FinishRun(const std::string& url, const Measurement& m, const ingest::Stats& st) {
  Result r;
  r.URL = url;
  if (st.Frames == 0 || !m.first_arrival) {
    r.Error = kNoFrames;
    return r;
  }
  common(r, m, st.Frames, st.Bytes);
  r.Frames = st.Frames;
  r.Keyframes = st.Keyframes;
  r.PTSJumps = st.PTSJumps;
  r.ParamsInjected = st.ParamsInjected;
  r.Reconnects = st.Reconnects;
  r.TimeToFirstMs = (*m.first_arrival - m.start).count() / 1'000'000;
  if (r.Keyframes > 0) {
    r.GOPFrames = static_cast<double>(r.Frames) / static_cast<double>(r.Keyframes);
    if (r.MeasuredFPS > 0) r.GOPSeconds = r.GOPFrames / r.MeasuredFPS;
  }
  if (r.ParamsInjected > 0) r.Quirks.emplace_back("sps_in_sdp_only");
  if (r.PTSJumps > 0) r.Quirks.emplace_back("broken_pts");
  if (r.Reconnects > 0) r.Quirks.emplace_back("session_unstable");
  if (r.Keyframes == 0) r.Quirks.emplace_back("no_keyframes");
  if (st.AudioAnnounced && st.AudioFrames == 0) r.Quirks.emplace_back("phantom_audio");
  if (r.TimeToFirstMs > 3000) r.Quirks.emplace_back("late_first_frame");
  return r;
}

Result Run(base::Context ctx, const std::string& url, const std::string& transport,
           base::Duration duration) {
  if (duration.count() <= 0) duration = 8s;
  base::Context run = ctx.WithTimeout(duration);
  ingest::Options o;
  o.URL = url;
  o.Transport = transport;
  o.EnableAudio = true;
  ingest::Client client(o);
  Measurement m;
  m.start = base::Time::Now();
  client.Run(run, [&m](ingest::Frame f) { m.Frame(f, base::Time::Now()); });
  return FinishRun(url, m, client.Stats());
}

Result Try(base::Context ctx, const std::string& url, const std::string& transport,
           base::Duration limit) {
  if (limit.count() <= 0) limit = 4s;
  base::Context run = ctx.WithTimeout(limit);
  ingest::Options o;
  o.URL = url;
  o.Transport = transport;
  ingest::Client client(o);
  std::mutex mu;
  Measurement m;
  m.start = base::Time::Now();
  std::exception_ptr err = client.Try(run, [&](ingest::Frame f) {
    std::lock_guard lk(mu);
    m.Frame(f, base::Time::Now());
    if (m.have_sps && m.last_pts - m.first_pts > base::Duration(999'999'999)) run.Cancel();
  });
  std::lock_guard lk(mu);
  Result r;
  r.URL = url;
  if (m.frames > 0) {
    common(r, m, m.frames, m.bytes);
    r.Frames = m.frames;
    r.Keyframes = m.keyframes;
    return r;
  }
  // The session's own failure, unless it failed because time ran out.
  if (err && !run.Done()) {
    r.Error = base::message(err);
  } else {
    r.Error = kNoFrames;
  }
  return r;
}

std::string Result::JSON(bool indent) const {
  nlohmann::ordered_json j;
  j["url"] = URL;
  j["ok"] = OK;
  if (!Error.empty()) j["error"] = Error;
  if (!Codec.empty()) j["codec"] = Codec;
  if (Width) j["width"] = Width;
  if (Height) j["height"] = Height;
  if (DeclaredFPS != 0) j["declared_fps"] = DeclaredFPS;
  if (MeasuredFPS != 0) j["measured_fps"] = MeasuredFPS;
  if (BitrateKbps) j["bitrate_kbps"] = BitrateKbps;
  j["frames"] = Frames;
  j["keyframes"] = Keyframes;
  if (GOPFrames != 0) j["gop_frames"] = GOPFrames;
  if (GOPSeconds != 0) j["gop_seconds"] = GOPSeconds;
  if (TimeToFirstMs) j["time_to_first_frame_ms"] = TimeToFirstMs;
  j["pts_jumps"] = PTSJumps;
  j["params_injected"] = ParamsInjected;
  j["reconnects"] = Reconnects;
  j["quirks"] = nlohmann::ordered_json::array();
  for (const auto& q : Quirks) j["quirks"].push_back(q);
  return indent ? base::json_encode_indent(j, "", "  ") : base::json_encode(j);
}

}  // namespace korvanta::probe
