#include "store/events.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "config/json.h"

namespace korvanta::store {
namespace {

using nlohmann::ordered_json;

// The selection shared by the count, the page and the summary; the
// parameters are those of filterArgs, in order.
constexpr std::string_view kEventWhere =
    " WHERE e.ts >= $1 AND e.ts <= $2"
    " AND ($3::text = '' OR e.camera_id::text = $3::text)"
    " AND ($4::text = '' OR e.type = $4::text)"
    " AND ($5::text = '' OR e.severity = $5::text)"
    " AND (NOT $6::bool OR e.ack_at IS NULL)"
    " AND (cardinality($7::text[]) = 0 OR e.camera_id IS NULL"
    " OR e.camera_id::text = ANY($7::text[]))";

Args filterArgs(const EventFilter& f) {
  return Args::Of(f.From, f.To, f.CameraID, f.Type, f.Severity, f.Unacked, f.Cameras);
}

}  // namespace

std::string EncodeJSONMap(const JSONMap& m) { return base::json_encode(JSONMapToJSON(m)); }

JSONMap DecodeJSONMap(std::string_view text) noexcept {
  try {
    if (text.empty()) return {};
    return JSONMapFromJSON(base::json_decode(text));
  } catch (...) {
    return {};
  }
}

ordered_json JSONMapToJSON(const JSONMap& m) {
  ordered_json j = ordered_json::object();
  for (const auto& [k, v] : m) j[k] = config::ToJSON(v);
  return j;
}

JSONMap JSONMapFromJSON(const ordered_json& j) {
  JSONMap m;
  if (!j.is_object()) return m;
  for (const auto& [k, v] : j.items()) m.emplace(k, config::FromJSON(v));
  return m;
}

void to_json(ordered_json& j, const Event& e) {
  j = ordered_json::object();
  j["id"] = e.ID;
  j["ts"] = base::FormatRFC3339Nano(e.TS);
  if (e.End) j["ts_end"] = base::FormatRFC3339Nano(*e.End);
  j["type"] = e.Type;
  if (e.CameraID) j["camera_id"] = *e.CameraID;
  if (!e.Camera.empty()) j["camera"] = e.Camera;
  j["severity"] = e.Severity;
  if (!e.Payload.empty()) j["payload"] = JSONMapToJSON(e.Payload);
  if (e.AckAt) j["ack_at"] = base::FormatRFC3339Nano(*e.AckAt);
}

awaitable<void> InsertEvent(base::Context ctx, DBTX& db, Event e) {
  const Json payload{EncodeJSONMap(e.Payload)};
  const std::string severity = e.Severity.empty() ? "info" : e.Severity;
  co_await db.Exec(ctx,
                   "INSERT INTO events (ts, ts_end, type, camera_id, severity, payload) "
                   "VALUES ($1, $2, $3, $4::uuid, $5, $6::jsonb)",
                   e.TS, e.End, e.Type, e.CameraID, severity, payload);
}

awaitable<EventPage> ListEvents(base::Context ctx, DBTX& db, EventFilter f) {
  const int limit = f.Limit >= 1 && f.Limit <= 500 ? f.Limit : 50;
  const int offset = f.Offset < 0 ? 0 : f.Offset;
  EventPage page;
  {
    std::string sql = "SELECT count(*) FROM events e";
    sql += kEventWhere;
    (co_await db.QueryRowArgs(ctx, std::move(sql), filterArgs(f))).Scan(page.Total);
  }
  std::string sql =
      "SELECT e.id, e.ts, e.ts_end, e.type, e.camera_id::text, COALESCE(c.name, ''), "
      "e.severity, e.payload::text, e.ack_at "
      "FROM events e LEFT JOIN cameras c ON c.id = e.camera_id";
  sql += kEventWhere;
  sql += " ORDER BY e.ts DESC LIMIT $8 OFFSET $9";
  Args args = filterArgs(f);
  args.Add(limit).Add(offset);
  Rows rows = co_await db.QueryArgs(ctx, std::move(sql), std::move(args));
  page.Events.reserve(rows.Size());
  while (rows.Next()) {
    Event e;
    std::string payload;
    rows.Scan(e.ID, e.TS, e.End, e.Type, e.CameraID, e.Camera, e.Severity, payload, e.AckAt);
    e.Payload = DecodeJSONMap(payload);
    page.Events.push_back(std::move(e));
  }
  co_return page;
}

awaitable<EventCounts> EventSummary(base::Context ctx, DBTX& db, EventFilter f) {
  std::string sql = "SELECT e.type, e.severity, count(*) FROM events e";
  sql += kEventWhere;
  sql += " GROUP BY e.type, e.severity";
  Rows rows = co_await db.QueryArgs(ctx, std::move(sql), filterArgs(f));
  EventCounts out;
  while (rows.Next()) {
    std::string type, severity;
    std::int64_t n = 0;
    rows.Scan(type, severity, n);
    out.ByType[type] += n;
    out.BySeverity[severity] += n;
  }
  co_return out;
}

awaitable<void> AckEvent(base::Context ctx, DBTX& db, std::int64_t id, base::Time ts,
                         std::optional<std::string> userID, std::string comment,
                         std::vector<std::string> allowedCameras) {
  const CommandTag tag = co_await db.Exec(
      ctx,
      "UPDATE events SET ack_at = now(), ack_by = $3::uuid, ack_comment = $4 "
      "WHERE id = $1 AND ts = $2 "
      "AND (cardinality($5::text[]) = 0 OR camera_id IS NULL "
      "OR camera_id::text = ANY($5::text[]))",
      id, ts, userID, comment, allowedCameras);
  if (tag.RowsAffected() == 0) throw base::Error(ErrEventNotFound);
}

}  // namespace korvanta::store
