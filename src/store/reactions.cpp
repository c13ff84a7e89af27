#include "store/reactions.h"

#include <nlohmann/json.hpp>

namespace korvanta::store {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kReactionColumns =
    "id::text, name, enabled, event_type, cameras::text[], days, from_minute, to_minute, action, "
    "params::text, cooldown_sec, last_fired_at, fired_count, COALESCE(last_error, '')";

}  // namespace

Reaction scanReaction(const Rows& rows) {
  Reaction r;
  std::string params;
  rows.Scan(r.ID, r.Name, r.Enabled, r.EventType, r.Cameras, r.Days, r.FromMinute, r.ToMinute,
            r.Action, params, r.Cooldown, r.LastFired, r.FiredCount, r.LastError);
  r.Params = DecodeJSONMap(params);
  return r;
}

void to_json(ordered_json& j, const Reaction& r) {
  j = ordered_json::object();
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["enabled"] = r.Enabled;
  j["event_type"] = r.EventType;
  j["cameras"] = r.Cameras;
  j["days"] = r.Days;
  j["from_minute"] = r.FromMinute;
  j["to_minute"] = r.ToMinute;
  j["action"] = r.Action;
  j["params"] = JSONMapToJSON(r.Params);
  j["cooldown_sec"] = r.Cooldown;
  if (r.LastFired) j["last_fired_at"] = base::FormatRFC3339Nano(*r.LastFired);
  j["fired_count"] = r.FiredCount;
  if (!r.LastError.empty()) j["last_error"] = r.LastError;
}

awaitable<std::vector<Reaction>> ListReactions(base::Context ctx, DBTX& db) {
  std::string sql = "SELECT ";
  sql += kReactionColumns;
  sql += " FROM reactions ORDER BY name";
  Rows rows = co_await db.Query(ctx, sql);
  std::vector<Reaction> out;
  out.reserve(rows.Size());
  while (rows.Next()) out.push_back(scanReaction(rows));
  co_return out;
}

awaitable<std::vector<Reaction>> ListReactionsOfType(base::Context ctx, DBTX& db,
                                                     std::string eventType) {
  std::string sql = "SELECT ";
  sql += kReactionColumns;
  sql += " FROM reactions WHERE event_type = $1 AND enabled ORDER BY name";
  Rows rows = co_await db.Query(ctx, sql, eventType);
  std::vector<Reaction> out;
  out.reserve(rows.Size());
  while (rows.Next()) out.push_back(scanReaction(rows));
  co_return out;
}

awaitable<Reaction> SaveReaction(base::Context ctx, DBTX& db, Reaction r) {
  const Json params{EncodeJSONMap(r.Params)};
  std::string sql;
  Rows rows;
  if (!r.ID.empty()) {
    sql = "UPDATE reactions SET name = $2, enabled = $3::bool, event_type = $4, "
          "cameras = $5::uuid[], days = $6::smallint[], from_minute = $7::smallint, "
          "to_minute = $8::smallint, action = $9, params = $10::jsonb, cooldown_sec = $11::int, "
          "updated_at = now() WHERE id = $1::uuid RETURNING ";
    sql += kReactionColumns;
    rows = co_await db.Query(ctx, sql, r.ID, r.Name, r.Enabled, r.EventType, r.Cameras, r.Days,
                             r.FromMinute, r.ToMinute, r.Action, params, r.Cooldown);
  } else {
    sql = "INSERT INTO reactions (name, enabled, event_type, cameras, days, from_minute, "
          "to_minute, action, params, cooldown_sec) VALUES ($1, $2::bool, $3, $4::uuid[], "
          "$5::smallint[], $6::smallint, $7::smallint, $8, $9::jsonb, $10::int) RETURNING ";
    sql += kReactionColumns;
    rows = co_await db.Query(ctx, sql, r.Name, r.Enabled, r.EventType, r.Cameras, r.Days,
                             r.FromMinute, r.ToMinute, r.Action, params, r.Cooldown);
  }
  if (!rows.Next()) throw base::Error(ErrNoRows);
  co_return scanReaction(rows);
}

awaitable<void> MarkReactionFired(base::Context ctx, DBTX& db, std::string id, base::Time at,
                                  std::string errText) {
  try {
    co_await db.Exec(ctx,
                     "UPDATE reactions r SET last_fired_at = $2, fired_count = r.fired_count + 1, "
                     "last_error = COALESCE(NULLIF($3::text, ''), "
                     "(SELECT w.last_error FROM archive_protection_windows w "
                     "WHERE w.reaction_id = r.id AND w.last_error IS NOT NULL "
                     "ORDER BY w.failed_at DESC NULLS LAST, w.id DESC LIMIT 1)) "
                     "WHERE r.id = $1::uuid",
                     id, at, errText);
  } catch (...) {
    // A lost firing statistic must never fail the action it counts.
  }
}

awaitable<void> DeleteReaction(base::Context ctx, DBTX& db, std::string id) {
  co_await db.Exec(ctx, "DELETE FROM reactions WHERE id = $1::uuid", id);
}

}  // namespace korvanta::store
