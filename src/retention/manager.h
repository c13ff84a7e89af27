// Retention: frees archive space by each camera's retention depth and by
// each pool's free-space floor, and removes motion index days whose video
// is gone.
//
//   retention::Manager m(db, &bus);
//   base::Spawn(ex, m.Run(root, std::chrono::seconds(60)), "retention");
//   retention::Report r = m.Last();
//
// A segment goes with its file, commit marker, index and the directories it
// leaves empty, in one transaction that re-checks its row under a row lock:
// a row that is active, protected or held by a live export lease stays.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/time.h"
#include "store/events.h"
#include "store/pools.h"
#include "store/segments.h"

namespace korvanta::store {
class DB;
}
namespace korvanta::events {
class Bus;
}

namespace korvanta::retention {

// One pass.
struct Report {
  std::int64_t ByDepth = 0;    // segments removed by depth
  std::int64_t BySpace = 0;    // segments removed for free space
  std::int64_t Protected = 0;  // candidates left alone because they came flagged protected
  std::int64_t Freed = 0;      // catalogue bytes removed plus motion index bytes
  std::int64_t Errors = 0;     // failures counted during the pass
  std::vector<std::string> Stuck;  // pools below their floor with nothing left to remove
  base::Time At;                   // end of the pass (UTC)

  friend bool operator==(const Report&, const Report&) = default;
};

// {"by_depth", "by_space", "protected_skipped", "freed_bytes", "errors",
// "stuck" (left out when empty), "at"}.
void to_json(nlohmann::ordered_json& j, const Report& r);

struct DiskSpace {
  std::uint64_t Free = 0;   // available to unprivileged users
  std::uint64_t Total = 0;
};

// Free and total bytes of the file system holding dir; throws the system's
// error when it cannot be queried.
DiskSpace diskFree(const std::string& dir);

// What pruneOrphanMotion removed, and the failure that ended it early.
struct PruneResult {
  std::int64_t Bytes = 0;
  std::exception_ptr Err;
};

class Manager {
 public:
  // Queues an event; the answer is whether it was taken.
  using Emitter = std::function<bool(store::Event)>;
  using FreeFunc = std::function<DiskSpace(const std::string& dir)>;

  // bus may be null: then no event is raised.
  Manager(std::shared_ptr<store::DB> db, events::Bus* bus);
  // Events go to emit instead (may be empty: none is raised).
  Manager(std::shared_ptr<store::DB> db, Emitter emit);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaces the free-space probe (diskFree). Before Run only.
  void SetFree(FreeFunc free);

  // One pass at once, then one at every tick of period (60 s when period is
  // 0 or less) until ctx ends. A pass that outlasts the period is followed
  // at once by the next; missed ticks do not pile up.
  boost::asio::awaitable<void> Run(base::Context ctx, base::Duration period);
  // One pass; its report also becomes Last.
  boost::asio::awaitable<Report> Once(base::Context ctx);
  // The report of the last completed pass (all zero before the first).
  Report Last() const;
  // Names of the pools currently marked stuck.
  std::set<std::string> Stuck() const;

  // Removes the motion index days of one camera on one pool that lie wholly
  // before today, before cutoff, before the camera's oldest catalogued
  // segment there and before the first day that still holds video, and that
  // no catalogued segment overlaps; at most 32 days per call, bounded
  // directory reads. A day whose index file is locked by its writer stays.
  // Never logs: the caller reports Err.
  boost::asio::awaitable<PruneResult> pruneOrphanMotion(base::Context ctx, std::string cameraID,
                                                        base::Time cutoff, store::Pool pool);

  // Removes one candidate with its files, marker, index and emptied
  // directories, and its row, in one transaction that first re-reads the
  // row under a row lock. False, logged only where a step fails on the
  // pool or the database after the row checked out, when the path leads
  // out of the pool or the row is gone, protected, active or leased.
  boost::asio::awaitable<bool> remove(base::Context ctx, store::SegmentToDelete c);

 private:
  boost::asio::awaitable<void> byDepth(base::Context ctx, Report& r);
  boost::asio::awaitable<void> bySpace(base::Context ctx, Report& r);
  void markStuck(const std::string& pool, bool stuck, int percent);

  std::shared_ptr<store::DB> db_;
  Emitter emit_;
  FreeFunc free_;

  mutable std::shared_mutex mu_;
  Report last_;
  std::set<std::string> stuck_;
};

// Whether name is a valid directory name of the archive's date layout:
// "2006" (exactly four digits), "01" (a month) or "15" (an hour), parsed
// and formatted back to the same text.
bool dateComponent(std::string_view name, std::string_view layout);
// The UTC midnight of year/month/day directory names when they make a
// calendar date.
bool dayDate(std::string_view year, std::string_view month, std::string_view day,
             base::Time* at);

}  // namespace korvanta::retention
