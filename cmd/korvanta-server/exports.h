// The export manager of the server: its limits from the settings and the
// lease hooks that tie each job to the database.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "exports/manager.h"
#include "store/pool.h"

namespace korvanta::server {

// The limits from the system settings and the lease hooks bound to db. A
// failure to read the settings is thrown as it is.
boost::asio::awaitable<exports::Options> exportConfiguration(base::Context ctx,
                                                             std::shared_ptr<store::DB> db);

// The hooks alone (blocking: they run on the manager's threads).
// Acquire: the owner must be enabled and hold archive.export on the camera;
// then every segment is leased until `until`.
void acquireLease(store::DB& db, const base::Context& ctx, const std::string& job,
                  const exports::Request& r, base::Time until);
void releaseLease(store::DB& db, const base::Context& ctx, const std::string& job);

// The signing key from "keys" and the manager on "exports", both beside
// the archive root. Stored limits the manager refuses are logged and the
// defaults used: they must not keep the server (and recording) from
// starting.
boost::asio::awaitable<std::shared_ptr<exports::Manager>> openExports(
    base::Context ctx, std::shared_ptr<store::DB> db, const std::string& beside);

// Close of the manager at shut-down: its tasks end, the lock is released.
boost::asio::awaitable<void> closeExports(std::shared_ptr<exports::Manager> m);

}  // namespace korvanta::server
