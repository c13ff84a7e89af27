#include "watchers.h"

#include <utility>

#include "base/asio.h"
#include "base/log.h"
#include "camera/manager.h"
#include "config/chain.h"
#include "store/pool.h"
#include "store/settings.h"

namespace korvanta::server {

namespace {

// A system setting in whole seconds; nullopt when it cannot be read.
boost::asio::awaitable<std::optional<std::int64_t>> systemSeconds(base::Context ctx,
                                                                  store::DB& db,
                                                                  std::string_view key) {
  try {
    config::Chain chain = co_await store::SettingsChain(ctx, db);
    const config::Value v = chain.Resolve(key).Value;
    if (v.IsInt()) co_return v.Int();
    if (v.IsUint()) co_return static_cast<std::int64_t>(v.Uint());
    if (v.IsFloat()) co_return static_cast<std::int64_t>(v.Float());
  } catch (...) {
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<void> ClockJumpSetting::Refresh(base::Context ctx) {
  base::Duration d = std::chrono::seconds(5);
  auto reading = systemSeconds(ctx.WithTimeout(std::chrono::seconds(5)), *db_,
                               "events.clock_jump_sec");
  std::optional<std::int64_t> secs = co_await std::move(reading);
  if (secs && *secs > 0) d = std::chrono::seconds(std::min<std::int64_t>(*secs, 1 << 30));
  ns_.store(d.count());
}

boost::asio::awaitable<void> ClockJumpSetting::Run(base::Context ctx) {
  while (!ctx.Done()) {
    co_await Refresh(ctx);
    try {
      co_await base::Sleep(ctx, std::chrono::seconds(60));
    } catch (...) {
      co_return;
    }
  }
}

boost::asio::awaitable<base::Duration> signalLostDefault(base::Context ctx, store::DB& db) {
  auto reading = systemSeconds(ctx, db, "events.signal_lost_after_sec");
  std::optional<std::int64_t> secs = co_await std::move(reading);
  if (!secs || *secs < 1) co_return std::chrono::seconds(20);
  co_return std::chrono::seconds(std::min<std::int64_t>(*secs, 1 << 30));
}

boost::asio::awaitable<Watchers> startWatchers(base::Context ctx, std::shared_ptr<store::DB> db,
                                               std::shared_ptr<camera::Manager> cams,
                                               events::Bus& bus) {
  auto ex = co_await boost::asio::this_coro::executor;
  Watchers w;
  const base::Duration limit = co_await signalLostDefault(ctx, *db);
  w.signal = std::make_shared<events::Watcher>(bus, cams, limit);
  base::Spawn(ex, w.signal->Run(ctx), "signal-loss");

  w.threshold = std::make_shared<ClockJumpSetting>(db);
  co_await w.threshold->Refresh(ctx);
  base::Spawn(ex, w.threshold->Run(ctx), "clock-threshold");
  auto threshold = w.threshold;
  w.clock = std::make_shared<events::Clock>(bus, [threshold] { return threshold->Get(); });
  // Frames are stamped on the wall clock: once it was set, the cameras'
  // timelines must follow it from their next frame, not carry the old
  // reference until the camera reconnects.
  w.clock->OnJump([cams](base::Duration) {
    if (cams) cams->Reanchor();
  });
  base::Spawn(ex, w.clock->Run(ctx), "clock");
  co_return w;
}

std::shared_ptr<react::Engine> startReactions(std::shared_ptr<store::DB> db,
                                              std::shared_ptr<react::PTZ> ptz, events::Bus& bus) {
  auto engine = std::make_shared<react::Engine>(std::move(db), std::move(ptz));
  bus.Subscribe([engine](store::Event e) { return engine->Handle(std::move(e)); });
  return engine;
}

}  // namespace korvanta::server
