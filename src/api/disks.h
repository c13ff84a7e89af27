// File-system figures of pool directories for the status, metrics and pool
// handlers. statvfs and the marker read may stall on a failing disk, so they
// run on the blocking pool, never on an event-loop thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "retention/manager.h"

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

}  // namespace korvanta::api
