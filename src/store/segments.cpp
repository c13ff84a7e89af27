#include "store/segments.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/uuid.h"
#include "store/settings.h"

namespace korvanta::store {
namespace {

// The per-camera lock is taken in a materialised CTE that the insert selects
// its row from, so it is held before the conflict test and the whole write
// is one statement (one round trip, its own transaction).
std::string lockedInsert() {
  return base::sprintf(
      "WITH lock AS MATERIALIZED ("
      "SELECT pg_advisory_xact_lock(hashtextextended($1::uuid::text, %d)) AS held) "
      "INSERT INTO segments AS s (camera_id, pool_id, role, ts_start, ts_end, path, size_bytes, "
      "frame_count, keyframes, active, audio_ms) "
      "SELECT $1::uuid, $2::uuid, $3::text, $4::timestamptz, $5::timestamptz, $6::text, "
      "$7::bigint, $8::integer, $9::integer, $10::boolean, $11::integer[] FROM lock ",
      kCatalogLockSeed);
}

const std::string& insertSQL() {
  static const std::string sql =
      lockedInsert() + "ON CONFLICT (camera_id, ts_start, path) DO NOTHING RETURNING s.id";
  return sql;
}

// A final row is never changed again, a row never moves to another pool and
// never shrinks; role and pool are never updated.
const std::string& publishSQL() {
  static const std::string sql =
      lockedInsert() +
      "WHERE EXISTS (SELECT 1 FROM cameras c WHERE c.id = $1::uuid) "
      "AND EXISTS (SELECT 1 FROM storage_pools p WHERE p.id = $2::uuid) "
      "ON CONFLICT (camera_id, ts_start, path) DO UPDATE SET "
      "ts_end = EXCLUDED.ts_end, size_bytes = EXCLUDED.size_bytes, "
      "frame_count = EXCLUDED.frame_count, keyframes = EXCLUDED.keyframes, "
      "active = EXCLUDED.active, audio_ms = EXCLUDED.audio_ms "
      "WHERE s.active AND s.pool_id = EXCLUDED.pool_id "
      "AND s.size_bytes <= EXCLUDED.size_bytes AND s.ts_end <= EXCLUDED.ts_end";
  return sql;
}

int listLimit(int limit) { return limit < 1 || limit > 2000 ? 500 : limit; }

Args recordArgs(const SegmentRecord& r) {
  return Args::Of(r.CameraID, r.PoolID, r.Role, r.Start, r.End, r.Path, r.Bytes, r.Frames,
                  r.Keyframes, r.Active, audioArray(r.Audio));
}

constexpr std::string_view kFileColumns =
    "COALESCE(p.volume_id, ''), s.size_bytes, s.active, s.camera_id::text, s.role, s.path, "
    "p.path, s.ts_start, s.ts_end";

std::vector<SegmentFile> scanFiles(Rows& rows) {
  std::vector<SegmentFile> out;
  while (rows.Next()) {
    SegmentFile f;
    rows.Scan(f.VolumeID, f.Bytes, f.Active, f.CameraID, f.Role, f.Path, f.PoolPath, f.Start,
              f.End);
    out.push_back(std::move(f));
  }
  return out;
}

// A live export lease pins its row against retention.
constexpr std::string_view kNotLeased =
    "NOT EXISTS (SELECT 1 FROM export_leases l WHERE l.segment_id = s.id "
    "AND l.ts_start = s.ts_start AND l.expires_at > now())";

constexpr std::string_view kDeletableColumns =
    "s.id, s.ts_start, s.path, p.path, s.size_bytes, s.protected";

std::vector<SegmentToDelete> scanDeletable(Rows& rows) {
  std::vector<SegmentToDelete> out;
  while (rows.Next()) {
    SegmentToDelete d;
    rows.Scan(d.ID, d.Start, d.Path, d.PoolPath, d.Bytes, d.Protected);
    out.push_back(std::move(d));
  }
  return out;
}

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::optional<std::vector<std::int32_t>> audioArray(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
  if (ranges.empty()) return std::nullopt;
  std::vector<std::int32_t> flat;
  flat.reserve(ranges.size() * 2);
  for (const auto& [from, to] : ranges) {
    flat.push_back(clamp32(from));
    flat.push_back(clamp32(to));
  }
  return flat;
}

nlohmann::ordered_json ToJSON(const SegmentInfo& s) {
  return {{"id", s.ID},
          {"start", base::FormatRFC3339Nano(s.Start)},
          {"end", base::FormatRFC3339Nano(s.End)},
          {"bytes", s.Bytes}};
}

nlohmann::ordered_json ToJSON(const Availability& a) {
  return {{"start", base::FormatRFC3339Nano(a.Start)}, {"end", base::FormatRFC3339Nano(a.End)}};
}

void mergeSpan(std::vector<Availability>& list, Availability span, base::Duration gap) {
  if (!list.empty() && span.Start - list.back().End <= gap) {
    if (span.End > list.back().End) list.back().End = span.End;
    return;
  }
  list.push_back(span);
}

awaitable<bool> InsertSegment(base::Context ctx, DBTX& db, SegmentRecord r) {
  Rows rows = co_await db.QueryArgs(ctx, insertSQL(), recordArgs(r));
  co_return rows.Size() > 0;
}

awaitable<void> PublishSegment(base::Context ctx, DBTX& db, SegmentRecord r) {
  co_await db.ExecArgs(ctx, publishSQL(), recordArgs(r));
}

awaitable<std::vector<SegmentInfo>> ListSegments(base::Context ctx, DBTX& db,
                                                 std::string cameraID, base::Time from,
                                                 base::Time to, int limit) {
  Rows rows = co_await db.Query(ctx,
                                "SELECT id, ts_start, ts_end, size_bytes FROM segments "
                                "WHERE camera_id = $1::uuid AND ts_start < $3 AND ts_end > $2 "
                                "ORDER BY ts_start LIMIT $4",
                                cameraID, from, to, listLimit(limit));
  std::vector<SegmentInfo> out;
  while (rows.Next()) {
    SegmentInfo s;
    rows.Scan(s.ID, s.Start, s.End, s.Bytes);
    out.push_back(s);
  }
  co_return out;
}

awaitable<SegmentFile> GetSegmentFile(base::Context ctx, DBTX& db, std::int64_t id) {
  Rows rows = co_await db.Query(
      ctx,
      base::sprintf("SELECT %s FROM segments s JOIN storage_pools p ON p.id = s.pool_id "
                    "WHERE s.id = $1",
                    kFileColumns),
      id);
  std::vector<SegmentFile> files = scanFiles(rows);
  if (files.empty()) throw base::Error(ErrNoRows);
  co_return std::move(files.front());
}

awaitable<std::vector<SegmentFile>> PlaybackSegments(base::Context ctx, DBTX& db,
                                                     std::string cameraID, base::Time from,
                                                     base::Time to, int limit) {
  Rows rows = co_await db.Query(
      ctx,
      base::sprintf("SELECT %s FROM segments s JOIN storage_pools p ON p.id = s.pool_id "
                    "WHERE s.camera_id = $1::uuid AND s.role = 'main' "
                    "AND s.ts_start < $3 AND s.ts_end > $2 ORDER BY s.ts_start LIMIT $4",
                    kFileColumns),
      cameraID, from, to, listLimit(limit));
  co_return scanFiles(rows);
}

awaitable<std::optional<base::Time>> NextSegmentStart(base::Context ctx, DBTX& db,
                                                      std::string cameraID, base::Time at) {
  std::optional<base::Time> start;
  (co_await db.QueryRow(ctx,
                        "SELECT min(ts_start) FROM segments "
                        "WHERE camera_id = $1::uuid AND role = 'main' AND ts_start >= $2",
                        cameraID, at))
      .Scan(start);
  co_return start;
}

awaitable<ArchiveSpans> ArchiveAvailability(base::Context ctx, DBTX& db, std::string cameraID,
                                            base::Time from, base::Time to, base::Duration gap) {
  Rows rows = co_await db.Query(ctx,
                                "SELECT ts_start, ts_end, audio_ms FROM segments "
                                "WHERE camera_id = $1::uuid AND ts_start < $3 AND ts_end > $2 "
                                "ORDER BY ts_start",
                                cameraID, from, to);
  ArchiveSpans out;
  while (rows.Next()) {
    base::Time start, end;
    std::optional<std::vector<std::int32_t>> audio;
    rows.Scan(start, end, audio);
    mergeSpan(out.Video, {start, end}, gap);
    if (!audio) continue;
    // An odd last value has no partner and is ignored.
    for (std::size_t i = 0; i + 1 < audio->size(); i += 2) {
      const Availability a{start + std::chrono::milliseconds((*audio)[i]),
                           start + std::chrono::milliseconds((*audio)[i + 1])};
      if (a.End > a.Start) mergeSpan(out.Audio, a, gap);
    }
  }
  co_return out;
}

awaitable<std::map<std::string, Depth>> ArchiveDepth(base::Context ctx, DBTX& db) {
  Rows rows = co_await db.Query(ctx,
                                "SELECT camera_id::text, min(ts_start), max(ts_end), "
                                "sum(size_bytes)::bigint FROM segments GROUP BY camera_id");
  std::map<std::string, Depth> out;
  while (rows.Next()) {
    std::string id;
    Depth d;
    rows.Scan(id, d.Oldest, d.Newest, d.Bytes);
    out.emplace(std::move(id), d);
  }
  co_return out;
}

awaitable<std::map<std::string, Depth>> ArchiveDepthOf(base::Context ctx, DBTX& db,
                                                       std::vector<std::string> cameraIDs) {
  std::vector<std::string> ids;
  for (const std::string& id : cameraIDs) {
    if (auto u = base::UUID::TryParse(id)) ids.push_back(u->ToString());
  }
  std::map<std::string, Depth> out;
  if (ids.empty()) co_return out;
  // Each probe walks the (camera_id, ts_start) index from one end.
  Rows rows = co_await db.Query(
      ctx,
      "SELECT c.id::text, o.ts_start, n.ts_end FROM unnest($1::uuid[]) AS c(id) "
      "CROSS JOIN LATERAL (SELECT s.ts_start FROM segments s WHERE s.camera_id = c.id "
      "ORDER BY s.ts_start LIMIT 1) o "
      "CROSS JOIN LATERAL (SELECT s.ts_end FROM segments s WHERE s.camera_id = c.id "
      "ORDER BY s.ts_start DESC, s.ts_end DESC LIMIT 1) n",
      ids);
  std::map<std::string, std::string> asGiven;
  for (const std::string& id : cameraIDs) {
    if (auto u = base::UUID::TryParse(id)) asGiven.emplace(u->ToString(), id);
  }
  while (rows.Next()) {
    std::string id;
    Depth d;
    rows.Scan(id, d.Oldest, d.Newest);
    auto it = asGiven.find(id);
    out.emplace(it == asGiven.end() ? std::move(id) : it->second, d);
  }
  co_return out;
}

awaitable<std::map<std::string, std::int64_t>> PoolSizes(base::Context ctx, DBTX& db) {
  Rows rows = co_await db.Query(ctx, "SELECT pool_id::text, total_bytes FROM archive_pool_usage");
  std::map<std::string, std::int64_t> out;
  while (rows.Next()) {
    std::string id;
    std::int64_t bytes = 0;
    rows.Scan(id, bytes);
    out.emplace(std::move(id), bytes);
  }
  co_return out;
}

awaitable<std::int64_t> PoolUsage(base::Context ctx, DBTX& db, std::string poolID) {
  std::int64_t bytes = 0;
  (co_await db.QueryRow(ctx,
                        "SELECT COALESCE((SELECT total_bytes FROM archive_pool_usage "
                        "WHERE pool_id = $1::uuid), 0)::bigint",
                        poolID))
      .Scan(bytes);
  co_return bytes;
}

awaitable<std::string> CameraPoolPath(base::Context ctx, DBTX& db, std::string cameraID) {
  std::string path;
  bool found = false;
  try {
    // The pool of the newest row itself: when that pool is gone, the
    // assigned pool is asked next, not the pool of an older row.
    (co_await db.QueryRow(ctx,
                          "SELECT p.path FROM (SELECT pool_id FROM segments "
                          "WHERE camera_id = $1::uuid ORDER BY ts_start DESC LIMIT 1) s "
                          "JOIN storage_pools p ON p.id = s.pool_id",
                          cameraID))
        .Scan(path);
    found = true;
  } catch (const std::exception&) {
  }
  if (!found) {
    try {
      (co_await db.QueryRow(ctx,
                            "SELECT p.path FROM cameras c JOIN storage_pools p "
                            "ON p.id = c.pool_id WHERE c.id = $1::uuid",
                            cameraID))
          .Scan(path);
      found = true;
    } catch (const std::exception&) {
    }
  }
  if (!found) {
    (co_await db.QueryRow(ctx, "SELECT path FROM storage_pools ORDER BY priority DESC, name "
                               "LIMIT 1"))
        .Scan(path);
  }
  co_return path;
}

awaitable<std::map<std::string, base::Time>> SegmentIndex(base::Context ctx, DBTX& db,
                                                          std::string cameraID,
                                                          std::string poolID) {
  Rows rows = co_await db.Query(ctx,
                                "SELECT path, ts_start FROM segments "
                                "WHERE camera_id = $1::uuid AND pool_id = $2::uuid",
                                cameraID, poolID);
  std::map<std::string, base::Time> out;
  while (rows.Next()) {
    std::string path;
    base::Time start;
    rows.Scan(path, start);
    out.insert_or_assign(std::move(path), start);
  }
  co_return out;
}

awaitable<std::set<std::string>> ActiveSegmentPaths(base::Context ctx, DBTX& db,
                                                    std::string cameraID, std::string poolID) {
  Rows rows = co_await db.Query(ctx,
                                "SELECT path FROM segments "
                                "WHERE camera_id = $1::uuid AND pool_id = $2::uuid AND active",
                                cameraID, poolID);
  std::set<std::string> out;
  while (rows.Next()) {
    std::string path;
    rows.Scan(path);
    out.insert(std::move(path));
  }
  co_return out;
}

awaitable<std::set<std::string>> CameraIDs(base::Context ctx, DBTX& db) {
  Rows rows = co_await db.Query(ctx, "SELECT id::text FROM cameras");
  std::set<std::string> out;
  while (rows.Next()) {
    std::string id;
    rows.Scan(id);
    out.insert(std::move(id));
  }
  co_return out;
}

awaitable<config::Chain> PoolChain(base::Context ctx, DBTX& db, std::string poolID) {
  config::Chain c;
  const std::string system(config::ScopeSystem), pool(config::ScopePool);
  const std::string none;
  c.Scopes.push_back(co_await LoadOverrides(ctx, db, system, none));
  c.Scopes.push_back(co_await LoadOverrides(ctx, db, pool, poolID));
  co_return c;
}

awaitable<std::vector<SegmentToDelete>> SegmentsOlderThan(base::Context ctx, DBTX& db,
                                                          std::string cameraID, base::Time before,
                                                          int limit) {
  Rows rows = co_await db.Query(
      ctx,
      base::sprintf("SELECT %s FROM segments s JOIN storage_pools p ON p.id = s.pool_id "
                    "WHERE s.camera_id = $1::uuid AND s.ts_end < $2 "
                    "AND NOT s.protected AND NOT s.active AND %s "
                    "ORDER BY s.ts_start LIMIT $3",
                    kDeletableColumns, kNotLeased),
      cameraID, before, limit);
  co_return scanDeletable(rows);
}

awaitable<std::vector<SegmentToDelete>> OldestSegments(base::Context ctx, DBTX& db,
                                                       std::string poolID, int limit) {
  const config::Chain system = co_await SettingsChain(ctx, db);
  const std::string policy = system.String("recording.retention_policy");
  const std::int64_t priority = system.Int("camera.priority");
  // The pool's cameras are found by skipping from one camera id to the next
  // on the (pool_id, camera_id, ts_start) index instead of reading the whole
  // pool; each camera then gives at most limit of its oldest candidates,
  // which is all the global order by (priority, start) can take from it.
  const std::string sql = base::sprintf(
      "WITH RECURSIVE cams(camera_id) AS ("
      "(SELECT s.camera_id FROM segments s WHERE s.pool_id = $1::uuid "
      "ORDER BY s.camera_id LIMIT 1) "
      "UNION ALL "
      "SELECT (SELECT s.camera_id FROM segments s WHERE s.pool_id = $1::uuid "
      "AND s.camera_id > c.camera_id ORDER BY s.camera_id LIMIT 1) "
      "FROM cams c WHERE c.camera_id IS NOT NULL), "
      "eff AS (SELECT c.camera_id, "
      "COALESCE((SELECT o.value #>> '{}' FROM settings_overrides o "
      "WHERE o.scope_kind = 'camera' AND o.scope_id = c.camera_id "
      "AND o.param_key = 'recording.retention_policy'), $3::text) AS policy, "
      "COALESCE((SELECT CASE WHEN (o.value #>> '{}') ~ '^-?[0-9]{1,18}$' "
      "THEN (o.value #>> '{}')::bigint END FROM settings_overrides o "
      "WHERE o.scope_kind = 'camera' AND o.scope_id = c.camera_id "
      "AND o.param_key = 'camera.priority'), $4::bigint) AS priority "
      "FROM cams c WHERE c.camera_id IS NOT NULL) "
      "SELECT %s FROM eff e CROSS JOIN LATERAL ("
      "SELECT s.id, s.ts_start, s.path, s.size_bytes, s.protected, s.pool_id FROM segments s "
      "WHERE s.pool_id = $1::uuid AND s.camera_id = e.camera_id "
      "AND NOT s.protected AND NOT s.active AND %s "
      "ORDER BY s.ts_start LIMIT $2) s "
      "JOIN storage_pools p ON p.id = s.pool_id "
      "WHERE e.policy IN ('size', 'both') "
      "ORDER BY e.priority, s.ts_start LIMIT $2",
      kDeletableColumns, kNotLeased);
  Rows rows = co_await db.Query(ctx, sql, poolID, limit, policy, priority);
  co_return scanDeletable(rows);
}

awaitable<void> DeleteSegmentRow(base::Context ctx, DBTX& db, std::string cameraID,
                                 std::string path, base::Time start) {
  co_await db.Exec(ctx,
                   "DELETE FROM segments WHERE camera_id = $1::uuid AND path = $2 "
                   "AND ts_start = $3",
                   cameraID, path, start);
}

}  // namespace korvanta::store
