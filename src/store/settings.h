// Stored setting overrides per scope, with a history row for every change.
//
// Values are checked and normalised against the registry before they are
// stored and again when they are loaded, so a chain built from here only
// holds canonical values. Two changes of one key in one scope are
// serialised by a transaction-level advisory lock, and the previous value is
// read under it, so the history of a key is an unbroken sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "config/chain.h"
#include "config/registry.h"
#include "config/value.h"
#include "store/pool.h"

namespace korvanta::store {

// The id under which the system scope is stored.
inline constexpr std::string_view kSystemScopeID = "00000000-0000-0000-0000-000000000000";
// Seed of the per-parameter lock (the catalogue's per-camera lock uses 714238).
inline constexpr std::int64_t kOverrideLockSeed = 714239;

// The stored values of one scope. For "system" the returned scope has an
// empty id; otherwise it carries id as given. Keys the registry no longer
// knows are skipped.
awaitable<config::Overrides> LoadOverrides(base::Context ctx, DBTX& db, std::string kind,
                                           std::string id);

// [system] for an empty camera id, else [system, camera].
awaitable<config::Chain> CameraChain(base::Context ctx, DBTX& db, std::string cameraID);
// The system chain.
awaitable<config::Chain> SettingsChain(base::Context ctx, DBTX& db);

// Stores one value at a scope the parameter's level allows; userID (a user's
// UUID) is recorded as the author, NULL when absent.
awaitable<void> SetOverride(base::Context ctx, DB& db, std::string kind, std::string id,
                            std::string key, config::Value value,
                            std::optional<std::string> userID);
// Removes one stored value at any scope; nothing is written when none is
// stored.
awaitable<void> ClearOverride(base::Context ctx, DB& db, std::string kind, std::string id,
                              std::string key);

// The pieces of the two above, shared with the backup restore; they run on
// a transaction.

// Checks the scope (and, with checkLevel, that p applies to it) and gives
// the canonical id: the nil UUID for the system, else the lower-case id of
// the pool or camera row, which stays key-share locked until the
// transaction ends.
awaitable<std::string> validateOverrideScope(base::Context ctx, DBTX& tx, std::string kind,
                                             std::string id, bool checkLevel,
                                             const config::Param& p);
// The stored JSON of a key, or nothing.
awaitable<std::optional<std::string>> previousOverride(base::Context ctx, DBTX& tx,
                                                       std::string kind, std::string id,
                                                       std::string key);
// The per-parameter lock on "kind/id/key", held until the transaction ends.
awaitable<void> lockOverride(base::Context ctx, DBTX& tx, std::string kind, std::string id,
                             std::string key);

}  // namespace korvanta::store
