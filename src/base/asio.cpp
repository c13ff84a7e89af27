#include "base/asio.h"
#include "base/cores.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"

namespace korvanta::base {

namespace asio = boost::asio;

// --- WakeTimer ---

namespace detail {

struct WakeTimer::Impl {
  explicit Impl(const asio::any_io_executor& ex) : timer(ex) {}
  std::mutex mu;
  asio::steady_timer timer;
  bool fired = false;
};

WakeTimer::WakeTimer(const asio::any_io_executor& ex) : impl_(std::make_shared<Impl>(ex)) {}

void WakeTimer::Fire() {
  std::lock_guard lk(impl_->mu);
  impl_->fired = true;
  impl_->timer.cancel();
}

bool WakeTimer::Fired() {
  std::lock_guard lk(impl_->mu);
  return impl_->fired;
}

asio::awaitable<bool> WakeTimer::Wait(MonoClock::time_point until) {
  auto impl = impl_;
  // The wait is started under the lock, so a Fire from another thread either
  // comes before it (and the wait completes at once) or cancels it.
  auto init = [impl, until](auto handler) {
    std::lock_guard lk(impl->mu);
    if (impl->fired) {
      asio::post(impl->timer.get_executor(),
                 asio::append(std::move(handler), boost::system::error_code()));
      return;
    }
    impl->timer.expires_at(until);
    impl->timer.async_wait(std::move(handler));
  };
  auto [ec] = co_await asio::async_initiate<const asio::as_tuple_t<asio::use_awaitable_t<>>&,
                                            void(boost::system::error_code)>(
      std::move(init), asio::as_tuple(asio::use_awaitable));
  std::lock_guard lk(impl->mu);
  if (impl->fired) co_return true;
  if (ec == asio::error::operation_aborted) {
    throw boost::system::system_error(ec);
  }
  co_return false;
}

MonoClock::time_point DeadlineAfter(Duration d) {
  auto now = MonoClock::now();
  if (d <= Duration::zero()) return now;
  if (d >= MonoClock::time_point::max() - now) return MonoClock::time_point::max();
  return now + std::chrono::duration_cast<MonoClock::duration>(d);
}

}  // namespace detail

// --- waiting on a context ---

asio::awaitable<void> AwaitDone(Context ctx) {
  if (ctx.Done()) co_return;
  auto timer = std::make_shared<detail::WakeTimer>(co_await asio::this_coro::executor);
  Registration reg = ctx.OnDone([timer] { timer->Fire(); });
  co_await timer->Wait(MonoClock::time_point::max());
}

asio::awaitable<void> Sleep(Context ctx, Duration d) {
  ctx.Check();
  if (d <= Duration::zero()) co_return;
  auto timer = std::make_shared<detail::WakeTimer>(co_await asio::this_coro::executor);
  Registration reg = ctx.OnDone([timer] { timer->Fire(); });
  co_await timer->Wait(detail::DeadlineAfter(d));
  ctx.Check();
}

// --- blocking pool ---

namespace {

std::mutex g_pool_mu;
int g_pool_size = 0;
std::atomic<asio::thread_pool*> g_pool{nullptr};

int defaultPoolSize() { return std::max(4, 2 * UsableCores()); }

}  // namespace

int UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

namespace {
std::atomic<int> blockingPosts{0};
}  // namespace

bool SetBlockingPoolSize(int threads) {
  std::lock_guard lk(g_pool_mu);
  if (g_pool.load() != nullptr) return false;
  g_pool_size = threads > 0 ? threads : 0;
  return true;
}

namespace detail {

void BlockingPostBegin() noexcept { blockingPosts.fetch_add(1, std::memory_order_seq_cst); }
void BlockingPostEnd() noexcept { blockingPosts.fetch_sub(1, std::memory_order_seq_cst); }
void WaitBlockingPosts() noexcept {
  while (blockingPosts.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

asio::thread_pool& BlockingPool() {
  if (auto* p = g_pool.load(std::memory_order_acquire)) return *p;
  std::lock_guard lk(g_pool_mu);
  if (auto* p = g_pool.load(std::memory_order_relaxed)) return *p;
  // Never destroyed: jobs may still be finishing while the process exits.
  auto* p = new asio::thread_pool(static_cast<std::size_t>(g_pool_size > 0 ? g_pool_size
                                                                          : defaultPoolSize()));
  g_pool.store(p, std::memory_order_release);
  return *p;
}

}  // namespace detail

// --- running awaitables ---

void RunSync(asio::awaitable<void> aw) {
  asio::io_context io;
  bool finished = false;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e) {
    finished = true;
    err = e;
  });
  io.run();
  detail::WaitBlockingPosts();
  if (err) std::rethrow_exception(err);
  if (!finished) throw Error("сопрограмма не завершилась");
}

Runtime::Runtime(int threads)
    : idle_guard_(asio::prefer(io_.get_executor(), asio::execution::outstanding_work.tracked)) {
  threads = std::max(1, threads);
  threads_.reserve(static_cast<std::size_t>(threads));
  running_ = threads;
  for (int i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      for (;;) {
        try {
          io_.run();
          std::lock_guard lk(mu_);
          if (--running_ == 0) ended_.notify_all();
          return;
        } catch (const std::exception& e) {
          log::Error("необработанная ошибка в цикле событий", {{"err", e}});
        } catch (...) {
          log::Error("необработанная ошибка в цикле событий");
        }
      }
    });
  }
}

