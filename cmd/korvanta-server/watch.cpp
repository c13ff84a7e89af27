// The storage-pool watch with the pending-start retries, the health watch,
// and the clock monitor's threshold source.
#include <algorithm>
#include <chrono>

#include "app.h"
#include "base/error.h"
#include "base/log.h"
#include "events/vocabulary.h"
#include "store/cameras.h"
#include "store/pools.h"
#include "store/settings.h"

namespace korvanta::server {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

constexpr auto kPoolWatchEvery = 30s;
constexpr int kRetriesPerPass = 8;
constexpr auto kRetryBudget = 10s;
constexpr auto kPoolCheckBudget = 15s;
constexpr auto kNetEvery = 5s;
constexpr auto kSettingRead = 5s;
constexpr auto kDefaultSmartEvery = 30min;
constexpr auto kDefaultJump = 5s;
constexpr auto kJumpCache = 60s;

struct Held {
  CameraLock* lock;
  ~Held() { lock->Unlock(); }
};

std::string figuresKey(const health::Disk& d) {
  return d.Device + "|" + d.Health + "|" + std::to_string(d.Reallocated) + "|" +
         std::to_string(d.Pending) + "|" + std::to_string(d.WearPct);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

awaitable<void> App::watchPools(base::Context ctx) {
  auto next = base::MonoClock::now() + kPoolWatchEvery;
  for (;;) {
    try {
      co_await base::Sleep(ctx, next - base::MonoClock::now());
    } catch (...) {
      co_return;
    }
    next += kPoolWatchEvery;
    if (next < base::MonoClock::now()) next = base::MonoClock::now() + kPoolWatchEvery;
    co_await retryPendingStarts(ctx);
    co_await checkPools(ctx);
  }
}

awaitable<void> App::retryPendingStarts(base::Context ctx) {
  if (PendingStarts().empty() || ctx.Done()) co_return;
  co_await cameraMu_.Lock(ctx);
  Held held{&cameraMu_};
  base::Context pass = ctx.WithTimeout(kRetryBudget);

  std::vector<store::Camera> cams;
  try {
    cams = co_await store::ListCameras(pass, *db_);
  } catch (...) {
    log::Warn("повторный запуск камер отложен: база недоступна",
              {{"err", base::message(std::current_exception())}});
    co_return;
  }
  std::map<std::string, const store::Camera*> byID;
  for (const auto& c : cams) byID[c.ID] = &c;

  std::vector<std::pair<base::Time, const store::Camera*>> due;
  {
    std::lock_guard<std::mutex> l(pendingMu_);
    for (auto it = pendingStarts_.begin(); it != pendingStarts_.end();) {
      auto c = byID.find(it->first);
      if (c == byID.end() || !c->second->Enabled || (cams_ && cams_->Get(it->first))) {
        it = pendingStarts_.erase(it);
        continue;
      }
      due.emplace_back(it->second, c->second);
      ++it;
    }
  }
  std::sort(due.begin(), due.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  int tried = 0;
  for (const auto& [at, cam] : due) {
    if (tried >= kRetriesPerPass || pass.Done()) break;
    ++tried;
    const std::string id = cam->ID;
    std::exception_ptr err;
    try {
      store::Stream main = co_await store::GetStream(pass, *db_, id, "main");
      if (main.URI.empty()) throw base::Error("у камеры нет основного потока");
      co_await startCameraLocked(ctx, id, cam->Name, main.URI);
    } catch (...) {
      err = std::current_exception();
    }
    rememberStartResult(id, err);
    if (err) {
      log::Warn("повторный запуск камеры не выполнен",
                {{"camera", id}, {"err", base::message(err)}});
    } else {
      log::Info("камера запущена после временной ошибки", {{"camera", id}});
    }
  }
}

awaitable<void> App::checkPools(base::Context ctx) {
  if (!cams_) co_return;
  for (const auto& ch : cams_->All()) {
    if (ctx.Done()) co_return;
    co_await checkCameraPool(ctx, ch);
  }
}

awaitable<void> App::checkCameraPool(base::Context ctx, std::shared_ptr<camera::Channel> ch) {
  co_await cameraMu_.Lock(ctx);
  Held held{&cameraMu_};
  base::Context check = ctx.WithTimeout(kPoolCheckBudget);
  const std::string id = ch->ID();
  if (cams_->Get(id) != ch) co_return;

  store::CameraDetail d;
  try {
    d = co_await store::GetCameraDetail(check, *db_, id);
  } catch (...) {
    co_return;
  }
  if (!d.Enabled) co_return;
  const std::string current = WritingPool(id);
  if (current.empty()) co_return;

  // The write probes run on threads of their own within the check's time:
  // a disk that hangs counts as unwritable and holds no lock.
  store::WritablePool wp;
  try {
    wp = co_await store::WritablePoolForCamera(check, *db_, id);
  } catch (...) {
    co_return;
  }
  if (wp.err || wp.pool.ID.empty() || wp.pool.ID == current) co_return;

  const std::string reason = wp.fallback ? events::kReasonPoolLost : events::kReasonPoolBack;
  log::Warn("запись переводится в другое место",
            {{"camera", id}, {"name", ch->Name()}, {"причина", reason}, {"место", wp.pool.Name}});
  if (bus_) {
    events::Payload p;
    p[events::kKeyReason] = config::Value(reason);
    p[events::kKeyWritingTo] = config::Value(wp.pool.Name);
    bus_->EmitAsync(
        events::Camera(events::kTypeStorageError, id, events::kSeverityWarning, std::move(p)));
  }

  const std::string name = ch->Name();
  const std::string url = ch->URL();
  std::exception_ptr err;
  // A writer stuck on a disk that no longer answers is left behind when the
  // check's time is up, so the camera still moves.
  const base::Duration left = std::clamp<base::Duration>(
      check.Remaining().value_or(kPoolCheckBudget), base::Duration(1s), kPoolCheckBudget);
  try {
    co_await stopCameraLocked(id, left);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    log::Error("канал не остановлен для смены места", {{"camera", id}, {"err", base::message(err)}});
    co_return;
  }
  moving_ = true;
  try {
    co_await startCameraLocked(ctx, id, name, url);
  } catch (...) {
    err = std::current_exception();
  }
  moving_ = false;
  if (err) {
    rememberStartResult(id, err);
    log::Error("канал не поднялся после смены места", {{"camera", id}, {"err", base::message(err)}});
  }
}

awaitable<void> App::watchHealth(base::Context ctx) {
  if (net_) net_->Sample();
  co_await checkDisks(ctx);
  base::Duration period = co_await smartEvery();
  auto nextNet = base::MonoClock::now() + kNetEvery;
  auto nextDisk = base::MonoClock::now() + period;
  for (;;) {
    try {
      co_await base::Sleep(ctx, std::min(nextNet, nextDisk) - base::MonoClock::now());
    } catch (...) {
      co_return;
    }
    auto now = base::MonoClock::now();
    if (now >= nextNet) {
      if (net_) net_->Sample();
      nextNet += kNetEvery;
      if (nextNet < now) nextNet = now + kNetEvery;
    }
    if (now >= nextDisk) {
      co_await checkDisks(ctx);
      period = co_await smartEvery();
      nextDisk = base::MonoClock::now() + period;
    }
  }
}

awaitable<base::Duration> App::smartEvery() {
  std::int64_t minutes = 0;
  try {
    base::Context read = ctx_.WithTimeout(kSettingRead);
    config::Chain c = co_await store::SettingsChain(read, *db_);
    minutes = c.Int("storage.smart_poll_min");
  } catch (...) {
    minutes = 0;
  }
  if (minutes <= 0) co_return kDefaultSmartEvery;
  co_return std::chrono::minutes(minutes);
}

awaitable<void> App::checkDisks(base::Context ctx) {
  if (!smart_) co_return;
  std::vector<store::Pool> pools;
  try {
    pools = co_await store::ListPools(ctx, *db_);
  } catch (...) {
    co_return;
  }
  std::map<std::string, std::string> byName;
  for (const auto& p : pools) byName[p.Name] = p.Path;
  // The job owns what it reads: a stopping server may drop this frame while
  // smartctl still runs.
  auto job = [smart = smart_, ctx, byName] { return smart->Refresh(ctx, byName); };
  health::Disks disks = co_await base::RunBlocking(job);
  for (const health::Disk& d : *disks) {
    if (!d.Bad()) continue;
    const std::string key = figuresKey(d);
    {
      std::lock_guard<std::mutex> l(diskMu_);
      std::string& seen = diskSeen_[d.Device];
      if (seen == key) continue;
      seen = key;
    }
    if (!bus_) continue;
    events::Payload p;
    p[events::kKeyDisk] = config::Value(d.Device);
    p[events::kKeyModel] = config::Value(d.Model);
    p[events::kKeyState] = config::Value(d.Health);
    p[events::kKeyReallocated] = config::Value(d.Reallocated);
    p[events::kKeyPendingSectors] = config::Value(d.Pending);
    p[events::kKeyWearPercent] = config::Value(d.WearPct);
    p[events::kKeyPools] = config::Value(joined(d.Pools));
    const char* severity =
        d.Health == health::kHealthFailed ? events::kSeverityCritical : events::kSeverityWarning;
    bus_->EmitAsync(events::System(events::kTypeDiskHealth, severity, std::move(p)));
  }
}

base::Duration App::clockJump() {
  std::lock_guard<std::mutex> l(jumpMu_);
  const auto now = base::MonoClock::now();
  if (jumpVal_ > base::Duration(0) && jumpAt_ != base::MonoClock::time_point{} &&
      now - jumpAt_ < kJumpCache) {
    return jumpVal_;
  }
  jumpVal_ = kDefaultJump;
  jumpAt_ = now;
  try {
    base::Context read = ctx_.WithTimeout(kSettingRead);
    config::Chain c = base::RunSync(store::SettingsChain(read, *db_));
    const std::int64_t sec = c.Int("events.clock_jump_sec");
    if (sec > 0) jumpVal_ = std::chrono::seconds(sec);
  } catch (...) {
    // Unreadable: 5 s until the next read a minute later.
  }
  return jumpVal_;
}

}  // namespace korvanta::server
