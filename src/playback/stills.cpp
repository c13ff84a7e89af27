#include "playback/stills.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/process.h"
#include "playback/decoder.h"
#include "playback/init.h"
#include "playback/thumbnail.h"

namespace korvanta::playback {
namespace {

// No picture and no CPU time for this long, once the decoder has shown it
// works, while pictures are owed: it is stuck.
constexpr base::Duration kStallLimit = std::chrono::seconds(1);
// Everything fed, and neither a picture nor CPU time for this long: the
// decoder waits for input while it holds pictures back for reordering, and
// only a further keyframe pushes them out.
constexpr base::Duration kFillWait = std::chrono::milliseconds(60);
// Pictures a decoder may hold back (a full H.264 picture buffer).
constexpr int kMaxLag = 16;
constexpr std::size_t kErrLimit = 8192;
// A stream the kept decoder failed on goes the plain way for a while.
constexpr base::Duration kRefusal = std::chrono::seconds(60);
constexpr std::size_t kChunk = 64 * 1024;

// The still-image arguments of one run for a decoder that lives on: no
// frame count; its stream info from the initialisation alone, so the first
// picture does not wait for more input; no pictures held back beyond what
// the stream's reordering needs; one picture out per keyframe in, each
// written at once; any decoding error ends it (a keyframe that made no
// picture would pair every later picture with the wrong keyframe).
const std::vector<std::string> kKeptArgs = {
    "-hide_banner", "-loglevel", "error", "-xerror", "-max_alloc", "67108864", "-threads", "1",
    "-max_pixels", "9000000", "-probesize", "32", "-analyzeduration", "0", "-fpsprobesize", "0",
    "-flags", "low_delay", "-err_detect", "explode", "-f", "mp4", "-i", "pipe:0",
    "-filter_threads", "1", "-vf",
    "scale=w='min(640,iw)':h='min(360,ih)':force_original_aspect_ratio=decrease", "-threads",
    "1", "-c:v", "mjpeg", "-q:v", "6", "-fps_mode", "passthrough", "-flush_packets", "1", "-f",
    "image2pipe", "pipe:1"};

// CPU time the process has used, in clock ticks; -1 when unknown.
long long cpuTicks(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  base::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  char buf[1024];
  const ssize_t n = ::read(fd.Get(), buf, sizeof buf - 1);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // Fields after the command's closing parenthesis: state is the first,
  // utime the 12th and stime the 13th.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return -1;
  long long utime = 0, stime = 0;
  if (std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime,
                  &stime) != 2) {
    return -1;
  }
  return utime + stime;
}

}  // namespace

std::size_t wholeJPEG(media::ByteView out) {
  const base::Error bad("invalid decoder output");
  const std::size_t n = out.size();
  if ((n >= 1 && out[0] != 0xFF) || (n >= 2 && out[1] != 0xD8)) throw bad;
  std::size_t i = 2;
  for (;;) {
    // At a marker: fill bytes, then its code.
    if (i >= n) return 0;
    if (out[i] != 0xFF) throw bad;
    while (i < n && out[i] == 0xFF) ++i;
    if (i >= n) return 0;
    const std::uint8_t code = out[i++];
    if (code == 0xD9) return i;
    // Stand-alone markers carry no length.
    if (code == 0x01 || (code >= 0xD0 && code <= 0xD7)) continue;
    if (n - i < 2) return 0;
    const std::size_t len = static_cast<std::size_t>(out[i]) << 8 | out[i + 1];
    if (len < 2) throw bad;
    if (n - i < len) return 0;
    i += len;
    if (code == 0xDA) {
      // Entropy-coded data up to the next marker that is neither a stuffed
      // byte nor a restart marker.
      while (i + 1 < n &&
             !(out[i] == 0xFF && out[i + 1] != 0x00 && (out[i + 1] < 0xD0 || out[i + 1] > 0xD7))) {
        ++i;
      }
      if (i + 1 >= n) return 0;
    }
  }
}

struct StillDecoder::Impl {
  base::Duration idle;
  std::atomic<bool> calling{false};  // a Decode runs
  std::mutex mu;  // the decoder's state; the reaper takes it too
  std::condition_variable wake;
  std::thread reaper;
  bool closing = false;
  base::MonoClock::time_point lastUse;

  std::unique_ptr<base::Child> child;
  base::UniqueFd in, out, err;
  media::Bytes init;  // the stream the decoder runs for
  std::uint32_t timescale = 0;
  std::uint32_t sequence = 0;  // of the last fragment fed
  std::uint64_t nextTime = 0;  // decode time of the next one
  // One entry per keyframe fed whose picture has not come out: its index
  // in the running call, or -1 for one fed only to push pictures out.
  std::deque<int> owed;
  media::Bytes outBuf;
  std::string errText;
  int lag = 0;        // fillers a call feeds at once
  bool shown = false; // a picture has come out since the start

  media::Bytes refused;
  base::MonoClock::time_point refusedUntil;

