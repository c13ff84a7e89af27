// A recording made for a bench: the clip repeated at 25 fps through a
// segmenter, without a camera or a server in between.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "recorder/check_test.h"
#include "recorder/segmenter.h"

namespace korvanta::bench {

// The closed segments of the clip repeated for the given minutes from t0
// (sound throughout when audio is given).
inline std::vector<recorder::Segment> RecordRepeated(const recorder::Config& cfg,
                                                     const recorder::testing::Clip& clip,
                                                     base::Time t0, int minutes,
                                                     const recorder::testing::Aac* audio = nullptr) {
  using namespace std::chrono_literals;
  std::vector<recorder::Segment> segs;
  recorder::Segmenter seg([&](const recorder::Segment& s) { segs.push_back(s); }, cfg);
  const std::size_t n = clip.units.size();
  const base::Duration len = 40ms * static_cast<std::int64_t>(n);
  const int rounds = minutes * 60 * 25 / static_cast<int>(n);
  for (int k = 0; k < rounds; ++k) {
    for (const ingest::Frame& f : recorder::testing::Frames(clip, 0, n, t0 + len * k, 40ms, audio)) {
      seg.Write(f);
    }
  }
  seg.Close();
  return segs;
}

}  // namespace korvanta::bench
