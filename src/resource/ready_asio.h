// Waiting on a queue from a coroutine. Pulls in Boost.Asio.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/context.h"
#include "base/time.h"
#include "resource/ready.h"

namespace korvanta::resource {

// As ReadySignal::WaitThread, suspending the coroutine instead of the thread.
boost::asio::awaitable<bool> WaitReady(ReadySignal& ready, base::Context ctx,
                                       base::Duration timeout = base::Duration::max());

}  // namespace korvanta::resource