  void stopLocked() {
    if (child) child->Kill();
    in.Reset();
    out.Reset();
    err.Reset();
    child.reset();  // reaps it
    init.clear();
    timescale = 0;
    sequence = 0;
    nextTime = 0;
    owed.clear();
    outBuf.clear();
    errText.clear();
    lag = 0;
    shown = false;
  }

  void reap() {
    std::unique_lock lk(mu);
    while (!closing) {
      if (!child) {
        wake.wait(lk);
        continue;
      }
      const auto until = lastUse + idle;
      if (base::MonoClock::now() >= until) {
        stopLocked();
        continue;
      }
      wake.wait_until(lk, until);
    }
  }

  void start(media::ByteView initBytes, std::uint32_t ts) {
    base::ChildOptions opts;
    opts.argv = decoderCommand(kKeptArgs);
    opts.in = opts.out = opts.err = base::Stdio::Pipe;
    child = base::Child::Start(opts);
    in = child->TakeStdin();
    out = child->TakeStdout();
    err = child->TakeStderr();
    init.assign(initBytes.begin(), initBytes.end());
    timescale = ts;
    if (!reaper.joinable()) reaper = std::thread([this] { reap(); });
  }

  // The fragment of frame as the next one fed.
  media::Bytes fragment(int fd, PreviewFrame f) {
    f.BaseTime = nextTime;
    f.Duration = timescale;
    media::Bytes b = previewBytes(fd, f, sequence + 1);
    ++sequence;
    nextTime += timescale;
    return b;
  }

  std::vector<media::Bytes> decode(const base::Context& ctx, media::ByteView initBytes, int fd,
                                   std::uint32_t ts, std::span<const PreviewFrame> frames);
};

