// Storage pools: the directories that hold the archive, their rows, the
// choice of the pool a camera records to, the write probes, and the binding
// of each pool to its volume identity.
//
// Only "disabled" takes a pool out of use; "online", "degraded" and
// "offline" count alike. File work (binding, probes) runs on the blocking
// pool.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "store/pool.h"

namespace korvanta::store {

// One storage pool, passed by value.
struct Pool {
  std::string ID;
  std::string Name;
  std::string Path;      // absolute, no trailing slash
  std::string VolumeID;  // empty while not bound

  // Fine when the pool's volume checks and a probe file can be written,
  // flushed and removed there; otherwise the failure (an unbound or swapped
  // volume is never written to). A probe that has not answered within 5 s,
  // or while an earlier probe of the pool still hangs, fails with
  // "хранилище не ответило на пробную запись".
  awaitable<void> Writable(base::Context ctx) const;

  friend bool operator==(const Pool&, const Pool&) = default;
};

// One row of the pool list.
struct PoolInfo {
  std::string ID;
  std::string Name;
  std::string Path;
  int Priority = 0;
  std::string State;
  int Cameras = 0;            // cameras assigned to the pool
  std::int64_t Segments = 0;  // catalogued segments on it
  std::int64_t Bytes = 0;     // their size
  bool Default = false;
  std::string VolumeID;
};

// The API's form: "id", "name", "path", "priority", "state", "cameras",
// "segments", "bytes", "default", and "volume_id" when bound.
nlohmann::ordered_json ToJSON(const PoolInfo& p);

// Every pool, all states, by priority descending, then name.
awaitable<std::vector<PoolInfo>> ListPoolInfos(base::Context ctx, DBTX& db);
// The usable pools by priority descending.
awaitable<std::vector<Pool>> ListPools(base::Context ctx, DBTX& db);
// The id of the pool with exactly that path; ErrNoRows when none.
awaitable<std::string> PoolIDByPath(base::Context ctx, DBTX& db, std::string path);
// The volume identity recorded for the pool with exactly that path (empty
// when not bound); ErrNoRows when no pool has that path.
awaitable<std::string> PoolVolumeID(base::Context ctx, DBTX& db, std::string path);

// Whether child lies within parent (equal paths included), lexically.
bool nested(std::string_view parent, std::string_view child);

// A new pool, bound to its volume, and its id. The name and path are
// trimmed, the path cleaned without a trailing slash. Refusals: "нужны
// название и путь", "путь должен быть полным, от корня", "путь пересекается с
// местом хранения «%s» (%s)" (a usable pool inside or around it), "место
// хранения не создано: %w" (the insert failed); a binding failure comes back
// unchanged. The first usable pool becomes the default (a disabled pool
// that still holds the flag gives it up). A failure leaves no row.
awaitable<std::string> CreatePool(base::Context ctx, DB& db, std::string name, std::string path,
                                  int priority);
// Sets the given fields; "место хранения не найдено" when no row matched.
awaitable<void> UpdatePool(base::Context ctx, DBTX& db, std::string id,
                           std::optional<std::string> name, std::optional<int> priority,
                           std::optional<std::string> state);
// Refused while segments ("здесь лежат записи (%d)") or cameras ("сюда пишут
// камеры (%d)") name the pool, or when it is the last one ("это
// единственное место хранения").
awaitable<void> DeletePool(base::Context ctx, DBTX& db, std::string id);
// "место хранения не найдено", "отключённое место не может быть основным".
awaitable<void> SetDefaultPool(base::Context ctx, DB& db, std::string id);
// At start-up: the id of the first pool of any state (default first, then
// by priority); with no pool at all, "pool-1" at root is created as the
// default and bound. A binding failure is thrown; the row then stays and
// the next start finds it.
awaitable<std::string> EnsureDefaultPool(base::Context ctx, DB& db, std::string root);
// Assigns the camera (an empty pool id clears it); "камера не найдена".
awaitable<void> SetCameraPool(base::Context ctx, DBTX& db, std::string cameraID,
                              std::string poolID);
// The camera's usable assigned pool, else the first usable pool by default
// flag, priority and name; "нет ни одного места хранения" when none.
awaitable<Pool> PoolForCamera(base::Context ctx, DBTX& db, std::string cameraID);

struct WritablePool {
  Pool pool;              // empty only when the camera's own pool is unknown
  bool fallback = false;  // not the camera's own choice
  std::exception_ptr err;
};
// The camera's pool when it takes writes, else the first other usable pool
// that does (fallback). When none does, err is "нет доступного проверенного
// хранилища" and pool is still the camera's own, so the camera can run live
// without recording; when the camera's pool cannot be chosen, pool is empty.
awaitable<WritablePool> WritablePoolForCamera(base::Context ctx, DB& db, std::string cameraID);

// Fine when a probe file can be written in the bare directory path (not a
// pool yet); "путь не задан" for an empty path.
awaitable<void> PoolWritable(base::Context ctx, std::string path);

// In one transaction, verifies the recorded binding of the pool or binds it
// (adopting an existing marker). ErrNoRows for an unknown pool; a second
// pool recording the same volume fails on the database's unique rule.
awaitable<void> BindPool(base::Context ctx, DB& db, std::string id);
// Start-up binding of the usable pools of older layouts that have no
// identity yet, each proven by its newest catalogued file. The errors met,
// by pool id (or "catalog" when the pools cannot be listed); empty when all
// went well.
awaitable<std::map<std::string, std::exception_ptr>> BindLegacyPools(base::Context ctx, DB& db);

}  // namespace korvanta::store
