// The application object's detectors (motion and sabotage analysis of each
// running camera) and camera alarm pullers.
#include <chrono>

#include "alarms/puller.h"
#include "api/server.h"
#include "app.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "events/vocabulary.h"
#include "store/cameras.h"
#include "store/settings.h"

namespace korvanta::server {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

struct SabotageText {
  std::string_view kind, text, type, severity;
};
constexpr SabotageText kSabotage[] = {
    {detect::kBlur, "расфокусировка", events::kTypeSabotage, events::kSeverityWarning},
    {detect::kGlare, "засветка", events::kTypeSabotage, events::kSeverityWarning},
    {detect::kCovered, "объектив перекрыт", events::kTypeSabotage, events::kSeverityWarning},
    {detect::kRestored, "сцена в норме", events::kTypeSceneOK, events::kSeverityInfo},
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// user and password of scheme://user:pass@host/...; nullopt when the URI
// does not parse or carries none.
std::optional<std::pair<std::string, std::string>> uriCredentials(std::string_view uri) {
  std::size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos || scheme == 0) return std::nullopt;
  std::string_view rest = uri.substr(scheme + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view info = authority.substr(0, at);
  std::size_t colon = info.find(':');
  auto user = percentDecode(info.substr(0, colon));
  auto pass = colon == std::string_view::npos ? std::optional<std::string>("")
                                              : percentDecode(info.substr(colon + 1));
  if (!user || !pass || user->empty()) return std::nullopt;
  return std::make_pair(*user, *pass);
}

}  // namespace

std::pair<std::string, std::string> mainCredentials(const std::vector<store::Stream>& streams) {
  std::pair<std::string, std::string> out;
  for (const auto& s : streams) {
    if (s.Role != "main") continue;
    if (auto c = uriCredentials(s.URI)) out = *c;
  }
  return out;
}

void bindDetectorHooks(api::RouterDeps& deps, std::shared_ptr<App> app) {
  deps.reloadDetector = [app](base::Context ctx, std::string id) {
    return app->reloadDetector(ctx, std::move(id));
  };
  deps.detectorStats = [app](const std::string& id) { return app->detectorStats(id); };
  deps.setMask = [app](const std::string& id, std::vector<std::uint8_t> mask) {
    app->setDetectMask(id, mask);
  };
}

App::~App() {
  stopDetectors();
  {
    std::lock_guard<std::mutex> l(alarmMu_);
    for (auto& [id, c] : alarms_) c.Cancel();
    alarms_.clear();
  }
  alarmLoop_.reset();
}

awaitable<DetectorParams> App::detectorParams(base::Context ctx, std::string id,
                                              config::Chain c) {
  store::Bytes mask = co_await store::GetDetectMask(ctx, *db_, id);
  DetectorParams d;
  d.Params.Sensitivity = c.Int("detect.sensitivity");
  d.Params.MinObjectPercent = c.Float("detect.min_object_percent");
  d.Params.MinDuration = std::chrono::milliseconds(c.Int("detect.min_duration_ms"));
  d.Params.Cooldown = 3s;
  std::copy_n(mask.begin(), std::min(mask.size(), d.Params.Mask.size()), d.Params.Mask.begin());
  d.Sabotage = detect::DefaultSabotage();
  d.Sabotage.Enabled = c.Bool("detect.sabotage");
  d.Sabotage.Hold = std::chrono::seconds(c.Int("detect.sabotage_hold_sec"));
  d.FPS = c.Float("detect.analysis_fps");
  d.Enabled = c.Bool("detect.enabled");
  co_return d;
}

awaitable<BuiltDetector> App::newDetector(base::Context ctx, std::string id, config::Chain chain,
                                          std::string poolPath, std::string volumeID) {
  DetectorParams p;
  try {
    p = co_await detectorParams(ctx, id, chain);
  } catch (...) {
    base::rethrow_wrapped("маска детекции не прочитана");
  }
  BuiltDetector d;
  d.Pipe = detect::NewPipeline(id, {}, p.FPS, p.Params);
  d.Pipe->SetSabotage(p.Sabotage);
  if (cams_) d.Pipe->SetResources(cams_->Resources()->Analytics, cams_->Resources()->Detectors);
  d.Pipe->SetEnabled(p.Enabled);
  d.Index = detect::NewVerifiedIndexWriter(poolPath, id, volumeID);
  co_return d;
}

void App::startDetector(std::shared_ptr<camera::Channel> ch, BuiltDetector d) {
  const std::string id = ch->ID();
  stopDetector(id);
  std::weak_ptr<camera::Channel> weak = ch;
  std::shared_ptr<detect::IndexWriter> index = d.Index;
  d.Pipe->OnFrame([weak, index, id](const detect::Frame& f) {
    if (auto c = weak.lock()) c->SetMotion(f.InMotion, f.Time);
    try {
      index->Write(f);
    } catch (...) {
      log::Error("запись индекса движения",
                 {{"camera", id}, {"err", base::message(std::current_exception())}});
    }
  });
  events::Bus* bus = bus_;
  d.Pipe->OnEvent([bus, id](const detect::Event& ev) {
    if (!bus) return;
    events::Event e;
    e.Type = events::kTypeMotion;
    e.Severity = events::kSeverityInfo;
    e.CameraID = id;
    e.TS = ev.Start.TruncateMicro();
    e.End = ev.End.TruncateMicro();
    e.Payload[events::kKeyPeakPercent] = config::Value(ev.PeakPercent);
    e.Payload[events::kKeyDurationSec] =
        config::Value(std::chrono::duration<double>(*e.End - e.TS).count());
    bus->EmitAsync(std::move(e));
  });
  d.Pipe->OnSabotage([bus, id](const detect::SabotageEvent& ev) {
    if (!bus) return;
    for (const auto& k : kSabotage) {
      if (k.kind != ev.Kind) continue;
      events::Payload p;
      p[events::kKeyReason] = config::Value(std::string(k.text));
      p[events::kKeyBrightness] = config::Value(static_cast<std::int64_t>(ev.Stats.Mean));
      p[events::kKeyContrast] = config::Value(static_cast<std::int64_t>(ev.Stats.Contrast));
      p[events::kKeySharpness] = config::Value(static_cast<std::int64_t>(ev.Stats.Sharp));
      bus->EmitAsync(events::Camera(std::string(k.type), id, std::string(k.severity), std::move(p)));
      return;
    }
  });

  auto det = std::make_shared<detector>();
  det->pipe = d.Pipe;
  det->ctx = ctx_.WithCancel();
  {
    std::lock_guard<std::mutex> l(detMu_);
    detect_[id] = det;
    // The decoder's loop blocks its thread (it waits on the child's pipes).
    det->task = std::thread([pipe = d.Pipe, index, ctx = det->ctx, id, ended = det->ended] {
      pipe->Run(ctx);
      try {
        index->Close();
      } catch (...) {
        log::Error("закрытие индекса движения",
                   {{"camera", id}, {"err", base::message(std::current_exception())}});
      }
      {
        std::lock_guard<std::mutex> l(ended->mu);
        ended->done = true;
      }
      ended->cv.notify_all();
    });
  }
}

void App::stopDetector(const std::string& id) {
  std::shared_ptr<detector> det;
  {
    std::lock_guard<std::mutex> l(detMu_);
    auto it = detect_.find(id);
    if (it == detect_.end()) return;
    det = std::move(it->second);
    detect_.erase(it);
  }
  det->ctx.Cancel();
  if (det->task.joinable()) det->task.join();
}

bool App::stopDetectorWithin(const std::string& id, base::Duration wait) {
  std::shared_ptr<detector> det;
  {
    std::lock_guard<std::mutex> l(detMu_);
    auto it = detect_.find(id);
    if (it == detect_.end()) return true;
    det = std::move(it->second);
    detect_.erase(it);
  }
  det->ctx.Cancel();
  bool ended;
  {
    std::unique_lock<std::mutex> l(det->ended->mu);
    ended = det->ended->cv.wait_for(l, wait, [&] { return det->ended->done; });
  }
  if (!det->task.joinable()) return ended;
  // The task owns all it uses, so it may be left to finish on its own.
  if (ended) {
    det->task.join();
  } else {
    det->task.detach();
  }
  return ended;
}

void App::stopDetectors() {
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> l(detMu_);
    for (const auto& [id, d] : detect_) ids.push_back(id);
  }
  for (const auto& id : ids) stopDetector(id);
}

