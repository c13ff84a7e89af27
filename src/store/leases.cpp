#include "store/leases.h"

#include "base/error.h"

namespace korvanta::store {

awaitable<void> AcquireExportLease(base::Context ctx, DB& db, std::string jobID,
                                   std::string cameraID, std::vector<ExportSource> sources,
                                   base::Time end) {
  const base::Time now = base::Time::Now();
  if (sources.empty() || sources.size() > kMaxExportSources || !end.After(now) ||
      end.After(now + kMaxExportLease)) {
    throw base::Error("неверный срок или состав выгрузки");
  }
  std::vector<std::string> paths, poolPaths;
  std::vector<base::Time> starts;
  std::vector<std::int64_t> bytes;
  paths.reserve(sources.size());
  poolPaths.reserve(sources.size());
  starts.reserve(sources.size());
  bytes.reserve(sources.size());
  for (const ExportSource& s : sources) {
    paths.push_back(s.Path);
    poolPaths.push_back(s.PoolPath);
    starts.push_back(s.Start);
    bytes.push_back(s.Bytes);
  }
  auto body = [&](Tx& tx) -> awaitable<void> {
    // Share locks keep the rows from being deleted or changed until the
    // leases are committed; retention then finds them pinned.
    Rows rows = co_await tx.Query(
        ctx,
        "SELECT s.id, s.ts_start FROM segments s "
        "JOIN storage_pools p ON p.id = s.pool_id "
        "JOIN unnest($2::text[], $3::text[], $4::timestamptz[], $5::bigint[]) "
        "AS src(path, pool_path, ts_start, bytes) "
        "ON s.path = src.path AND p.path = src.pool_path AND s.ts_start = src.ts_start "
        "AND s.size_bytes >= src.bytes "
        "WHERE s.camera_id = $1::uuid AND s.role = 'main' "
        "ORDER BY s.ts_start, s.id FOR SHARE OF s",
        cameraID, paths, poolPaths, starts, bytes);
    if (rows.Size() != sources.size()) {
      throw base::Error("исходные записи изменились или удалены; выберите интервал повторно");
    }
    std::vector<std::int64_t> ids;
    std::vector<base::Time> found;
    ids.reserve(rows.Size());
    found.reserve(rows.Size());
    while (rows.Next()) {
      std::int64_t id = 0;
      base::Time start;
      rows.Scan(id, start);
      ids.push_back(id);
      found.push_back(start);
    }
    co_await tx.Exec(ctx, "DELETE FROM export_leases WHERE expires_at <= now()");
    co_await tx.Exec(ctx,
                     "INSERT INTO export_leases (job_id, segment_id, ts_start, expires_at) "
                     "SELECT DISTINCT $1::uuid, k.id, k.ts_start, $4::timestamptz "
                     "FROM unnest($2::bigint[], $3::timestamptz[]) AS k(id, ts_start) "
                     "ON CONFLICT (job_id, segment_id, ts_start) "
                     "DO UPDATE SET expires_at = EXCLUDED.expires_at",
                     jobID, ids, found, end);
  };
  co_await InTx(ctx, db, body);
}

awaitable<void> ReleaseExportLease(base::Context ctx, DBTX& db, std::string jobID) {
  co_await db.Exec(ctx, "DELETE FROM export_leases WHERE job_id = $1::uuid", jobID);
}

}  // namespace korvanta::store
