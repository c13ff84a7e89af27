// The settings registry over HTTP: the parameters, the resolved values of a
// scope, one change with its application to the running system, and the
// copy of one camera's overrides to others.
#include "api/settings.h"

#include <set>

#include "api/body.h"
#include "api/server.h"
#include "auth/permission.h"
#include "base/error.h"
#include "base/uuid.h"
#include "camera/channel.h"
#include "camera/manager.h"
#include "config/chain.h"
#include "config/json.h"
#include "config/registry.h"
#include "store/cameras.h"
#include "store/settings.h"

namespace korvanta::api {

using namespace std::chrono_literals;

namespace {

bool startsWith(std::string_view key, std::string_view prefix) {
  return key.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view kRecordingKeys[] = {
    "storage.segment_max_mb", "storage.commit_interval_sec", "storage.segment_duration_sec",
    "events.signal_lost_after_sec", "stream.reconnect_max_delay_sec"};

std::string message(const std::exception& e) { return e.what(); }

}  // namespace

bool isRecordingKey(std::string_view key) {
  if (startsWith(key, "recording.")) return true;
  for (std::string_view k : kRecordingKeys) {
    if (key == k) return true;
  }
  return false;
}
bool isDetectorKey(std::string_view key) { return startsWith(key, "detect."); }
bool isBudgetKey(std::string_view key) {
  return startsWith(key, "resources.") || key == "storage.catalog_queue";
}
bool isExportKey(std::string_view key) { return startsWith(key, "export."); }
bool isTLSKey(std::string_view key) { return startsWith(key, "web."); }

std::string canonicalID(std::string_view id) {
  if (auto u = base::UUID::TryParse(id)) return u->ToString();
  return std::string(id);
}

std::vector<std::string> channelsForScope(std::string_view scope, std::string_view id,
                                          const std::vector<ChannelRef>& running, bool byPool) {
  const std::string want = canonicalID(id);
  std::vector<std::string> out;
  for (const ChannelRef& ch : running) {
    if (scope == config::ScopeCamera) {
      if (canonicalID(ch.ID) != want) continue;
    } else if (scope == config::ScopePool && byPool) {
      if (ch.Pool.empty() || canonicalID(ch.Pool) != want) continue;
    }
    out.push_back(ch.ID);
  }
  return out;
}

namespace {

std::vector<std::shared_ptr<camera::Channel>> runningChannels(const RouterDeps& d) {
  if (!d.cams) return {};
  return d.cams->All();
}

std::vector<ChannelRef> refs(const std::vector<std::shared_ptr<camera::Channel>>& chs) {
  std::vector<ChannelRef> out;
  out.reserve(chs.size());
  for (const auto& ch : chs) out.push_back({ch->ID(), ch->RecordingPool()});
  return out;
}

}  // namespace

awaitable<void> Server::params(Request&, Response& w) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const config::Param& p : config::All()) list.push_back(config::ToJSON(p));
  nlohmann::ordered_json out;
  out["params"] = std::move(list);
  writeJSON(w, 200, out);
  co_return;
}

awaitable<void> Server::effectiveSettings(Request& r, Response& w) {
  const std::string camera = r.Query("camera");
  const std::string cam = canonicalID(camera);
  if (!camera.empty() && !auth::VisibleCamera(userFrom(r), cam)) {
    if (!co_await allowCamera(w, r, auth::kLiveView, cam)) co_return;
  }
  base::Context ctx = timeout(r, 5s);
  config::Chain chain;
  std::map<std::string, config::Resolved> all;
  // A text that is no camera id names no camera: the system values stand.
  const std::string scope = base::UUID::TryParse(cam) ? cam : "";
  try {
    chain = co_await store::CameraChain(ctx, *deps_.pool, scope);
    all = chain.ResolveAll();
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const config::Param& p : config::All()) {
    const config::Resolved& v = all.at(p.Key);
    nlohmann::ordered_json e;
    e["key"] = v.Key;
    e["value"] = config::ToJSON(v.Value);
    e["origin"] = v.Origin.String();
    e["inherited"] = v.Inherited;
    list.push_back(std::move(e));
  }
  nlohmann::ordered_json out;
  out["camera"] = camera;
  out["settings"] = std::move(list);
  writeJSON(w, 200, out);
}