awaitable<void> App::reloadDetector(base::Context ctx, std::string id) {
  config::Chain c = co_await store::CameraChain(ctx, *db_, id);
  DetectorParams p = co_await detectorParams(ctx, id, c);
  std::shared_ptr<detect::Pipeline> pipe;
  {
    std::lock_guard<std::mutex> l(detMu_);
    auto it = detect_.find(id);
    if (it != detect_.end()) pipe = it->second->pipe;
  }
  if (!pipe) co_return;
  pipe->Configure(p.Sabotage, p.FPS, p.Params);
  pipe->SetEnabled(p.Enabled);
}

std::pair<detect::Stats, bool> App::detectorStats(const std::string& id) const {
  std::shared_ptr<detect::Pipeline> pipe;
  {
    std::lock_guard<std::mutex> l(detMu_);
    auto it = detect_.find(id);
    if (it != detect_.end()) pipe = it->second->pipe;
  }
  if (!pipe) return {detect::Stats{}, false};
  return {pipe->Stats(), true};
}

void App::setDetectMask(const std::string& id, std::span<const std::uint8_t> mask) {
  std::shared_ptr<detect::Pipeline> pipe;
  {
    std::lock_guard<std::mutex> l(detMu_);
    auto it = detect_.find(id);
    if (it != detect_.end()) pipe = it->second->pipe;
  }
  if (pipe) pipe->SetMask(mask);
}

