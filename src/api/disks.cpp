#include "api/disks.h"

#include "base/asio.h"
#include "volume/volume.h"

namespace korvanta::api {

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

}  // namespace korvanta::api
