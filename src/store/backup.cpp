#include "store/backup.h"

#include <limits>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/uuid.h"
#include "config/chain.h"
#include "config/json.h"
#include "config/registry.h"
#include "store/cameras.h"
#include "store/events.h"
#include "store/pools.h"
#include "store/settings.h"

namespace korvanta::store {
namespace {

using nlohmann::ordered_json;

// ---- the document's JSON ----

ordered_json listJSON(const auto& items, auto&& one) {
  ordered_json j = ordered_json::array();
  for (const auto& it : items) j.push_back(one(it));
  return j;
}

ordered_json settingJSON(const BackupSetting& s) {
  ordered_json j = ordered_json::object();
  j["scope"] = s.Scope;
  if (!s.ID.empty()) j["id"] = s.ID;
  j["key"] = s.Key;
  j["value"] = config::ToJSON(s.Value);
  return j;
}

ordered_json poolJSON(const BackupPool& p) {
  ordered_json j = ordered_json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["path"] = p.Path;
  j["priority"] = p.Priority;
  j["state"] = p.State;
  j["is_default"] = p.Default;
  if (!p.VolumeID.empty()) j["volume_id"] = p.VolumeID;
  return j;
}

ordered_json cameraJSON(const BackupCamera& c) {
  ordered_json j = ordered_json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["host"] = c.Host;
  j["enabled"] = c.Enabled;
  j["main"] = c.Main;
  if (!c.Sub.empty()) j["sub"] = c.Sub;
  j["ptz"] = c.PTZ;
  if (!c.ONVIFXAddr.empty()) j["onvif_xaddr"] = c.ONVIFXAddr;
  if (!c.PoolID.empty()) j["pool_id"] = c.PoolID;
  if (!c.ScheduleID.empty()) j["schedule_id"] = c.ScheduleID;
  if (!c.DetectMask.empty()) {
    j["detect_mask"] = base::Base64Encode(std::span<const std::uint8_t>(c.DetectMask));
  }
  if (!c.Tours.empty()) {
    j["tours"] = listJSON(c.Tours, [](const Tour& t) { return ordered_json(t); });
  }
  return j;
}

// Reading: a member that is absent or null reads as empty; any other value
// of the wrong type refuses the document, naming where it was.
[[noreturn]] void badValue(const std::string& where) {
  throw base::errorf("json: неверное значение %s", where);
}

const ordered_json* member(const ordered_json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string at(const std::string& where, const char* name) {
  return where.empty() ? std::string(name) : where + "." + name;
}

std::string getString(const ordered_json& o, const char* name, const std::string& where) {
  const ordered_json* v = member(o, name);
  if (v == nullptr) return {};
  if (!v->is_string()) badValue(at(where, name));
  return v->get<std::string>();
}

bool getBool(const ordered_json& o, const char* name, const std::string& where, bool dflt) {
  const ordered_json* v = member(o, name);
  if (v == nullptr) return dflt;
  if (!v->is_boolean()) badValue(at(where, name));
  return v->get<bool>();
}

std::int64_t intValue(const ordered_json& v, const std::string& where, std::int64_t lo,
                      std::int64_t hi) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    const auto n = v.get<std::int64_t>();
    if (n >= lo && n <= hi) return n;
  } else if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(hi)) return static_cast<std::int64_t>(n);
  }
  badValue(where);
}

std::int64_t getInt(const ordered_json& o, const char* name, const std::string& where,
                    std::int64_t lo, std::int64_t hi, std::int64_t dflt) {
  const ordered_json* v = member(o, name);
  if (v == nullptr) return dflt;
  return intValue(*v, at(where, name), lo, hi);
}

constexpr std::int64_t kIntMin = std::numeric_limits<int>::min();
constexpr std::int64_t kIntMax = std::numeric_limits<int>::max();
constexpr std::int64_t kShortMin = std::numeric_limits<std::int16_t>::min();
constexpr std::int64_t kShortMax = std::numeric_limits<std::int16_t>::max();

