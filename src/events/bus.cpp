#include "events/bus.h"

#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/log.h"
#include "store/pool.h"

namespace korvanta::events {

namespace asio = boost::asio;

void to_json(nlohmann::ordered_json& j, const QueueStats& s) {
  j = nlohmann::ordered_json::object();
  j["pending"] = s.Pending;
  j["pending_bytes"] = s.PendingBytes;
  j["dropped"] = s.Dropped;
  if (!s.Problem.empty()) j["problem"] = s.Problem;
  j["reactions_pending"] = s.ReactionsPending;
  j["reactions_running"] = s.ReactionsRunning;
  j["reactions_dropped"] = s.ReactionsDropped;
}

namespace {

// Instants are kept as the journal keeps them, so what is read back
// compares equal.
base::Time now() { return base::Time::Now().TruncateMicro(); }

}  // namespace

Event Camera(std::string type, std::string camera_id, std::string severity, Payload payload) {
  Event e = System(std::move(type), std::move(severity), std::move(payload));
  e.CameraID = std::move(camera_id);
  return e;
}

Event System(std::string type, std::string severity, Payload payload) {
  Event e;
  e.TS = now();
  e.Type = std::move(type);
  e.Severity = std::move(severity);
  e.Payload = std::move(payload);
  return e;
}

namespace detail {

struct BusState {
  Persist persist;
  ProblemLog log;

  // Guards everything below except the signals and the run guards.
  mutable std::shared_mutex mu;
  // Replaced, never changed in place: a worker's copy is one pointer.
  std::shared_ptr<const std::vector<Sink>> sinks = std::make_shared<std::vector<Sink>>();
  std::deque<std::string> stage1;
  std::deque<std::string> stage2;
  QueueStats stats;
  bool stopped = false;

  base::Signal ready1;
  base::Signal ready2;
  std::atomic<bool> started{false};
  // Ends when the first Run has returned.
  base::Context finished = base::Context().WithCancel();

  // Under the write lock: records the problem; the text to log (after the
  // unlock) when it changed, else nullptr.
  const char* problem(const char* text) {
    if (stats.Problem == text) return nullptr;
    stats.Problem = text;
    return text;
  }
  void report(const char* text) {
    if (text == nullptr) return;
    try {
      log(text);
    } catch (...) {
      // A failing logger must not take a worker or a producer down.
    }
  }

  // Stage two takes the event when a sink listens and there is room.
  void dispatch(const Event& e) {
    {
      std::shared_lock lk(mu);
      if (sinks->empty()) return;
    }
    std::optional<std::string> enc;
    try {
      enc = EncodeEvent(e);
    } catch (...) {
    }
    const char* logged = nullptr;
    bool queued = false;
    {
      std::unique_lock lk(mu);
      auto len = enc ? static_cast<std::int64_t>(enc->size()) : 0;
      if (!enc || enc->size() > kMaxEventBytes || stopped ||
          stats.ReactionsPending >= kStageEntries || stats.ReactionBytes + len > kStageBytes) {
        ++stats.ReactionsDropped;
        logged = problem(kProblemReactionsFull);
      } else {
        stage2.push_back(std::move(*enc));
        ++stats.ReactionsPending;
        stats.ReactionBytes += len;
        queued = true;
      }
    }
    if (queued) ready2.Notify();
    report(logged);
  }