Runtime::~Runtime() {
  Stop();
  Join();
  detail::WaitBlockingPosts();
}

void Runtime::Stop() {
  io_.stop();
}

void Runtime::StopWhenIdle() {
  std::lock_guard lk(mu_);
  idle_guard_.reset();
}

bool Runtime::JoinFor(Duration d) {
  {
    std::unique_lock lk(mu_);
    if (!ended_.wait_until(lk, detail::DeadlineAfter(d), [this] { return running_ == 0; })) {
      return false;
    }
  }
  Join();
  return true;
}

void Runtime::Join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void Spawn(const asio::any_io_executor& ex, asio::awaitable<void> aw, std::string_view name) {
  asio::co_spawn(ex, std::move(aw), [task = std::string(name)](std::exception_ptr e) {
    if (!e) return;
    if (is(e, ErrCanceled)) {
      if (task.empty()) {
        log::Debug("задача остановлена", {{"err", e}});
      } else {
        log::Debug("задача остановлена", {{"task", task}, {"err", e}});
      }
      return;
    }
    if (task.empty()) {
      log::Error("задача завершилась ошибкой", {{"err", e}});
    } else {
      log::Error("задача завершилась ошибкой", {{"task", task}, {"err", e}});
    }
  });
}

void Spawn(Runtime& rt, asio::awaitable<void> aw, std::string_view name) {
  Spawn(rt.executor(), std::move(aw), name);
}

// --- Signal ---

void Signal::Notify() {
  std::list<std::shared_ptr<detail::WakeTimer>> woken;
  {
    // Notified under the lock: a waiter may destroy the signal as soon as it
    // wakes, so nothing of it is touched after the unlock.
    std::lock_guard lk(mu_);
    pending_ = true;
    ++generation_;
    woken.swap(waiters_);
    cv_.notify_all();
  }
  for (auto& w : woken) w->Fire();
}

asio::awaitable<bool> Signal::Wait(Context ctx, Duration timeout) {
  auto until = detail::DeadlineAfter(timeout);
  auto timer = std::make_shared<detail::WakeTimer>(co_await asio::this_coro::executor);
  std::uint64_t gen;
  std::list<std::shared_ptr<detail::WakeTimer>>::iterator pos;
  {
    std::lock_guard lk(mu_);
    if (pending_) {
      pending_ = false;
      co_return true;
    }
    ctx.Check();
    gen = generation_;
    pos = waiters_.insert(waiters_.end(), timer);
  }
  Registration reg = ctx.OnDone([timer] { timer->Fire(); });
  std::exception_ptr aborted;
  try {
    co_await timer->Wait(until);
  } catch (...) {
    aborted = std::current_exception();
  }
  reg.Reset();
  std::lock_guard lk(mu_);
  if (generation_ != gen) {
    pending_ = false;
    co_return true;
  }
  waiters_.erase(pos);  // still listed: Notify did not come
  if (aborted) std::rethrow_exception(aborted);
  ctx.Check();
  co_return false;
}

bool Signal::WaitThread(Context ctx, Duration timeout) {
  auto until = detail::DeadlineAfter(timeout);
  // Registered before taking the lock: it runs at once when ctx has ended.
  Registration reg = ctx.OnDone([this] {
    std::lock_guard lk(mu_);
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  if (pending_) {
    pending_ = false;
    return true;
  }
  std::uint64_t gen = generation_;
  auto woken = [&] { return generation_ != gen || ctx.Done(); };
  if (until == MonoClock::time_point::max()) {
    cv_.wait(lk, woken);
  } else {
    cv_.wait_until(lk, until, woken);
  }
  if (generation_ != gen) {
    pending_ = false;
    return true;
  }
  lk.unlock();
  ctx.Check();
  return false;
}

}  // namespace korvanta::base
