// The reaction engine: the event bus's sink that turns stored events into
// actions. For every event it reads the rules afresh, picks those that match
// the type, the cameras, the day, the time of day and the cooldown, runs
// each picked rule's action in name order and records the outcome on the
// rule.
//
//   auto engine = std::make_shared<react::Engine>(db, ptz);
//   bus.Subscribe([engine](store::Event e) { return engine->Handle(std::move(e)); });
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
#include "store/events.h"
#include "store/reactions.h"

namespace korvanta::store {
class DB;
}

namespace korvanta::react {

using boost::asio::awaitable;

// Moves a camera to a stored preset; safe for concurrent calls.
class PTZ {
 public:
  virtual ~PTZ() = default;
  virtual awaitable<void> GotoPreset(base::Context ctx, std::string cameraID,
                                     std::string preset) = 0;
};

inline constexpr char kRulesNotRead[] = "правила реакций не прочитаны";
inline constexpr char kReactionFailed[] = "реакция не выполнена";
inline constexpr char kReactionDone[] = "реакция выполнена";

// Every event's rules, actions and records share one limit.
inline constexpr base::Duration kHandleLimit = std::chrono::seconds(30);

// What the engine reads and writes besides the actions; every member has
// the server's default. Tests replace the clocks, the rule store and the
// TLS roots.
struct Options {
  // The wall clock: the schedule window and the recorded firing time.
  std::function<base::Time()> now;
  // The cooldown's clock: settings of the wall clock must not move it.
  std::function<base::MonoClock::time_point()> mono;
  // The rules an event of the type may match, by name; absent:
  // store::ListReactionsOfType on the pool (rules of other types or
  // disabled ones never match, so reading them would only cost time).
  std::function<awaitable<std::vector<store::Reaction>>(base::Context, std::string type)> list;
  // Records a firing; absent: store::MarkReactionFired on the pool.
  std::function<awaitable<void>(base::Context, std::string id, base::Time at, std::string err)>
      mark;
  // A PEM file of roots trusted instead of the system's (tests only).
  std::string trustFile;
  // The limit of one event's work (tests shorten it).
  base::Duration handleLimit = kHandleLimit;
};

// Whether the rule's days and minutes hold at this local time.
bool WindowHolds(const store::Reaction& r, const base::Civil& local);

class Engine {
 public:
  // ptz may be null: the preset action then answers "поворот недоступен".
  Engine(std::shared_ptr<store::DB> db, std::shared_ptr<PTZ> ptz, Options opts = {});

  // The bus sink: every matching rule's action, recorded and logged.
  awaitable<void> Handle(store::Event e);

  // The rule's action for the event without matching, window or cooldown,
  // and without recording anything (the API's rule test).
  awaitable<void> Run(base::Context ctx, store::Reaction r, store::Event e);

  // Matching at the given local time and monotonic moment; a match stores
  // the moment under the rule's cooldown key.
  bool matches(const store::Reaction& r, const store::Event& e, const base::Civil& local,
               base::MonoClock::time_point mono);

 private:
  std::shared_ptr<store::DB> db_;
  std::shared_ptr<PTZ> ptz_;
  Options opts_;
  std::mutex mu_;
  // Rule id, or rule id ":" camera id → the key's last firing.
  std::map<std::string, base::MonoClock::time_point> fired_;
};

}  // namespace korvanta::react
