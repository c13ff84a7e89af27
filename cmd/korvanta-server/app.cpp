#include "app.h"

#include <chrono>

#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "events/vocabulary.h"
#include "store/cameras.h"
#include "store/pools.h"
#include "store/schedules.h"
#include "store/segments.h"
#include "store/settings.h"

namespace korvanta::server {

namespace log = base::log;
using namespace std::chrono_literals;
using std::chrono::seconds;

namespace {

constexpr std::int64_t kMiB = 1 << 20;

base::Duration secs(const config::Chain& c, std::string_view key) { return seconds(c.Int(key)); }

// A camera lock held by a coroutine, released on every way out.
struct Held {
  CameraLock* lock;
  ~Held() { lock->Unlock(); }
};

}  // namespace

awaitable<void> CameraLock::Lock(base::Context ctx) {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!locked_) {
        locked_ = true;
        co_return;
      }
    }
    co_await freed_.Wait(ctx, 100ms);
  }
}

void CameraLock::LockThread() {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return !locked_; });
  locked_ = true;
}

void CameraLock::Unlock() {
  {
    std::lock_guard<std::mutex> l(mu_);
    locked_ = false;
  }
  cv_.notify_one();
  freed_.Notify();
}

schedule::Mode recordingMode(const std::string& setting) {
  if (setting == "off") return schedule::kOff;
  if (setting == "event") return schedule::kEvent;
  if (setting == "motion") return schedule::kMotion;
  return schedule::kContinuous;
}

store::SegmentRecord segmentRecord(const recorder::Segment& s) {
  store::SegmentRecord r;
  r.Active = s.Active;
  r.PoolID = s.PoolID;
  r.CameraID = s.Path.substr(0, s.Path.find('/'));
  r.Start = s.Start;
  r.End = s.End;
  r.Path = s.Path;
  r.Bytes = s.Bytes;
  r.Frames = static_cast<int>(s.Frames);
  r.Keyframes = static_cast<int>(s.Keyframes);
  for (const auto& a : s.Audio) r.Audio.emplace_back(a[0], a[1]);
  return r;
}

App::App(std::shared_ptr<store::DB> db, base::Context root) : db_(std::move(db)), ctx_(root) {}

audiolevel::Settings App::audioSettings(const config::Chain& c) {
  audiolevel::Settings s;
  s.ByLevel = c.String("recording.audio_mode") == "level";
  s.Threshold = static_cast<double>(c.Int("recording.audio_threshold_db"));
  s.Pre = secs(c, "recording.audio_preroll_sec");
  s.Hold = secs(c, "recording.audio_hold_sec");
  return s;
}

std::shared_ptr<audiolevel::Meter> App::newAudioMeter(const std::string& id,
                                                      const config::Chain& chain) {
  if (!chain.Bool("recording.audio_enabled")) return nullptr;
  std::shared_ptr<resource::Budget> slots;
  if (cams_) slots = cams_->Resources()->AudioMeters;
  return std::make_shared<audiolevel::Meter>(id, audioSettings(chain), slots);
}

void App::rememberStartResult(const std::string& id, const std::exception_ptr& err) {
  std::lock_guard<std::mutex> l(pendingMu_);
  if (!err) {
    pendingStarts_.erase(id);
    return;
  }
  if (ctx_.Done() || (cams_ && cams_->Get(id))) return;
  pendingStarts_[id] = base::Time::Now();
}

std::map<std::string, base::Time> App::PendingStarts() const {
  std::lock_guard<std::mutex> l(pendingMu_);
  return pendingStarts_;
}

std::string App::WritingPool(const std::string& id) const {
  std::lock_guard<std::mutex> l(writeMu_);
  auto it = writing_.find(id);
  return it == writing_.end() ? "" : it->second;
}

