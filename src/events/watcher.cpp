#include "events/watcher.h"

#include <set>
#include <utility>

#include "base/asio.h"
#include "camera/manager.h"

namespace korvanta::events {

ChannelList ChannelsOf(std::shared_ptr<camera::Manager> cams) {
  return [cams = std::move(cams)] {
    std::vector<ChannelView> out;
    for (const auto& ch : cams->All()) {
      ChannelView v;
      v.ID = ch->ID();
      v.Name = ch->Name();
      v.StartedAt = ch->StartedAt();
      v.LastFrameAt = ch->Stats().LastFrameAt;
      v.SignalLostAfter = ch->SignalLostAfter();
      out.push_back(std::move(v));
    }
    return out;
  };
}

Watcher::Watcher(Bus& bus, std::shared_ptr<camera::Manager> cams, base::Duration defaultLimit)
    : Watcher([&bus](Event e) { bus.EmitAsync(std::move(e)); }, ChannelsOf(std::move(cams)),
              defaultLimit) {}

Watcher::Watcher(Emit emit, ChannelList channels, base::Duration defaultLimit, WallClock now)
    : emit_(std::move(emit)),
      channels_(std::move(channels)),
      defaultLimit_(defaultLimit),
      now_(now ? std::move(now) : WallClock([] { return base::Time::Now(); })) {}

void Watcher::Pass() {
  const base::Time now = now_();
  const std::vector<ChannelView> chans = channels_();
  std::set<std::string> seen;
  std::vector<Event> out;
  for (const ChannelView& ch : chans) {
    seen.insert(ch.ID);
    const base::Time last = ch.LastFrameAt.IsZero() ? ch.StartedAt : ch.LastFrameAt;
    const base::Duration limit = ch.SignalLostAfter > base::Duration::zero() ? ch.SignalLostAfter
                                                                              : defaultLimit_;
    const base::Duration silent = now - last;
    std::unique_lock lk(mu_);
    auto it = lost_.find(ch.ID);
    if (silent >= limit) {
      if (it != lost_.end()) continue;
      lost_.emplace(ch.ID, last);
      lk.unlock();
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(silent).count();
      out.push_back(Camera(kTypeSignalLost, ch.ID, kSeverityWarning,
                           {{kKeyName, ch.Name}, {kKeySilentSec, secs}}));
      continue;
    }
    if (it == lost_.end() || !last.After(it->second)) continue;
    const base::Time before = it->second;
    lost_.erase(it);
    lk.unlock();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - before).count();
    out.push_back(Camera(kTypeSignalRestored, ch.ID, kSeverityInfo,
                         {{kKeyName, ch.Name}, {kKeyMissingSec, secs}}));
  }
  {
    std::lock_guard lk(mu_);
    for (auto it = lost_.begin(); it != lost_.end();) {
      it = seen.count(it->first) ? std::next(it) : lost_.erase(it);
    }
  }
  for (Event& e : out) emit_(std::move(e));
}

boost::asio::awaitable<void> Watcher::Run(base::Context ctx) {
  while (!ctx.Done()) {
    try {
      co_await base::Sleep(ctx, std::chrono::seconds(1));
    } catch (...) {
      co_return;
    }
    Pass();
  }
}

std::vector<std::string> Watcher::Lost() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [id, _] : lost_) out.push_back(id);
  return out;
}

}  // namespace korvanta::events