std::vector<media::Bytes> StillDecoder::Impl::decode(const base::Context& ctx,
                                                     media::ByteView initBytes, int fd,
                                                     std::uint32_t ts,
                                                     std::span<const PreviewFrame> frames) {
  const auto began = base::MonoClock::now();
  lastUse = began;
  if (!refused.empty() && began < refusedUntil &&
      std::equal(initBytes.begin(), initBytes.end(), refused.begin(), refused.end())) {
    throw base::Error("still decoder refused for this stream");
  }
  if (child && (ts != timescale || !std::equal(initBytes.begin(), initBytes.end(), init.begin(),
                                               init.end()))) {
    stopLocked();
  }
  // The input first: a keyframe that cannot be fed fails as in a run of its
  // own, and the decoder is left as it was.
  const std::uint32_t seqWas = sequence;
  const std::uint64_t timeWas = nextTime;
  if (!child) timescale = ts;
  media::Bytes pending;
  std::vector<media::Bytes> frags;
  try {
    for (const PreviewFrame& f : frames) {
      ctx.Check();
      frags.push_back(fragment(fd, f));
    }
  } catch (...) {
    sequence = seqWas;
    nextTime = timeWas;
    if (!child) timescale = 0;
    throw;
  }
  bool fault = true;  // a way out that is the decoder's fault
  struct onFault {
    Impl* d;
    const bool* fault;
    ~onFault() {
      if (*fault) d->stopLocked();
    }
  } guard{this, &fault};
  auto failure = [&](const std::string& why) {
    std::string text = "still decoder: " + why;
    if (!errText.empty()) text += ": " + errText;
    refused.assign(initBytes.begin(), initBytes.end());
    refusedUntil = base::MonoClock::now() + kRefusal;
    return base::Error(text);
  };

  if (!child) {
    start(initBytes, ts);
    pending.assign(initBytes.begin(), initBytes.end());
  }
  for (std::size_t i = 0; i < frags.size(); ++i) {
    media::PutBytes(pending, frags[i]);
    owed.push_back(static_cast<int>(i));
  }
  const PreviewFrame& last = frames.back();
  for (int i = 0; i < lag; ++i) {
    media::PutBytes(pending, fragment(fd, last));
    owed.push_back(-1);
  }

  const base::Context run = ctx.WithTimeout(detail::DecoderBudget(kStillBudget));
  std::vector<media::Bytes> pictures(frags.size());
  std::size_t got = 0, written = 0;
  int fills = 0;
  // The last picture, filler fed and CPU time seen.
  auto lastPicture = base::MonoClock::now(), lastFill = lastPicture, lastBusy = lastPicture;
  long long ticks = cpuTicks(child->Pid());
  std::uint8_t buf[kChunk];
  // Until every picture asked for is out and everything queued is fed (a
  // filler left unfed would be paired with the next call's first picture).
  while (got < frags.size() || written < pending.size()) {
    if (run.Done()) {
      run.Cancel();
      ctx.Check();
      // Not the stream's fault: no refusal.
      throw base::Error("still decoder: time limit");
    }
    const auto now = base::MonoClock::now();
    if (const long long t = cpuTicks(child->Pid()); t != ticks) {
      ticks = t;
      lastBusy = now;
    }
    const auto lastSign = std::max({lastPicture, lastFill, lastBusy});
    if (shown && now - std::max(lastPicture, lastBusy) >= detail::DecoderBudget(kStallLimit)) {
      throw failure("stalled");
    }
    if (got < frags.size() && written == pending.size() && now - lastSign >= kFillWait) {
      // Pictures held back: one more keyframe pushes the next one out.
      if (++fills > 2 * kMaxLag) throw failure("no picture");
      media::PutBytes(pending, fragment(fd, last));
      owed.push_back(-1);
      lastFill = now;
      if (shown && lag < kMaxLag) ++lag;
    }
    pollfd fds[3];
    int n = 0, in_i = -1, out_i = -1, err_i = -1;
    if (written < pending.size()) fds[in_i = n++] = {in.Get(), POLLOUT, 0};
    fds[out_i = n++] = {out.Get(), POLLIN, 0};
    if (err) fds[err_i = n++] = {err.Get(), POLLIN, 0};
    const int r = ::poll(fds, static_cast<nfds_t>(n), 20);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw failure(std::string("poll: ") + std::strerror(errno));
    }
    if (in_i >= 0 && fds[in_i].revents != 0) {
      const ssize_t w = base::WriteQuiet(in.Get(), reinterpret_cast<const char*>(pending.data()) + written,
                                         pending.size() - written);
      if (w > 0) {
        written += static_cast<std::size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        throw failure("input closed");
      }
    }
    if (err_i >= 0 && fds[err_i].revents != 0) {
      const ssize_t k = ::read(err.Get(), buf, sizeof buf);
      if (k > 0) {
        if (errText.size() + static_cast<std::size_t>(k) > kErrLimit) throw failure("error output limit");
        errText.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(k));
        while (!errText.empty() && (errText.back() == '\n' || errText.back() == '\r')) errText.pop_back();
      } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
        err.Reset();
      }
    }
    if (fds[out_i].revents != 0) {
      const ssize_t k = ::read(out.Get(), buf, sizeof buf);
      if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR)) throw failure("ended");
      if (k > 0) {
        media::PutBytes(outBuf, media::ByteView(buf, static_cast<std::size_t>(k)));
        std::size_t at = 0;
        for (;;) {
          std::size_t len = 0;
          try {
            len = wholeJPEG(media::ByteView(outBuf).subspan(at));
          } catch (const std::exception& e) {
            throw failure(e.what());
          }
          if (len == 0) break;
          if (owed.empty()) throw failure("a picture more than keyframes fed");
          const int tag = owed.front();
          owed.pop_front();
          if (len > kImageLimit) throw failure("decoder output limit");
          if (tag >= 0) {
            pictures[static_cast<std::size_t>(tag)].assign(outBuf.begin() + static_cast<std::ptrdiff_t>(at),
                                                           outBuf.begin() + static_cast<std::ptrdiff_t>(at + len));
            ++got;
          }
          at += len;
          shown = true;
          lastPicture = base::MonoClock::now();
        }
        outBuf.erase(outBuf.begin(), outBuf.begin() + static_cast<std::ptrdiff_t>(at));
        if (outBuf.size() > kImageLimit) throw failure("decoder output limit");
      }
    }
  }
  run.Cancel();
  // What is still owed belongs to this call's fillers; the next call's
  // pictures come out after them.
  fault = false;
  lastUse = base::MonoClock::now();
  wake.notify_all();
  return pictures;
}

StillDecoder::StillDecoder(base::Duration idle) : impl_(std::make_unique<Impl>()) {
  impl_->idle = idle;
}

StillDecoder::~StillDecoder() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->closing = true;
    impl_->stopLocked();
  }
  impl_->wake.notify_all();
  if (impl_->reaper.joinable()) impl_->reaper.join();
}

std::vector<media::Bytes> StillDecoder::Decode(const base::Context& ctx, media::ByteView init,
                                               int fd, std::uint32_t timescale,
                                               std::span<const PreviewFrame> frames) {
  CheckStillInput(init, timescale, frames);
  // Busy means another call; the reaper, Stop and Pid hold the lock only
  // briefly, and a call meanwhile waits for them.
  if (impl_->calling.exchange(true)) throw base::Error("still decoder busy");
  struct release {
    std::atomic<bool>& f;
    ~release() { f = false; }
  } done{impl_->calling};
  std::unique_lock lk(impl_->mu);
  ctx.Check();
  return impl_->decode(ctx, init, fd, timescale, frames);
}

void StillDecoder::Stop() {
  std::lock_guard lk(impl_->mu);
  impl_->stopLocked();
}

pid_t StillDecoder::Pid() {
  std::lock_guard lk(impl_->mu);
  return impl_->child ? impl_->child->Pid() : 0;
}

StillDecoder& SharedStillDecoder() {
  // Never destroyed: a still may still be made on a blocking-pool thread
  // while the process exits; the decoder then sees its input end and exits.
  static StillDecoder* d = new StillDecoder();
  return *d;
}

}  // namespace korvanta::playback
