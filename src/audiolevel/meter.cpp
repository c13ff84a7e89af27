#include "audiolevel/meter.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <exception>
#include <thread>

#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "base/process.h"
#include "media/aac.h"

namespace korvanta::audiolevel {
namespace {

using base::Time;
using namespace std::chrono_literals;

constexpr std::size_t kInputBatches = 64;
constexpr std::size_t kBlockBytes = 2048;  // 1024 mono samples: one AAC access unit
constexpr std::size_t kReadBuffer = 32 * 1024;
constexpr base::Duration kShownFor = 2s;
constexpr base::Duration kPeakHold = 250ms;
constexpr base::Duration kKeepHorizon = 300s;
constexpr base::Duration kIdleStop = 60s;

const char* const kNoSlot = "нет свободного декодера звука";
const char* const kNoFFmpeg = "не найден ffmpeg";

void setBlocking(int fd) {
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

// Writes everything; false once the decoder has gone. SIGPIPE is blocked in
// the writer thread, and one raised by a write to a dead decoder is taken
// back so it never stays pending.
bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::write(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        timespec zero{};
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      return false;
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void joinThread(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

}  // namespace

double Level16(media::ByteView pcm) {
  const std::size_t n = pcm.size() / 2;
  if (n == 0) return kFloorDB;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i]) |
                                             (static_cast<std::uint16_t>(pcm[2 * i + 1]) << 8));
    const double v = static_cast<double>(s) / 32768.0;
    sum += v * v;
  }
  const double rms = std::sqrt(sum / static_cast<double>(n));
  if (!(rms > 0)) return kFloorDB;
  return std::max(kFloorDB, 20 * std::log10(rms));
}

