// The catalog publisher: carries every reported segment into the catalogue
// without making a recording task wait for the database.
//
// It keeps at most one pending record per file (pool id + "/" + path), a
// newer report replacing an older one, and one writer at a time persists the
// pending records through the persist function the server supplies. A full
// queue refuses new files; reconciliation restores them later from their
// commit markers.
//
//   catalog::Publisher pub(8192, catalog::PublishTo(db));
//   base::Spawn(rt, pub.Run(root), "catalog");
//   pub.Submit(record);                       // from any thread, never waits
//   co_await pub.Flush(ctx.WithTimeout(10s)); // at shut-down
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/time.h"
#include "store/segments.h"

namespace korvanta::store {
class DB;
}

namespace korvanta::catalog {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Writes one record; throws on failure.
using PersistFunc = std::function<awaitable<void>(base::Context, store::SegmentRecord)>;

// The problem shown while the last write failed.
inline constexpr std::string_view kProblemText = "Не удалось обновить каталог архива";

struct Stats {
  std::int64_t Pending = 0;
  std::int64_t Rejected = 0;
  std::string Problem;  // empty after a success
};
// {"pending", "rejected", "problem" (when set)}.
nlohmann::ordered_json ToJSON(const Stats& s);

// Timing of the background writer; the defaults are the system's. now is the
// clock the pause after a failure is measured on (tests replace it).
struct Timing {
  base::Duration tick = std::chrono::seconds(1);
  base::Duration pause = std::chrono::seconds(1);
  base::Duration write_timeout = std::chrono::seconds(2);
  std::function<base::MonoClock::time_point()> now;
};

class Publisher {
 public:
  // capacity below 1 is taken as 1.
  Publisher(int capacity, PersistFunc persist, Timing timing = {});
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Queues the record; false only when a new file is refused because the
  // queue is full. A report with fewer bytes than the pending one, or an
  // interim report while a final one is pending, is ignored (true).
  bool Submit(store::SegmentRecord s);
  catalog::Stats Stats() const;
  // A new capacity when n > 0; pending files are never dropped.
  void SetCapacity(int n);

  // The background writer: a pass over the pending records on every tick
  // (1 s) and wake-up, paused for a while after a failure; returns when ctx
  // ends.
  awaitable<void> Run(base::Context ctx);
  // Writes every pending record now, including those that arrive meanwhile;
  // throws the first failure.
  awaitable<void> Flush(base::Context ctx);

  // Diagnostics: wake-ups and ticks seen by Run, and passes it started.
  struct Counters {
    std::int64_t wakeups = 0;
    std::int64_t passes = 0;
    std::int64_t writes = 0;  // persist calls
  };
  Counters GetCounters() const;

 private:
  struct Entry {
    store::SegmentRecord seg;
    std::uint64_t revision = 0;
  };
  using Batch = std::vector<std::pair<std::string, Entry>>;

  // The pending records, beginning after the key a failed pass stopped at,
  // so that one record that keeps failing does not hold back the others.
  Batch snapshot();
  // Null on success or when there was nothing to write.
  awaitable<std::exception_ptr> persistEntry(base::Context ctx, std::string key, Entry e);
  awaitable<void> acquireWriter(base::Context ctx);
  void releaseWriter();
  base::MonoClock::time_point now() const;

  mutable std::mutex mu_;
  std::map<std::string, Entry> pending_;
  std::size_t capacity_;
  std::uint64_t revision_ = 0;
  std::int64_t rejected_ = 0;
  std::string problem_;
  std::string resume_after_;  // key the last failed pass stopped at
  bool writer_busy_ = false;
  Counters counters_;

  base::Signal wake_;
  base::Signal writer_free_;
  PersistFunc persist_;
  Timing timing_;
};

// The system's persist function over the catalogue: the pool id must be set
// ("у сегмента отсутствует пул"), the camera id is the part of the path
// before its first "/", the role "main"; the row is written with
// PublishSegment. A failure is logged ("граница архива не опубликована")
// and thrown.
PersistFunc PublishTo(std::shared_ptr<store::DB> db);

}  // namespace korvanta::catalog
