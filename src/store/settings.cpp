#include "store/settings.h"

#include <exception>
#include <utility>

#include "base/error.h"
#include "base/format.h"
#include "base/uuid.h"
#include "config/json.h"

namespace korvanta::store {

awaitable<config::Overrides> LoadOverrides(base::Context ctx, DBTX& db, std::string kind,
                                           std::string id) {
  config::Overrides out;
  out.Scope.Kind = kind;
  std::string stored = id;
  if (kind == config::ScopeSystem) {
    stored = std::string(kSystemScopeID);
  } else {
    out.Scope.ID = id;
  }
  Rows rows = co_await db.Query(ctx,
                                "SELECT param_key, value FROM settings_overrides "
                                "WHERE scope_kind = $1 AND scope_id = $2",
                                kind, stored);
  while (rows.Next()) {
    std::string key, text;
    rows.Scan(key, text);
    const config::Param* p = config::Lookup(key);
    if (p == nullptr) continue;  // a parameter that no longer exists
    config::Value v;
    try {
      v = config::DecodeValue(text);
    } catch (const base::Error& e) {
      throw base::errorf("настройка %s в области %s: %w", key, out.Scope.String(), e);
    }
    try {
      v = p->Normalize(v);
    } catch (const base::Error& e) {
      throw base::errorf("настройка в области %s: %w", out.Scope.String(), e);
    }
    out.Values.insert_or_assign(std::move(key), std::move(v));
  }
  co_return out;
}

awaitable<config::Chain> CameraChain(base::Context ctx, DBTX& db, std::string cameraID) {
  config::Chain c;
  const std::string system(config::ScopeSystem), camera(config::ScopeCamera);
  const std::string none;
  c.Scopes.push_back(co_await LoadOverrides(ctx, db, system, none));
  if (!cameraID.empty()) c.Scopes.push_back(co_await LoadOverrides(ctx, db, camera, cameraID));
  co_return c;
}

awaitable<config::Chain> SettingsChain(base::Context ctx, DBTX& db) {
  const std::string none;
  co_return co_await CameraChain(std::move(ctx), db, none);
}

awaitable<std::string> validateOverrideScope(base::Context ctx, DBTX& tx, std::string kind,
                                             std::string id, bool checkLevel,
                                             const config::Param& p) {
  if (kind == config::ScopeSystem) {
    if (!id.empty() && id != kSystemScopeID) {
      throw base::Error("неверный идентификатор системной области");
    }
    co_return std::string(kSystemScopeID);
  }
  bool fits;
  const char* sql;
  if (kind == config::ScopePool) {
    fits = p.Level == config::LevelPool;
    sql = "SELECT id::text FROM storage_pools WHERE id = $1 FOR KEY SHARE";
  } else if (kind == config::ScopeCamera) {
    fits = p.Level == config::LevelCamera || p.Level == config::LevelZone;
    sql = "SELECT id::text FROM cameras WHERE id = $1 FOR KEY SHARE";
  } else {
    throw base::errorf("область настроек %q не поддерживается", kind);
  }
  if (checkLevel && !fits) {
    throw base::errorf("параметр %s не применяется к области %s", p.Key, kind);
  }
  auto uuid = base::UUID::TryParse(id);
  if (!uuid) throw base::errorf("неверный идентификатор области %s", kind);
  const std::string canonical = uuid->ToString();
  Row row = co_await tx.QueryRow(ctx, sql, canonical);
  if (!row.Found()) throw base::errorf("область %s:%s не существует", kind, canonical);
  std::string got;
  row.Scan(got);
  co_return got;
}

awaitable<std::optional<std::string>> previousOverride(base::Context ctx, DBTX& tx,
                                                       std::string kind, std::string id,
                                                       std::string key) {
  Row row = co_await tx.QueryRow(ctx,
                                 "SELECT value FROM settings_overrides "
                                 "WHERE scope_kind = $1 AND scope_id = $2 AND param_key = $3",
                                 kind, id, key);
  if (!row.Found()) co_return std::nullopt;
  std::string v;
  row.Scan(v);
  co_return v;
}

awaitable<void> lockOverride(base::Context ctx, DBTX& tx, std::string kind, std::string id,
                             std::string key) {
  const std::string text = kind + "/" + id + "/" + key;
  co_await AdvisoryXactLock(std::move(ctx), tx, text, kOverrideLockSeed);
}

namespace {

const config::Param& knownParam(const std::string& key) {
  const config::Param* p = config::Lookup(key);
  if (p == nullptr) throw base::errorf("параметр %q отсутствует в реестре", key);
  return *p;
}

}  // namespace

awaitable<void> SetOverride(base::Context ctx, DB& db, std::string kind, std::string id,
                            std::string key, config::Value value,
                            std::optional<std::string> userID) {
  const config::Param& p = knownParam(key);
  const std::string json = config::EncodeValue(p.Normalize(value));
  co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<void> {
    std::string scopeID = co_await validateOverrideScope(ctx, tx, kind, id, true, p);
    co_await lockOverride(ctx, tx, kind, scopeID, key);
    // Read only under the lock, so the history stays an unbroken sequence.
    std::optional<std::string> prev = co_await previousOverride(ctx, tx, kind, scopeID, key);
    // Named, not temporaries: g++ 12 mishandles braced temporaries inside co_await.
    const Json newValue{json};
    std::optional<Json> oldValue;
    if (prev) oldValue = Json{*prev};
    co_await tx.Exec(ctx,
                     "INSERT INTO settings_overrides (scope_kind, scope_id, param_key, value, "
                     "updated_by) VALUES ($1, $2, $3, $4, $5) "
                     "ON CONFLICT (scope_kind, scope_id, param_key) DO UPDATE "
                     "SET value = EXCLUDED.value, updated_at = now(), "
                     "updated_by = EXCLUDED.updated_by",
                     kind, scopeID, key, newValue, userID);
    co_await tx.Exec(ctx,
                     "INSERT INTO config_history (user_id, scope_kind, scope_id, param_key, "
                     "old_value, new_value) VALUES ($1, $2, $3, $4, $5, $6)",
                     userID, kind, scopeID, key, oldValue, newValue);
  });
}

awaitable<void> ClearOverride(base::Context ctx, DB& db, std::string kind, std::string id,
                              std::string key) {
  const config::Param& p = knownParam(key);
  co_await InTx(ctx, db, [&](Tx& tx) -> awaitable<void> {
    std::string scopeID = co_await validateOverrideScope(ctx, tx, kind, id, false, p);
    co_await lockOverride(ctx, tx, kind, scopeID, key);
    std::optional<std::string> prev = co_await previousOverride(ctx, tx, kind, scopeID, key);
    if (!prev) co_return;
    const Json oldValue{*prev};
    co_await tx.Exec(ctx,
                     "DELETE FROM settings_overrides "
                     "WHERE scope_kind = $1 AND scope_id = $2 AND param_key = $3",
                     kind, scopeID, key);
    co_await tx.Exec(ctx,
                     "INSERT INTO config_history (scope_kind, scope_id, param_key, old_value, "
                     "new_value) VALUES ($1, $2, $3, $4, NULL)",
                     kind, scopeID, key, oldValue);
  });
}

}  // namespace korvanta::store