base::Duration sampleDuration(std::int64_t samples, std::uint32_t rate) {
  const std::int64_t r = rate < 2 ? 1 : rate;
  return base::Duration(samples * 1'000'000'000 / r);
}

// One decoder session: the ffmpeg child, the writer thread that feeds it
// ADTS and the reader thread that measures its PCM.
struct Meter::Worker {
  struct Meta {
    Time pts;
    base::Duration dur;
  };
  using Batch = std::vector<ingest::AudioSample>;

  ingest::AudioConfigPtr cfg;
  std::unique_ptr<base::Child> child;
  base::UniqueFd in_fd, out_fd;

  std::mutex in_mu;  // guards in and canceled
  std::condition_variable in_cv;
  std::deque<Batch> in;
  bool canceled = false;

  std::mutex mu;  // guards queue only; never held with the meter's lock
  std::deque<Meta> queue;

  // Samples handed over and neither measured nor skipped.
  std::atomic<std::int64_t> pending{0};
  // The reader has ended: the decoder is gone and nothing more is measured.
  std::atomic<bool> ended{false};
  std::atomic<int> running{0};  // threads not yet at their end

  std::thread writer, reader;

  ~Worker() {
    Cancel();
    joinThread(writer);
    joinThread(reader);
  }

  // Without waiting; false when the input is full or the worker stopped.
  bool Offer(Batch b) {
    {
      std::lock_guard lk(in_mu);
      if (canceled || in.size() >= kInputBatches) return false;
      in.push_back(std::move(b));
    }
    in_cv.notify_one();
    return true;
  }

  void Cancel() {
    {
      std::lock_guard lk(in_mu);
      canceled = true;
      in.clear();
    }
    in_cv.notify_all();
    if (child) child->Kill();
  }

  bool Finished() const { return running.load() == 0; }

  // Samples written to the decoder and not measured: undecided for good
  // once it has ended.
  std::deque<Meta> TakeUnmeasured() {
    std::deque<Meta> left;
    std::lock_guard lk(mu);
    left.swap(queue);
    pending -= static_cast<std::int64_t>(left.size());
    return left;
  }
};

Meter::Meter(std::string camera, Settings settings, std::shared_ptr<resource::Budget> slots,
             LoudFunc on_loud, Options opts)
    : camera_(std::move(camera)),
      slots_(std::move(slots)),
      on_loud_(std::move(on_loud)),
      opts_(std::move(opts)),
      set_(settings) {}

Meter::~Meter() { Close(); }

std::unique_ptr<Meter> New(std::string camera, Settings settings,
                           std::shared_ptr<resource::Budget> slots, LoudFunc on_loud,
                           Options opts) {
  return std::make_unique<Meter>(std::move(camera), settings, std::move(slots),
                                 std::move(on_loud), std::move(opts));
}

Time Meter::now() const { return opts_.Now ? opts_.Now() : Time::Now(); }

void Meter::Update(const Settings& s) {
  std::lock_guard lk(mu_);
  set_ = s;
}

void Meter::Want(base::Duration span) {
  std::lock_guard lk(mu_);
  const Time until = now() + span;
  if (until.After(demand_)) demand_ = until;
}

std::pair<double, bool> Meter::Level() const {
  std::lock_guard lk(mu_);
  if (measured_ && now() - level_at_ <= kShownFor) return {level_, true};
  return {kFloorDB, false};
}

bool Meter::Loud() const {
  std::lock_guard lk(mu_);
  return loud_ && measured_ && now() - level_at_ <= kShownFor;
}

std::string Meter::Failure() const {
  std::lock_guard lk(mu_);
  return failure_;
}

pid_t Meter::DecoderPid() const {
  std::lock_guard lk(mu_);
  return worker_ && worker_->child ? worker_->child->Pid() : -1;
}

Time Meter::Decided() const {
  std::lock_guard lk(mu_);
  return decided_;
}

std::uint64_t Meter::KeepTimeouts() const {
  std::lock_guard lk(mu_);
  return keep_timeouts_;
}

std::vector<Meter::Span> Meter::Spans() const {
  std::lock_guard lk(mu_);
  return keep_;
}

void Meter::broadcastLocked() { changed_.notify_all(); }

void Meter::keepLocked(const ingest::AudioConfig& cfg,
                       std::span<const ingest::AudioSample> samples) {
  if (samples.empty()) return;
  const auto& last = samples.back();
  addKeepLocked(samples.front().PTS,
                last.PTS + sampleDuration(last.Duration, cfg.AAC.sample_rate));
}

void Meter::addKeepLocked(Time from, Time to) {
  if (keep_.empty() || from.After(keep_.back().To)) {
    keep_.push_back({from, to});
  } else if (!from.Before(keep_.back().From)) {
    if (to.After(keep_.back().To)) keep_.back().To = to;
  } else {
    // Behind the newest span (audio a finished decoder left): into its
    // place, merged with the spans it touches, so the list stays ordered.
    auto it = std::lower_bound(keep_.begin(), keep_.end(), from,
                               [](const Span& sp, Time t) { return sp.To.Before(t); });
    auto last = it;
    while (last != keep_.end() && !last->From.After(to)) ++last;
    if (it == last) {
      keep_.insert(it, Span{from, to});
    } else {
      Span merged{it->From.Before(from) ? it->From : from,
                  (last - 1)->To.After(to) ? (last - 1)->To : to};
      it = keep_.erase(it, last);
      keep_.insert(it, merged);
    }
  }
  const Time newest = keep_.back().To;
  std::size_t drop = 0;
  while (drop < keep_.size() && newest - keep_[drop].To > kKeepHorizon) ++drop;
  if (drop > 0) keep_.erase(keep_.begin(), keep_.begin() + static_cast<std::ptrdiff_t>(drop));
}

void Meter::stopLocked() {
  if (!worker_) return;
  {
    // What it was never given to decode stays undecided, so it is kept.
    std::deque<Worker::Batch> left;
    {
      std::lock_guard lk(worker_->in_mu);
      left.swap(worker_->in);
    }
    for (const auto& b : left) keepLocked(*worker_->cfg, b);
  }
  worker_->Cancel();
  retired_.push_back(std::move(worker_));
  worker_.reset();
  broadcastLocked();
  idle_ = false;
  resource::Release(slots_.get(), 1);
}

void Meter::reapLocked(std::vector<std::shared_ptr<Worker>>& out) {
  for (auto it = retired_.begin(); it != retired_.end();) {
    if ((*it)->Finished()) {
      out.push_back(std::move(*it));
      it = retired_.erase(it);
    } else {
      ++it;
    }
  }
}

void Meter::start(const ingest::AudioConfigPtr& cfg) {
  if (!base::LookPath(opts_.FFmpeg)) throw base::Error(kNoFFmpeg);
  base::ChildOptions co;
  co.argv = {opts_.FFmpeg, "-hide_banner", "-loglevel", "error", "-threads", "1",
             "-probesize", "32", "-analyzeduration", "0", "-f", "aac", "-i", "pipe:0",
             "-vn", "-ac", "1", "-f", "s16le", "pipe:1"};
  co.in = base::Stdio::Pipe;
  co.out = base::Stdio::Pipe;
  co.err = base::Stdio::Null;
  // Start errors already read "запуск ffmpeg: <reason>".
  auto w = std::make_shared<Worker>();
  w->cfg = cfg;
  w->child = base::Child::Start(co);
  w->in_fd = w->child->TakeStdin();
  w->out_fd = w->child->TakeStdout();
  setBlocking(w->in_fd.Get());
  setBlocking(w->out_fd.Get());
  w->running = 2;
  try {
    w->writer = std::thread([this, w] { writerLoop(w); });
  } catch (...) {
    w->running = 0;
    throw;
  }
  try {
    w->reader = std::thread([this, w] { readerLoop(w); });
  } catch (...) {
    w->running -= 1;
    w->Cancel();
    throw;
  }
  worker_ = std::move(w);
}

void Meter::writerLoop(const std::shared_ptr<Worker>& w) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  const media::AudioSpecificConfig& aac = w->cfg->AAC;
  media::Bytes out;
  std::vector<Worker::Meta> metas;
  for (;;) {
    Worker::Batch batch;
    {
      std::unique_lock lk(w->in_mu);
      w->in_cv.wait(lk, [&] { return w->canceled || !w->in.empty(); });
      if (w->canceled) break;
      batch = std::move(w->in.front());
      w->in.pop_front();
    }
    out.clear();
    metas.clear();
    try {
      for (const auto& s : batch) {
        media::AppendAdts(out, aac, s.Payload.view());
        metas.push_back({s.PTS, sampleDuration(s.Duration, aac.sample_rate)});
      }
    } catch (const std::exception&) {
      // Not framable as ADTS: skipped, and no longer in flight.
      w->pending -= static_cast<std::int64_t>(batch.size());
      continue;
    }
    {
      std::lock_guard lk(w->mu);
      w->queue.insert(w->queue.end(), metas.begin(), metas.end());
    }
    if (!writeAll(w->in_fd.Get(), out.data(), out.size())) break;
  }
  w->in_fd.Reset();
  keepUnmeasured(w);
  w->running -= 1;
}

