// The signal-loss watcher: once a second it looks at every running camera
// channel and raises "signal_lost" when the main stream has been silent for
// the channel's limit, and "signal_restored" when frames come again.
//
//   events::Watcher w(bus, cams, std::chrono::seconds(20));
//   base::Spawn(ex, w.Run(root), "signal-loss");
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "events/bus.h"

namespace korvanta::camera {
class Manager;
}

namespace korvanta::events {

// What the watcher reads of one running channel.
struct ChannelView {
  std::string ID;
  std::string Name;
  base::Time StartedAt;
  base::Time LastFrameAt;             // zero before the first frame
  base::Duration SignalLostAfter{0};  // zero or less: the default limit
};

using ChannelList = std::function<std::vector<ChannelView>()>;
// Hands one event on (the bus's EmitAsync).
using Emit = std::function<void(Event)>;
using WallClock = std::function<base::Time()>;

// The running channels of the manager, with their main streams' last frame.
ChannelList ChannelsOf(std::shared_ptr<camera::Manager> cams);

class Watcher {
 public:
  Watcher(Bus& bus, std::shared_ptr<camera::Manager> cams, base::Duration defaultLimit);
  // For tests and other sources; now absent: Time::Now.
  Watcher(Emit emit, ChannelList channels, base::Duration defaultLimit, WallClock now = {});

  // One pass over the running channels.
  void Pass();
  // A pass every second (the first one second after the start) until ctx ends.
  boost::asio::awaitable<void> Run(base::Context ctx);

  // The cameras now declared lost (tests, status).
  std::vector<std::string> Lost() const;

 private:
  Emit emit_;
  ChannelList channels_;
  base::Duration defaultLimit_;
  WallClock now_;
  mutable std::mutex mu_;
  // Camera id → its last frame when it was declared lost.
  std::map<std::string, base::Time> lost_;
};

}  // namespace korvanta::events
