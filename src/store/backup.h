// Configuration backup: the whole configuration of a server (setting
// overrides, storage pools, cameras with streams, masks and tours,
// schedules, reaction rules, views) as one document, and its merge back
// into a database, on the same server or another.
//
// A restore merges by id and deletes nothing but the streams whose address
// the document leaves empty. Users, roles, sessions, recordings and the
// journal are never part of a copy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/time.h"
#include "config/value.h"
#include "store/pool.h"
#include "store/reactions.h"
#include "store/schedules.h"
#include "store/tours.h"
#include "store/views.h"

namespace korvanta::store {

// The version written; 1 and 2 are read.
inline constexpr int kBackupVersion = 2;

// One stored override. JSON {"scope", "id" (left out when empty), "key",
// "value"}.
struct BackupSetting {
  std::string Scope;  // "system", "pool" or "camera"
  std::string ID;     // as stored: the system scope carries the nil UUID
  std::string Key;
  config::Value Value;  // as stored; numbers read back as doubles
};

// JSON {"id", "name", "path", "priority", "state", "is_default", "volume_id"
// (left out when empty)}.
struct BackupPool {
  std::string ID;
  std::string Name;
  std::string Path;
  int Priority = 0;
  std::string State;  // empty restores as "online"
  bool Default = false;
  std::string VolumeID;
};

// JSON {"id", "name", "host", "enabled", "main", "sub", "ptz",
// "onvif_xaddr", "pool_id", "schedule_id", "detect_mask", "tours"}; "sub",
// "onvif_xaddr", "pool_id", "schedule_id", "detect_mask" (standard Base64
// with padding) and "tours" are left out when empty.
struct BackupCamera {
  std::string ID;
  std::string Name;
  std::string Host;
  bool Enabled = false;
  std::string Main;  // address of the "main" stream; empty: none
  std::string Sub;   // address of the "sub" stream; empty: none
  bool PTZ = false;
  std::string ONVIFXAddr;
  std::string PoolID;
  std::string ScheduleID;
  Bytes DetectMask;
  std::vector<Tour> Tours;  // restored under this camera whatever their CameraID
};

// The document. JSON members in this order: "version", "created_at",
// "server" (left out when empty), "settings", "pools", "cameras",
// "schedules", "reactions", "views".
struct Backup {
  int Version = 0;
  base::Time CreatedAt;
  std::string Server;
  std::vector<BackupSetting> Settings;
  std::vector<BackupPool> Pools;
  std::vector<BackupCamera> Cameras;
  std::vector<Schedule> Schedules;
  std::vector<Reaction> Reactions;
  std::vector<View> Views;
};

// What a restore wrote. JSON {"problems" (left out when empty), "pools",
// "cameras", "settings", "schedules", "reactions", "views", "started",
// "failed" (left out when empty)}. Restore fills the counts and, for views
// it had to skip, Problems; the caller appends what happened when it
// applied the result (Problems, Started, Failed).
struct RestoreReport {
  std::vector<std::string> Problems;
  int Pools = 0;
  int Cameras = 0;
  int Settings = 0;
  int Schedules = 0;
  int Reactions = 0;
  int Views = 0;
  int Started = 0;
  std::vector<std::string> Failed;
};

nlohmann::ordered_json ToJSON(const Backup& b);
nlohmann::ordered_json ToJSON(const RestoreReport& r);
// A decoded document: members it lacks, or holds as null, read as empty,
// unknown members are ignored. Throws base::Error for a value of the wrong
// type (a document that is not an object included).
Backup BackupFromJSON(const nlohmann::ordered_json& j);
// The same from text; a text that is not JSON throws base::Error "json: ...".
Backup DecodeBackup(std::string_view text);

// The copy, read in one read-only repeatable-read transaction, so it is
// consistent while others write. The first failing read is thrown unchanged.
awaitable<Backup> MakeBackup(base::Context ctx, DB& db, std::string server);

// Merges the document in one transaction; the first failure rolls it all
// back and is thrown, wrapped with the kind and name of the object. Refusals
// before anything is written: "копия от новой версии системы (%d), эта
// понимает %d", "в копии больше одного основного хранилища".
//
// Made to land on another server too: a pool whose id is unknown here but
// whose path is that of a stored pool updates that pool, and the cameras and
// pool settings of the document follow it to the stored id; pool paths get
// the checks of a new pool; a view whose owner is not a user here is skipped
// and named in Problems; defaults of views are set after every view is
// written, so the document's defaults hold.
awaitable<RestoreReport> Restore(base::Context ctx, DB& db, Backup b);

// The bodies of the two, on a transaction the caller runs.
awaitable<Backup> makeBackup(base::Context ctx, DBTX& tx, std::string server);
awaitable<RestoreReport> restoreBackup(base::Context ctx, DBTX& tx, Backup b);

// The compact JSON of a value; empty when it cannot be encoded.
std::string mustJSON(const nlohmann::ordered_json& v) noexcept;

}  // namespace korvanta::store