// The objects of a list member; absent or null is none.
template <class F>
void eachObject(const ordered_json& o, const char* name, const std::string& where, F&& one) {
  const ordered_json* v = member(o, name);
  if (v == nullptr) return;
  const std::string w = at(where, name);
  if (!v->is_array()) badValue(w);
  for (std::size_t i = 0; i < v->size(); ++i) {
    const ordered_json& e = (*v)[i];
    const std::string ew = base::sprintf("%s[%d]", w, i);
    if (!e.is_object()) badValue(ew);
    one(e, ew);
  }
}

std::vector<std::string> getStrings(const ordered_json& o, const char* name,
                                    const std::string& where) {
  std::vector<std::string> out;
  const ordered_json* v = member(o, name);
  if (v == nullptr) return out;
  if (!v->is_array()) badValue(at(where, name));
  for (const auto& e : *v) {
    if (!e.is_string()) badValue(at(where, name));
    out.push_back(e.get<std::string>());
  }
  return out;
}

BackupSetting settingFrom(const ordered_json& o, const std::string& w) {
  BackupSetting s;
  s.Scope = getString(o, "scope", w);
  s.ID = getString(o, "id", w);
  s.Key = getString(o, "key", w);
  if (auto it = o.find("value"); it != o.end()) s.Value = config::FromJSON(*it);
  return s;
}

BackupPool poolFrom(const ordered_json& o, const std::string& w) {
  BackupPool p;
  p.ID = getString(o, "id", w);
  p.Name = getString(o, "name", w);
  p.Path = getString(o, "path", w);
  p.Priority = static_cast<int>(getInt(o, "priority", w, kIntMin, kIntMax, 0));
  p.State = getString(o, "state", w);
  p.Default = getBool(o, "is_default", w, false);
  p.VolumeID = getString(o, "volume_id", w);
  return p;
}

Tour tourFrom(const ordered_json& o, const std::string& w) {
  Tour t;
  t.ID = getString(o, "id", w);
  t.CameraID = getString(o, "camera_id", w);
  t.Name = getString(o, "name", w);
  if (member(o, "steps") != nullptr) {
    std::vector<TourStep> steps;
    eachObject(o, "steps", w, [&](const ordered_json& s, const std::string& sw) {
      TourStep step;
      step.Preset = getString(s, "preset", sw);
      step.DwellSec = static_cast<int>(getInt(s, "dwell_sec", sw, kIntMin, kIntMax, 0));
      steps.push_back(std::move(step));
    });
    t.Steps = std::move(steps);
  }
  t.Running = getBool(o, "running", w, false);
  return t;
}

BackupCamera cameraFrom(const ordered_json& o, const std::string& w) {
  BackupCamera c;
  c.ID = getString(o, "id", w);
  c.Name = getString(o, "name", w);
  c.Host = getString(o, "host", w);
  c.Enabled = getBool(o, "enabled", w, false);
  c.Main = getString(o, "main", w);
  c.Sub = getString(o, "sub", w);
  c.PTZ = getBool(o, "ptz", w, false);
  c.ONVIFXAddr = getString(o, "onvif_xaddr", w);
  c.PoolID = getString(o, "pool_id", w);
  c.ScheduleID = getString(o, "schedule_id", w);
  const std::string mask = getString(o, "detect_mask", w);
  if (!mask.empty()) {
    std::string raw;
    try {
      raw = base::Base64Decode(mask);
    } catch (const std::exception& e) {
      throw base::errorf("json: %s: %w", at(w, "detect_mask"), e);
    }
    c.DetectMask.assign(raw.begin(), raw.end());
  }
  eachObject(o, "tours", w, [&](const ordered_json& t, const std::string& tw) {
    c.Tours.push_back(tourFrom(t, tw));
  });
  return c;
}

