// The live snapshot: the newest group of pictures of a track decoded by
// ffmpeg into one JPEG.
#include <string>

#include "base/format.h"
#include "base/process.h"
#include "camera/channel.h"

namespace korvanta::camera {

namespace {

// Frames of the group sent to the decoder at most, and its time limit.
constexpr std::size_t kSnapshotFrames = 8;
constexpr base::Duration kSnapshotTimeout = std::chrono::seconds(5);

std::string annexB(const std::vector<FramePtr>& frames) {
  std::string out;
  const std::size_t n = frames.size() < kSnapshotFrames ? frames.size() : kSnapshotFrames;
  for (std::size_t i = 0; i < n; ++i) {
    for (const ingest::Slice& nal : frames[i]->NALUs) {
      out.append("\x00\x00\x00\x01", 4);
      out.append(reinterpret_cast<const char*>(nal.data()), nal.size());
    }
  }
  return out;
}

}  // namespace

std::string Channel::Snapshot(const base::Context& ctx, std::string_view quality) const {
  const std::vector<FramePtr> gop = Preroll(quality);
  if (gop.empty()) throw base::Error(std::string(kNoFrames));

  base::ProcessOptions o;
  o.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "h264", "-i", "pipe:0",
            "-frames:v", "1", "-q:v", "4", "-f", "image2", "pipe:1"};
  o.stdin_data = annexB(gop);
  const base::Context limited = ctx.WithTimeout(kSnapshotTimeout);
  base::ProcessResult r;
  try {
    r = base::RunProcess(limited, o);
  } catch (const std::exception& e) {
    throw base::errorf("построение снимка: %v: %s", e, "");
  }
  if (!r.Success()) {
    std::string why;
    if (r.exit_code == -1 && r.term_signal == 0 && r.canceled) {
      why = base::message(limited.Err());  // ended before the child started
    } else {
      why = r.Status().String();
    }
    throw base::errorf("построение снимка: %v: %s", why, r.err);
  }
  if (r.out.empty()) throw base::Error(std::string(kDecoderGaveNothing));
  return std::move(r.out);
}

}  // namespace korvanta::camera