awaitable<void> App::startCamera(base::Context ctx, std::string id, std::string name,
                                 std::string uri) {
  co_await cameraMu_.Lock(ctx);
  Held held{&cameraMu_};
  std::exception_ptr err;
  try {
    co_await startCameraLocked(ctx, id, name, uri);
  } catch (...) {
    err = std::current_exception();
  }
  rememberStartResult(id, err);
  if (err) std::rethrow_exception(err);
}

awaitable<void> App::startCameraLocked(base::Context ctx, std::string id, std::string name,
                                       std::string uri) {
  ctx_.Check();
  base::Context db_ctx = ctx.WithTimeout(15s);

  std::string sub_url;
  try {
    store::Stream sub = co_await store::GetStream(db_ctx, *db_, id, "sub");
    sub_url = sub.URI;
  } catch (...) {
    if (!base::is(std::current_exception(), store::ErrNoRows)) {
      base::rethrow_wrapped("настройки субпотока не прочитаны");
    }
  }

  config::Chain c;
  try {
    c = co_await store::CameraChain(db_ctx, *db_, id);
  } catch (...) {
    base::rethrow_wrapped("настройки камеры не прочитаны");
  }

  const bool cameraAlarms = c.Bool("events.camera_alarms");
  std::optional<store::CameraDetail> detail;
  if (cameraAlarms) {
    try {
      detail = co_await store::GetCameraDetail(db_ctx, *db_, id);
    } catch (...) {
      base::rethrow_wrapped("настройки тревог камеры не прочитаны");
    }
  }

  store::WritablePool wp;
  try {
    wp = co_await store::WritablePoolForCamera(db_ctx, *db_, id);
  } catch (...) {
    base::rethrow_wrapped("место хранения для камеры");
  }
  if (wp.err && wp.pool.ID.empty()) {
    try {
      std::rethrow_exception(wp.err);
    } catch (...) {
      base::rethrow_wrapped("место хранения для камеры");
    }
  }
  if (wp.err) {
    log::Error("запись недоступна, живой поток продолжит работать",
               {{"camera", id}, {"err", base::message(wp.err)}});
  } else if (wp.fallback) {
    log::Warn("основное место недоступно, пишем в запасное",
              {{"camera", id}, {"место", wp.pool.Name}, {"путь", wp.pool.Path}});
    if (bus_ && !moving_) {
      events::Payload p;
      p[events::kKeyReason] = config::Value(std::string("основное место хранения недоступно"));
      p[events::kKeyWritingTo] = config::Value(wp.pool.Name);
      bus_->EmitAsync(events::Camera(events::kTypeStorageError, id, "warning", std::move(p)));
    }
  }

  config::Chain p;
  try {
    p = co_await store::PoolChain(db_ctx, *db_, wp.pool.ID);
  } catch (...) {
    base::rethrow_wrapped("настройки места хранения не прочитаны");
  }

  const std::string mode_setting = c.String("recording.mode");
  std::optional<schedule::Grid> grid;
  try {
    grid = co_await store::GetCameraSchedule(db_ctx, *db_, id);
  } catch (...) {
    base::rethrow_wrapped("расписание камеры не прочитано");
  }

  BuiltDetector det = co_await newDetector(db_ctx, id, c, wp.pool.Path, wp.pool.VolumeID);

  std::shared_ptr<audiolevel::Meter> meter = newAudioMeter(id, c);

  camera::Options o;
  o.ID = id;
  o.Name = name;
  o.URL = uri;
  o.SubURL = sub_url;
  o.Transport = c.String("stream.transport");
  o.EnableAudio = c.Bool("recording.audio_enabled");
  o.AudioTimeout = secs(c, "stream.audio_timeout_sec");
  o.RingBytes = c.Int("recording.ring_mb") * kMiB;
  o.RingWindowSec = static_cast<int>(c.Int("recording.ring_buffer_sec"));
  o.MaxReconnectDelay = secs(c, "stream.reconnect_max_delay_sec");
  o.SignalLostAfter = secs(c, "events.signal_lost_after_sec");
  o.Mode = recordingMode(mode_setting);
  o.Schedule = grid.value_or(schedule::Grid());
  o.UseGrid = mode_setting == "schedule";
  o.Preroll = secs(c, "recording.prerecord_sec");
  o.Postroll = secs(c, "recording.postrecord_sec");
  recorder::Config rc;
  rc.Root = wp.pool.Path;
  rc.PoolID = wp.pool.ID;
  rc.VolumeID = wp.pool.VolumeID;
  rc.RequireVolume = true;
  rc.CameraID = id;
  rc.Role = "main";
  rc.CommitInterval = secs(p, "storage.commit_interval_sec");
  rc.MaxDuration = secs(p, "storage.segment_duration_sec");
  rc.MaxBytes = p.Int("storage.segment_max_mb") * kMiB;
  o.Record = rc;
  o.RecordQueueBytes = c.Int("recording.queue_mb") * kMiB;
  o.RecordQueueFrames = static_cast<int>(c.Int("recording.queue_frames"));
  o.AudioMeter = meter;
  o.OnSubFrame = [pipe = det.Pipe](const camera::FramePtr& f) { pipe->Push(f); };

  std::shared_ptr<camera::Channel> ch;
  try {
    ch = cams_->Start(std::move(o));
  } catch (...) {
    if (meter) meter->Close();
    try {
      det.Index->Close();
    } catch (...) {
      log::Error("закрытие индекса движения",
                 {{"camera", id}, {"err", base::message(std::current_exception())}});
    }
    throw;
  }
  {
    std::lock_guard<std::mutex> l(writeMu_);
    writing_[id] = wp.pool.ID;
  }
  if (cameraAlarms) startAlarms(*detail);
  // Stopping an earlier detector waits for its decoder to end.
  auto start = [this, ch, det] { startDetector(ch, det); };
  co_await base::RunBlocking(std::move(start));
}