Schedule scheduleFrom(const ordered_json& o, const std::string& w) {
  Schedule s;
  s.ID = getString(o, "id", w);
  s.Name = getString(o, "name", w);
  s.Grid = getString(o, "grid", w);
  return s;
}

Reaction reactionFrom(const ordered_json& o, const std::string& w) {
  Reaction r;
  r.ID = getString(o, "id", w);
  r.Name = getString(o, "name", w);
  r.Enabled = getBool(o, "enabled", w, false);
  r.EventType = getString(o, "event_type", w);
  r.Cameras = getStrings(o, "cameras", w);
  if (const ordered_json* days = member(o, "days")) {
    if (!days->is_array()) badValue(at(w, "days"));
    for (const auto& d : *days) {
      r.Days.push_back(static_cast<std::int16_t>(intValue(d, at(w, "days"), kShortMin, kShortMax)));
    }
  }
  r.FromMinute = static_cast<std::int16_t>(getInt(o, "from_minute", w, kShortMin, kShortMax, 0));
  r.ToMinute = static_cast<std::int16_t>(getInt(o, "to_minute", w, kShortMin, kShortMax, 0));
  r.Action = getString(o, "action", w);
  if (const ordered_json* params = member(o, "params")) {
    if (!params->is_object()) badValue(at(w, "params"));
    r.Params = JSONMapFromJSON(*params);
  }
  r.Cooldown = static_cast<int>(getInt(o, "cooldown_sec", w, kIntMin, kIntMax, 0));
  const std::string fired = getString(o, "last_fired_at", w);
  if (!fired.empty()) {
    try {
      r.LastFired = base::ParseRFC3339(fired);
    } catch (const std::exception& e) {
      throw base::errorf("json: %s: %w", at(w, "last_fired_at"), e);
    }
  }
  r.FiredCount = getInt(o, "fired_count", w, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max(), 0);
  r.LastError = getString(o, "last_error", w);
  return r;
}

View viewFrom(const ordered_json& o, const std::string& w) {
  View v;
  v.ID = getString(o, "id", w);
  v.Name = getString(o, "name", w);
  v.OwnerID = getString(o, "owner_id", w);
  v.Cols = static_cast<std::int16_t>(getInt(o, "cols", w, kShortMin, kShortMax, 0));
  v.Rows = static_cast<std::int16_t>(getInt(o, "rows", w, kShortMin, kShortMax, 0));
  if (const ordered_json* cells = member(o, "cells")) {
    if (!cells->is_array()) badValue(at(w, "cells"));
    std::vector<std::optional<std::string>> list;
    for (const auto& c : *cells) {
      if (c.is_null()) {
        list.emplace_back();
      } else if (c.is_string()) {
        list.emplace_back(c.get<std::string>());
      } else {
        badValue(at(w, "cells"));
      }
    }
    v.Cells = std::move(list);
  }
  v.Default = getBool(o, "is_default", w, false);
  return v;
}

// ---- reading the database ----

// A stored setting value as a JSON reader of the document would see it:
// every number a double.
config::Value storedSettingValue(std::string_view text) {
  config::Value v = config::DecodeValue(text);
  if (v.IsInt()) return config::Value(static_cast<double>(v.Int()));
  if (v.IsUint()) return config::Value(static_cast<double>(v.Uint()));
  return v;
}


std::string stepsJSON(const std::optional<std::vector<TourStep>>& steps) {
  if (!steps) return "null";
  ordered_json j = ordered_json::array();
  for (const TourStep& s : *steps) j.push_back(s);
  return base::json_encode(j);
}

std::optional<std::string> nullIfEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The lower-case form of a UUID text, or the text itself when it is none.
std::string canonicalID(const std::string& id) {
  auto u = base::UUID::TryParse(id);
  return u ? u->ToString() : id;
}

