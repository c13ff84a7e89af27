// Start-up of the event producers and consumers that live beside the bus:
// the signal-loss watcher, the clock monitor and the reaction engine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <memory>

#include "base/context.h"
#include "base/time.h"
#include "events/bus.h"
#include "events/clock.h"
#include "events/watcher.h"
#include "react/engine.h"

namespace korvanta::camera {
class Manager;
}
namespace korvanta::store {
class DB;
}

namespace korvanta::server {

// events.clock_jump_sec of the system scope, read again once a minute by
// its own task; 5 s until the first read and whenever a read fails.
class ClockJumpSetting {
 public:
  explicit ClockJumpSetting(std::shared_ptr<store::DB> db) : db_(std::move(db)) {}
  boost::asio::awaitable<void> Run(base::Context ctx);
  boost::asio::awaitable<void> Refresh(base::Context ctx);
  base::Duration Get() const { return base::Duration(ns_.load()); }

 private:
  std::shared_ptr<store::DB> db_;
  std::atomic<std::int64_t> ns_{base::Duration(std::chrono::seconds(5)).count()};
};

// The default silence limit: events.signal_lost_after_sec of the system
// scope; below 1 s or unreadable: 20 s.
boost::asio::awaitable<base::Duration> signalLostDefault(base::Context ctx, store::DB& db);

struct Watchers {
  std::shared_ptr<events::Watcher> signal;
  std::shared_ptr<ClockJumpSetting> threshold;
  std::shared_ptr<events::Clock> clock;
};

// Builds the signal-loss watcher and the clock monitor on the bus and
// starts their tasks under ctx.
boost::asio::awaitable<Watchers> startWatchers(base::Context ctx, std::shared_ptr<store::DB> db,
                                               std::shared_ptr<camera::Manager> cams,
                                               events::Bus& bus);

// Builds the reaction engine (ptz may be null) and subscribes it to the bus.
std::shared_ptr<react::Engine> startReactions(std::shared_ptr<store::DB> db,
                                              std::shared_ptr<react::PTZ> ptz, events::Bus& bus);

}  // namespace korvanta::server