awaitable<void> App::stopCamera(std::string id) {
  co_await cameraMu_.Lock(base::Context());
  Held held{&cameraMu_};
  co_await stopCameraLocked(id);
}

awaitable<void> App::stopCameraLocked(std::string id, base::Duration wait) {
  {
    std::lock_guard<std::mutex> l(pendingMu_);
    pendingStarts_.erase(id);
  }
  const auto deadline = base::MonoClock::now() + std::min(wait, base::Duration(24h));
  if (wait == base::Duration::max()) {
    auto stopDet = [this, &id] { stopDetector(id); };
    co_await base::RunBlocking(std::move(stopDet));
  } else {
    // The detector's index lives on the same disk: its task may hang too.
    auto stopDet = [this, &id, wait] { return stopDetectorWithin(id, wait); };
    if (!co_await base::RunBlocking(stopDet)) {
      log::Warn("детектор не завершился вовремя и оставлен: диск не отвечает", {{"camera", id}});
    }
  }
  stopAlarms(id);
  {
    std::lock_guard<std::mutex> l(writeMu_);
    writing_.erase(id);
  }
  // Stopping waits for the last segment to be closed on disk.
  camera::Manager* cams = cams_;
  if (wait == base::Duration::max()) {
    // Named: g++ 12 destroys an owning lambda made inside co_await twice.
    auto stop = [cams, &id] { cams->Stop(id); };
    co_await base::RunBlocking(stop);
    co_return;
  }
  const base::Duration rest = std::max<base::Duration>(
      std::chrono::duration_cast<base::Duration>(deadline - base::MonoClock::now()), 1s);
  auto stopWithin = [cams, &id, rest] { return cams->StopWithin(id, rest); };
  const bool ended = co_await base::RunBlocking(stopWithin);
  if (!ended) log::Warn("канал не завершился вовремя и оставлен: диск не отвечает", {{"camera", id}});
}