std::string trimmed(std::string_view s) {
  const char* blanks = " \t\n\r\v\f";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// A pool path as a new pool would get it: trimmed, cleaned, no trailing
// slash, absolute.
std::string poolPath(const BackupPool& p) {
  std::string path = trimmed(p.Path);
  if (!path.empty()) {
    path = base::CleanPath(path);
    while (!path.empty() && path.back() == '/') path.pop_back();
  }
  if (trimmed(p.Name).empty() || path.empty()) throw base::Error("нужны название и путь");
  if (path.front() != '/') throw base::Error("путь должен быть полным, от корня");
  return path;
}

// ---- restore steps ----

// Writes one pool and answers the id it is stored under: its own, or that
// of the stored pool on the same path when its own id is unknown here.
awaitable<std::string> restorePool(base::Context ctx, DBTX& tx, BackupPool p) {
  const std::string path = poolPath(p);
  std::string id = p.ID;
  bool mapped = false;
  Row own = co_await tx.QueryRow(ctx, "SELECT id::text FROM storage_pools WHERE id = $1", p.ID);
  if (!own.Found()) {
    Row same =
        co_await tx.QueryRow(ctx, "SELECT id::text FROM storage_pools WHERE path = $1", path);
    if (same.Found()) {
      same.Scan(id);
      mapped = true;
    }
  }
  const std::string state = p.State.empty() ? std::string("online") : p.State;
  // A disabled pool is out of use, so it overlaps nothing, as for a new pool.
  if (state != "disabled") {
    Rows others = co_await tx.Query(ctx,
                                    "SELECT name, path FROM storage_pools "
                                    "WHERE state <> 'disabled' AND id <> $1",
                                    id);
    while (others.Next()) {
      std::string name, other;
      others.Scan(name, other);
      if (nested(other, path) || nested(path, other)) {
        throw base::errorf("путь пересекается с местом хранения «%s» (%s)", name, other);
      }
    }
  }
  // The copy's volume is that of the server it came from; a pool of this
  // server on the same path stays bound to the volume it found there, or
  // writing to it would stop at the next identity check.
  const std::optional<std::string> volume = mapped ? std::nullopt : nullIfEmpty(p.VolumeID);
  co_await tx.Exec(ctx,
                   "INSERT INTO storage_pools (id, name, path, priority, state, is_default, "
                   "volume_id) VALUES ($1, $2, $3, $4::int, $5, $6::bool, $7) "
                   "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, path = EXCLUDED.path, "
                   "priority = EXCLUDED.priority, state = EXCLUDED.state, "
                   "is_default = EXCLUDED.is_default, "
                   "volume_id = COALESCE(EXCLUDED.volume_id, storage_pools.volume_id)",
                   id, p.Name, path, p.Priority, state, p.Default, volume);
  co_return id;
}

awaitable<void> restoreCamera(base::Context ctx, DBTX& tx, BackupCamera c,
                              std::map<std::string, std::string> poolMap) {
  std::string pool = c.PoolID;
  if (auto it = poolMap.find(canonicalID(pool)); it != poolMap.end()) pool = it->second;
  const std::optional<std::string> poolArg = nullIfEmpty(pool);
  const std::optional<std::string> scheduleArg = nullIfEmpty(c.ScheduleID);
  std::exception_ptr err;
  try {
    co_await tx.Exec(ctx,
                     "INSERT INTO cameras (id, name, host, enabled, ptz_supported, onvif_xaddr, "
                     "pool_id, schedule_id) "
                     "VALUES ($1, $2, $3, $4::bool, $5::bool, $6, $7::uuid, $8::uuid) "
                     "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, host = EXCLUDED.host, "
                     "enabled = EXCLUDED.enabled, ptz_supported = EXCLUDED.ptz_supported, "
                     "onvif_xaddr = EXCLUDED.onvif_xaddr, pool_id = EXCLUDED.pool_id, "
                     "schedule_id = EXCLUDED.schedule_id, updated_at = now()",
                     c.ID, c.Name, c.Host, c.Enabled, c.PTZ, c.ONVIFXAddr, poolArg, scheduleArg);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) throw base::errorf("камера %s: %w", c.Name, err);

  const std::pair<const char*, const std::string*> roles[] = {{"main", &c.Main}, {"sub", &c.Sub}};
  for (const auto& [role, uri] : roles) {
    const std::string r = role;
    if (uri->empty()) {
      co_await tx.Exec(ctx, "DELETE FROM streams WHERE camera_id = $1 AND role = $2", c.ID, r);
      continue;
    }
    try {
      co_await tx.Exec(ctx,
                       "INSERT INTO streams (camera_id, role, uri) VALUES ($1, $2, $3) "
                       "ON CONFLICT (camera_id, role) DO UPDATE SET uri = EXCLUDED.uri",
                       c.ID, r, *uri);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) throw base::errorf("поток камеры %s: %w", c.Name, err);
  }

  std::optional<Bytes> mask;
  if (!c.DetectMask.empty()) mask = c.DetectMask;
  co_await tx.Exec(ctx, "UPDATE cameras SET detect_mask = $2 WHERE id = $1", c.ID, mask);

  for (const Tour& t : c.Tours) {
    const Json steps{stepsJSON(t.Steps)};
    try {
      co_await tx.Exec(ctx,
                       "INSERT INTO ptz_tours (id, camera_id, name, steps, running) "
                       "VALUES ($1, $2, $3, $4::jsonb, $5::bool) "
                       "ON CONFLICT (id) DO UPDATE SET camera_id = EXCLUDED.camera_id, "
                       "name = EXCLUDED.name, steps = EXCLUDED.steps, running = EXCLUDED.running",
                       t.ID, c.ID, t.Name, steps, t.Running);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) throw base::errorf("обход %s: %w", t.Name, err);
  }
}

awaitable<void> restoreSetting(base::Context ctx, DBTX& tx, BackupSetting s,
                               std::map<std::string, std::string> poolMap) {
  const config::Param* p = config::Lookup(s.Key);
  if (p == nullptr) throw base::errorf("неизвестная настройка %s", s.Key);
  std::string json;
  try {
    json = config::EncodeValue(p->Normalize(s.Value));
  } catch (const std::exception& e) {
    throw base::errorf("настройка %s: %w", s.Key, e);
  }
  std::string id = s.ID;
  if (s.Scope == config::ScopePool) {
    if (auto it = poolMap.find(canonicalID(id)); it != poolMap.end()) id = it->second;
  }
  std::exception_ptr err;
  try {
    const std::string scopeID = co_await validateOverrideScope(ctx, tx, s.Scope, id, true, *p);
    const Json value{json};
    co_await tx.Exec(ctx,
                     "INSERT INTO settings_overrides (scope_kind, scope_id, param_key, value) "
                     "VALUES ($1, $2, $3, $4::jsonb) "
                     "ON CONFLICT (scope_kind, scope_id, param_key) DO UPDATE "
                     "SET value = EXCLUDED.value, updated_at = now()",
                     s.Scope, scopeID, s.Key, value);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) throw base::errorf("настройка %s: %w", s.Key, err);
}

awaitable<void> restoreReaction(base::Context ctx, DBTX& tx, Reaction r) {
  const Json params{EncodeJSONMap(r.Params)};
  std::exception_ptr err;
  try {
    co_await tx.Exec(ctx,
                     "INSERT INTO reactions (id, name, enabled, event_type, cameras, days, "
                     "from_minute, to_minute, action, params, cooldown_sec) "
                     "VALUES ($1, $2, $3::bool, $4, $5::uuid[], $6::smallint[], $7::smallint, "
                     "$8::smallint, $9, $10::jsonb, $11::int) "
                     "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, "
                     "enabled = EXCLUDED.enabled, event_type = EXCLUDED.event_type, "
                     "cameras = EXCLUDED.cameras, days = EXCLUDED.days, "
                     "from_minute = EXCLUDED.from_minute, to_minute = EXCLUDED.to_minute, "
                     "action = EXCLUDED.action, params = EXCLUDED.params, "
                     "cooldown_sec = EXCLUDED.cooldown_sec, updated_at = now()",
                     r.ID, r.Name, r.Enabled, r.EventType, r.Cameras, r.Days, r.FromMinute,
                     r.ToMinute, r.Action, params, r.Cooldown);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) throw base::errorf("реакция %s: %w", r.Name, err);
}

// Whether the view's owner is a user of this server (a shared view has none).
awaitable<bool> ownerKnown(base::Context ctx, DBTX& tx, std::string owner) {
  if (owner.empty()) co_return true;
  auto u = base::UUID::TryParse(owner);
  if (!u) co_return false;
  Row row = co_await tx.QueryRow(ctx, "SELECT 1 FROM users WHERE id = $1", u->ToString());
  co_return row.Found();
}

// Writes the view without its default flag; the flags are set once every
// view is in, so a default that moved between two views never meets the
// one-default rule half-way.
awaitable<void> restoreView(base::Context ctx, DBTX& tx, View v) {
  const Json cells{mustJSON(cellsJSON(v.Cells))};
  const std::optional<std::string> owner = nullIfEmpty(v.OwnerID);
  std::exception_ptr err;
  try {
    co_await tx.Exec(ctx,
                     "INSERT INTO views (id, name, owner_id, cols, rows, cells, is_default) "
                     "VALUES ($1, $2, $3::uuid, $4::smallint, $5::smallint, $6::jsonb, false) "
                     "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, "
                     "owner_id = EXCLUDED.owner_id, cols = EXCLUDED.cols, rows = EXCLUDED.rows, "
                     "cells = EXCLUDED.cells, is_default = false, updated_at = now()",
                     v.ID, v.Name, owner, v.Cols, v.Rows, cells);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) throw base::errorf("вид %s: %w", v.Name, err);
}

// Makes the view the default of its owner (or of the shared views), taking
// the flag from whichever view holds it now.
awaitable<void> restoreDefaultView(base::Context ctx, DBTX& tx, View v) {
  const std::optional<std::string> owner = nullIfEmpty(v.OwnerID);
  std::exception_ptr err;
  try {
    co_await tx.Exec(ctx,
                     "UPDATE views SET is_default = false "
                     "WHERE is_default AND id <> $1 AND owner_id IS NOT DISTINCT FROM $2::uuid",
                     v.ID, owner);
    co_await tx.Exec(ctx, "UPDATE views SET is_default = true WHERE id = $1", v.ID);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) throw base::errorf("вид %s: %w", v.Name, err);
}

}  // namespace

