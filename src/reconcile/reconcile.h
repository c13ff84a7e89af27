// Reconciliation of the archive files on the storage pools with the
// segment catalogue: rows for segment files that have none (from their
// commit marker, else by reading the file), active rows brought up to their
// last marker, and rows whose file is gone deleted. Files are only read,
// never changed, renamed or removed; a row goes only when the pool's
// confined tree answers that its file does not exist.
//
//   base::Spawn(ex, reconcile::Loop(root, db, std::chrono::hours(1)), "reconcile");
//
// Disk work runs on the blocking pool, one file at a time; the context is
// tested before each camera and between files.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/log.h"
#include "base/time.h"

namespace korvanta::store {
class DB;
}

namespace korvanta::reconcile {

// The counters of a pass.
struct Result {
  std::int64_t CamerasChecked = 0;  // directories of known cameras examined
  std::int64_t FilesFound = 0;      // segment files under their "main" directories
  std::int64_t Recovered = 0;       // rows added from a marker or by reading a file
  std::int64_t Forgotten = 0;       // rows deleted because their file is gone
  std::int64_t SkippedCameras = 0;  // cameras with rows but no file at all, left alone
  // Files catalogued up to their last whole fragment: torn at the end, or
  // with a marker that could not be read or contradicted the file.
  std::int64_t Corrupted = 0;
  std::int64_t Deferred = 0;        // left for the next pass
  std::int64_t Foreign = 0;         // archives of cameras the system does not know
  std::int64_t AlreadyPresent = 0;  // read for recovery, but the row existed by then

  // Nothing recovered, forgotten, corrupted, deferred or foreign.
  bool empty() const;
  Result& operator+=(const Result& o);
  friend bool operator==(const Result&, const Result&) = default;
};

// Where log lines go; the process-wide logger when empty.
using Logger = std::function<void(base::log::Level, std::string_view msg,
                                  std::initializer_list<base::log::Field>)>;

// The newest file of a camera changed within this long counts as being written.
inline constexpr base::Duration kActiveWindow = std::chrono::seconds(30);

// One pass over the storage pool at pool_dir. Failures: the catalogue's and
// the volume check's errors, "каталог архива недоступен: %w", "пул хранения
// %s не найден в базе: %w", the context's end. On failure *sofar (when
// given) holds the counters gathered until then.
boost::asio::awaitable<Result> Run(base::Context ctx, std::shared_ptr<store::DB> db,
                                   std::string pool_dir, Logger log = {},
                                   Result* sofar = nullptr);

// A pass over every storage pool not disabled at once, then one after every
// interval, until ctx ends; each pass is summarised in the log.
boost::asio::awaitable<void> Loop(base::Context ctx, std::shared_ptr<store::DB> db,
                                  base::Duration interval, Logger log = {});

// Takes an archive that already lies in a new storage pool's directory
// into the catalogue: Run within kAdoptBudget, logged as done ("место
// хранения проверено на готовый архив") or failed ("внесение найденного
// архива не выполнено"); the failure is also thrown.
inline constexpr base::Duration kAdoptBudget = std::chrono::hours(6);
boost::asio::awaitable<Result> AdoptPool(base::Context ctx, std::shared_ptr<store::DB> db,
                                         std::string pool_dir, Logger log = {});

// One pass of Loop (tests).
boost::asio::awaitable<Result> Pass(base::Context ctx, std::shared_ptr<store::DB> db,
                                    const Logger& log = {});

}  // namespace korvanta::reconcile
