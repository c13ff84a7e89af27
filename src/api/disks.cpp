#include "api/disks.h"

#include <mutex>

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

boost::asio::awaitable<std::map<std::string, store::Depth>> sharedDepths(
    base::Context ctx, std::shared_ptr<store::DB> db, std::vector<std::string> ids) {
  if (ids.empty() || !db) co_return std::map<std::string, store::Depth>{};
  DepthShare& s = depthShare();
  {
    std::lock_guard lock(s.mu);
    if (sameDB(s.db, db) && s.ids == ids && base::MonoClock::now() - s.at < kDepthShare) {
      co_return s.depths;
    }
  }
  std::map<std::string, store::Depth> got;
  const auto started = base::MonoClock::now();
  bool ok = true;
  try {
    std::vector<std::string> asked = ids;  // named: see the co_await pitfall
    got = co_await store::ArchiveDepthOf(ctx, *db, std::move(asked));
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) co_return std::map<std::string, store::Depth>{};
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

}  // namespace korvanta::api
