#include "events/clock.h"

#include <time.h>
#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/asio.h"
#include "base/process.h"

namespace korvanta::events {

namespace {

double roundedSeconds(base::Duration d) {
  return std::round(static_cast<double>(d.count()) / 1e6) / 1e3;
}

std::string zoneAbbreviation(base::Time t) {
  const auto sec = static_cast<std::time_t>(t.Unix());
  std::tm tm{};
  if (!localtime_r(&sec, &tm) || tm.tm_zone == nullptr) return "UTC";
  return tm.tm_zone;
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const ClockState& s) {
  j = nlohmann::ordered_json::object();
  j["now"] = base::FormatRFC3339NanoLocal(s.Now);
  j["zone"] = s.Zone;
  j["sync"] = s.Sync;
  if (!s.LastJumpAt.IsZero()) j["last_jump_at"] = base::FormatRFC3339NanoLocal(s.LastJumpAt);
  if (s.LastJumpSec != 0) j["last_jump_sec"] = s.LastJumpSec;
}

Clock::Clock(Bus& bus, ThresholdHook threshold)
    : Clock([&bus](Event e) { bus.EmitAsync(std::move(e)); }, std::move(threshold), {}) {}

Clock::Clock(Emit emit, ThresholdHook threshold, ClockSources src)
    : emit_(std::move(emit)), threshold_(std::move(threshold)), src_(std::move(src)) {
  if (!src_.wall) src_.wall = [] { return base::Time::Now(); };
  if (!src_.mono) {
    const auto start = base::MonoClock::now();
    src_.mono = [start] { return base::Duration(base::MonoClock::now() - start); };
  }
}

void Clock::Prime() {
  prevWall_ = src_.wall();
  prevMono_ = src_.mono();
}

void Clock::Step() {
  const base::Time w = src_.wall();
  const base::Duration m = src_.mono();
  const base::Duration delta = (w - prevWall_) - (m - prevMono_);
  prevWall_ = w;
  prevMono_ = m;

  base::Duration limit = threshold_ ? threshold_() : base::Duration::zero();
  if (limit <= base::Duration::zero()) {
    limit = std::chrono::seconds(5);
  } else if (limit < std::chrono::seconds(2)) {
    limit = std::chrono::seconds(2);
  }
  if (delta <= limit && delta >= -limit) return;
  {
    std::lock_guard lk(mu_);
    lastJumpAt_ = w;
    lastJump_ = delta;
  }
  const int offset = w.Local().offset_seconds;
  emit_(System(kTypeClockJump, kSeverityWarning,
               {{kKeyDirection, delta < base::Duration::zero() ? kDirectionBackward
                                                               : kDirectionForward},
                {kKeySeconds, roundedSeconds(delta < base::Duration::zero() ? -delta : delta)},
                {kKeyNewTime, base::FormatRFC3339NanoIn(w.Truncate(std::chrono::seconds(1)),
                                                        offset)}}));
  if (onJump_) onJump_(delta);
}

boost::asio::awaitable<void> Clock::Run(base::Context ctx) {
  Prime();
  while (!ctx.Done()) {
    try {
      co_await base::Sleep(ctx, std::chrono::seconds(1));
    } catch (...) {
      co_return;
    }
    co_await base::RunBlocking([this] { Step(); });
  }
}

ClockState Clock::State() {
  ClockState s;
  s.Now = src_.wall();
  s.Zone = zoneAbbreviation(s.Now);
  std::lock_guard lk(mu_);
  s.Sync = syncText();
  if (!lastJumpAt_.IsZero()) {
    s.LastJumpAt = lastJumpAt_;
    s.LastJumpSec = roundedSeconds(lastJump_);
  }
  return s;
}

// Under mu_.
std::string Clock::syncText() {
  const base::Duration now = src_.mono();
  if (!sync_.empty() && now - syncAt_ < std::chrono::seconds(60)) return sync_;
  std::string text = kSyncUnknown;
  if (::access(src_.syncFile.c_str(), F_OK) == 0) {
    text = kSyncYes;
  } else if (base::LookPath(src_.program)) {
    base::ProcessOptions opts;
    opts.argv = {src_.program, "show", "-p", "NTPSynchronized", "--value"};
    opts.timeout = std::chrono::seconds(2);
    opts.max_output = 4096;
    try {
      base::ProcessResult r = base::RunProcess(base::Context(), opts);
      const std::string out = trim(r.out);
      if (r.Success() && out == "yes") {
        text = kSyncYes;
      } else if (r.Success() && out == "no") {
        text = kSyncNo;
      }
    } catch (...) {
      // A program that cannot be started says nothing about the clock.
    }
  }
  sync_ = text;
  syncAt_ = now;
  return sync_;
}

}  // namespace korvanta::events
