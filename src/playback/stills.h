// A still-image decoder kept running between requests: starting ffmpeg
// costs far more than decoding a keyframe, and a review asks for picture
// after picture of the same recording.
//
// One process at most, fed keyframes as fragments on its standard input
// and read picture by picture. It is ended after kStillIdle unused, by
// Stop, when its stream's initialisation changes, and on any fault (an
// error of its own, a stall, a picture more or fewer than it was fed); the
// caller then makes the pictures with a decoder run of their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "media/bytes.h"
#include "playback/preview.h"

namespace korvanta::playback {

inline constexpr base::Duration kStillIdle = std::chrono::seconds(5);

class StillDecoder {
 public:
  explicit StillDecoder(base::Duration idle = kStillIdle);
  ~StillDecoder();  // ends the decoder
  StillDecoder(const StillDecoder&) = delete;
  StillDecoder& operator=(const StillDecoder&) = delete;

  // JPEGs of up to kStillBurst planned keyframes of one segment, in their
  // order, as JPEGFrames makes them, from the kept decoder (started for
  // init when none runs for it). Blocking. Input faults (a keyframe that
  // cannot be read or holds no IDR picture) throw before anything is fed;
  // a decoder fault ends the decoder and throws; so does a call while
  // another is running.
  std::vector<media::Bytes> Decode(const base::Context& ctx, media::ByteView init, int fd,
                                   std::uint32_t timescale, std::span<const PreviewFrame> frames);
  // Ends the decoder now.
  void Stop();
  // The running decoder's process id; 0 when none runs.
  pid_t Pid();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The decoder the server's still images share (see CachedStill).
StillDecoder& SharedStillDecoder();

// The length of the whole JPEG at the start of out; 0 when out ends
// before it does. Throws "invalid decoder output" when out does not start
// with a JPEG.
std::size_t wholeJPEG(media::ByteView out);

}  // namespace korvanta::playback