void Meter::keepUnmeasured(const std::shared_ptr<Worker>& w) {
  const std::deque<Worker::Meta> left = w->TakeUnmeasured();
  if (left.empty()) return;
  std::lock_guard lk(mu_);
  for (const auto& m : left) addKeepLocked(m.pts, m.pts + m.dur);
  broadcastLocked();
}

void Meter::readerLoop(const std::shared_ptr<Worker>& w) {
  std::vector<std::uint8_t> buf(kReadBuffer);
  std::size_t have = 0;
  for (;;) {
    const ssize_t r = ::read(w->out_fd.Get(), buf.data() + have, buf.size() - have);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    have += static_cast<std::size_t>(r);
    std::size_t off = 0;
    for (; have - off >= kBlockBytes; off += kBlockBytes) {
      Worker::Meta m;
      bool got = false;
      {
        std::lock_guard lk(w->mu);
        if (!w->queue.empty()) {
          m = w->queue.front();
          w->queue.pop_front();
          got = true;
        }
      }
      if (!got) continue;  // output without a pending sample: discarded
      w->pending -= 1;
      Observe(m.pts, m.dur, Level16(media::ByteView(buf.data() + off, kBlockBytes)));
    }
    if (off > 0) {
      std::memmove(buf.data(), buf.data() + off, have - off);
      have -= off;
    }
  }
  w->out_fd.Reset();
  const base::ExitStatus st = w->child->Wait();
  // Kept before a replacement can measure later audio and leave these
  // behind the decided time, where anything outside a span is dropped.
  keepUnmeasured(w);
  w->ended = true;
  {
    std::lock_guard lk(mu_);
    if (worker_ == w && !closed_) {
      // Ended on its own: its audio now counts as undecided, and the next
      // feed that needs measuring replaces it.
      const std::string msg = base::sprintf("декодер звука завершился: %s", st.String());
      if (failure_.empty()) {
        base::log::Warn("уровень звука не измеряется", {{"camera", camera_}, {"err", msg}});
      }
      failure_ = msg;
    }
    broadcastLocked();
  }
  w->running -= 1;
}

