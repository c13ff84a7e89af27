#include "base/asio.h"
#include "base/cores.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "base/log.h"
#include "base/wake.h"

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

void PostBlocking(std::function<void()> fn) {
  asio::post(detail::BlockingPool(), [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      log::Error("необработанная ошибка в фоновой работе", {{"err", e}});
    } catch (...) {
      log::Error("необработанная ошибка в фоновой работе");
    }
  });
}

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

// One thread: the loop then keeps what a handler posts on that thread and
// wakes no other.
Runtime::Runtime(int threads)
    : io_(threads <= 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
      idle_guard_(asio::prefer(io_.get_executor(), asio::execution::outstanding_work.tracked)) {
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

bool Runtime::JoinFor(Duration d) { return JoinUntil(detail::DeadlineAfter(d)); }

bool Runtime::JoinUntil(MonoClock::time_point until) {
  {
    std::unique_lock lk(mu_);
    if (!ended_.wait_until(lk, until, [this] { return running_ == 0; })) {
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

Lanes::Lanes(int lanes) {
  lanes = std::max(1, lanes);
  for (int i = 0; i < lanes; ++i) {
    lanes_.push_back(std::make_unique<Runtime>(1));
    // The lane's reactor and its descriptors come now, not with its first
    // connection: the process holds as many descriptors when idle after
    // serving as before.
    asio::steady_timer warm(lanes_.back()->io());
  }
}

Lanes::~Lanes() {
  for (auto& l : lanes_) l->Stop();
  for (auto& l : lanes_) l->Join();
}

asio::any_io_executor Lanes::Next() {
  return lanes_[next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()]->executor();
}

void Lanes::StopWhenIdle() {
  for (auto& l : lanes_) l->StopWhenIdle();
}

bool Lanes::JoinUntil(MonoClock::time_point until) {
  for (auto& l : lanes_) {
    if (!l->JoinUntil(until)) return false;
  }
  return true;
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

namespace detail {

namespace {
class SignalWaits;
}

// The suspended coroutine's handler, of whatever type.
struct WaitHandlerBase {
  virtual ~WaitHandlerBase() = default;
  virtual void run(int result) = 0;
};
template <class H>
struct WaitHandlerOf final : WaitHandlerBase {
  explicit WaitHandlerOf(H handler) : h(std::move(handler)) {}
  void run(int result) override { std::move(h)(result); }
  H h;
};
using WaitHandler = std::unique_ptr<WaitHandlerBase>;

// A coroutine suspended on a Signal. Its handler is kept here, not in a
// timer, so an untimed wait arms nothing, and the wake-up is deferred to
// the waiter's executor: from a thread of the loop the woken coroutine runs
// on that thread once its current work is done, waking no other thread.
// The first of Notify, the timeout, the context's end and the coroutine's
// own cancellation completes it; a loop that shuts down drops it.
struct SignalWait : std::enable_shared_from_this<SignalWait> {
  enum How { kNotified, kTimedOut, kAborted };

  std::mutex mu;
  bool done = false;
  int how = kNotified;
  bool suspended = false;  // handler holds the coroutine
  WaitHandler handler;
  // Keeps the waiter's loop from running out of work while it waits.
  std::optional<asio::any_io_executor> work;
  // The same loop untracked: the wake-up is handed on through this one, as
  // every copy of a tracked executor (asio's defer makes some) counts the
  // loop's work up and down.
  asio::any_io_executor exec;
  std::optional<asio::steady_timer> timer;  // a wait with a timeout only
  SignalWaits* waits = nullptr;

  // Under the service's lock. A listed wait is alive: its handler holds
  // the coroutine, which holds the wait, until complete or abandon.
  bool inWaits = false;
  SignalWait* prev = nullptr;
  SignalWait* next = nullptr;

  void complete(int result);
  void suspend(WaitHandler h, const asio::any_io_executor& ex, SignalWaits& w);
  void abandon();
};

namespace {

// The waits of one loop: dropped with their coroutines when the loop shuts
// down, as the loop drops its own pending operations.
class SignalWaits : public asio::execution_context::service {
 public:
  using key_type = SignalWaits;
  static inline asio::execution_context::id id;

  explicit SignalWaits(asio::execution_context& ctx) : service(ctx) {}

  // Linked through the waits themselves: a wait costs the list no
  // allocation.
  void add(SignalWait& w) {
    std::lock_guard lk(mu_);
    w.inWaits = true;
    w.prev = nullptr;
    w.next = head_;
    if (head_ != nullptr) head_->prev = &w;
    head_ = &w;
  }
  void remove(SignalWait& w) {
    std::lock_guard lk(mu_);
    if (!w.inWaits) return;
    w.inWaits = false;
    if (w.prev != nullptr) w.prev->next = w.next;
    if (w.next != nullptr) w.next->prev = w.prev;
    if (head_ == &w) head_ = w.next;
    w.prev = w.next = nullptr;
  }

 private:
  void shutdown() override {
    std::vector<std::shared_ptr<SignalWait>> all;
    {
      std::lock_guard lk(mu_);
      for (SignalWait* w = head_; w != nullptr;) {
        SignalWait* next = w->next;
        w->inWaits = false;
        w->prev = w->next = nullptr;
        if (auto keep = w->weak_from_this().lock()) all.push_back(std::move(keep));
        w = next;
      }
      head_ = nullptr;
    }
    for (auto& w : all) w->abandon();
  }

  std::mutex mu_;
  SignalWait* head_ = nullptr;
};

}  // namespace

namespace {

// One gathered wake-up.
struct Wake {
  WaitHandler h;
  std::optional<asio::any_io_executor> work;  // the waiter's, tracked, or none
  int result;
};

// The wake-ups of one loop, run in the order they came. The handing thread
// holds one waiter's tracked work (hold) until its defer has returned: the
// loop may run the wake-ups and end before that, while the defer is still
// touching it.
struct WakeGroup {
  asio::any_io_executor ex;  // untracked
  std::optional<asio::any_io_executor> hold;
  std::vector<Wake> wakes;
};

struct WakeBatchState {
  int depth = 0;
  std::vector<WakeGroup> groups;
};

thread_local WakeBatchState tBatch;

void deferOne(const asio::any_io_executor& ex, Wake w) {
  asio::defer(ex, [w = std::move(w)]() mutable {
    auto keep = std::move(w.work);
    w.h->run(w.result);
  });
}

void hand(WakeGroup g) {
  const std::optional<asio::any_io_executor> hold = std::move(g.hold);
  if (g.wakes.size() == 1) {
    deferOne(g.ex, std::move(g.wakes.front()));
    return;
  }
  asio::defer(g.ex, [wakes = std::move(g.wakes)]() mutable {
    // What the woken coroutines wake in turn (a viewer's writer for each
    // of the viewers' streams) is gathered too: one handler per loop after
    // this one, where it would have been one each.
    WakeBatch batch;
    // Every wake-up runs even when one throws; the first error then leaves
    // as a single handler's would.
    std::exception_ptr first;
    for (Wake& w : wakes) {
      auto keep = std::move(w.work);
      try {
        w.h->run(w.result);
      } catch (...) {
        if (!first) first = std::current_exception();
      }
    }
    if (first) std::rethrow_exception(first);
  });
}

}  // namespace

void SignalWait::complete(int result) {
  WaitHandler h;
  std::optional<asio::any_io_executor> w;
  asio::any_io_executor ex;
  SignalWaits* from = nullptr;
  {
    std::lock_guard lk(mu);
    if (done) return;
    done = true;
    how = result;
    if (timer) timer->cancel();
    // Not suspended yet: the suspension sees done and resumes at once.
    if (!suspended) return;
    h = std::move(handler);
    w = std::move(work);
    ex = std::move(exec);
    from = waits;
  }
  if (from != nullptr) from->remove(*this);
  if (tBatch.depth > 0) {
    // Few loops: a linear search finds the group.
    auto g = std::find_if(tBatch.groups.begin(), tBatch.groups.end(),
                          [&](const WakeGroup& x) { return x.ex == ex; });
    if (g == tBatch.groups.end()) {
      g = tBatch.groups.insert(tBatch.groups.end(), WakeGroup{ex, std::move(w), {}});
      w.reset();
    }
    g->wakes.push_back(Wake{std::move(h), std::move(w), result});
    return;
  }
  // Held until the defer has returned (see WakeGroup).
  const std::optional<asio::any_io_executor> hold = std::move(w);
  deferOne(ex, Wake{std::move(h), std::nullopt, result});
}

void SignalWait::suspend(WaitHandler h, const asio::any_io_executor& ex, SignalWaits& ws) {
  std::optional<asio::any_io_executor> tracked(
      asio::prefer(ex, asio::execution::outstanding_work.tracked));
  int result;
  {
    std::lock_guard lk(mu);
    if (!done) {
      suspended = true;
      handler = std::move(h);
      work = std::move(tracked);
      exec = ex;
      waits = &ws;
      ws.add(*this);
      return;
    }
    result = how;
  }
  asio::defer(ex, [h = std::move(h), w = std::move(tracked), result]() mutable {
    auto keep = std::move(w);
    h->run(result);
  });
}

void SignalWait::abandon() {
  WaitHandler h;
  std::optional<asio::any_io_executor> w;
  std::optional<asio::steady_timer> t;
  {
    std::lock_guard lk(mu);
    done = true;
    h = std::move(handler);
    w = std::move(work);
    t = std::move(timer);
  }
  // The coroutine's frame goes with its handler, outside the lock: its
  // locals may wait for a callback that takes it.
}

}  // namespace detail

WakeBatch::WakeBatch() { ++detail::tBatch.depth; }

WakeBatch::~WakeBatch() {
  if (--detail::tBatch.depth > 0) return;
  // Taken out before handing on; the list's room is kept for the next batch.
  std::vector<detail::WakeGroup> groups;
  groups.swap(detail::tBatch.groups);
  for (auto& g : groups) detail::hand(std::move(g));
  groups.clear();
  if (detail::tBatch.groups.empty()) detail::tBatch.groups.swap(groups);
}

namespace {
// The waiters a Notify of this thread takes out; its room is kept from one
// Notify to the next, so waking costs no allocation.
thread_local std::vector<std::shared_ptr<detail::SignalWait>> tWoken;
thread_local bool tWokenBusy = false;
}  // namespace

void Signal::Notify() {
  // Not expected to nest; if it does, the inner one uses a list of its own.
  std::vector<std::shared_ptr<detail::SignalWait>> own;
  const bool shared = !tWokenBusy;
  auto& woken = shared ? tWoken : own;
  tWokenBusy = true;
  {
    // Notified under the lock: a waiter may destroy the signal as soon as it
    // wakes, so nothing of it is touched after the unlock.
    std::lock_guard lk(mu_);
    pending_ = true;
    ++generation_;
    woken.swap(waiters_);
    cv_.notify_all();
  }
  {
    // A single waiter (the usual case) needs no gathering.
    std::optional<WakeBatch> batch;
    if (woken.size() > 1) batch.emplace();
    for (auto& w : woken) w->complete(detail::SignalWait::kNotified);
  }
  woken.clear();
  if (shared) tWokenBusy = false;
}

asio::awaitable<bool> Signal::Wait(Context ctx, Duration timeout) {
  using detail::SignalWait;
  const auto until = detail::DeadlineAfter(timeout);
  std::shared_ptr<SignalWait> w;
  std::uint64_t gen;
  {
    std::lock_guard lk(mu_);
    // A notification already pending costs no allocation.
    if (pending_) {
      pending_ = false;
      co_return true;
    }
    ctx.Check();
    w = std::make_shared<SignalWait>();
    gen = generation_;
    waiters_.push_back(w);
  }
  // Everything that may complete the wait is in place before it suspends;
  // whatever comes first is kept and the suspension resumes at once.
  const auto ex = co_await asio::this_coro::executor;
  if (until != MonoClock::time_point::max()) {
    std::lock_guard wl(w->mu);
    if (!w->done) {
      w->timer.emplace(ex, until);
      w->timer->async_wait([w](const boost::system::error_code& ec) {
        if (!ec) w->complete(SignalWait::kTimedOut);
      });
    }
  }
  // A plain pointer keeps the callback small enough to need no allocation:
  // reg goes (waiting for a callback under way) before w does.
  Registration reg = ctx.OnDone([p = w.get()] { p->complete(SignalWait::kAborted); });
  auto& waits =
      asio::use_service<detail::SignalWaits>(asio::query(ex, asio::execution::context));
  auto init = [w, &waits](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([w](asio::cancellation_type) { w->complete(SignalWait::kAborted); });
    }
    const asio::any_io_executor hex = asio::get_associated_executor(handler);
    using H = std::decay_t<decltype(handler)>;
    w->suspend(std::make_unique<detail::WaitHandlerOf<H>>(std::move(handler)), hex, waits);
  };
  const int how = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(int)>(
      init, asio::use_awaitable);
  reg.Reset();
  {
    std::lock_guard wl(w->mu);
    w->timer.reset();
  }
  std::lock_guard lk(mu_);
  if (generation_ != gen) {
    pending_ = false;
    co_return true;
  }
  // Still listed: Notify did not come.
  if (auto it = std::find(waiters_.begin(), waiters_.end(), w); it != waiters_.end()) {
    waiters_.erase(it);
  }
  if (how == SignalWait::kAborted && !ctx.Done()) {
    throw boost::system::system_error(asio::error::operation_aborted);
  }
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
