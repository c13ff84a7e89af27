// The outside decoder (ffmpeg) of the derived archive views: a child fed
// through its standard input while its bounded outputs are drained, killed
// with its group when the context ends. Blocking: never call it on an
// event-loop thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "media/bytes.h"

namespace korvanta::playback {

// Collects a child's output up to limit bytes; a write past it stores
// nothing and fails with "decoder output limit".
class limitedImageBuffer {
 public:
  explicit limitedImageBuffer(std::size_t limit) : limit_(limit) {}
  std::size_t Write(media::ByteView b);
  std::size_t Len() const { return buf_.size(); }
  const media::Bytes& Bytes() const { return buf_; }
  media::Bytes Take() { return std::move(buf_); }

 private:
  media::Bytes buf_;
  std::size_t limit_;
};

// Fills at most n bytes and answers how many; 0 at the end of the input.
using DecoderInput = std::function<std::size_t(std::uint8_t* buf, std::size_t n)>;

// An input that hands out the bytes once.
DecoderInput BytesInput(media::ByteView data);

// The argument vector: "nice -n 10 ffmpeg args..." when nice is on PATH,
// else (and in tests that asked) "ffmpeg args...".
std::vector<std::string> decoderCommand(const std::vector<std::string>& args);

// Runs the decoder with args, feeding input, and answers its standard
// output (at most out_limit bytes; standard error at most 8192). Once ctx
// ends the group is killed and the pipes are waited for at most 1 s.
// Failures: the start failure, "decoder output limit", a failed input,
// "exit status N: <stderr>", "signal: killed", the context's error when it
// ended the child.
media::Bytes runDecoder(const base::Context& ctx, const std::vector<std::string>& args,
                        const DecoderInput& input, std::size_t out_limit);

namespace detail {
// The time a decoder may take: normal unless a test stretched it.
base::Duration DecoderBudget(base::Duration normal);
// Tests on a loaded machine, whose other work starves decoders of a lower
// priority, run them at the test's own priority, and may stretch their
// budgets (within the request's 30 s).
void SetDecodersForTests(bool lowPriority, int budgetScale);
}  // namespace detail

}  // namespace korvanta::playback
