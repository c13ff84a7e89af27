// File-system figures of pool directories for the status, metrics and pool
// handlers. statvfs and the marker read may stall on a failing disk, so they
// run on the blocking pool, never on an event-loop thread. Also the archive
// depths those handlers show.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "retention/manager.h"
#include "store/segments.h"

namespace korvanta::api {

struct PoolDir {
  std::string path;
  std::string volumeID;  // "" when not bound
};

struct PoolDisk {
  std::optional<retention::DiskSpace> space;  // none when the query failed
  std::string spaceError;                     // its error text
  std::string problem;                        // the volume check's message, "" when it passes
};

// One blocking job for all directories, in their order; the volume check
// only when checkVolume.
boost::asio::awaitable<std::vector<PoolDisk>> measurePools(std::vector<PoolDir> dirs,
                                                           bool checkVolume);

// diskFree of one path off the event loop; throws its error.
boost::asio::awaitable<retention::DiskSpace> diskFreeOf(std::string path);

// Archive depths of the cameras (ids as given), one probe's result shared
// for kDepthShare between the requests on one database: the status tab and
// scrapers ask far more often than a depth moves. Empty when the probe
// fails; a failure is not shared. Given a background context, a result
// younger than kDepthStale is answered at once while one probe under that
// context renews it, so no request waits for the probe then.
inline constexpr base::Duration kDepthShare = std::chrono::seconds(2);
inline constexpr base::Duration kDepthStale = std::chrono::seconds(10);
boost::asio::awaitable<std::map<std::string, store::Depth>> sharedDepths(
    base::Context ctx, std::shared_ptr<store::DB> db, std::vector<std::string> ids,
    std::optional<base::Context> background = std::nullopt);

}  // namespace korvanta::api
