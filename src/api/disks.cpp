#include "api/disks.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/asio.h"
#include "store/pool.h"
#include "volume/volume.h"

namespace korvanta::api {

namespace {

// The last successful probe. The weak handle keeps the pool's control
// block, so a later pool cannot be taken for the one probed.
struct DepthShare {
  std::mutex mu;
  std::weak_ptr<store::DB> db;
  std::vector<std::string> ids;
  base::MonoClock::time_point at;
  std::map<std::string, store::Depth> depths;
  bool renewing = false;  // a background probe runs
};

DepthShare& depthShare() {
  static DepthShare s;
  return s;
}

bool sameDB(const std::weak_ptr<store::DB>& a, const std::shared_ptr<store::DB>& b) {
  return !a.expired() && !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

boost::asio::awaitable<std::vector<PoolDisk>> measurePools(std::vector<PoolDir> dirs,
                                                           bool checkVolume) {
  auto job = [d = &dirs, checkVolume] {
    std::vector<PoolDisk> out(d->size());
    for (std::size_t i = 0; i < d->size(); ++i) {
      const PoolDir& p = (*d)[i];
      try {
        out[i].space = retention::diskFree(p.path);
      } catch (const std::exception& e) {
        out[i].spaceError = e.what();
      }
      if (!checkVolume) continue;
      try {
        volume::Check(p.path, p.volumeID);
      } catch (const std::exception& e) {
        out[i].problem = e.what();
      }
    }
    return out;
  };
  co_return co_await base::RunBlocking(job);
}

boost::asio::awaitable<retention::DiskSpace> diskFreeOf(std::string path) {
  auto job = [p = &path] { return retention::diskFree(*p); };
  co_return co_await base::RunBlocking(job);
}

namespace {

// One probe; its result kept when it is newer than the one kept.
boost::asio::awaitable<std::optional<std::map<std::string, store::Depth>>> probeDepths(
    base::Context ctx, std::shared_ptr<store::DB> db, std::vector<std::string> ids) {
  DepthShare& s = depthShare();
  std::map<std::string, store::Depth> got;
  const auto started = base::MonoClock::now();
  bool ok = true;
  try {
    std::vector<std::string> asked = ids;  // named: see the co_await pitfall
    got = co_await store::ArchiveDepthOf(ctx, *db, std::move(asked));
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) co_return std::nullopt;
  std::lock_guard lock(s.mu);
  // Aged from the probe's start: rows written while it ran may be missing.
  if (!sameDB(s.db, db) || s.ids != ids || s.at < started) {
    s.db = db;
    s.ids = std::move(ids);
    s.at = started;
    s.depths = got;
  }
  co_return got;
}

boost::asio::awaitable<void> renewDepths(base::Context ctx, std::shared_ptr<store::DB> db,
                                         std::vector<std::string> ids) {
  try {
    co_await probeDepths(ctx, std::move(db), std::move(ids));
  } catch (const std::exception&) {
  }
  ctx.Cancel();
  DepthShare& s = depthShare();
  std::lock_guard lock(s.mu);
  s.renewing = false;
}

}  // namespace

boost::asio::awaitable<std::map<std::string, store::Depth>> sharedDepths(
    base::Context ctx, std::shared_ptr<store::DB> db, std::vector<std::string> ids,
    std::optional<base::Context> background) {
  if (ids.empty() || !db) co_return std::map<std::string, store::Depth>{};
  // The status document and the metrics ask for the same cameras in their
  // own orders; a share keyed by the order would be probed anew each time.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto ex = co_await boost::asio::this_coro::executor;
  DepthShare& s = depthShare();
  {
    std::lock_guard lock(s.mu);
    if (sameDB(s.db, db) && s.ids == ids) {
      const base::Duration age = base::MonoClock::now() - s.at;
      if (age < kDepthShare) co_return s.depths;
      if (background && age < kDepthStale) {
        if (!s.renewing && !background->Done()) {
          s.renewing = true;
          boost::asio::co_spawn(ex,
                                renewDepths(background->WithTimeout(std::chrono::seconds(15)),
                                            db, ids),
                                boost::asio::detached);
        }
        co_return s.depths;
      }
    }
  }
  std::optional<std::map<std::string, store::Depth>> got =
      co_await probeDepths(ctx, std::move(db), std::move(ids));
  co_return got ? std::move(*got) : std::map<std::string, store::Depth>{};
}

}  // namespace korvanta::api