void Meter::Observe(Time t, base::Duration d, double x) {
  bool became_loud = false;
  {
    std::lock_guard lk(mu_);
    const Time n = now();
    if (x > level_ || n - peak_at_ > kPeakHold) {
      level_ = x;
      peak_at_ = n;
    }
    level_at_ = n;
    measured_ = true;
    if ((t + d).After(decided_)) decided_ = t + d;
    broadcastLocked();
    if (x >= set_.Threshold) {
      addKeepLocked(t - set_.Pre, t + d + set_.Hold);
      if (!loud_) {
        loud_ = true;
        became_loud = true;
      }
    } else if (loud_) {
      if (keep_.empty() || !t.Before(keep_.back().To)) loud_ = false;
    }
  }
  if (became_loud && on_loud_) on_loud_(t, x);
}

void Meter::Feed(const ingest::AudioConfigPtr& cfg,
                 std::span<const ingest::AudioSample> samples) {
  if (!cfg || samples.empty()) return;
  std::shared_ptr<Worker> w;
  std::vector<std::shared_ptr<Worker>> finished;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    const Time n = now();
    reapLocked(finished);
    const bool needed = set_.ByLevel || n.Before(demand_);
    if (!needed) {
      if (worker_) {
        if (worker_->ended) {
          stopLocked();  // a dead decoder holds a slot for nothing
        } else if (!idle_) {
          idle_ = true;
          idle_from_ = n;
        } else if (n - idle_from_ > kIdleStop) {
          stopLocked();
        }
      }
    } else {
      idle_ = false;
      if (worker_ && !ingest::Equal(worker_->cfg, cfg)) stopLocked();
      bool keep_whole = false;
      if (worker_ && worker_->ended) {
        // Replaced at most once per RestartEvery, so a decoder that dies at
        // once does not cost a process start per frame. A clock set back
        // since the start must not hold the replacement off until it
        // catches up.
        const base::Duration since = n - started_at_;
        if (since >= base::Duration::zero() && since < opts_.RestartEvery) {
          keep_whole = true;
        } else {
          stopLocked();
        }
      }
      if (!keep_whole && !worker_) {
        if (!resource::Acquire(slots_.get(), 1)) {
          failure_ = kNoSlot;
          keep_whole = true;
        } else {
          try {
            start(cfg);
            started_at_ = n;
            failure_.clear();
          } catch (const std::exception& e) {
            resource::Release(slots_.get(), 1);
            if (failure_.empty()) {
              base::log::Warn("уровень звука не измеряется", {{"camera", camera_}, {"err", e}});
            }
            failure_ = e.what();
            keep_whole = true;
          }
        }
      }
      if (keep_whole) {
        keepLocked(*cfg, samples);
      } else {
        w = worker_;
        // In flight before it is offered, so that Keep waits for it.
        w->pending += static_cast<std::int64_t>(samples.size());
      }
    }
  }
  finished.clear();  // their threads have ended: joining does not wait
  if (!w) return;
  if (!w->Offer(Worker::Batch(samples.begin(), samples.end()))) {
    w->pending -= static_cast<std::int64_t>(samples.size());
    std::lock_guard lk(mu_);
    keepLocked(*cfg, samples);
  }
}

bool Meter::Keep(Time t) {
  std::unique_lock lk(mu_);
  if (!set_.ByLevel) return true;
  const auto deadline = base::MonoClock::now() + opts_.KeepWait;
  auto inFlight = [&] {
    return !t.Before(decided_) && worker_ && !worker_->ended && worker_->pending.load() > 0;
  };
  while (inFlight()) {
    if (changed_.wait_until(lk, deadline) == std::cv_status::timeout) {
      if (inFlight()) ++keep_timeouts_;
      break;
    }
  }
  if (set_.ByLevel && t.Before(decided_)) {
    for (auto it = keep_.rbegin(); it != keep_.rend(); ++it) {
      if (!t.Before(it->From) && t.Before(it->To)) return true;
      if (it->To.Before(t)) return false;
    }
    return false;
  }
  return true;
}

void Meter::Close() {
  std::vector<std::shared_ptr<Worker>> done;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    stopLocked();
    done.swap(retired_);
  }
  for (auto& w : done) {
    joinThread(w->writer);
    joinThread(w->reader);
  }
}

}  // namespace korvanta::audiolevel