  void sinkFault() {
    const char* logged;
    {
      std::unique_lock lk(mu);
      ++stats.ReactionsDropped;
      logged = problem(kProblemSinkFault);
    }
    report(logged);
  }
};

}  // namespace detail

namespace {

using State = detail::BusState;
using StatePtr = std::shared_ptr<State>;

// Both worker kinds check the context before each entry, so at the end of
// the context what is still queued stays for the drain of Run.
asio::awaitable<void> storeWorker(StatePtr s, base::Context ctx) {
  for (;;) {
    if (ctx.Done()) co_return;
    std::optional<std::string> entry;
    bool more = false;
    {
      std::unique_lock lk(s->mu);
      if (!s->stage1.empty()) {
        entry.emplace(std::move(s->stage1.front()));
        s->stage1.pop_front();
        more = !s->stage1.empty();
      }
    }
    if (!entry) {
      try {
        co_await s->ready1.Wait(ctx);
      } catch (...) {
        co_return;
      }
      continue;
    }
    // The other worker takes the next one meanwhile.
    if (more) s->ready1.Notify();

    bool stored = false;
    std::optional<Event> ev;
    try {
      ev.emplace(DecodeEvent(*entry));
    } catch (...) {
    }
    if (ev) {
      base::Context sub = ctx.WithTimeout(kStoreTimeout);
      try {
        Event copy = *ev;
        co_await s->persist(sub, std::move(copy));
        stored = true;
      } catch (...) {
      }
      sub.Cancel();
    }
    if (stored) {
      try {
        s->dispatch(*ev);
      } catch (...) {
        // Out of memory while queueing: the event only misses the reactions.
      }
    }

    const char* logged = nullptr;
    {
      std::unique_lock lk(s->mu);
      if (!stored) {
        ++s->stats.Dropped;
        logged = s->problem(kProblemNotStored);
      }
      --s->stats.Pending;
      s->stats.PendingBytes -= static_cast<std::int64_t>(entry->size());
    }
    s->report(logged);
  }
}

asio::awaitable<void> sinkWorker(StatePtr s, base::Context ctx) {
  for (;;) {
    if (ctx.Done()) co_return;
    std::optional<std::string> entry;
    std::shared_ptr<const std::vector<Sink>> sinks;
    bool more = false;
    {
      std::unique_lock lk(s->mu);
      if (!s->stage2.empty()) {
        entry.emplace(std::move(s->stage2.front()));
        s->stage2.pop_front();
        more = !s->stage2.empty();
        ++s->stats.ReactionsRunning;
        sinks = s->sinks;
      }
    }
    if (!entry) {
      try {
        co_await s->ready2.Wait(ctx);
      } catch (...) {
        co_return;
      }
      continue;
    }
    if (more) s->ready2.Notify();

    std::optional<Event> ev;
    try {
      ev.emplace(DecodeEvent(*entry));
    } catch (...) {
    }
    if (ev) {
      // Each sink in subscription order; a fault is counted and the next
      // sink goes on.
      for (const Sink& sink : *sinks) {
        bool fault = false;
        try {
          Event copy = *ev;
          co_await sink(std::move(copy));
        } catch (...) {
          fault = true;
        }
        if (fault) s->sinkFault();
      }
    }
    {
      std::unique_lock lk(s->mu);
      --s->stats.ReactionsRunning;
      --s->stats.ReactionsPending;
      s->stats.ReactionBytes -= static_cast<std::int64_t>(entry->size());
    }
  }
}

}  // namespace

Sink BlockingSink(std::function<void(Event)> fn) {
  auto shared = std::make_shared<std::function<void(Event)>>(std::move(fn));
  return [shared](Event e) -> asio::awaitable<void> {
    // Named and capturing by reference: the frame outlives the call, and
    // g++ 12 mishandles closure temporaries inside co_await.
    auto job = [&shared, &e] { (*shared)(std::move(e)); };
    co_await base::RunBlocking(job);
  };
}

Bus::Bus(std::shared_ptr<store::DB> db, ProblemLog log)
    : Bus(
          [db](base::Context ctx, Event e) -> asio::awaitable<void> {
            co_await store::InsertEvent(std::move(ctx), *db, std::move(e));
          },
          std::move(log)) {}

Bus::Bus(Persist persist, ProblemLog log) : s_(std::make_shared<State>()) {
  s_->persist = std::move(persist);
  s_->log = log ? std::move(log)
                 : ProblemLog([](const std::string& text) { base::log::Error(text); });
}

Bus::~Bus() = default;

void Bus::Subscribe(Sink sink) {
  std::unique_lock lk(s_->mu);
  auto next = std::make_shared<std::vector<Sink>>(*s_->sinks);
  next->push_back(std::move(sink));
  s_->sinks = std::move(next);
}

bool Bus::EmitAsync(Event e) {
  State& s = *s_;
  const char* logged = nullptr;
  bool queued = false;
  try {
    if (e.TS.IsZero()) e.TS = now();
    if (e.Severity.empty()) e.Severity = kSeverityInfo;
    std::optional<std::string> enc;
    try {
      enc = EncodeEvent(e);
    } catch (...) {
    }
    std::unique_lock lk(s.mu);
    if (!enc || enc->size() > kMaxEventBytes) {
      ++s.stats.Dropped;
      logged = s.problem(kProblemRejected);
    } else {
      auto len = static_cast<std::int64_t>(enc->size());
      if (!s.stopped && s.stats.Pending < kStageEntries &&
          s.stats.PendingBytes + len <= kStageBytes) {
        s.stage1.push_back(std::move(*enc));
        ++s.stats.Pending;
        s.stats.PendingBytes += len;
        queued = true;
      } else {
        ++s.stats.Dropped;
        logged = s.problem(kProblemFull);
      }
    }
  } catch (...) {
    // Out of memory: the event is lost like any refused one.
    std::unique_lock lk(s.mu);
    ++s.stats.Dropped;
    logged = s.problem(kProblemFull);
  }
  if (queued) s.ready1.Notify();
  s.report(logged);
  return queued;
}

QueueStats Bus::Stats() const {
  std::shared_lock lk(s_->mu);
  return s_->stats;
}

namespace {

asio::awaitable<void> runBus(StatePtr s, base::Context ctx) {
  if (s->started.exchange(true)) {
    co_await base::AwaitDone(s->finished);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  base::Context workers_done = base::Context().WithCancel();
  auto left = std::make_shared<std::atomic<int>>(kStoreWorkers + kSinkWorkers);
  auto ended = [left, workers_done](const std::exception_ptr&) {
    if (left->fetch_sub(1) == 1) workers_done.Cancel();
  };
  for (int i = 0; i < kStoreWorkers; ++i) asio::co_spawn(ex, storeWorker(s, ctx), ended);
  for (int i = 0; i < kSinkWorkers; ++i) asio::co_spawn(ex, sinkWorker(s, ctx), ended);

  co_await base::AwaitDone(ctx);
  {
    std::unique_lock lk(s->mu);
    s->stopped = true;
  }
  co_await base::AwaitDone(workers_done);

  const char* logged = nullptr;
  {
    std::unique_lock lk(s->mu);
    for (const auto& entry : s->stage1) {
      --s->stats.Pending;
      s->stats.PendingBytes -= static_cast<std::int64_t>(entry.size());
      ++s->stats.Dropped;
    }
    s->stage1.clear();
    for (const auto& entry : s->stage2) {
      --s->stats.ReactionsPending;
      s->stats.ReactionBytes -= static_cast<std::int64_t>(entry.size());
      ++s->stats.ReactionsDropped;
    }
    s->stage2.clear();
    if (s->stats.Dropped != 0 || s->stats.ReactionsDropped != 0) {
      logged = s->problem(kProblemUndelivered);
    }
  }
  s->report(logged);
  s->finished.Cancel();
}

}  // namespace

// Not a coroutine itself: the state is taken now, so the bus object may go
// before the returned task first runs.
asio::awaitable<void> Bus::Run(base::Context ctx) { return runBus(s_, std::move(ctx)); }

}  // namespace korvanta::events
