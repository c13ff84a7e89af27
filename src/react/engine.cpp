#include "react/engine.h"

#include <algorithm>
#include <utility>

#include "base/asio.h"
#include "base/error.h"
#include "base/format.h"
#include "base/log.h"
#include "react/actions.h"
#include "store/pool.h"

namespace korvanta::react {

namespace log = base::log;

bool WindowHolds(const store::Reaction& r, const base::Civil& local) {
  if (r.Days.empty()) return true;
  const int weekday = local.weekday == 0 ? 7 : local.weekday;
  if (std::find(r.Days.begin(), r.Days.end(), weekday) == r.Days.end()) return false;
  const int m = local.hour * 60 + local.minute;
  if (r.ToMinute < r.FromMinute) return m >= r.FromMinute || m < r.ToMinute;
  return r.FromMinute <= m && m < r.ToMinute;
}

Engine::Engine(std::shared_ptr<store::DB> db, std::shared_ptr<PTZ> ptz, Options opts)
    : db_(std::move(db)), ptz_(std::move(ptz)), opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return base::Time::Now(); };
  if (!opts_.mono) opts_.mono = [] { return base::MonoClock::now(); };
  if (!opts_.list) {
    opts_.list = [db = db_](base::Context ctx, std::string type) {
      return store::ListReactionsOfType(ctx, *db, std::move(type));
    };
  }
  if (!opts_.mark) {
    opts_.mark = [db = db_](base::Context ctx, std::string id, base::Time at, std::string err) {
      return store::MarkReactionFired(ctx, *db, std::move(id), at, std::move(err));
    };
  }
}

bool Engine::matches(const store::Reaction& r, const store::Event& e, const base::Civil& local,
                     base::MonoClock::time_point mono) {
  if (!r.Enabled || r.EventType != e.Type) return false;
  if (!r.Cameras.empty()) {
    if (!e.CameraID) return false;
    if (std::find(r.Cameras.begin(), r.Cameras.end(), *e.CameraID) == r.Cameras.end()) {
      return false;
    }
  }
  if (!WindowHolds(r, local)) return false;
  std::string key = r.ID;
  if (e.CameraID) key += ":" + *e.CameraID;
  const auto cooldown = std::chrono::seconds(r.Cooldown);
  std::lock_guard lk(mu_);
  auto it = fired_.find(key);
  if (it != fired_.end() && mono - it->second < cooldown) return false;
  fired_[key] = mono;
  return true;
}

awaitable<void> Engine::Handle(store::Event e) {
  const base::Context ctx = base::Context().WithTimeout(opts_.handleLimit);
  std::vector<store::Reaction> rules;
  try {
    auto listing = opts_.list(ctx, e.Type);
    rules = co_await std::move(listing);
  } catch (...) {
    log::Error(kRulesNotRead, {{"err", base::message(std::current_exception())}});
    co_return;
  }
  const base::Time now = opts_.now();
  const base::Civil local = now.Local();
  const base::MonoClock::time_point mono = opts_.mono();
  for (store::Reaction& r : rules) {
    if (!matches(r, e, local, mono)) continue;
    std::string err;
    try {
      auto running = Run(ctx, r, e);
      co_await std::move(running);
    } catch (...) {
      err = base::message(std::current_exception());
    }
    // A rule that matched after the limit ran out is still recorded, with
    // its own failure.
    base::Context record = ctx.Done() ? base::Context().WithTimeout(std::chrono::seconds(5)) : ctx;
    try {
      auto marking = opts_.mark(record, r.ID, now, err);
      co_await std::move(marking);
    } catch (...) {
      // A record that cannot be written changes nothing of what was done.
    }
    if (!err.empty()) {
      log::Error(kReactionFailed, {{"правило", r.Name}, {"err", err}});
    } else {
      log::Info(kReactionDone, {{"правило", r.Name}, {"событие", e.Type}});
    }
  }
}

awaitable<void> Engine::Run(base::Context ctx, store::Reaction r, store::Event e) {
  if (r.Action == "email") {
    auto act = sendMail(ctx, r, e, opts_.trustFile);
    co_await std::move(act);
  } else if (r.Action == "webhook") {
    auto act = postWebhook(ctx, r, e, opts_.trustFile);
    co_await std::move(act);
  } else if (r.Action == "protect") {
    auto act = protectSpan(ctx, db_.get(), r, e);
    co_await std::move(act);
  } else if (r.Action == "preset") {
    auto act = gotoPreset(ctx, ptz_.get(), r, e);
    co_await std::move(act);
  } else {
    throw base::errorf("неизвестное действие %q", r.Action);
  }
}

}  // namespace korvanta::react