awaitable<void> Server::setSetting(Request& r, Response& w) {
  base::Context ctx = timeout(r, 10s);
  auto body = co_await readObject(r, w);
  if (!body) co_return;
  std::string scope, id, key;
  bool clear = false;
  if (!stringMember(*body, "scope", &scope, w) || !stringMember(*body, "id", &id, w) ||
      !stringMember(*body, "key", &key, w) || !boolMember(*body, "clear", &clear, w)) {
    co_return;
  }
  config::Value value;
  if (auto it = body->find("value"); it != body->end()) value = config::FromJSON(*it);
  if (scope.empty()) scope = std::string(config::ScopeSystem);
  const std::string canon = canonicalID(id);

  if (scope == config::ScopeCamera) {
    if (!co_await allowCamera(w, r, auth::kConfigEdit, canon)) co_return;
  } else if (!allowGlobalConfig(w, r)) {
    co_return;
  }

  const config::Param* p = config::Lookup(key);
  // Export limits are bounded together, which the registry cannot see: the
  // limits the change would give are checked before anything is stored.
  if (p != nullptr && isExportKey(key) && scope == config::ScopeSystem &&
      deps_.checkExportLimits) {
    config::Chain would;
    try {
      would = co_await store::SettingsChain(ctx, *deps_.pool);
    } catch (const std::exception& e) {
      writeError(w, 500, e);
      co_return;
    }
    bool check = true;
    auto& values = would.Scopes.back().Values;
    if (clear) {
      values.erase(key);
    } else {
      try {
        values[key] = p->Normalize(value);
      } catch (const std::exception&) {
        check = false;  // the store refuses it with its own message
      }
    }
    if (check) {
      try {
        deps_.checkExportLimits(would);
      } catch (const std::exception& e) {
        writeError(w, 400, e);
        co_return;
      }
    }
  }

  const bool reconnect = p != nullptr && p->Apply == config::ApplyReconnect;
  std::optional<ReconnectValues> before;
  bool collected = false;
  if (reconnect) {
    std::vector<std::string> ids;
    for (const auto& ch : runningChannels(deps_)) {
      if (scope == config::ScopeCamera && ch->ID() != canon) continue;
      ids.push_back(ch->ID());
    }
    collected = !ids.empty();
    try {
      before = co_await reconnectValues(ctx, std::move(ids));
    } catch (const std::exception& e) {
      writeError(w, 500, e);
      co_return;
    }
  }

  try {
    if (clear) {
      co_await store::ClearOverride(ctx, *deps_.pool, scope, id, key);
    } else {
      co_await store::SetOverride(ctx, *deps_.pool, scope, id, key, value, std::nullopt);
    }
  } catch (const std::exception& e) {
    writeError(w, 400, e);
    co_return;
  }
  // The change is stored: its trace stays even when applying it fails.
  store::JSONMap details;
  details["value"] = value;
  co_await audit(r, "config.set", "param", key, std::move(details));

  if (isExportKey(key) && (deps_.reloadExportLimits || deps_.exports)) {
    try {
      if (deps_.reloadExportLimits) {
        co_await deps_.reloadExportLimits(ctx);
      } else {
        co_await reloadExportLimits(ctx);
      }
    } catch (const std::exception& e) {
      writeError(w, 400, e);
      co_return;
    }
  }
  const std::string apply(reconnect ? config::ApplyReconnect : config::ApplyHot);

  if (isRecordingKey(key) && deps_.reloadRecording) {
    const auto chs = runningChannels(deps_);
    const std::vector<std::string> ids = channelsForScope(scope, canon, refs(chs), true);
    for (const auto& ch : chs) {
      if (std::find(ids.begin(), ids.end(), ch->ID()) == ids.end()) continue;
      try {
        co_await deps_.reloadRecording(ctx, ch->ID(), ch);
      } catch (const std::exception&) {
        writeErrorMsg(w, 500, "Настройка сохранена, но запись не смогла применить её");
        co_return;
      }
    }
  }
  if (isDetectorKey(key) && deps_.reloadDetector) {
    for (const std::string& cid :
         channelsForScope(scope, canon, refs(runningChannels(deps_)), false)) {
      try {
        co_await deps_.reloadDetector(ctx, cid);
      } catch (const std::exception&) {
        writeErrorMsg(w, 500, "Настройка сохранена, но детектор не смог применить её");
        co_return;
      }
    }
  }
  if (isBudgetKey(key) && deps_.reloadCatalog) {
    try {
      co_await deps_.reloadCatalog(ctx);
    } catch (const std::exception& e) {
      writeError(w, 500, e);
      co_return;
    }
  }
  if (before && collected) {
    std::map<std::string, std::string> errs = co_await applyReconnectChanges(ctx, *before);
    if (!errs.empty()) {
      nlohmann::ordered_json out;
      out["ok"] = false;
      out["apply"] = "reconnect";
      out["error"] = "Настройки сохранены, но переподключение выполнено не для всех камер";
      out["errors"] = nlohmann::ordered_json::object();
      for (const auto& [k, v] : errs) out["errors"][k] = v;
      writeJSON(w, 500, out);
      co_return;
    }
  }
  co_await refreshRateLimit(ctx);
  if (isTLSKey(key)) {
    try {
      co_await applyTLS(ctx);
    } catch (const std::exception& e) {
      writeErrorMsg(w, 500, "Настройка сохранена, но TLS не смог применить её: " + message(e));
      co_return;
    }
  }
  nlohmann::ordered_json out;
  out["ok"] = true;
  out["key"] = key;
  out["apply"] = apply;
  writeJSON(w, 200, out);
}

