// The hourly upkeep of the database: expired sessions, old audit entries,
// partitions ahead.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "store/pool.h"

namespace korvanta::server {

// One pass; every step's failure is only logged.
boost::asio::awaitable<void> housekeepingOnce(base::Context ctx, store::DB& db);
// One pass at once, then one an hour until ctx ends.
boost::asio::awaitable<void> housekeeping(base::Context ctx, std::shared_ptr<store::DB> db);

}  // namespace korvanta::server