std::optional<detect::Params> App::runningDetectorParams(const std::string& id) const {
  std::shared_ptr<detect::Pipeline> pipe;
  {
    std::lock_guard<std::mutex> l(detMu_);
    auto it = detect_.find(id);
    if (it != detect_.end()) pipe = it->second->pipe;
  }
  if (!pipe) return std::nullopt;
  return pipe->DetectorParams();
}

void App::startAlarms(const store::CameraDetail& d) {
  if (d.ONVIFXAddr.empty()) return;
  auto p = std::make_shared<alarms::Puller>();
  p->CameraID = d.ID;
  p->XAddr = d.ONVIFXAddr;
  std::tie(p->User, p->Pass) = mainCredentials(d.Streams);
  p->OnAlarm = [this](const alarms::Alarm& a) { onAlarm(a); };
  base::Context ctx = ctx_.WithCancel();
  {
    std::lock_guard<std::mutex> l(alarmMu_);
    if (auto it = alarms_.find(d.ID); it != alarms_.end()) it->second.Cancel();
    alarms_[d.ID] = ctx;
    if (!alarmLoop_) alarmLoop_ = std::make_unique<base::Runtime>(1);
  }
  auto run = [](std::shared_ptr<alarms::Puller> p, base::Context c) -> awaitable<void> {
    co_await p->Run(c);
  };
  base::Spawn(*alarmLoop_, run(p, ctx), "alarms");
}

void App::stopAlarms(const std::string& id) {
  std::lock_guard<std::mutex> l(alarmMu_);
  auto it = alarms_.find(id);
  if (it == alarms_.end()) return;
  it->second.Cancel();
  alarms_.erase(it);
}

bool App::AlarmsRunning(const std::string& id) const {
  std::lock_guard<std::mutex> l(alarmMu_);
  return alarms_.count(id) > 0;
}

void App::noteUnknownTopic(const std::string& id, const std::string& topic) {
  std::string key = id + "|" + topic.substr(0, alarms::kMaxTopic);
  {
    std::lock_guard<std::mutex> l(alarmMu_);
    if (seenTopics_.count(key) || seenTopics_.size() >= kMaxSeenTopics) return;
    seenTopics_.insert(std::move(key));
  }
  log::Info("камера сообщает тему, которую система не разбирает",
            {{"camera", id}, {"тема", topic}});
}

void App::onAlarm(const alarms::Alarm& a) {
  if (a.Kind == "unknown") {
    noteUnknownTopic(a.CameraID, a.Topic);
    return;
  }
  if (!bus_) return;
  events::Payload p;
  p[events::kKeySensor] = config::Value(a.Kind);
  p[events::kKeySource] = config::Value(a.Source);
  p[events::kKeyState] = config::Value(std::string(a.On ? "тревога" : "снята"));
  p[events::kKeyTopic] = config::Value(a.Topic);
  bus_->EmitAsync(events::Camera(events::kTypeAlarmInput, a.CameraID,
                                 a.On ? events::kSeverityWarning : events::kSeverityInfo,
                                 std::move(p)));
}

}  // namespace korvanta::server