std::string mustJSON(const ordered_json& v) noexcept {
  try {
    return base::json_encode(v);
  } catch (...) {
    return {};
  }
}

ordered_json ToJSON(const Backup& b) {
  ordered_json j = ordered_json::object();
  j["version"] = b.Version;
  j["created_at"] = base::FormatRFC3339Nano(b.CreatedAt);
  if (!b.Server.empty()) j["server"] = b.Server;
  j["settings"] = listJSON(b.Settings, settingJSON);
  j["pools"] = listJSON(b.Pools, poolJSON);
  j["cameras"] = listJSON(b.Cameras, cameraJSON);
  j["schedules"] = listJSON(b.Schedules, [](const Schedule& s) { return ToJSON(s); });
  j["reactions"] = listJSON(b.Reactions, [](const Reaction& r) { return ordered_json(r); });
  j["views"] = listJSON(b.Views, [](const View& v) { return ordered_json(v); });
  return j;
}

ordered_json ToJSON(const RestoreReport& r) {
  ordered_json j = ordered_json::object();
  if (!r.Problems.empty()) j["problems"] = r.Problems;
  j["pools"] = r.Pools;
  j["cameras"] = r.Cameras;
  j["settings"] = r.Settings;
  j["schedules"] = r.Schedules;
  j["reactions"] = r.Reactions;
  j["views"] = r.Views;
  j["started"] = r.Started;
  if (!r.Failed.empty()) j["failed"] = r.Failed;
  return j;
}

