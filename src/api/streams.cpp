// Stream authorisation: long replies (live streams, archive downloads) end
// when their session expires, is signed out or reset, or its account
// changes, through a watch that re-checks the session every 500 ms.
#include <boost/asio/this_coro.hpp>
#include <atomic>
#include <map>
#include <optional>
#include <vector>

#include "api/server.h"
#include "auth/permission.h"
#include "auth/token.h"
#include "base/asio.h"
#include "store/sessions.h"

namespace korvanta::api {

namespace {

constexpr base::Duration kWatchPeriod = std::chrono::milliseconds(500);
constexpr base::Duration kCheckLimit = std::chrono::milliseconds(500);
// A check begun this recently answers for the other streams of the session
// too; with the period above a change is seen within 750 ms.
constexpr base::Duration kFresh = std::chrono::milliseconds(250);
constexpr base::Duration kForget = std::chrono::seconds(5);

}  // namespace

// The session checks of all streams: one query per session and access
// version answers every stream that asks while it is fresh, and a query
// under way is awaited rather than repeated.
class SessionChecks {
 public:
  explicit SessionChecks(std::shared_ptr<store::DB> pool) : pool_(std::move(pool)) {}

  // Whether the session is still current; false also when stream ends
  // first.
  awaitable<bool> Current(base::Context stream, auth::TokenDigest digest, std::int64_t version) {
    const Key key{digest, version};
    std::shared_ptr<base::Signal> wake;
    bool run = false;
    {
      std::lock_guard lock(mu_);
      const auto now = base::MonoClock::now();
      std::erase_if(entries_, [&](const auto& kv) {
        return !kv.second.running && now - kv.second.started > kForget;
      });
      Entry& e = entries_[key];
      if (e.running) {
        wake = std::make_shared<base::Signal>();
        e.waiters.push_back(wake);
      } else if (e.answered && now - e.started < kFresh) {
        co_return e.ok;
      } else {
        e.running = true;
        e.started = now;
        run = true;
      }
    }
    if (run) {
      // Not under one stream's context: its end must not answer "no" to
      // the others.
      base::Context ctx = base::Context::Background().WithTimeout(kCheckLimit);
      const bool ok = co_await store::SessionCurrent(ctx, *pool_, digest, version);
      ctx.Cancel();
      std::vector<std::shared_ptr<base::Signal>> waiters;
      {
        std::lock_guard lock(mu_);
        Entry& e = entries_[key];
        e.running = false;
        e.answered = true;
        e.ok = ok;
        waiters.swap(e.waiters);
      }
      for (const auto& w : waiters) w->Notify();
      co_return ok;
    }
    try {
      co_await wake->Wait(stream, kCheckLimit + kWatchPeriod);
    } catch (const std::exception&) {
      co_return false;
    }
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    co_return it != entries_.end() && !it->second.running && it->second.answered && it->second.ok;
  }

 private:
  using Key = std::pair<auth::TokenDigest, std::int64_t>;
  struct Entry {
    base::MonoClock::time_point started{};
    bool running = false;
    bool answered = false;
    bool ok = false;
    std::vector<std::shared_ptr<base::Signal>> waiters;
  };

  std::shared_ptr<store::DB> pool_;
  std::mutex mu_;
  std::map<Key, Entry> entries_;
};

namespace {

// Ticks every period from the start (a slow check skips ticks); ends the
// session's context at the first answer that is not yes.
awaitable<void> sessionWatch(base::Context session, std::shared_ptr<SessionChecks> checks,
                             auth::TokenDigest digest, std::int64_t version) {
  auto next = base::MonoClock::now() + kWatchPeriod;
  for (;;) {
    try {
      co_await base::Sleep(session, next - base::MonoClock::now());
    } catch (const std::exception&) {
      co_return;
    }
    const bool ok = co_await checks->Current(session, digest, version);
    if (session.Done()) co_return;
    if (!ok) {
      session.Cancel();
      co_return;
    }
    const auto now = base::MonoClock::now();
    while (next <= now) next += kWatchPeriod;
  }
}

}  // namespace

void Server::initStreams() { sessionChecks_ = std::make_shared<SessionChecks>(deps_.pool); }

api::Handler Server::authorizedStream(api::Handler next) {
  return [this, next](Request& r, Response& w) -> awaitable<void> {
    const auth::User* u = userFrom(r);
    if (u == nullptr) {
      writeErrorMsg(w, 401, "требуется вход в систему");
      co_return;
    }
    const base::Context parent = r.Ctx;
    // The session's end (the watch's "no", or the expiry) is a context of
    // its own beside the stream's: its callback resets the connection
    // before the stream ends, so no close on the stream's way out lets the
    // kernel deliver what it still holds for the client.
    base::Context session = parent.WithCancel();
    base::Context stream = parent.WithCancel();
    std::optional<base::MonoClock::time_point> expiry;
    if (u->SessionExpires) {
      const base::Duration left = *u->SessionExpires - base::Time::Now();
      expiry = base::MonoClock::now() + std::max(left, base::Duration(0));
      session = parent.WithDeadline(*expiry);
      stream = parent.WithDeadline(*expiry);
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    base::Registration onEnd = session.OnDone([&w, parent, stream, finished] {
      if (finished->load() || parent.Done()) return;
      w.Reset();
      stream.Cancel();
    });
    // A client that hangs up ends the stream as well.
    r.WatchClient();
    auto ex = co_await boost::asio::this_coro::executor;
    base::Spawn(ex, sessionWatch(session, sessionChecks_, auth::TokenHash(tokenFrom(r)),
                                 u->AuthVersion),
                "session watch");
    r.Ctx = stream;
    std::exception_ptr failure;
    try {
      co_await next(r, w);
    } catch (...) {
      failure = std::current_exception();
    }
    finished->store(true);
    onEnd.Reset();
    // A write bounded by the expiry may end the handler (and, under TLS,
    // the request's context with it) just before the session's own
    // deadline fires: once the expiry has passed the connection is reset
    // all the same.
    if ((session.Done() && !parent.Done()) ||
        (expiry && base::MonoClock::now() >= *expiry)) {
      w.Reset();
    }
    r.Ctx = parent;
    stream.Cancel();
    session.Cancel();
    if (failure) std::rethrow_exception(failure);
  };
}

api::Handler Server::guard(api::Handler next) { return authorizedStream(std::move(next)); }

api::Handler Server::guardVSP(api::Handler next) {
  api::Handler watched = authorizedStream(std::move(next));
  return [watched](Request& r, Response& w) -> awaitable<void> {
    const auth::User* u = userFrom(r);
    if (u == nullptr) {
      writeErrorMsg(w, 401, "требуется вход в систему");
      co_return;
    }
    if (!u->Can(auth::kLiveView) && !u->Can(auth::kArchiveView)) {
      writeErrorMsg(w, 403, "недостаточно прав для просмотра");
      co_return;
    }
    co_await watched(r, w);
  };
}

}  // namespace korvanta::api