awaitable<void> Server::applySettingsTo(Request& r, Response& w) {
  const std::string source(r.PathValue("id"));
  const std::string src = canonicalID(source);
  if (!co_await allowCamera(w, r, auth::kConfigEdit, src)) co_return;
  auto body = co_await readObject(r, w);
  if (!body) co_return;
  std::vector<std::string> cameras, keys;
  if (!stringListMember(*body, "cameras", &cameras, w) ||
      !stringListMember(*body, "keys", &keys, w)) {
    co_return;
  }
  if (cameras.empty()) {
    writeErrorMsg(w, 400, "не выбраны камеры");
    co_return;
  }
  // Every target is checked before anything is written.
  for (const std::string& c : cameras) {
    if (!co_await allowCamera(w, r, auth::kConfigEdit, canonicalID(c))) co_return;
  }
  if (!base::UUID::TryParse(source)) {
    // Names no camera, which has no settings of its own.
    writeErrorMsg(w, 400, "у камеры нет своих настроек");
    co_return;
  }
  base::Context ctx = timeout(r, 30s);
  config::Overrides own;
  try {
    own = co_await store::LoadOverrides(ctx, *deps_.pool, std::string(config::ScopeCamera), src);
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }
  std::map<std::string, config::Value> kept;
  for (const auto& [k, v] : own.Values) {
    if (keys.empty() || std::find(keys.begin(), keys.end(), k) != keys.end()) kept.emplace(k, v);
  }
  if (kept.empty()) {
    writeErrorMsg(w, 400, "у камеры нет своих настроек");
    co_return;
  }
  std::vector<std::string> targets;
  std::set<std::string> seen;
  for (const std::string& c : cameras) {
    const std::string t = canonicalID(c);
    if (t == src || !seen.insert(t).second) continue;
    if (deps_.cams && deps_.cams->Get(t)) targets.push_back(t);
  }
  ReconnectValues before;
  try {
    before = co_await reconnectValues(ctx, targets);
  } catch (const std::exception& e) {
    writeError(w, 500, e);
    co_return;
  }

  const auth::User* u = userFrom(r);
  std::optional<std::string> author;
  if (u != nullptr && !u->ID.empty()) author = u->ID;
  std::map<std::string, std::string> errors;
  std::int64_t applied = 0;
  bool recording = false, detector = false;
  for (const auto& [k, v] : kept) {
    recording = recording || isRecordingKey(k);
    detector = detector || isDetectorKey(k);
  }
  for (const std::string& c : cameras) {
    if (canonicalID(c) == src) continue;
    for (const auto& [k, v] : kept) {
      try {
        co_await store::SetOverride(ctx, *deps_.pool, std::string(config::ScopeCamera), c, k, v,
                                    author);
        ++applied;
      } catch (const std::exception& e) {
        errors[c + ":" + k] = e.what();
      }
    }
  }

  ReconnectValues after;
  bool compare = true;
  try {
    after = co_await reconnectValues(ctx, targets);
  } catch (const std::exception& e) {
    errors["runtime"] = e.what();
    compare = false;
  }
  for (const std::string& t : targets) {
    if (!compare) break;
    if (before[t] == after[t]) {
      std::shared_ptr<camera::Channel> ch = deps_.cams ? deps_.cams->Get(t) : nullptr;
      if (!ch) continue;
      if (recording) {
        if (!deps_.reloadRecording) {
          errors[t + ":recording"] = "применение записи недоступно";
        } else {
          try {
            co_await deps_.reloadRecording(ctx, t, ch);
          } catch (const std::exception& e) {
            errors[t + ":recording"] = e.what();
          }
        }
      }
      if (detector && deps_.reloadDetector) {
        try {
          co_await deps_.reloadDetector(ctx, t);
        } catch (const std::exception& e) {
          errors[t + ":detect"] = e.what();
        }
      }
    } else {
      try {
        co_await restartConfiguredCamera(ctx, t);
      } catch (const std::exception& e) {
        errors[t + ":reconnect"] = e.what();
      }
    }
  }

  store::JSONMap details;
  details["камер"] = static_cast<std::int64_t>(cameras.size());
  details["параметров"] = static_cast<std::int64_t>(kept.size());
  co_await audit(r, "settings.apply_to", "camera", source, std::move(details));
  nlohmann::ordered_json out;
  out["ok"] = errors.empty();
  out["applied"] = applied;
  out["errors"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : errors) out["errors"][k] = v;
  writeJSON(w, 200, out);
}