Backup BackupFromJSON(const ordered_json& j) {
  if (!j.is_object()) badValue("документа");
  Backup b;
  b.Version = static_cast<int>(getInt(j, "version", "", kIntMin, kIntMax, 0));
  const std::string created = getString(j, "created_at", "");
  if (!created.empty()) {
    try {
      b.CreatedAt = base::ParseRFC3339(created);
    } catch (const std::exception& e) {
      throw base::errorf("json: created_at: %w", e);
    }
  }
  b.Server = getString(j, "server", "");
  eachObject(j, "settings", "", [&](const ordered_json& o, const std::string& w) {
    b.Settings.push_back(settingFrom(o, w));
  });
  eachObject(j, "pools", "", [&](const ordered_json& o, const std::string& w) {
    b.Pools.push_back(poolFrom(o, w));
  });
  eachObject(j, "cameras", "", [&](const ordered_json& o, const std::string& w) {
    b.Cameras.push_back(cameraFrom(o, w));
  });
  eachObject(j, "schedules", "", [&](const ordered_json& o, const std::string& w) {
    b.Schedules.push_back(scheduleFrom(o, w));
  });
  eachObject(j, "reactions", "", [&](const ordered_json& o, const std::string& w) {
    b.Reactions.push_back(reactionFrom(o, w));
  });
  eachObject(j, "views", "", [&](const ordered_json& o, const std::string& w) {
    b.Views.push_back(viewFrom(o, w));
  });
  return b;
}

