// The coroutine form of Queue::PushWait. Pulls in Boost.Asio.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <exception>

#include "base/asio.h"
#include "base/context.h"
#include "resource/queue.h"

namespace korvanta::resource {

// As Queue::PushWait, suspending the coroutine during the pauses. The item
// is taken by value, so it lives in the coroutine while it waits.
template <class T>
boost::asio::awaitable<bool> PushWait(Queue<T>& q, base::Context ctx, T item,
                                      std::int64_t cost) {
  for (;;) {
    if (ctx.Done()) co_return false;
    if (q.Push(std::move(item), cost)) co_return true;
    if (q.Hopeless(cost)) co_return false;
    bool ended = false;
    try {
      co_await base::Sleep(ctx, kPushRetry);
    } catch (...) {
      // The end of ctx is an answer; anything else is not ours to swallow.
      if (!ctx.Done()) throw;
      ended = true;
    }
    if (ended) co_return false;
  }
}

}  // namespace korvanta::resource
