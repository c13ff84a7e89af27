// Export leases: temporary pins on the segments an export job reads, so that
// retention leaves them alone until the job is done or the lease runs out.
// Operator protection is evidence and stays separate; a lease never outlives
// its end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "store/pool.h"

namespace korvanta::store {

// One source file of a job, passed by value.
struct ExportSource {
  std::string Path;      // relative to its pool's directory, as catalogued
  std::string PoolPath;  // the pool's directory
  base::Time Start;      // the segment's start, as catalogued
  std::int64_t Bytes = 0;  // bytes the job will read from the file
};

// Bounds of one acquire.
inline constexpr std::size_t kMaxExportSources = 2000;
inline constexpr base::Duration kMaxExportLease = std::chrono::seconds(2760);

// Pins the camera's "main" segment rows that match the sources (same path,
// pool directory and start, at least Bytes long) until end; a lease the job
// already holds on a row gets the new end, and every expired lease of any
// job is removed. Refusals, with nothing written: "неверный срок или состав
// выгрузки" (no sources, more than 2000, or end outside (now, now + 46
// min]), "исходные записи изменились или удалены; выберите интервал
// повторно" (a source matches no row).
awaitable<void> AcquireExportLease(base::Context ctx, DB& db, std::string jobID,
                                   std::string cameraID, std::vector<ExportSource> sources,
                                   base::Time end);

// Removes every lease of the job (none is no error).
awaitable<void> ReleaseExportLease(base::Context ctx, DBTX& db, std::string jobID);

}  // namespace korvanta::store
