// Helpers shared by the tests of this package.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include "support/tempdir.h"

namespace korvanta::detect::testutil {

using korvanta::testing::TempDir;


// The size of a file, or -1 when it does not exist.
inline long long FileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

}  // namespace korvanta::detect::testutil

#include <memory>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "ingest/frame.h"
#include "media/h264.h"

namespace korvanta::detect::testutil {

// One encoded access unit: its NAL units (no delimiters) and whether it is
// a keyframe.
struct AccessUnit {
  std::vector<ingest::Slice> nalus;
  bool key = false;
};

// Encodes a lavfi source ("testsrc=size=320x240:rate=25", ...) with x264
// into access units: every unit delimited, parameter sets before each
// keyframe, a keyframe every gop frames, no B-frames.
inline std::vector<AccessUnit> EncodeClip(const std::string& source, double seconds, int gop) {
  base::ProcessOptions o;
  o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", source,
            "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
            "-tune", "zerolatency", "-bf", "0", "-g", std::to_string(gop), "-pix_fmt", "yuv420p",
            "-x264-params", "aud=1:repeat-headers=1", "-f", "h264", "pipe:1"};
  o.timeout = std::chrono::seconds(60);
  o.max_output = 64u << 20;
  base::ProcessResult r = base::RunProcess(base::Context::Background(), o);
  if (!r.Success()) throw base::Error("ffmpeg: " + r.err);
  auto buf = std::make_shared<const media::Bytes>(r.out.begin(), r.out.end());
  std::vector<AccessUnit> out;
  for (media::ByteView n : media::SplitAnnexB(*buf)) {
    if (n.empty()) continue;
    const std::uint8_t type = n[0] & 0x1f;
    if (type == 9) {
      out.emplace_back();
      continue;
    }
    if (out.empty()) out.emplace_back();
    std::size_t off = static_cast<std::size_t>(n.data() - buf->data());
    out.back().nalus.emplace_back(buf, off, n.size());
    if (type == 5) out.back().key = true;
  }
  std::erase_if(out, [](const AccessUnit& a) { return a.nalus.empty(); });
  return out;
}

// A frame of unit a at pts.
inline std::shared_ptr<const ingest::Frame> MakeFrame(const AccessUnit& a, base::Time pts,
                                                     bool discontinuity = false) {
  auto f = std::make_shared<ingest::Frame>();
  f->PTS = pts;
  f->NALUs = a.nalus;
  f->Keyframe = a.key;
  f->Discontinuity = discontinuity;
  for (const auto& u : a.nalus) f->Bytes += static_cast<std::int64_t>(u.size());
  return f;
}

}  // namespace korvanta::detect::testutil
