// The queue form of an event: its standard JSON encoding, and back.
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "config/json.h"
#include "events/bus.h"

namespace korvanta::events {

namespace {

using nlohmann::ordered_json;

const ordered_json* member(const ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string text(const ordered_json& j, const char* key) {
  const ordered_json* v = member(j, key);
  if (v == nullptr) return {};
  if (!v->is_string()) throw base::Error(base::sprintf("событие: поле %s не строка", key));
  return v->get<std::string>();
}

std::optional<base::Time> time(const ordered_json& j, const char* key) {
  const ordered_json* v = member(j, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) throw base::Error(base::sprintf("событие: поле %s не строка", key));
  return base::ParseRFC3339(v->get_ref<const std::string&>());
}

// A number that went through JSON reads back as a double, whatever it was.
config::Value asDecoded(const ordered_json& v) {
  if (v.is_number()) return config::Value(v.get<double>());
  return config::FromJSON(v);
}

}  // namespace

std::string EncodeEvent(const Event& e) {
  ordered_json j;
  to_json(j, e);
  return base::json_encode(j);
}

Event DecodeEvent(std::string_view data) {
  ordered_json j = base::json_decode(data);
  if (!j.is_object()) throw base::Error("событие: не объект JSON");
  Event e;
  if (const ordered_json* id = member(j, "id")) {
    if (!id->is_number_integer()) throw base::Error("событие: поле id не целое");
    e.ID = id->get<std::int64_t>();
  }
  auto ts = time(j, "ts");
  if (!ts) throw base::Error("событие: нет поля ts");
  e.TS = *ts;
  e.End = time(j, "ts_end");
  e.Type = text(j, "type");
  if (member(j, "camera_id") != nullptr) e.CameraID = text(j, "camera_id");
  e.Camera = text(j, "camera");
  e.Severity = text(j, "severity");
  if (const ordered_json* p = member(j, "payload")) {
    if (!p->is_object()) throw base::Error("событие: поле payload не объект");
    for (const auto& [k, v] : p->items()) e.Payload.emplace(k, asDecoded(v));
  }
  e.AckAt = time(j, "ack_at");
  return e;
}

}  // namespace korvanta::events
