// The stream probe: measures one RTSP stream for a while with an ingest
// client of its own and reports codec, picture size, rates, group of
// pictures and the quirks recording would have to work around.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "ingest/client.h"

namespace korvanta::probe {

struct Result {
  std::string URL;
  bool OK = false;
  std::string Error;
  std::string Codec;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  double DeclaredFPS = 0;
  double MeasuredFPS = 0;
  std::int64_t BitrateKbps = 0;
  std::uint64_t Frames = 0;
  std::uint64_t Keyframes = 0;
  double GOPFrames = 0;
  double GOPSeconds = 0;
  std::int64_t TimeToFirstMs = 0;
  std::uint64_t PTSJumps = 0;
  std::uint64_t ParamsInjected = 0;
  std::uint64_t Reconnects = 0;
  std::vector<std::string> Quirks;

  // The JSON document, members in the order above, empty ones left out
  // where marked so.
  std::string JSON(bool indent = false) const;
};

inline constexpr const char* kNoFrames = "поток не получен: ни одного кадра";

// The full measurement: reconnecting, with audio, for the whole duration
// (8 s when 0 or less) unless ctx ends first.
Result Run(base::Context ctx, const std::string& url, const std::string& transport,
           base::Duration duration);
// The quick check: one session without audio, ended once an SPS is known
// and more than a second of frames came (limit 4 s when 0 or less).
Result Try(base::Context ctx, const std::string& url, const std::string& transport,
           base::Duration limit);

// What the frame callback records; Finish turns it into a result.
struct Measurement {
  base::Time start;  // of the measurement
  std::optional<base::Time> first_arrival;
  base::Time first_pts, last_pts;
  bool have_sps = false;
  std::int64_t width = 0, height = 0;
  double declared_fps = 0;
  // Try counts for itself (Run takes the client's figures).
  std::uint64_t frames = 0, keyframes = 0, bytes = 0;

  void Frame(const ingest::Frame& f, base::Time arrival);
};

// The result of Run from a measurement and the client's statistics.
Result FinishRun(const std::string& url, const Measurement& m, const ingest::Stats& st);

}  // namespace korvanta::probe
