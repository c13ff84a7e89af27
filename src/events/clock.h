// The clock monitor: once a second it compares how far the wall clock and
// a monotonic clock have moved and raises "clock_jump" when someone set the
// wall clock forward or back by more than the threshold. It also answers
// the clock state the API shows (time, zone, NTP synchronisation, last jump).
//
//   events::Clock clock(bus, [app] { return app->clockJump(); });
//   base::Spawn(ex, clock.Run(root), "clock");
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/time.h"
#include "events/bus.h"
#include "events/watcher.h"

namespace korvanta::events {

// The clock as the API shows it (member "clock").
struct ClockState {
  base::Time Now;
  std::string Zone;  // abbreviation of the local zone now in effect
  std::string Sync;  // "да", "нет" or "неизвестно"
  base::Time LastJumpAt;   // zero before the first jump
  double LastJumpSec = 0;  // signed, to the millisecond; negative: set back
};
// now (local offset, nanoseconds), zone, sync, last_jump_at (left out while
// zero), last_jump_sec (left out when 0).
void to_json(nlohmann::ordered_json& j, const ClockState& s);

inline constexpr char kSyncYes[] = "да";
inline constexpr char kSyncNo[] = "нет";
inline constexpr char kSyncUnknown[] = "неизвестно";

// The threshold source; called once per step and may block (it reads the
// settings).
using ThresholdHook = std::function<base::Duration()>;

// What the clock reads; every member has a default for the server.
struct ClockSources {
  WallClock wall;                          // Time::Now
  std::function<base::Duration()> mono;    // steady time since the Clock was built
  std::string syncFile = "/run/systemd/timesync/synchronized";
  std::string program = "timedatectl";     // searched on PATH
};

class Clock {
 public:
  Clock(Bus& bus, ThresholdHook threshold);
  Clock(Emit emit, ThresholdHook threshold, ClockSources src);

  // Called with the size of every jump noted (positive forward), on the
  // clock's task after the event was handed over; set before Run.
  void OnJump(std::function<void(base::Duration)> fn) { onJump_ = std::move(fn); }

  // The first pair of readings; Run takes it itself.
  void Prime();
  // One comparison of both clocks since the previous reading. Runs on the
  // clock's own task only; may block in the hook.
  void Step();
  // Prime, then a step every second until ctx ends (steps on the blocking
  // pool: the hook may wait for the database).
  boost::asio::awaitable<void> Run(base::Context ctx);

  // Safe from any task; blocks up to 2 s when the synchronisation state is
  // determined afresh (at most once a minute), so coroutines call it through
  // base::RunBlocking.
  ClockState State();

 private:
  std::string syncText();

  Emit emit_;
  ThresholdHook threshold_;
  std::function<void(base::Duration)> onJump_;
  ClockSources src_;
  base::Time prevWall_;
  base::Duration prevMono_{0};

  std::mutex mu_;
  base::Time lastJumpAt_;
  base::Duration lastJump_{0};
  std::string sync_;
  base::Duration syncAt_{0};
};

}  // namespace korvanta::events
