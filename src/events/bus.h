// The process-wide event bus: producers hand events to EmitAsync, which
// never waits; stage one (2 workers) stores each event in the journal, stage
// two (4 workers) hands each stored event to every subscribed sink.
//
// Both stages hold at most 512 entries and 4 MiB of encoded events; an event
// whose JSON encoding is longer than 64 KiB is refused. What cannot be taken
// or delivered is counted (Stats) and the problem logged once per change.
//
//   events::Bus bus(db);
//   base::Spawn(ex, bus.Run(root), "events");
//   bus.Subscribe([&](store::Event e) -> boost::asio::awaitable<void> {
//     co_await engine.Handle(std::move(e));
//   });
//   bus.EmitAsync(events::Camera(events::kTypeSignalLost, id, events::kSeverityWarning, p));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/time.h"
#include "events/vocabulary.h"
#include "store/events.h"

namespace korvanta::store {
class DB;
}

namespace korvanta::events {

using Event = store::Event;
using Payload = store::JSONMap;

namespace detail {
struct BusState;
}

// Receives each stored event and answers nothing. Sinks are awaited on the
// bus's executor, one after another per event and on up to four events at
// once, so they must be safe for concurrent calls and must not block the
// thread (blocking work goes through base::RunBlocking, or BlockingSink).
// An exception escaping a sink counts as its fault.
using Sink = std::function<boost::asio::awaitable<void>(Event)>;
// A sink for plain code that may block: fn runs on the blocking pool.
Sink BlockingSink(std::function<void(Event)> fn);

// Stores one event; throws on failure. The context carries the 2 s limit.
using Persist = std::function<boost::asio::awaitable<void>(base::Context, Event)>;

// Receives each new problem text (default: an error-level log line).
using ProblemLog = std::function<void(const std::string&)>;

inline constexpr int kStageEntries = 512;
inline constexpr std::int64_t kStageBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxEventBytes = 65536;
inline constexpr int kStoreWorkers = 2;
inline constexpr int kSinkWorkers = 4;
inline constexpr base::Duration kStoreTimeout = std::chrono::seconds(2);

// Problem texts of the bus.
inline constexpr char kProblemRejected[] =
    "событие не принято: слишком большой или неверный payload";
inline constexpr char kProblemFull[] = "очередь событий переполнена или остановлена";
inline constexpr char kProblemNotStored[] = "сохранение события не подтверждено";
inline constexpr char kProblemReactionsFull[] =
    "событие сохранено, но очередь реакций переполнена или остановлена";
inline constexpr char kProblemSinkFault[] = "обработчик реакции аварийно завершился";
inline constexpr char kProblemUndelivered[] =
    "не все события или реакции доставлены; проверьте счётчики очереди";

// The bus counters as the API shows them (member "events_queue").
struct QueueStats {
  std::int64_t Pending = 0;       // accepted, not yet through stage one
  std::int64_t PendingBytes = 0;  // encoded bytes of those
  std::uint64_t Dropped = 0;      // refused, failed in stage one, or discarded at stop
  std::string Problem;            // the last problem met since start
  std::int64_t ReactionsPending = 0;  // queued for stage two or being handled there
  std::int64_t ReactionsRunning = 0;  // stage-two entries whose sinks run now
  std::uint64_t ReactionsDropped = 0;
  std::int64_t ReactionBytes = 0;  // not shown by the API
};
// pending, pending_bytes, dropped, problem (left out when empty),
// reactions_pending, reactions_running, reactions_dropped.
void to_json(nlohmann::ordered_json& j, const QueueStats& s);

// A camera event stamped now (UTC): no id, no end, no name, no ack.
Event Camera(std::string type, std::string camera_id, std::string severity, Payload payload);
// The same without a camera.
Event System(std::string type, std::string severity, Payload payload = {});

// The JSON form both stages hold: the event's standard encoding. Throws
// base::Error when a payload value has no JSON form (NaN, infinities).
std::string EncodeEvent(const Event& e);
// Throws base::Error on text that is no encoded event. Payload numbers come
// back as doubles, as after any trip through JSON.
Event DecodeEvent(std::string_view text);

class Bus {
 public:
  // Stores events with store::InsertEvent on db.
  explicit Bus(std::shared_ptr<store::DB> db, ProblemLog log = {});
  // Stores events with persist (tests, other stores).
  explicit Bus(Persist persist, ProblemLog log = {});
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Appends a sink; it sees the events stage one dispatches from now on.
  void Subscribe(Sink sink);

  // Queues the event for storing; never waits. A zero TS becomes now (UTC),
  // an empty severity "info". False when refused (counted in Dropped).
  bool EmitAsync(Event e);

  QueueStats Stats() const;

  // Runs the workers on the caller's executor until ctx ends, then stops
  // the bus and drains both stages, counting what is left. Only the first
  // call does anything; a later one returns when the first has returned.
  boost::asio::awaitable<void> Run(base::Context ctx);

 private:
  std::shared_ptr<detail::BusState> s_;
};

}  // namespace korvanta::events