awaitable<Server::ReconnectValues> Server::reconnectValues(base::Context ctx,
                                                           std::vector<std::string> ids) {
  ReconnectValues out;
  if (ids.empty()) co_return out;
  for (std::string& id : ids) id = canonicalID(id);
  config::Overrides sys =
      co_await store::LoadOverrides(ctx, *deps_.pool, std::string(config::ScopeSystem), "");
  std::map<std::string, config::Overrides> cams;
  for (const std::string& id : ids) {
    config::Overrides& o = cams[id];
    o.Scope.Kind = config::ScopeCamera;
    o.Scope.ID = id;
  }
  // One query for all of them: a system change may reach every camera.
  store::Rows rows = co_await deps_.pool->Query(
      ctx,
      "SELECT scope_id::text, param_key, value FROM settings_overrides "
      "WHERE scope_kind = 'camera' AND scope_id::text = ANY($1::text[])",
      ids);
  while (rows.Next()) {
    std::string id, key, text;
    rows.Scan(id, key, text);
    if (config::Lookup(key) == nullptr) continue;
    cams[id].Values[key] = config::DecodeValue(text);
  }
  for (const std::string& id : ids) {
    config::Chain chain;
    chain.Scopes = {sys, cams[id]};
    std::map<std::string, config::Value>& vals = out[id];
    for (const config::Param& p : config::All()) {
      if (p.Apply != config::ApplyReconnect) continue;
      vals[p.Key] = chain.Resolve(p.Key).Value;
    }
  }
  co_return out;
}

awaitable<std::map<std::string, std::string>> Server::applyReconnectChanges(
    base::Context ctx, ReconnectValues before) {
  std::map<std::string, std::string> errs;
  std::vector<std::string> ids;
  for (const auto& [id, v] : before) ids.push_back(id);
  ReconnectValues now;
  try {
    now = co_await reconnectValues(ctx, ids);
  } catch (const std::exception& e) {
    errs["runtime"] = e.what();
    co_return errs;
  }
  for (const auto& [id, v] : before) {
    if (now[id] == v) continue;
    try {
      co_await restartConfiguredCamera(ctx, id);
    } catch (const std::exception& e) {
      errs[id] = e.what();
    }
  }
  co_return errs;
}

awaitable<void> Server::restartConfiguredCamera(base::Context ctx, std::string id) {
  if (deps_.restartCamera) {
    co_await deps_.restartCamera(ctx, id);
    co_return;
  }
  if (!deps_.startCamera) throw base::Error("переподключение каналов недоступно");
  store::CameraDetail d = co_await store::GetCameraDetail(ctx, *deps_.pool, id);
  if (deps_.cams && deps_.cams->Get(canonicalID(id))) co_await stopCamera(canonicalID(id));
  if (!d.Enabled) co_return;
  std::string uri;
  for (const store::Stream& s : d.Streams) {
    if (s.Role == "main" && !s.URI.empty()) {
      uri = s.URI;
      break;
    }
  }
  if (uri.empty()) throw base::Error("основной поток не задан");
  co_await deps_.startCamera(ctx, d.ID, d.Name, uri);
}

}  // namespace korvanta::api
