// The update checker of the server: built with the application's hooks and
// started under the root context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string>

#include "app.h"
#include "base/context.h"
#include "update/checker.h"

namespace korvanta::server {

std::shared_ptr<update::Checker> startUpdateChecker(const boost::asio::any_io_executor& ex,
                                                    base::Context root, std::shared_ptr<App> app,
                                                    const std::string& archiveRoot);

}  // namespace korvanta::server
