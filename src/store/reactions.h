// Reaction rules as stored: when an event of a type arrives (for given
// cameras, days and minutes of the day), perform an action at most once per
// cool-down. Matching and acting are the reaction engine's; this is the row
// and its firing statistics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/time.h"
#include "store/events.h"
#include "store/pool.h"

namespace korvanta::store {

// One reactions row. JSON {"id", "name", "enabled", "event_type", "cameras",
// "days", "from_minute", "to_minute", "action", "params", "cooldown_sec",
// "last_fired_at", "fired_count", "last_error"}; "last_fired_at" left out
// when absent, "last_error" when empty; "cameras", "days" and "params" are
// always present ([] and {} when empty).
struct Reaction {
  std::string ID;
  std::string Name;
  bool Enabled = true;
  std::string EventType;             // compared exactly
  std::vector<std::string> Cameras;  // empty: every camera
  std::vector<std::int16_t> Days;    // 1 Monday .. 7 Sunday; empty: every day
  std::int16_t FromMinute = 0;       // active from this minute of the day
  std::int16_t ToMinute = 1440;      // until this one (below FromMinute: over midnight)
  std::string Action;                // "email", "webhook", "protect", "preset"
  JSONMap Params;
  int Cooldown = 60;  // least seconds between two firings
  std::optional<base::Time> LastFired;
  std::int64_t FiredCount = 0;
  std::string LastError;
};

void to_json(nlohmann::ordered_json& j, const Reaction& r);

// Every rule, enabled or not, by name; on the pool or a transaction.
awaitable<std::vector<Reaction>> ListReactions(base::Context ctx, DBTX& db);

// The enabled rules of one event type, by name: all a stored event of that
// type can match.
awaitable<std::vector<Reaction>> ListReactionsOfType(base::Context ctx, DBTX& db,
                                                     std::string eventType);

// Inserts a rule (empty ID) or replaces the settings of the rule with that
// ID (ErrNoRows when there is none), keeping its firing statistics. Answers
// the row as stored.
awaitable<Reaction> SaveReaction(base::Context ctx, DBTX& db, Reaction r);

// Records a firing at `at`: the count goes up and the last error becomes
// errText, or, when that is empty, the error of the rule's protection window
// that failed most recently (none: cleared). Failures and unknown ids are
// ignored.
awaitable<void> MarkReactionFired(base::Context ctx, DBTX& db, std::string id, base::Time at,
                                  std::string errText);

// Deletes the rule with its protection windows; an unknown id is no error.
awaitable<void> DeleteReaction(base::Context ctx, DBTX& db, std::string id);

// Reads one row of the columns id, name, enabled, event_type, cameras, days,
// from_minute, to_minute, action, params (text), cooldown_sec,
// last_fired_at, fired_count, last_error.
Reaction scanReaction(const Rows& rows);

}  // namespace korvanta::store
