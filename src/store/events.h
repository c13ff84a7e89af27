// The event journal: the row type every producer builds, and the queries that
// insert, list, count and acknowledge events.
//
// Events without a camera are about the server itself; every caller sees
// them whatever cameras it may watch.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/value.h"
#include "store/pool.h"

namespace korvanta::store {

// A JSON object as rows carry it (event payloads, audit details, reaction
// parameters): member name to value. Arrays and objects inside are kept as
// their JSON text (config::Value::Array / Object).
using JSONMap = std::map<std::string, config::Value, std::less<>>;

// The stored text of a map: its JSON object ("{}" when empty). Throws
// base::Error when a value cannot be encoded (NaN, infinities).
std::string EncodeJSONMap(const JSONMap& m);
// A stored value as a map; null, a non-object or text that does not decode
// gives an empty map. Never throws.
JSONMap DecodeJSONMap(std::string_view text) noexcept;
// The JSON object of a map (members in key order).
nlohmann::ordered_json JSONMapToJSON(const JSONMap& m);
// A decoded JSON object as a map (anything else gives an empty map).
JSONMap JSONMapFromJSON(const nlohmann::ordered_json& j);

inline const base::Sentinel ErrEventNotFound{"событие не найдено"};

// One journal entry. JSON {"id", "ts", "ts_end", "type", "camera_id",
// "camera", "severity", "payload", "ack_at"}; "ts_end", "camera_id" and
// "ack_at" are left out when absent, "camera" and "payload" when empty.
struct Event {
  std::int64_t ID = 0;                  // filled by lists; ignored on insertion
  base::Time TS;                        // when it happened or began
  std::optional<base::Time> End;        // end of an occurrence with a duration
  std::string Type;                     // "signal_lost", "motion", ...
  std::optional<std::string> CameraID;  // absent for events about the server
  std::string Camera;                   // the camera's name; lists only, never stored
  std::string Severity;                 // "info" (empty on insertion), "warning", "alarm", "critical"
  JSONMap Payload;
  std::optional<base::Time> AckAt;      // lists only
};

void to_json(nlohmann::ordered_json& j, const Event& e);

// Selects events for ListEvents and EventSummary.
struct EventFilter {
  std::string CameraID;  // empty: any; else the camera id as lower-case text, exactly
  std::string Type;      // empty: any
  std::string Severity;  // empty: any
  base::Time From;       // ts at or after
  base::Time To;         // ts at or before
  bool Unacked = false;  // only events not acknowledged yet
  // Allowed cameras: empty restricts nothing; else only events of a listed
  // camera and events without camera.
  std::vector<std::string> Cameras;
  int Offset = 0;  // below 0 counts as 0
  int Limit = 0;   // 1 to 500; anything else counts as 50
};

struct EventPage {
  std::vector<Event> Events;  // newest first
  std::int64_t Total = 0;     // every matching event, regardless of Offset and Limit
};

struct EventCounts {
  std::map<std::string, std::int64_t> ByType;
  std::map<std::string, std::int64_t> BySeverity;
};

// Stores ts, ts_end, type, camera_id, severity (empty: "info") and payload.
// The database refuses an unknown severity and a ts in a month without a
// partition.
awaitable<void> InsertEvent(base::Context ctx, DBTX& db, Event e);

// A page of the matching events with their cameras' names, newest first.
awaitable<EventPage> ListEvents(base::Context ctx, DBTX& db, EventFilter f);

// The matching events counted by type and by severity (Offset and Limit are
// not used).
awaitable<EventCounts> EventSummary(base::Context ctx, DBTX& db, EventFilter f);

// Acknowledges the event with exactly this id and time (again when it was
// before: time, user and comment replaced), provided the allowed list is
// empty, the event has no camera or its camera is listed; otherwise, and
// when there is no such event, ErrEventNotFound.
awaitable<void> AckEvent(base::Context ctx, DBTX& db, std::int64_t id, base::Time ts,
                         std::optional<std::string> userID, std::string comment,
                         std::vector<std::string> allowedCameras);

}  // namespace korvanta::store