Backup DecodeBackup(std::string_view text) { return BackupFromJSON(base::json_decode(text)); }

awaitable<Backup> makeBackup(base::Context ctx, DBTX& tx, std::string server) {
  Backup b;
  b.Version = kBackupVersion;
  b.CreatedAt = base::Time::Now();
  b.Server = std::move(server);

  {
    Rows rows = co_await tx.Query(ctx,
                                  "SELECT scope_kind, scope_id::text, param_key, value::text "
                                  "FROM settings_overrides "
                                  "ORDER BY scope_kind, scope_id, param_key");
    while (rows.Next()) {
      BackupSetting s;
      std::string value;
      rows.Scan(s.Scope, s.ID, s.Key, value);
      s.Value = storedSettingValue(value);
      b.Settings.push_back(std::move(s));
    }
  }
  {
    Rows rows = co_await tx.Query(ctx,
                                  "SELECT id::text, name, path, priority, state, is_default, "
                                  "COALESCE(volume_id, '') FROM storage_pools "
                                  "ORDER BY priority DESC, name");
    while (rows.Next()) {
      BackupPool p;
      rows.Scan(p.ID, p.Name, p.Path, p.Priority, p.State, p.Default, p.VolumeID);
      b.Pools.push_back(std::move(p));
    }
  }
  b.Schedules = co_await ListSchedules(ctx, tx);
  b.Reactions = co_await ListReactions(ctx, tx);
  {
    Rows rows = co_await tx.Query(ctx,
                                  "SELECT id::text, name, COALESCE(owner_id::text, ''), cols, "
                                  "rows, cells::text, is_default FROM views ORDER BY name");
    while (rows.Next()) {
      View v;
      std::string cells;
      rows.Scan(v.ID, v.Name, v.OwnerID, v.Cols, v.Rows, cells, v.Default);
      v.Cells = decodeCells(cells);
      b.Views.push_back(std::move(v));
    }
  }
  const std::vector<Camera> cameras = co_await ListCameras(ctx, tx);
  for (const Camera& listed : cameras) {
    const CameraDetail d = co_await GetCameraDetail(ctx, tx, listed.ID);
    BackupCamera c;
    c.ID = d.ID;
    c.Name = d.Name;
    c.Host = d.Host;
    c.Enabled = d.Enabled;
    c.PTZ = d.PTZSupported;
    c.ONVIFXAddr = d.ONVIFXAddr;
    c.PoolID = d.PoolID.value_or("");
    c.ScheduleID = d.ScheduleID.value_or("");
    for (const Stream& s : d.Streams) {
      if (s.Role == "main") c.Main = s.URI;
      if (s.Role == "sub") c.Sub = s.URI;
    }
    c.DetectMask = co_await GetDetectMask(ctx, tx, listed.ID);
    c.Tours = co_await ListTours(ctx, tx, listed.ID);
    b.Cameras.push_back(std::move(c));
  }
  co_return b;
}

