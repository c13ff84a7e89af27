// Coroutine glue: waiting on a Context from a coroutine, the blocking pool,
// running awaitables from plain code, the event-loop runtime and a
// readiness signal shared by coroutines and threads.
//
// Include this only where coroutines are written: it pulls in Boost.Asio.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "base/wake.h"

namespace korvanta::base {

// Suspends until ctx ends; returns normally then. Background never ends.
boost::asio::awaitable<void> AwaitDone(Context ctx);

// Sleeps d; throws ctx.Err() when ctx ends first (or has ended already).
boost::asio::awaitable<void> Sleep(Context ctx, Duration d);

// Size of the process-wide blocking pool (default max(4, 2 * cores)). Takes
// effect only before the pool's first use; false afterwards.
bool SetBlockingPoolSize(int threads);

namespace detail {
boost::asio::thread_pool& BlockingPool();
// Completions of blocking jobs being posted back right now. A loop that
// may have taken such a completion waits for the count to fall to zero
// before it is destroyed: posting touches the loop after queueing.
void BlockingPostBegin() noexcept;
void BlockingPostEnd() noexcept;
void WaitBlockingPosts() noexcept;
}  // namespace detail

// Runs fn on the blocking pool and resumes the calling coroutine on its own
// executor with fn's result or exception. For work that would stall the
// event loop: hashing, fsync, child waits, transfers.
template <class F>
auto RunBlocking(F fn) -> boost::asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>>;

// Runs fn on the blocking pool with nobody waiting for it: fn holds what it
// touches and reports its end itself. An exception escaping fn is logged.
void PostBlocking(std::function<void()> fn);

// Runs an awaitable to completion on a private io_context in the calling
// thread, rethrowing its exception. For tools and tests.
template <class T>
T RunSync(boost::asio::awaitable<T> aw);
void RunSync(boost::asio::awaitable<void> aw);

// An io_context run by a fixed number of threads. The threads keep running
// while idle until Stop; an exception escaping a handler is logged and the
// thread goes on.
class Runtime {
 public:
  explicit Runtime(int threads);
  ~Runtime();  // Stop and Join
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& io() { return io_; }
  // Ends the loop at once; handlers not yet run are dropped.
  void Stop();
  // Lets the threads end once no work is left.
  void StopWhenIdle();
  // Waits for the threads to end. Not from one of them.
  void Join();
  // Join with a bound: false when some thread still runs after d (it is
  // left running).
  bool JoinFor(Duration d);
  bool JoinUntil(MonoClock::time_point until);

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::any_io_executor> idle_guard_;
  std::mutex mu_;
  std::condition_variable ended_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

// Event loops of one thread each that connections are spread over: a
// connection's reads, handler steps and writes then stay on one thread,
// without the wake-up of another thread that a loop shared by many threads
// makes at nearly every step.
class Lanes {
 public:
  explicit Lanes(int lanes);
  ~Lanes();  // Stop and Join
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // The lanes in turn.
  boost::asio::any_io_executor Next();
  void StopWhenIdle();
  // Joins every lane by until; false when one still runs then.
  bool JoinUntil(MonoClock::time_point until);

 private:
  std::vector<std::unique_ptr<Runtime>> lanes_;
  std::atomic<std::size_t> next_{0};
};

// Starts a coroutine that nobody awaits. An exception escaping it is logged
// at error level (with name as "task" when given), not fatal; the end of a
// cancelled context is expected and logged only at debug level.
void Spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> aw,
           std::string_view name = {});
void Spawn(Runtime& rt, boost::asio::awaitable<void> aw, std::string_view name = {});

namespace detail {

// A steady_timer that any thread may fire. Every touch of the timer happens
// under one lock, so the executor need not be a strand.
class WakeTimer {
 public:
  explicit WakeTimer(const boost::asio::any_io_executor& ex);
  // Wakes the wait (now or, when none is pending, the next one at once).
  void Fire();
  bool Fired();
  // Waits until fired or until the time point; true when fired. Throws
  // operation_aborted when the coroutine's own cancellation ended the wait.
  boost::asio::awaitable<bool> Wait(MonoClock::time_point until);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// now + d without overflow; Duration::max() means never.
MonoClock::time_point DeadlineAfter(Duration d);

// A coroutine's pending wait on a Signal (asio.cpp).
struct SignalWait;

}  // namespace detail

// A readiness signal for coroutines and threads alike. Notify wakes every
// waiter; when nobody waits it is kept for the next wait, so a notification
// is never lost. A wait that returns true clears the kept notification.
// Waiters recheck their own condition after waking.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // From any thread, never blocks for long.
  void Notify();
  // True when notified, false when the timeout passed first; throws
  // ctx.Err() when ctx ends first. Duration::max() waits without limit.
  boost::asio::awaitable<bool> Wait(Context ctx, Duration timeout = Duration::max());
  bool WaitThread(Context ctx, Duration timeout = Duration::max());

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  std::uint64_t generation_ = 0;
  std::vector<std::shared_ptr<detail::SignalWait>> waiters_;
};

// --- implementation of the templates ---

template <class F>
auto RunBlocking(F fn) -> boost::asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&>>> {
  namespace asio = boost::asio;
  using R = std::remove_cvref_t<std::invoke_result_t<F&>>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto init = [fn = std::move(fn)](auto handler) mutable {
    // Tracked work keeps the caller's loop alive while the job runs.
    auto home = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    asio::post(detail::BlockingPool(), [fn = std::move(fn), handler = std::move(handler),
                                        home = std::move(home)]() mutable {
      std::exception_ptr err;
      Slot slot{};
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
        } else {
          slot.emplace(fn());
        }
      } catch (...) {
        err = std::current_exception();
      }
      // The tracked work travels with the completion and ends on the
      // caller's thread: once the handler can run, this thread touches
      // nothing of the caller's loop, which may be destroyed right after.
      auto untracked = asio::prefer(home, asio::execution::outstanding_work.untracked);
      detail::BlockingPostBegin();
      // The error moves too: a copy left here would be released on this
      // thread while the caller may already be done with the exception.
      asio::post(untracked, [handler = std::move(handler), home = std::move(home),
                             err = std::move(err), slot = std::move(slot)]() mutable {
        auto keep = std::move(home);
        std::move(handler)(err, std::move(slot));
      });
      detail::BlockingPostEnd();
    });
  };
  Slot slot = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                            void(std::exception_ptr, Slot)>(std::move(init),
                                                                            asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*slot);
}

template <class T>
T RunSync(boost::asio::awaitable<T> aw) {
  std::optional<T> result;
  RunSync([](boost::asio::awaitable<T> a, std::optional<T>* out) -> boost::asio::awaitable<void> {
    out->emplace(co_await std::move(a));
  }(std::move(aw), &result));
  return std::move(*result);
}

}  // namespace korvanta::base
