#include "camera/channel.h"

#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "audiolevel/meter.h"
#include "base/format.h"

namespace korvanta::camera {

namespace {

std::atomic<std::uint64_t> g_panics{0};

// The most fields one logged line carries through WithAttrs.
constexpr std::size_t kMaxFields = 16;

using base::log::Field;
using base::log::Level;

template <std::size_t... I>
void callWith(const Logger& base, Level l, std::string_view msg, const Field* f,
              std::index_sequence<I...>) {
  if (base) {
    base(l, msg, {f[I]...});
  } else {
    base::log::Write(l, msg, {f[I]...});
  }
}

// An initializer list of n fields can only be built with a length known at
// compile time: pick it from 0..kMaxFields.
template <std::size_t N = 0>
void callN(const Logger& base, Level l, std::string_view msg, const Field* f, std::size_t n) {
  if constexpr (N == kMaxFields) {
    callWith(base, l, msg, f, std::make_index_sequence<N>{});
  } else {
    if (n == N) {
      callWith(base, l, msg, f, std::make_index_sequence<N>{});
    } else {
      callN<N + 1>(base, l, msg, f, n);
    }
  }
}

std::string stackText() {
  std::array<void*, 64> frames{};
  const int n = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  char** names = ::backtrace_symbols(frames.data(), n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += names ? names[i] : "?";
  }
  std::free(names);  // NOLINT(cppcoreguidelines-no-malloc)
  return out;
}

}  // namespace

Logger WithAttrs(Logger base, std::vector<std::pair<std::string, std::string>> attrs) {
  return [base = std::move(base), attrs = std::move(attrs)](
             Level l, std::string_view msg, std::initializer_list<Field> fields) {
    std::vector<Field> all;
    all.reserve(attrs.size() + fields.size());
    for (const auto& [k, v] : attrs) all.emplace_back(k, base::Arg(v));
    for (const Field& f : fields) all.push_back(f);
    const std::size_t n = all.size() < kMaxFields ? all.size() : kMaxFields;
    callN(base, l, msg, all.data(), n);
  };
}

std::uint64_t Panics() { return g_panics.load(std::memory_order_relaxed); }

namespace detail {

void reportPanic(std::string_view camera, const Logger& log, std::string_view cause) {
  g_panics.fetch_add(1, std::memory_order_relaxed);
  const std::string stack = stackText();
  if (log) {
    log(Level::Error, kPanicSuppressed, {{"camera", camera}, {"причина", cause}, {"стек", stack}});
  } else {
    base::log::Error(kPanicSuppressed, {{"camera", camera}, {"причина", cause}, {"стек", stack}});
  }
}

}  // namespace detail

std::shared_ptr<Channel> NewChannel(Options opts) { return Channel::New(std::move(opts)); }

std::shared_ptr<Channel> Channel::New(Options opts) {
  return std::shared_ptr<Channel>(new Channel(std::move(opts)));
}

Channel::Channel(Options opts)
    : opts_(std::move(opts)),
      log_(WithAttrs(opts_.Log, {{"camera", opts_.ID}, {"name", opts_.Name}})),
      startedAt_(base::Time::Now()),
      gate_(EffectiveMode(opts_.Mode), opts_.Schedule, opts_.UseGrid, opts_.Postroll,
            opts_.Calendar, opts_.Clock),
      signalLostAfter_(opts_.SignalLostAfter) {
  ingest::Options io;
  io.Transport = opts_.Transport;
  io.EnableAudio = opts_.EnableAudio;
  io.AudioTimeout = opts_.AudioTimeout;
  io.MaxReconnectDelay = opts_.MaxReconnectDelay;
  io.Now = opts_.FrameClock;

  auto build = [&](const std::string& quality, const std::string& url,
                   std::unique_ptr<ingest::Client>& client) {
    Logger tl = WithAttrs(log_, {{"track", quality}});
    auto t = Track::New(opts_.ID, quality, opts_.RingWindowSec, tl, opts_.Resources);
    if (opts_.Resources) t->RingBuffer()->SetBudget(opts_.Resources->Rings);
    if (opts_.RingBytes > 0) {
      t->RingBuffer()->Configure(opts_.RingBytes, std::chrono::seconds(opts_.RingWindowSec));
    }
    ingest::Options o = io;
    o.URL = url;
    o.Log = tl;
    client = std::make_unique<ingest::Client>(std::move(o));
    // Only a live viewer needs each picture as it comes.
    client->SetPrompt(false);
    t->SetOnWatched([c = client.get()](bool on) { c->SetPrompt(on); });
    return t;
  };
  main_ = build(std::string(kQualityMain), opts_.URL, mainIn_);
  if (!opts_.SubURL.empty()) sub_ = build(std::string(kQualitySub), opts_.SubURL, subIn_);

  FrameHook onMain;
  if (opts_.AudioMeter) {
    onMain = [this, meter = opts_.AudioMeter.get()](const FramePtr& f) {
      if (!f->Audio.empty() && f->AudioConfig) meter->Feed(f->AudioConfig, f->Audio);
      enqueueRecord(f);
    };
  } else {
    onMain = [this](const FramePtr& f) { enqueueRecord(f); };
  }
  if (!sub_ && opts_.OnSubFrame) {
    onMain = [first = std::move(onMain), hook = opts_.OnSubFrame](const FramePtr& f) {
      first(f);
      hook(f);
    };
  }
  main_->SetOnFrame(std::move(onMain));
  if (sub_ && opts_.OnSubFrame) sub_->SetOnFrame(opts_.OnSubFrame);
}

Channel::~Channel() {
  // The clients go before the tracks, which someone may still hold.
  main_->SetOnWatched(nullptr);
  if (sub_) sub_->SetOnWatched(nullptr);
}

void Channel::logLine(base::log::Level l, std::string_view msg,
                      std::initializer_list<base::log::Field> f) const {
  log_(l, msg, f);
}

void Channel::DeliverMain(ingest::Frame f) {
  Guard(opts_.ID, opts_.Log, [&] {
    const FramePtr p = std::make_shared<const ingest::Frame>(std::move(f));
    main_->Dispatch(p);
  });
}

void Channel::DeliverSub(ingest::Frame f) {
  Guard(opts_.ID, opts_.Log, [&] {
    const FramePtr p = std::make_shared<const ingest::Frame>(std::move(f));
    sub_->Dispatch(p);
  });
}

std::exception_ptr Channel::Run(base::Context parent, recorder::SegmentCallback on_segment) {
  if (ran_.exchange(true)) {
    return std::make_exception_ptr(base::errorf("канал %s уже запущен", opts_.ID));
  }
  const base::Context ctx = parent.WithCancel();

  std::shared_ptr<RecordQueue> q;
  std::shared_ptr<recorder::Segmenter> seg;
  std::thread writer;
  if (opts_.Record) {
    recorder::Config cfg = *opts_.Record;
    cfg.Log = log_;
    cfg.OnCommit = [this, on_segment](const recorder::Segment& s) { segmentDone(s, on_segment); };
    if (opts_.AudioMeter) {
      cfg.KeepAudio = [m = opts_.AudioMeter](base::Time t) { return m->Keep(t); };
    }
    recorder::SegmentCallback on_close = cfg.OnCommit;
    seg = std::make_shared<recorder::Segmenter>(std::move(on_close), std::move(cfg));
    q = std::make_shared<RecordQueue>(opts_.RecordQueueBytes, opts_.RecordQueueFrames,
                                      opts_.Resources ? opts_.Resources->Recording : nullptr);
    {
      std::unique_lock lk(mu_);
      seg_ = seg;
      recordQ_ = q;
    }
    producerQ_.store(q.get(), std::memory_order_release);
    writer = std::thread([this, q, seg] { writeRecords(*q, *seg); });
  }

  logLine(Level::Info, "канал запущен", {{"субпоток", HasSub()}});

  std::thread subTask;
  if (sub_) {
    subTask = std::thread([this, ctx] {
      std::exception_ptr err =
          subIn_->Run(ctx, [this](ingest::Frame f) { DeliverSub(std::move(f)); });
      if (err && !ctx.Done()) logLine(Level::Warn, "субпоток остановлен", {{"err", err}});
    });
  }

  std::exception_ptr err = mainIn_->Run(ctx, [this](ingest::Frame f) { DeliverMain(std::move(f)); });

  if (q) {
    q->Close();
    writer.join();
  }
  if (opts_.AudioMeter) opts_.AudioMeter->Close();
  ctx.Cancel();
  if (subTask.joinable()) subTask.join();
  main_->Close();
  if (sub_) sub_->Close();
  return err;
}

void Channel::segmentDone(const recorder::Segment& s,
                          const recorder::SegmentCallback& on_segment) {
  {
    std::unique_lock lk(mu_);
    recordError_ = false;
    committedAt_ = s.End;
    if (!s.Active) ++segments_;
  }
  if (on_segment) on_segment(s);
}

void Channel::markRecordError() {
  std::unique_lock lk(mu_);
  recordError_ = true;
}

std::pair<std::string_view, bool> Channel::RecordState() const {
  const auto [mode, recording] = gate_.StateNow();
  return {mode.Title(), recording};
}

bool Channel::RecordingFailed() const {
  std::shared_lock lk(mu_);
  return recordError_;
}

base::Duration Channel::SignalLostAfter() const {
  std::shared_lock lk(mu_);
  return signalLostAfter_;
}

void Channel::SetSignalLostAfter(base::Duration d) {
  std::unique_lock lk(mu_);
  signalLostAfter_ = d;
}

void Channel::SetRecording(schedule::Mode mode, schedule::Grid grid, bool use_grid,
                           base::Duration preroll, base::Duration postroll) {
  {
    std::unique_lock lk(mu_);
    opts_.Preroll = preroll;
  }
  gate_.SetParams(mode, std::move(grid), use_grid, postroll);
}

std::int64_t Channel::SegmentCount() const {
  std::shared_lock lk(mu_);
  return segments_;
}

std::size_t Channel::Subscribers() const {
  return main_->Subscribers() + (sub_ ? sub_->Subscribers() : 0);
}

const std::shared_ptr<Track>& Channel::pick(std::string_view quality) const {
  return quality == kQualitySub && sub_ ? sub_ : main_;
}

SubscriberPtr Channel::Subscribe(std::string_view quality, int frames) {
  return pick(quality)->Subscribe(frames);
}

std::vector<FramePtr> Channel::Preroll(std::string_view quality) const {
  return pick(quality)->Preroll();
}

void Channel::SetRingLimits(std::int64_t limit, base::Duration window) {
  main_->SetRingLimits(limit, window);
  if (sub_) sub_->SetRingLimits(limit, window);
}

auto Channel::RecordingQueueStats() const -> camera::RecordingQueueStats {
  std::shared_lock lk(mu_);
  camera::RecordingQueueStats s;
  if (!recordQ_) return s;
  s.Bytes = recordQ_->Bytes();
  s.Limit = recordQ_->Limit();
  s.Dropped = recordQ_->Dropped();
  s.CommittedAt = committedAt_;
  return s;
}

// The segmenter's setters are atomics of another package: called after mu_
// is let go, like everything outside the package.
void Channel::SetRecordLimits(std::int64_t bytes, int frames, base::Duration commit_interval) {
  std::shared_ptr<recorder::Segmenter> seg;
  {
    std::unique_lock lk(mu_);
    if (recordQ_) recordQ_->SetLimits(bytes, frames);
    seg = seg_;
  }
  if (seg && commit_interval.count() > 0) seg->SetCommitInterval(commit_interval);
}

void Channel::SetSegmentLimits(base::Duration max_duration, std::int64_t max_bytes) {
  std::shared_ptr<recorder::Segmenter> seg;
  {
    std::shared_lock lk(mu_);
    seg = seg_;
  }
  if (seg) seg->SetLimits(max_duration, max_bytes);
}

void Channel::SetReconnectLimit(base::Duration d) {
  mainIn_->SetMaxReconnectDelay(d);
  if (subIn_) subIn_->SetMaxReconnectDelay(d);
}

void Channel::Reanchor() {
  mainIn_->Reanchor();
  if (subIn_) subIn_->Reanchor();
}

std::uint64_t Channel::BufferPressure() const {
  return main_->RingBuffer()->Dropped() + (sub_ ? sub_->RingBuffer()->Dropped() : 0);
}

// --- the recording side ---

void Channel::enqueueRecord(const FramePtr& f) {
  RecordQueue* q = producerQ_.load(std::memory_order_acquire);
  if (q == nullptr) return;
  const Decision d = gate_.Decide(f->PTS);
  if (!d.write && !d.stop && !q->gap) return;

  RecordTask t;
  t.frame = f;
  t.decision = d;
  t.gap = q->gap;
  t.bytes = ingest::FrameMemoryCost(*f);
  if (d.startWithPreroll && !q->gap) {
    base::Duration preroll;
    {
      std::shared_lock lk(mu_);
      preroll = opts_.Preroll;
    }
    if (preroll.count() > 0) {
      t.preroll = PrerollFrames(main_->RingBuffer()->Snapshot(), *f, preroll, t.bytes);
    }
  }
  if (q->Offer(t)) {
    q->gap = false;
    return;
  }
  markRecordError();
  if (!q->gap) logLine(Level::Error, kRecordQueueFull, {});
  q->gap = true;
}

void Channel::writeRecords(RecordQueue& q, recorder::Segmenter& seg) {
  bool wait_key = false;
  while (auto t = q.Take()) {
    if (opts_.BeforeRecordTask) opts_.BeforeRecordTask();
    writeRecordTask(*t, seg, wait_key);
    q.Done(*t);
  }
  try {
    seg.Flush();
  } catch (...) {
    markRecordError();
    logLine(Level::Error, "закрытие последнего сегмента", {{"err", std::current_exception()}});
  }
}

void Channel::writeRecordTask(RecordTask& t, recorder::Segmenter& seg, bool& wait_key) {
  const auto closeSegment = [&] {
    try {
      seg.Flush();
    } catch (...) {
      markRecordError();
      logLine(Level::Error, "закрытие записи", {{"err", std::current_exception()}});
    }
    wait_key = true;
  };
  // A frame after a reconnect or a clock jump closes the file as a gap
  // does: a file spanning an outage would list pictures where there were
  // none (the last one before it lasting until the first after it).
  const auto breakAt = [&](const ingest::Frame& f) {
    if (f.Discontinuity && seg.FileOpen()) closeSegment();
  };
  if (t.gap || t.decision.stop) closeSegment();
  if (!t.decision.write) return;
  for (const FramePtr& p : t.preroll) {
    breakAt(*p);
    if (wait_key && !p->Keyframe) continue;
    try {
      seg.Write(*p);
      wait_key = false;
    } catch (...) {
      markRecordError();
      wait_key = true;
      break;
    }
  }
  breakAt(*t.frame);
  if (wait_key && !t.frame->Keyframe) return;
  wait_key = false;
  try {
    seg.Write(*t.frame);
  } catch (...) {
    markRecordError();
    wait_key = true;
    logLine(Level::Error, "запись кадра в архив", {{"err", std::current_exception()}});
  }
}

}  // namespace korvanta::camera
