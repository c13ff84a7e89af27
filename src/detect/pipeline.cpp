#include "detect/pipeline.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "media/mp4_writer.h"

namespace korvanta::detect {

namespace {

constexpr std::size_t kReadBuffer = 2 * kPictureBytes;  // two pictures
constexpr base::Duration kSlotPoll = std::chrono::milliseconds(250);
constexpr base::Duration kFailurePause = std::chrono::seconds(1);
constexpr base::Duration kMaxStep = std::chrono::seconds(2);
constexpr std::int64_t kQuiet = 10'000'000'000;  // 10 s in nanoseconds

double clampRate(double fps) { return std::clamp(fps, 1.0, 15.0); }

// A span in nanoseconds as 90 kHz ticks, rounded down.
std::int64_t ticks90k(std::int64_t d) {
  return (d / 1'000'000'000) * 90'000 + ((d % 1'000'000'000) * 90'000) / 1'000'000'000;
}

void setBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

bool sameBytes(const media::Bytes& a, const ingest::Slice& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.data());
}

// Reads exactly one picture at a time through a two-picture buffer.
class pictureReader {
 public:
  explicit pictureReader(int fd) : fd_(fd), buf_(kReadBuffer) {}

  // True with a full picture; false at a clean end between pictures.
  // Throws on a failed read or a picture cut short.
  bool Read(std::uint8_t* out) {
    std::size_t got = 0;
    while (got < kPictureBytes) {
      if (pos_ == len_) {
        ssize_t n;
        do {
          n = ::read(fd_, buf_.data(), buf_.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw base::OSError("read", "pipe:1", errno);
        if (n == 0) {
          if (got == 0) return false;
          throw base::Error("декодер оборвал кадр");
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      std::size_t take = std::min(kPictureBytes - got, len_ - pos_);
      std::copy_n(buf_.data() + pos_, take, out + got);
      got += take;
      pos_ += take;
    }
    return true;
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

}  // namespace

// --- JSON ---

void to_json(nlohmann::ordered_json& j, const Stats& s) {
  j = nlohmann::ordered_json::object();
  j["frames_in"] = s.FramesIn;
  j["frames_dropped"] = s.FramesDropped;
  j["frames_analyzed"] = s.FramesOut;
  j["restarts"] = s.Restarts;
  j["state"] = s.State;
  if (s.LastInput) j["last_input"] = base::FormatRFC3339Nano(*s.LastInput);
  if (s.LastAnalyzed) j["last_analyzed"] = base::FormatRFC3339Nano(*s.LastAnalyzed);
  if (!s.Problem.empty()) j["problem"] = s.Problem;
}

// --- the frame channel and the reload signal ---

bool Pipeline::frameQueue::TryPush(Item&& it) {
  {
    std::lock_guard lock(mu_);
    if (n_ == items_.size()) return false;
    items_[(head_ + n_) % items_.size()] = std::move(it);
    ++n_;
  }
  cv_.notify_one();
  return true;
}

bool Pipeline::frameQueue::TryPop(Item& it) {
  std::lock_guard lock(mu_);
  if (n_ == 0) return false;
  it = std::move(items_[head_]);
  head_ = (head_ + 1) % items_.size();
  --n_;
  return true;
}

bool Pipeline::frameQueue::Pop(Item& it, const base::Context& ctx) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return n_ > 0 || ctx.Done(); });
  if (ctx.Done()) return false;
  it = std::move(items_[head_]);
  head_ = (head_ + 1) % items_.size();
  --n_;
  return true;
}

void Pipeline::frameQueue::Wake() {
  std::lock_guard lock(mu_);
  cv_.notify_all();
}

void Pipeline::oneSlot::Notify() {
  std::lock_guard lock(mu_);
  pending_ = true;
  cv_.notify_all();
}

bool Pipeline::oneSlot::Wait(const base::Context& ctx, base::Duration timeout) {
  base::Registration reg = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto until = base::MonoClock::now() + timeout;
  cv_.wait_until(lock, until, [&] { return pending_ || ctx.Done(); });
  if (pending_ && !ctx.Done()) {
    pending_ = false;
    return true;
  }
  return false;
}

// --- construction and settings ---

Pipeline::Pipeline(std::string cameraID, ingest::Logger log, double fps, Params params)
    : cameraID_(std::move(cameraID)),
      fps_(fps <= 0 ? 5 : fps),
      log_(std::move(log)),
      det_(std::make_unique<Detector>(params)) {}

Pipeline::~Pipeline() = default;

std::unique_ptr<Pipeline> NewPipeline(std::string cameraID, ingest::Logger log, double fps,
                                      Params params) {
  return std::make_unique<Pipeline>(std::move(cameraID), std::move(log), fps, std::move(params));
}

void Pipeline::SetResources(std::shared_ptr<resource::Budget> analytics,
                            std::shared_ptr<resource::Budget> detectors) {
  budget_ = std::move(analytics);
  slots_ = std::move(detectors);
}

void Pipeline::SetSabotage(const SabotageParams& p) {
  std::lock_guard lock(mu_);
  sab_.SetParams(p);
}

void Pipeline::Configure(const SabotageParams& sab, double fps, Params params) {
  fps = clampRate(fps);
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = fps != fps_;
    fps_ = fps;
    det_->SetParams(WithDefaults(params));
    sab_.SetParams(sab);
  }
  if (changed) reload_.Notify();
}

void Pipeline::SetMask(std::span<const std::uint8_t> mask) {
  std::lock_guard lock(mu_);
  Params p = det_->params();
  p.Mask = MaskFromBytes(mask);
  det_->SetParams(p);
}

void Pipeline::SetEnabled(bool on) {
  bool old;
  {
    std::lock_guard lock(queueMu_);
    old = enabled_.exchange(on);
    if (!on) drainLocked();
  }
  if (old != on) reload_.Notify();
}

double Pipeline::Rate() const {
  std::lock_guard lock(mu_);
  return fps_;
}

Params Pipeline::DetectorParams() const {
  std::lock_guard lock(mu_);
  return det_->params();
}

SabotageParams Pipeline::Sabotage() const {
  std::lock_guard lock(mu_);
  return sab_.params();
}

// --- the ingest side ---

void Pipeline::refuse() {
  framesDropped_.fetch_add(1);
  dropped_.store(true);
}

void Pipeline::Push(const ingest::Frame& f) { Push(std::make_shared<const ingest::Frame>(f)); }

void Pipeline::Push(const FramePtr& f) {
  if (!f) return;
  // A switched-off or waiting detector costs the camera's frame road no
  // lock (checked again under it).
  if (!enabled_.load(std::memory_order_relaxed) || waiting_.load(std::memory_order_relaxed)) {
    return;
  }
  std::lock_guard lock(queueMu_);
  if (stopped_.load() || !enabled_.load() || waiting_.load()) return;
  framesIn_.fetch_add(1);
  lastInput_.store(base::Time::Now().UnixNano());
  std::int64_t n = 0;
  for (const auto& u : f->NALUs) n += static_cast<std::int64_t>(u.size());
  if (n > kMaxFrameBytes) return refuse();
  if (queuedBytes_.fetch_add(n) + n > kMaxQueuedBytes) {
    queuedBytes_.fetch_sub(n);
    return refuse();
  }
  if (!resource::Acquire(budget_.get(), n)) {
    queuedBytes_.fetch_sub(n);
    return refuse();
  }
  Item it{f, n, dropped_.exchange(false)};
  if (!in_.TryPush(std::move(it))) {
    resource::Release(budget_.get(), n);
    queuedBytes_.fetch_sub(n);
    return refuse();
  }
}

void Pipeline::drainLocked() {
  Item it;
  while (in_.TryPop(it)) {
    resource::Release(budget_.get(), it.bytes);
    queuedBytes_.fetch_sub(it.bytes);
    it = Item{};
  }
}

void Pipeline::drain() {
  std::lock_guard lock(queueMu_);
  drainLocked();
}

// --- Run ---

void Pipeline::warn(std::string_view msg, const std::exception_ptr& err) {
  std::string e = base::message(err);
  if (log_) {
    log_(base::log::Level::Warn, msg, {{"camera", cameraID_}, {"err", e}});
  } else {
    base::log::Warn(msg, {{"camera", cameraID_}, {"err", e}});
  }
}

void Pipeline::resetMotion() {
  if (!onFrame_) return;
  Frame blank;
  blank.Time = base::Time::Now();
  onFrame_(blank);
}

std::exception_ptr Pipeline::Run(base::Context ctx) {
  started_.store(base::Time::Now().UnixNano());
  struct finish {
    Pipeline* p;
    ~finish() {
      std::lock_guard lock(p->queueMu_);
      p->stopped_.store(true);
      p->drainLocked();
    }
  } fin{this};

  while (!ctx.Done()) {
    if (!enabled_.load()) {
      resetMotion();
      reload_.Wait(ctx, base::Duration::max() / 2);
      continue;
    }
    if (!resource::Acquire(slots_.get(), 1)) {
      waiting_.store(true);
      resetMotion();
      drain();
      reload_.Wait(ctx, kSlotPoll);
      continue;
    }
    waiting_.store(false);
    std::exception_ptr err = runSession(ctx);
    resource::Release(slots_.get(), 1);
    if (ctx.Done()) break;
    restarts_.fetch_add(1);
    if (base::is(err, errStreamChanged)) continue;
    {
      std::lock_guard lock(mu_);
      lastError_ = std::string(kDecoderFailed);
    }
    warn("декодер детектора перезапускается", err);
    ctx.WaitFor(kFailurePause);
  }
  return ctx.Err();
}

struct Pipeline::session {
  base::Context ctx;
  std::atomic<std::int64_t> baseTime{0};
  std::atomic<bool> byReload{false};
};

std::vector<std::string> Pipeline::DecoderArgs(std::string_view program, double fps) {
  std::string filter = base::sprintf("fps=%v:start_time=0,scale=%d:%d", fps, kWidth, kHeight);
  return {std::string(program), "-hide_banner", "-loglevel", "error", "-threads", "1",
          "-probesize", "32768", "-analyzeduration", "0", "-flags", "low_delay",
          "-f", "mp4", "-i", "pipe:0", "-an", "-vf", filter, "-threads", "1",
          "-pix_fmt", "gray", "-f", "rawvideo", "pipe:1"};
}

std::exception_ptr Pipeline::runSession(const base::Context& parent) {
  session s;
  s.ctx = parent.WithCancel();
  double fps;
  std::optional<Event> flushed;
  {
    std::lock_guard lock(mu_);
    fps = fps_;
    flushed = det_->Flush();
    det_ = std::make_unique<Detector>(det_->params());
    sab_.Reset();
  }
  if (flushed && onEvent_) onEvent_(*flushed);
  if (onFrame_) {
    Frame blank;
    blank.Time = base::Time::Now();
    onFrame_(blank);
  }

  base::ChildOptions opts;
  opts.argv = DecoderArgs(program_, fps);
  opts.in = base::Stdio::Pipe;
  opts.out = base::Stdio::Pipe;
  opts.err = base::Stdio::Null;
  std::unique_ptr<base::Child> child;
  try {
    child = base::Child::Start(opts);
  } catch (...) {
    s.ctx.Cancel();
    return std::current_exception();
  }
  child->KillOnDone(s.ctx);
  decoderPid_.store(child->Pid());
  base::UniqueFd in = child->TakeStdin();
  base::UniqueFd out = child->TakeStdout();
  setBlocking(in.Get());
  setBlocking(out.Get());

  std::exception_ptr feedErr;
  bool feedCanceled = false;
  std::thread feeder([&, fd = std::move(in)]() mutable {
    // A decoder that went away must give the feeder an error, not a signal
    // for the process; the thread ends with the session, and a SIGPIPE left
    // pending on it goes with it.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
    std::exception_ptr e = feed(s.ctx, fd.Get(), s.baseTime);
    // Read before the decoder's input closes: the decoder then ends, and the
    // reader, seeing its end, cancels the session, which would make this
    // feeder's own error (a stream change) look like a cancel.
    const bool canceled = s.ctx.Done();
    fd.Reset();
    if (e) {
      feedCanceled = canceled;
      feedErr = e;
      s.ctx.Cancel();
    }
  });
  std::thread dog([&] { watchdog(s); });

  std::exception_ptr readErr;
  try {
    pictureReader reader(out.Get());
    // Made by the first session: a switched-off detector holds no picture.
    picture_.resize(kPictureBytes);
    for (std::uint64_t i = 0;; ++i) {
      s.ctx.Check();
      if (!reader.Read(picture_.data())) break;
      std::int64_t offset = static_cast<std::int64_t>(static_cast<double>(i) * 1e9 / fps);
      base::Time t = base::Time::FromUnixNano(s.baseTime.load() + offset);
      framesOut_.fetch_add(1);
      lastOutput_.store(base::Time::Now().UnixNano());
      analyse(picture_, t);
    }
  } catch (...) {
    readErr = std::current_exception();
  }
  const bool readCanceled = s.ctx.Done();

  s.ctx.Cancel();
  feeder.join();
  out.Reset();
  base::ExitStatus status = child->Wait();
  decoderPid_.store(0);
  dog.join();

  if (s.byReload.load()) return std::make_exception_ptr(base::Error(errStreamChanged));
  if (feedErr && !feedCanceled) return feedErr;
  if (readErr && !readCanceled) return readErr;
  if (status.Success()) return std::make_exception_ptr(base::Error("декодер завершился"));
  return std::make_exception_ptr(base::Error(status.String()));
}

std::exception_ptr Pipeline::feed(const base::Context& ctx, int fd,
                                  std::atomic<std::int64_t>& baseTime) {
  // Wakes the wait for a frame when the session ends.
  base::Registration wake = ctx.OnDone([this] { in_.Wake(); });
  std::uint32_t seq = 0;
  FramePtr pending;
  media::Bytes sps, pps;
  base::Time basePTS;
  media::Bytes out;
  try {
    Item it;
    while (in_.Pop(it, ctx)) {
      resource::Release(budget_.get(), it.bytes);
      queuedBytes_.fetch_sub(it.bytes);
      FramePtr f = std::move(it.frame);
      const bool disc = it.discontinuity || f->Discontinuity;
      it = Item{};
      if (f->PTS.IsZero() || f->NALUs.empty()) continue;

      const ingest::Slice* fsps = nullptr;
      const ingest::Slice* fpps = nullptr;
      for (const auto& u : f->NALUs) {
        if (u.empty()) continue;
        std::uint8_t type = u[0] & 0x1f;
        if (type == 7) fsps = &u;
        if (type == 8) fpps = &u;
      }

      if (pending) {
        if (disc || f->PTS <= pending->PTS || f->PTS - pending->PTS > kMaxStep ||
            (fsps && !sameBytes(sps, *fsps)) || (fpps && !sameBytes(pps, *fpps))) {
          return std::make_exception_ptr(base::Error(errStreamChanged));
        }
      }
      if (fsps) sps.assign(fsps->data(), fsps->data() + fsps->size());
      if (fpps) pps.assign(fpps->data(), fpps->data() + fpps->size());

      if (pending) {
        std::int64_t dur = ticks90k((f->PTS - basePTS).count()) -
                           ticks90k((pending->PTS - basePTS).count());
        if (static_cast<std::uint32_t>(dur) == 0) {
          return std::make_exception_ptr(base::Error(errStreamChanged));
        }
        std::vector<ingest::Slice> units;
        std::span<const ingest::Slice> nalus = pending->NALUs;
        if (std::any_of(nalus.begin(), nalus.end(), [](const auto& u) { return u.empty(); })) {
          for (const auto& u : nalus) {
            if (!u.empty()) units.push_back(u);
          }
          nalus = units;
        }
        ingest::OwnedSample sample =
            ingest::VideoSample(nalus, static_cast<std::uint32_t>(dur), pending->Keyframe);
        std::vector<media::TrackRun> runs(1);
        runs[0].track_id = 1;
        runs[0].base_decode_time =
            static_cast<std::uint64_t>(ticks90k((pending->PTS - basePTS).count()));
        runs[0].samples.push_back(sample.sample);
        out.clear();
        media::AppendFragment(out, seq, runs);
        base::WriteAll(fd, {reinterpret_cast<const char*>(out.data()), out.size()}, "pipe:0");
        pending = std::move(f);
        ++seq;
      } else if (f->Keyframe && !sps.empty() && !pps.empty()) {
        std::vector<media::TrackConfig> tracks{media::VideoTrackConfig(sps, pps)};
        out.clear();
        media::AppendInit(out, tracks);
        basePTS = f->PTS;
        baseTime.store(f->PTS.UnixNano());
        base::WriteAll(fd, {reinterpret_cast<const char*>(out.data()), out.size()}, "pipe:0");
        pending = std::move(f);
      }
    }
    return ctx.Err();
  } catch (...) {
    return std::current_exception();
  }
}

void Pipeline::watchdog(session& s) {
  const std::int64_t startWall = base::Time::Now().UnixNano();
  while (!s.ctx.Done()) {
    if (reload_.Wait(s.ctx, watchdogTick_)) {
      s.byReload.store(true);
      s.ctx.Cancel();
      return;
    }
    if (s.ctx.Done()) return;
    std::int64_t now = base::Time::Now().UnixNano();
    std::int64_t last = std::max(lastOutput_.load(), startWall);
    if (s.baseTime.load() != 0 && now - last > watchdogLimit_.count()) {
      s.ctx.Cancel();
      return;
    }
  }
}

void Pipeline::analyse(std::span<const std::uint8_t> picture, base::Time t) {
  Detector::Result r;
  sabotage::Result sr;
  {
    std::lock_guard lock(mu_);
    r = det_->Push(picture, t);
    sr = sab_.push(picture, kWidth, kHeight, t);
  }
  r.Frame.Scene = sr.Stats;
  if (onFrame_) onFrame_(r.Frame);
  if (r.Event && onEvent_) onEvent_(*r.Event);
  if (sr.Event && onSabotage_) onSabotage_(*sr.Event);
}

// --- Stats ---

Stats Pipeline::Stats() const {
  detect::Stats st;
  std::string lastError;
  {
    std::lock_guard lock(mu_);
    lastError = lastError_;
  }
  const std::int64_t now = base::Time::Now().UnixNano();
  const std::int64_t in = lastInput_.load();
  const std::int64_t out = lastOutput_.load();
  const std::int64_t started = started_.load();
  if (in != 0) st.LastInput = base::Time::FromUnixNano(in);
  if (out != 0) st.LastAnalyzed = base::Time::FromUnixNano(out);
  if (in == 0 || now - in > kQuiet) {
    st.State = kStateNoFrames;
    st.Problem = lastError;
  } else if (out != 0 && now - out < kQuiet) {
    st.State = kStateAnalyzing;
  } else if (!lastError.empty()) {
    st.State = kStateError;
    st.Problem = lastError;
  } else if (started != 0 && now - started > kQuiet) {
    st.State = kStateStalled;
  } else {
    st.State = kStateStarting;
  }
  if (!enabled_.load()) {
    st.State = kStateDisabled;
    st.Problem = kProblemDisabled;
  } else if (waiting_.load()) {
    st.State = kStateWaitingCapacity;
    st.Problem = kProblemNoCapacity;
  }
  st.FramesIn = framesIn_.load();
  st.FramesDropped = framesDropped_.load();
  st.FramesOut = framesOut_.load();
  st.Restarts = restarts_.load();
  return st;
}

}  // namespace korvanta::detect
