#include "retention/manager.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/asio.h"
#include "base/error.h"
#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "config/chain.h"
#include "events/bus.h"
#include "recorder/commit.h"
#include "recorder/index.h"
#include "store/cameras.h"
#include "store/pool.h"
#include "store/settings.h"
#include "volume/volume.h"

namespace korvanta::retention {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {

constexpr int kDepthLimit = 500;
constexpr int kSpaceBatch = 20;
constexpr int kSpaceBatches = 200;
constexpr base::Duration kDefaultPeriod = 60s;
constexpr base::Duration kDay = 24h;
constexpr std::int64_t kMiB = 1 << 20;

bool notExist(const std::exception& e) { return base::ErrnoOf(e) == ENOENT; }

// Number of elements of a clean relative path.
int depth(std::string_view rel) {
  int n = 1;
  for (char ch : rel) n += ch == '/';
  return n;
}

enum class FileStep { OpenFailed, RemoveFailed, Removed };

// Steps on the pool's files of one removal; runs on the blocking pool. The
// segment file goes first: a missing one counts as removed.
FileStep removeFiles(const std::string& poolPath, const std::string& volumeID,
                     const std::string& rel, const std::string& full) {
  base::Root root;
  try {
    root = volume::Open(poolPath, volumeID);
  } catch (const std::exception&) {
    return FileStep::OpenFailed;
  }
  try {
    root.Remove(rel);
  } catch (const std::exception& e) {
    if (!notExist(e)) {
      log::Error("не удалось удалить сегмент", {{"path", full}, {"err", e}});
      return FileStep::RemoveFailed;
    }
  }
  try {
    root.Remove(recorder::CommitPath(rel));
  } catch (const std::exception&) {
  }
  const std::string index = recorder::IndexPath(rel);
  try {
    root.Remove(index);
  } catch (const std::exception& e) {
    if (!notExist(e)) log::Warn("не удалён индекс сегмента", {{"path", index}, {"err", e}});
  }
  // Hour, day, month and year while each is empty; the camera and role
  // directories above them stay.
  std::string dir = base::PathDir(rel);
  for (int i = 0; i < 4 && depth(dir) > 2; ++i) {
    try {
      root.RemoveDir(dir);
    } catch (const std::exception&) {
      break;
    }
    dir = base::PathDir(dir);
  }
  return FileStep::Removed;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Report& r) {
  j = nlohmann::ordered_json::object();
  j["by_depth"] = r.ByDepth;
  j["by_space"] = r.BySpace;
  j["protected_skipped"] = r.Protected;
  j["freed_bytes"] = r.Freed;
  j["errors"] = r.Errors;
  if (!r.Stuck.empty()) j["stuck"] = r.Stuck;
  j["at"] = base::FormatRFC3339Nano(r.At);
}

DiskSpace diskFree(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) throw base::OSError("statvfs", dir, errno);
  const auto block = static_cast<std::uint64_t>(st.f_frsize);
  return DiskSpace{static_cast<std::uint64_t>(st.f_bavail) * block,
                   static_cast<std::uint64_t>(st.f_blocks) * block};
}

Manager::Manager(std::shared_ptr<store::DB> db, events::Bus* bus)
    : db_(std::move(db)), free_(diskFree) {
  if (bus) emit_ = [bus](store::Event e) { return bus->EmitAsync(std::move(e)); };
}

Manager::Manager(std::shared_ptr<store::DB> db, Emitter emit)
    : db_(std::move(db)), emit_(std::move(emit)), free_(diskFree) {}

void Manager::SetFree(FreeFunc free) { free_ = std::move(free); }

Report Manager::Last() const {
  std::shared_lock lock(mu_);
  return last_;
}

std::set<std::string> Manager::Stuck() const {
  std::shared_lock lock(mu_);
  return stuck_;
}

boost::asio::awaitable<void> Manager::Run(base::Context ctx, base::Duration period) {
  if (period <= base::Duration::zero()) period = kDefaultPeriod;
  auto next = base::MonoClock::now() + period;
  while (!ctx.Done()) {
    co_await Once(ctx);
    const auto now = base::MonoClock::now();
    if (now < next) {
      bool ended = false;
      try {
        co_await base::Sleep(ctx, next - now);
      } catch (const std::exception&) {
        ended = true;
      }
      if (ended) co_return;
    }
    // Ticks that fell during a long pass are dropped, but one of them still
    // starts the next pass at once.
    const auto woke = base::MonoClock::now();
    if (next <= woke) next += ((woke - next) / period + 1) * period;
  }
}

namespace {

// A pass cut short because the server is stopping is no failure worth an
// error line.
void logPassError(const char* what, const base::Context& ctx, const std::exception_ptr& err) {
  if (ctx.Done() && base::is(err, base::ErrCanceled)) {
    log::Debug(what, {{"err", err}});
  } else {
    log::Error(what, {{"err", err}});
  }
}

}  // namespace

boost::asio::awaitable<Report> Manager::Once(base::Context ctx) {
  Report r;
  std::exception_ptr err;
  try {
    co_await byDepth(ctx, r);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    logPassError("уборка по глубине хранения", ctx, err);
    ++r.Errors;
  }
  err = nullptr;
  try {
    co_await bySpace(ctx, r);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    logPassError("уборка по свободному месту", ctx, err);
    ++r.Errors;
  }
  if (r.ByDepth + r.BySpace > 0) {
    log::Info("ретеншн освободил место", {{"по_глубине", r.ByDepth},
                                          {"по_месту", r.BySpace},
                                          {"защищено", r.Protected},
                                          {"мб", r.Freed / kMiB}});
  }
  r.At = base::Time::Now();
  {
    std::unique_lock lock(mu_);
    last_ = r;
  }
  co_return r;
}

boost::asio::awaitable<void> Manager::byDepth(base::Context ctx, Report& r) {
  const std::vector<store::Camera> cameras = co_await store::ListCameras(ctx, *db_);
  const std::vector<store::Pool> pools = co_await store::ListPools(ctx, *db_);
  for (const store::Camera& cam : cameras) {
    ctx.Check();
    const base::Time now = base::Time::Now();
    config::Chain chain;
    std::exception_ptr err;
    try {
      chain = co_await store::CameraChain(ctx, *db_, cam.ID);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      log::Warn("настройки хранения камеры недоступны, удаление пропущено",
                {{"камера", cam.Name}, {"err", err}});
      ++r.Errors;
      continue;
    }
    base::Time cutoff;
    if (chain.String("recording.retention_policy") == "size") {
      cutoff = now.Truncate(kDay);
    } else {
      cutoff = now - kDay * chain.Int("recording.retention_days");
      std::vector<store::SegmentToDelete> candidates;
      try {
        candidates = co_await store::SegmentsOlderThan(ctx, *db_, cam.ID, cutoff, kDepthLimit);
      } catch (...) {
        err = std::current_exception();
      }
      if (err) {
        log::Warn("не прочитать старые записи камеры", {{"камера", cam.Name}, {"err", err}});
        ++r.Errors;
        continue;
      }
      for (const store::SegmentToDelete& c : candidates) {
        if (c.Protected) {
          ++r.Protected;
        } else if (co_await remove(ctx, c)) {
          ++r.ByDepth;
          r.Freed += c.Bytes;
        } else {
          ++r.Errors;
        }
      }
    }
    for (const store::Pool& pool : pools) {
      const PruneResult pruned = co_await pruneOrphanMotion(ctx, cam.ID, cutoff, pool);
      r.Freed += pruned.Bytes;
      if (pruned.Err) {
        log::Warn("очистка индекса движения отложена",
                  {{"камера", cam.Name}, {"место", pool.Name}, {"err", pruned.Err}});
        ++r.Errors;
      }
    }
  }
}

boost::asio::awaitable<void> Manager::bySpace(base::Context ctx, Report& r) {
  const std::vector<store::Pool> pools = co_await store::ListPools(ctx, *db_);
  for (const store::Pool& pool : pools) {
    ctx.Check();
    std::exception_ptr err;
    try {
      auto check = [&pool] { volume::Check(pool.Path, pool.VolumeID); };
      co_await base::RunBlocking(check);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      ++r.Errors;
      continue;
    }
    config::Chain chain;
    try {
      chain = co_await store::PoolChain(ctx, *db_, pool.ID);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      log::Warn("настройки места хранения недоступны, удаление пропущено",
                {{"место", pool.Name}, {"err", err}});
      ++r.Errors;
      continue;
    }
    const auto min = static_cast<double>(chain.Int("storage.min_free_percent"));
    bool stuck = false;
    int percent = 100;
    for (int batches = 0; batches < kSpaceBatches;) {
      DiskSpace space;
      try {
        auto probe = [this, &pool] { return free_(pool.Path); };
        space = co_await base::RunBlocking(probe);
      } catch (...) {
        err = std::current_exception();
      }
      if (err) {
        log::Warn("место хранения недоступно, пропущено",
                  {{"место", pool.Name}, {"путь", pool.Path}, {"err", err}});
        ++r.Errors;
        break;
      }
      if (space.Total == 0) break;
      const double p =
          static_cast<double>(space.Free) * 100.0 / static_cast<double>(space.Total);
      percent = static_cast<int>(p);
      if (p >= min) break;
      std::vector<store::SegmentToDelete> candidates;
      try {
        candidates = co_await store::OldestSegments(ctx, *db_, pool.ID, kSpaceBatch);
      } catch (...) {
        err = std::current_exception();
      }
      if (err) {
        log::Warn("не прочитать записи места хранения", {{"место", pool.Name}, {"err", err}});
        ++r.Errors;
        break;
      }
      if (candidates.empty()) {
        log::Warn("в пуле нет записей для вытеснения, а места не хватает",
                  {{"пул", pool.Name}, {"свободно_%", percent}});
        stuck = true;
        break;
      }
      int removed = 0;
      for (const store::SegmentToDelete& c : candidates) {
        if (c.Protected) {
          ++r.Protected;
        } else if (co_await remove(ctx, c)) {
          ++removed;
          ++r.BySpace;
          r.Freed += c.Bytes;
        } else {
          ++r.Errors;
        }
      }
      if (removed == 0) {
        log::Warn("свободное место исчерпано, выбранные записи удалить не удалось",
                  {{"пул", pool.Name}, {"свободно_%", percent}});
        stuck = true;
        break;
      }
      ++batches;
    }
    if (stuck) r.Stuck.push_back(pool.Name);
    markStuck(pool.Name, stuck, percent);
  }
}

void Manager::markStuck(const std::string& pool, bool stuck, int percent) {
  bool was = false;
  {
    std::unique_lock lock(mu_);
    was = stuck_.contains(pool);
    if (stuck) {
      stuck_.insert(pool);
    } else {
      stuck_.erase(pool);
    }
  }
  if (stuck == was || !emit_) return;
  store::JSONMap payload{
      {"место", pool},
      {"свободно_процентов", percent},
      {events::kKeyReason,
       stuck ? "свободное место ниже порога, а удалить нечего" : "место освободилось"},
  };
  emit_(events::System(events::kTypeRetentionStuck,
                       stuck ? events::kSeverityCritical : events::kSeverityInfo,
                       std::move(payload)));
}

boost::asio::awaitable<bool> Manager::remove(base::Context ctx, store::SegmentToDelete c) {
  // Paths from the catalogue are not trusted: the joined path must lie
  // strictly below the pool directory. A pool at "/" gives the prefix "//",
  // which no cleaned path has, so nothing is ever removed from there.
  const std::string poolPath = base::CleanPath(c.PoolPath);
  const std::string full = base::JoinPath(poolPath, c.Path);
  const std::string prefix = poolPath + "/";
  if (full.size() <= prefix.size() || full.compare(0, prefix.size(), prefix) != 0) {
    log::Error("путь сегмента выходит за пределы пула", {{"path", c.Path}});
    co_return false;
  }
  const std::string rel = full.substr(prefix.size());
  // Only a recording file below a camera's directory is ever removed: a row
  // naming the volume marker or another file of the pool is refused.
  if (rel.find('/') == std::string::npos || rel.size() < 5 ||
      rel.compare(rel.size() - 4, 4, ".m4s") != 0) {
    log::Error("путь сегмента не указывает на файл записи", {{"path", c.Path}});
    co_return false;
  }

  store::Tx tx;
  std::exception_ptr err;
  try {
    tx = co_await db_->Begin(ctx);
  } catch (...) {
    err = std::current_exception();
  }
  if (err) {
    log::Error("не начато удаление сегмента", {{"err", err}});
    co_return false;
  }

  bool removed = false;
  // Every early end below leaves the transaction to the rollback after it.
  auto body = [&]() -> boost::asio::awaitable<void> {
    std::string volumeID;
    bool isProtected = false, active = false, leased = false;
    try {
      const store::Row row = co_await tx.QueryRow(
          ctx,
          "SELECT s.protected, s.active, COALESCE(p.volume_id, '') "
          "FROM segments s LEFT JOIN storage_pools p ON p.id = s.pool_id "
          "WHERE s.id = $1 AND s.ts_start = $2 FOR UPDATE OF s",
          c.ID, c.Start);
      row.Scan(isProtected, active, volumeID);
      const store::Row lease = co_await tx.QueryRow(
          ctx,
          "SELECT EXISTS (SELECT 1 FROM export_leases "
          "WHERE segment_id = $1 AND ts_start = $2 AND expires_at > now())",
          c.ID, c.Start);
      lease.Scan(leased);
    } catch (...) {
      co_return;  // gone, unreadable, or the lease question failed
    }
    if (isProtected || active || leased) co_return;

    auto files = [&] { return removeFiles(c.PoolPath, volumeID, rel, full); };
    const FileStep step = co_await base::RunBlocking(files);
    if (step != FileStep::Removed) co_return;

    try {
      co_await tx.Exec(ctx, "DELETE FROM segments WHERE id = $1 AND ts_start = $2", c.ID,
                       c.Start);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      log::Error("сегмент удалён с диска, но остался в базе", {{"id", c.ID}, {"err", err}});
      co_return;
    }
    try {
      co_await tx.Commit(ctx);
    } catch (...) {
      err = std::current_exception();
    }
    if (err) {
      log::Error("не зафиксировано удаление сегмента", {{"id", c.ID}, {"err", err}});
      co_return;
    }
    removed = true;
  };
  co_await body();
  if (!tx.Done()) co_await tx.RollbackQuiet(ctx);
  co_return removed;
}

}  // namespace korvanta::retention
