// Small media fixtures shared by the tests: bytes from hex text, a real
// x264 parameter set pair, and synthetic frames of a given cost.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/time.h"
#include "ingest/frame.h"
#include "media/bytes.h"

namespace korvanta::testing {

// Bytes from hex digits; spaces between bytes are skipped.
inline media::Bytes Hex(std::string_view s) {
  media::Bytes out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == ' ') continue;
    out.push_back(static_cast<std::uint8_t>(nib(s[i]) << 4 | nib(s[i + 1])));
    ++i;
  }
  return out;
}

inline media::Bytes Copy(media::ByteView v) { return media::Bytes(v.begin(), v.end()); }

// SPS and PPS of a 1920x1080 25 fps High profile stream from libx264; its
// VUI carries timing and bitstream restriction, and the SPS needs an
// emulation prevention byte.
inline const media::Bytes kRealSps =
    Hex("67640028acd940780227e5c044000003000400000300c83c60c658");
inline const media::Bytes kRealPps = Hex("68ebe3cb22c0");

inline const base::Time kFrameEpoch = base::Time::FromUnix(1'700'000'000);

// A frame at kFrameEpoch + at with one NAL unit of payload bytes; its
// memory cost is payload + 152.
inline std::shared_ptr<const ingest::Frame> SyntheticFrame(base::Duration at, bool key,
                                                           std::size_t payload = 1000) {
  auto f = std::make_shared<ingest::Frame>();
  f->PTS = kFrameEpoch.Add(at);
  f->Keyframe = key;
  media::Bytes nal(payload, 0);
  nal[0] = key ? 0x65 : 0x41;
  f->NALUs.emplace_back(std::move(nal));
  f->Bytes = static_cast<std::int64_t>(payload);
  return f;
}

}  // namespace korvanta::testing
