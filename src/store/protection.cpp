#include "store/protection.h"

#include <map>
#include <vector>

#include "base/format.h"

namespace korvanta::store {
namespace {

// The catalogue's per-camera key: every textual form of one id gives one
// lock.
constexpr std::int64_t kCameraLockSeed = 714238;

awaitable<void> lockCameraCatalogue(base::Context ctx, DBTX& tx, const std::string& cameraID) {
  co_await tx.Exec(ctx, "SELECT pg_advisory_xact_lock(hashtextextended($1::uuid::text, $2))",
                   cameraID, kCameraLockSeed);
}

const char* const kBadRange = "неверный интервал защиты";

}  // namespace

awaitable<std::int64_t> protectRangeChecked(base::Context ctx, DBTX& tx, std::string cameraID,
                                            base::Time from, base::Time to, bool protect) {
  if (!to.After(from)) throw base::Error(kBadRange);
  Rows rows = co_await tx.Query(
      ctx,
      "SELECT id, ts_start, pool_id::text, size_bytes, protected FROM segments "
      "WHERE camera_id = $1::uuid AND ts_start < $3 AND ts_end > $2 "
      "ORDER BY pool_id, ts_start, id FOR UPDATE",
      cameraID, from, to);
  std::vector<std::int64_t> ids;
  std::vector<base::Time> starts;
  std::vector<std::string> pools;  // in order of first appearance: ascending id
  std::map<std::string, std::int64_t> newBytes;
  ids.reserve(rows.Size());
  starts.reserve(rows.Size());
  while (rows.Next()) {
    std::int64_t id = 0, size = 0;
    base::Time start;
    std::string pool;
    bool isProtected = false;
    rows.Scan(id, start, pool, size, isProtected);
    ids.push_back(id);
    starts.push_back(start);
    auto [it, added] = newBytes.emplace(pool, 0);
    if (added) pools.push_back(pool);
    if (!isProtected) it->second += size;
  }
  rows.Close();

  if (protect) {
    for (const std::string& pool : pools) {
      co_await tx.Exec(ctx,
                       "INSERT INTO archive_pool_usage (pool_id) VALUES ($1::uuid) "
                       "ON CONFLICT (pool_id) DO NOTHING",
                       pool);
      const std::int64_t adding = newBytes[pool];
      int quota = 0;
      bool over = false;
      // Exact arithmetic, as the event-protection trigger's.
      (co_await tx.QueryRow(ctx,
                            "SELECT q.q, (100::numeric * (u.protected_bytes + $2::numeric) "
                            "> u.total_bytes::numeric * q.q) "
                            "FROM archive_pool_usage u, "
                            "LATERAL (SELECT archive_protection_quota(u.pool_id) AS q) q "
                            "WHERE u.pool_id = $1::uuid FOR UPDATE OF u",
                            pool, adding))
          .Scan(quota, over);
      if (adding >= 1 && quota >= 1 && over) {
        throw base::errorf("%w (предел %d %%)", ErrProtectedQuota, quota);
      }
    }
  }

  if (ids.empty()) co_return 0;
  const CommandTag tag = co_await tx.Exec(
      ctx,
      "UPDATE segments s SET protected = $3::bool, protection_suppressed = NOT $3::bool "
      "FROM unnest($1::bigint[], $2::timestamptz[]) AS k(id, ts_start) "
      "WHERE s.id = k.id AND s.ts_start = k.ts_start",
      ids, starts, protect);
  co_return tag.RowsAffected();
}

awaitable<std::int64_t> ProtectRangeChecked(base::Context ctx, DB& db, std::string cameraID,
                                            base::Time from, base::Time to, bool protect) {
  auto body = [&](Tx& tx) -> awaitable<std::int64_t> {
    co_await lockCameraCatalogue(ctx, tx, cameraID);
    co_return co_await protectRangeChecked(ctx, tx, cameraID, from, to, protect);
  };
  co_return co_await InTx(ctx, db, body);
}

awaitable<void> ProtectEventRange(base::Context ctx, DB& db, std::string cameraID,
                                  std::string reactionID, base::Time from, base::Time to) {
  if (!to.After(from)) throw base::Error(kBadRange);
  auto body = [&](Tx& tx) -> awaitable<void> {
    co_await lockCameraCatalogue(ctx, tx, cameraID);
    // Fails for a camera that does not exist and for an invalid quota,
    // whether or not anything is recorded in the range yet.
    int quota = 0;
    (co_await tx.QueryRow(ctx,
                          "SELECT archive_protection_quota(COALESCE(c.pool_id, "
                          "(SELECT p.id FROM storage_pools p "
                          "ORDER BY p.is_default DESC, p.priority DESC LIMIT 1))) "
                          "FROM cameras c WHERE c.id = $1::uuid",
                          cameraID))
        .Scan(quota);
    co_await protectRangeChecked(ctx, tx, cameraID, from, to, true);
    // One window for the range and every window of the same camera and
    // reaction that overlaps or touches it.
    co_await tx.Exec(ctx,
                     "WITH old AS ("
                     " DELETE FROM archive_protection_windows w"
                     " WHERE w.camera_id = $1::uuid AND w.reaction_id = $2::uuid"
                     " AND w.ts_from <= $4 AND w.ts_to >= $3"
                     " RETURNING w.ts_from, w.ts_to, w.last_error, w.failed_at) "
                     "INSERT INTO archive_protection_windows "
                     "(camera_id, reaction_id, ts_from, ts_to, last_error, failed_at) "
                     "SELECT $1::uuid, $2::uuid, "
                     "LEAST($3::timestamptz, (SELECT min(o.ts_from) FROM old o)), "
                     "GREATEST($4::timestamptz, (SELECT max(o.ts_to) FROM old o)), "
                     "(SELECT min(o.last_error) FROM old o), "
                     "(SELECT min(o.failed_at) FROM old o)",
                     cameraID, reactionID, from, to);
    // Windows a sealed protected segment covers wholly are fulfilled.
    co_await tx.Exec(ctx,
                     "DELETE FROM archive_protection_windows w "
                     "WHERE w.camera_id = $1::uuid AND w.reaction_id = $2::uuid "
                     "AND w.last_error IS NULL AND EXISTS ("
                     " SELECT 1 FROM segments s WHERE s.camera_id = w.camera_id"
                     " AND s.protected AND NOT s.active"
                     " AND s.ts_start <= w.ts_from AND s.ts_end >= w.ts_to)",
                     cameraID, reactionID);
  };
  co_await InTx(ctx, db, body);
}

}  // namespace korvanta::store