awaitable<Backup> MakeBackup(base::Context ctx, DB& db, std::string server) {
  co_return co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<Backup> {
    co_await tx.Exec(ctx, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ, READ ONLY");
    co_return co_await makeBackup(ctx, tx, server);
  });
}

awaitable<RestoreReport> restoreBackup(base::Context ctx, DBTX& tx, Backup b) {
  if (b.Version != 1 && b.Version != kBackupVersion) {
    throw base::errorf("копия от новой версии системы (%d), эта понимает %d", b.Version,
                       kBackupVersion);
  }
  int defaults = 0;
  for (const BackupPool& p : b.Pools) defaults += p.Default ? 1 : 0;
  if (defaults > 1) throw base::Error("в копии больше одного основного хранилища");

  RestoreReport rep;
  if (defaults == 1) {
    co_await tx.Exec(ctx, "UPDATE storage_pools SET is_default = false WHERE is_default");
  }

  // Document pool id → stored id, for pools found here by their path.
  std::map<std::string, std::string> poolMap;
  for (const BackupPool& p : b.Pools) {
    std::string stored;
    std::exception_ptr err;
    try {
      stored = co_await restorePool(ctx, tx, p);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) throw base::errorf("место хранения %s: %w", p.Name, err);
    if (canonicalID(stored) != canonicalID(p.ID)) poolMap[canonicalID(p.ID)] = stored;
    ++rep.Pools;
  }

  for (const Schedule& s : b.Schedules) {
    std::exception_ptr err;
    try {
      co_await tx.Exec(ctx,
                       "INSERT INTO schedules (id, name, grid) VALUES ($1, $2, $3) "
                       "ON CONFLICT (id) DO UPDATE SET name = EXCLUDED.name, grid = EXCLUDED.grid",
                       s.ID, s.Name, s.Grid);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) throw base::errorf("расписание %s: %w", s.Name, err);
    ++rep.Schedules;
  }

  for (const BackupCamera& c : b.Cameras) {
    co_await restoreCamera(ctx, tx, c, poolMap);
    ++rep.Cameras;
  }

  for (const BackupSetting& s : b.Settings) {
    co_await restoreSetting(ctx, tx, s, poolMap);
    ++rep.Settings;
  }

  for (const Reaction& r : b.Reactions) {
    co_await restoreReaction(ctx, tx, r);
    ++rep.Reactions;
  }

  std::vector<const View*> defaultsToSet;
  for (const View& v : b.Views) {
    const bool known = co_await ownerKnown(ctx, tx, v.OwnerID);
    if (!known) {
      rep.Problems.push_back(
          base::sprintf("вид %s пропущен: владельца %s нет на этом сервере", v.Name, v.OwnerID));
      continue;
    }
    co_await restoreView(ctx, tx, v);
    if (v.Default) defaultsToSet.push_back(&v);
    ++rep.Views;
  }
  for (const View* v : defaultsToSet) co_await restoreDefaultView(ctx, tx, *v);
  co_return rep;
}

awaitable<RestoreReport> Restore(base::Context ctx, DB& db, Backup b) {
  co_return co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<RestoreReport> {
    co_return co_await restoreBackup(ctx, tx, b);
  });
}

}  // namespace korvanta::store
