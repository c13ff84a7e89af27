// The export endpoints' helpers shared with the server start-up.
#pragma once

#include <string>
#include <string_view>

#include "config/chain.h"
#include "exports/manager.h"

namespace korvanta::api {

// The five export settings of the chain as the manager's limits.
exports::Limits exportLimits(const config::Chain& c);

// "attachment; filename=\"…\"; filename*=UTF-8''…": the quoted name in
// ASCII (other bytes, quotes, backslashes and controls as "_"), the full
// name percent-encoded beside it.
std::string contentDisposition(std::string_view name);

}  // namespace korvanta::api
