// Speed proxies: a short H.264 clip of a span played 2 to 16 times faster,
// transcoded by the outside encoder at 12 pictures per played second and
// retimed so its pictures spread evenly over the recorded span.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "media/bytes.h"
#include "playback/fragment.h"

namespace korvanta::playback {

using ProxyQuality = std::string;  // "720", "1080" or "source"

ProxyQuality ParseProxyQuality(const std::string& text);

struct proxyEncoding {
  int width = 0, height = 0, crf = 0;
  std::string rate;
};
proxyEncoding encoding(const ProxyQuality& q);

// The requested time when it lies at least 1000001 ns after start, else start.
base::Time ProxyFrom(base::Time start, base::Time requested);

// The sampled decoder input for 8 and 16 times: per group of pictures its
// keyframe (16) or the pictures of its first second (8), the last kept one
// stretched to the group's end.
class proxyInput {
 public:
  std::size_t Read(std::uint8_t* buf, std::size_t n);
  media::Bytes fragment();

  base::Context ctx;
  int source = -1;
  std::int64_t offset = 0;
  std::int64_t end = 0;
  std::uint32_t scale = 0;
  int rate = 0;
  std::uint64_t lastBase = 0;
  std::uint64_t firstBase = 0;
  bool started = false;
  std::uint32_t sequence = 0;
  media::Bytes pending;
  std::size_t pendingAt = 0;
};

std::unique_ptr<proxyInput> newProxyInput(const base::Context& ctx, media::ByteView init, int fd,
                                          int speed, std::int64_t offset, std::int64_t length);

// The argument list of the encoder (61 entries).
std::vector<std::string> proxyArgs(const proxyEncoding& e, int speed, int decoder_threads,
                                   int encoder_threads, double range_seconds, double trim_seconds,
                                   double output_seconds);

media::Bytes VideoProxy(const base::Context& ctx, media::ByteView init, int fd, int speed,
                        const FragmentRange& range, base::Time requested,
                        const std::vector<ProxyQuality>& qualities = {});

media::Bytes normalizeProxy(media::ByteView out, base::Duration span, int speed);

// The picture width and height of a proxy.
std::pair<int, int> ProxyDimensions(media::ByteView proxy);

}  // namespace korvanta::playback