awaitable<void> App::restartCamera(base::Context ctx, std::string id) {
  co_await cameraMu_.Lock(ctx);
  Held held{&cameraMu_};
  base::Context op = ctx.WithTimeout(15s);
  if (!cams_->Get(id)) co_return;
  store::CameraDetail d = co_await store::GetCameraDetail(op, *db_, id);
  if (!d.Enabled) {
    co_await stopCameraLocked(id);
    co_return;
  }
  std::string uri;
  for (const auto& s : d.Streams) {
    if (s.Role == "main") {
      uri = s.URI;
      break;
    }
  }
  if (uri.empty()) throw base::Error("у камеры нет основного потока");
  co_await stopCameraLocked(id);
  std::exception_ptr err;
  try {
    co_await startCameraLocked(op, id, d.Name, uri);
  } catch (...) {
    err = std::current_exception();
  }
  rememberStartResult(id, err);
  if (err) std::rethrow_exception(err);
}

awaitable<void> App::reloadRecording(base::Context ctx, std::string id,
                                     std::shared_ptr<camera::Channel> ch) {
  config::Chain c = co_await store::CameraChain(ctx, *db_, id);
  const std::string mode_setting = c.String("recording.mode");
  std::optional<schedule::Grid> grid = co_await store::GetCameraSchedule(ctx, *db_, id);
  config::Chain p = co_await store::PoolChain(ctx, *db_, ch->RecordingPool());

  ch->SetRingLimits(c.Int("recording.ring_mb") * kMiB, secs(c, "recording.ring_buffer_sec"));
  ch->SetRecordLimits(c.Int("recording.queue_mb") * kMiB,
                      static_cast<int>(c.Int("recording.queue_frames")),
                      secs(p, "storage.commit_interval_sec"));
  ch->SetSegmentLimits(secs(p, "storage.segment_duration_sec"),
                       p.Int("storage.segment_max_mb") * kMiB);
  ch->SetSignalLostAfter(secs(c, "events.signal_lost_after_sec"));
  ch->SetReconnectLimit(secs(c, "stream.reconnect_max_delay_sec"));
  if (ch->AudioMeter()) ch->AudioMeter()->Update(audioSettings(c));
  ch->SetRecording(recordingMode(mode_setting), grid.value_or(schedule::Grid()),
                   mode_setting == "schedule", secs(c, "recording.prerecord_sec"),
                   secs(c, "recording.postrecord_sec"));
}

void App::onSegment(const recorder::Segment& s) {
  if (!catalog_ || !catalog_->Submit(segmentRecord(s))) {
    log::Error("очередь каталога заполнена; зафиксированный файл будет восстановлен сверкой",
               {{"path", s.Path}});
  }
}

awaitable<void> App::reloadCatalog(base::Context ctx) {
  config::Chain chain = co_await store::SettingsChain(ctx, *db_);
  if (catalog_) catalog_->SetCapacity(static_cast<int>(chain.Int("storage.catalog_queue")));
  if (cams_) cams_->Resources()->Configure(chain);
}

awaitable<void> App::restoreChannels(base::Context ctx) {
  std::vector<store::Camera> cams;
  try {
    cams = co_await store::ListCameras(ctx, *db_);
  } catch (...) {
    base::rethrow_wrapped("чтение списка камер");
  }
  for (const auto& cam : cams) {
    if (!cam.Enabled) continue;
    std::string uri;
    try {
      store::Stream main = co_await store::GetStream(ctx, *db_, cam.ID, "main");
      if (main.URI.empty()) throw base::Error("пустой адрес основного потока");
      uri = main.URI;
    } catch (...) {
      log::Warn("у камеры нет основного потока",
                {{"camera", cam.Name}, {"err", base::message(std::current_exception())}});
      continue;
    }
    try {
      co_await startCamera(ctx, cam.ID, cam.Name, uri);
    } catch (...) {
      log::Error("канал не запущен",
                 {{"camera", cam.Name}, {"err", base::message(std::current_exception())}});
    }
  }
  if (!cams.empty()) log::Info("каналы восстановлены", {{"count", cams.size()}});
}

}  // namespace korvanta::server
