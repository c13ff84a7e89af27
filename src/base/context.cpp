#include "base/context.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"

namespace korvanta::base {

namespace detail {

struct ContextState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  std::exception_ptr err;  // written once, before done is set
  std::optional<MonoClock::time_point> deadline;

  // Strong towards the parent so a chain stays reachable from the root even
  // when the middle handles are gone; weak towards the children so a parent
  // never keeps an abandoned child alive.
  std::shared_ptr<ContextState> parent;
  std::uint64_t id_in_parent = 0;
  std::unordered_map<std::uint64_t, std::weak_ptr<ContextState>> children;
  std::uint64_t next_child = 1;

  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_callback = 1;
  std::uint64_t running = 0;  // id of the callback being run, 0 when none
  std::thread::id running_on;

  std::uint64_t timer_seq = 0;  // entry in the deadline timer, 0 when none

  ~ContextState();
};

}  // namespace detail

namespace {

using detail::ContextState;

const std::exception_ptr& canceledErr() {
  static const std::exception_ptr e = std::make_exception_ptr(Error(ErrCanceled));
  return e;
}

const std::exception_ptr& deadlineErr() {
  static const std::exception_ptr e = std::make_exception_ptr(Error(ErrDeadlineExceeded));
  return e;
}

void end(const std::shared_ptr<ContextState>& s, const std::exception_ptr& err);

// One thread for the whole process ends contexts at their deadlines. It is
// never destroyed, so contexts may end during static destruction too.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();
    return *t;
  }

  std::uint64_t Add(MonoClock::time_point at, std::weak_ptr<ContextState> s) {
    std::lock_guard lk(mu_);
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    std::uint64_t seq = ++seq_;
    bool first = entries_.empty() || at < entries_.begin()->first.first;
    entries_.emplace(std::make_pair(at, seq), std::move(s));
    if (first) cv_.notify_one();
    return seq;
  }

  void Remove(MonoClock::time_point at, std::uint64_t seq) {
    std::lock_guard lk(mu_);
    entries_.erase(std::make_pair(at, seq));
  }

  std::size_t Size() {
    std::lock_guard lk(mu_);
    return entries_.size();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto at = entries_.begin()->first.first;
      if (MonoClock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      std::vector<std::weak_ptr<ContextState>> due;
      auto now = MonoClock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        entries_.erase(entries_.begin());
      }
      lk.unlock();
      // Locking the weak pointers outside the lock: the last owner may be
      // this loop, and a dying state removes its own entry.
      for (auto& w : due) {
        if (auto s = w.lock()) end(s, deadlineErr());
      }
      due.clear();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<MonoClock::time_point, std::uint64_t>, std::weak_ptr<ContextState>> entries_;
  std::uint64_t seq_ = 0;
  bool started_ = false;
};

void runCallbacks(const std::shared_ptr<ContextState>& s) {
  std::unique_lock lk(s->mu);
  while (!s->callbacks.empty()) {
    auto it = s->callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    s->running = it->first;
    s->running_on = std::this_thread::get_id();
    s->callbacks.erase(it);
    lk.unlock();
    try {
      fn();
    } catch (const std::exception& e) {
      log::Error("сбой обработчика завершения контекста", {{"err", e}});
    } catch (...) {
      log::Error("сбой обработчика завершения контекста");
    }
    fn = nullptr;  // the callback's captures go before Reset may return
    lk.lock();
    s->running = 0;
    s->running_on = std::thread::id();
    s->cv.notify_all();
  }
}

void end(const std::shared_ptr<ContextState>& s, const std::exception_ptr& err) {
  std::vector<std::weak_ptr<ContextState>> kids;
  std::shared_ptr<ContextState> parent;
  std::uint64_t timer_seq = 0;
  {
    std::lock_guard lk(s->mu);
    if (s->done.load(std::memory_order_relaxed)) return;
    s->err = err;
    s->done.store(true, std::memory_order_release);
    kids.reserve(s->children.size());
    for (auto& [id, w] : s->children) kids.push_back(std::move(w));
    s->children.clear();
    parent = std::move(s->parent);
    timer_seq = std::exchange(s->timer_seq, 0);
  }
  // Out of the parent before a waiter wakes: an ended context has left it.
  if (parent) {
    std::lock_guard lk(parent->mu);
    parent->children.erase(s->id_in_parent);
  }
  s->cv.notify_all();
  if (timer_seq != 0) DeadlineTimer::Get().Remove(*s->deadline, timer_seq);
  for (auto& w : kids) {
    if (auto k = w.lock()) end(k, err);
  }
  runCallbacks(s);
}

// A new child of parent (null: of the background), ending at deadline when
// that comes before the parent's own.
std::shared_ptr<ContextState> makeChild(const std::shared_ptr<ContextState>& parent,
                                        std::optional<MonoClock::time_point> deadline) {
  auto s = std::make_shared<ContextState>();
  bool own_deadline = deadline.has_value();
  std::exception_ptr inherited;
  if (parent) {
    std::lock_guard lk(parent->mu);
    if (parent->deadline && (!deadline || *parent->deadline <= *deadline)) {
      deadline = parent->deadline;
      own_deadline = false;
    }
    s->deadline = deadline;  // before the parent can reach it
    if (parent->done.load(std::memory_order_relaxed)) {
      inherited = parent->err;
    } else {
      s->id_in_parent = parent->next_child++;
      parent->children.emplace(s->id_in_parent, s);
      s->parent = parent;
    }
  } else {
    s->deadline = deadline;
  }
  if (inherited) {
    s->err = inherited;
    s->done.store(true, std::memory_order_release);
    return s;
  }
  if (own_deadline) {
    if (*deadline <= MonoClock::now()) {
      end(s, deadlineErr());
    } else {
      std::lock_guard lk(s->mu);
      // The parent may have ended it meanwhile.
      if (!s->done.load(std::memory_order_relaxed)) {
        s->timer_seq = DeadlineTimer::Get().Add(*deadline, s);
      }
    }
  }
  return s;
}

}  // namespace

detail::ContextState::~ContextState() {
  if (timer_seq != 0) DeadlineTimer::Get().Remove(*deadline, timer_seq);
  if (parent) {
    std::lock_guard lk(parent->mu);
    parent->children.erase(id_in_parent);
  }
}

// --- Registration ---

Registration::Registration(Registration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

Registration& Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

Registration::~Registration() { Reset(); }

bool Registration::Reset() {
  if (!state_) return false;
  auto s = std::move(state_);
  std::uint64_t id = std::exchange(id_, 0);
  std::function<void()> removed;  // destroyed outside the lock: its captures may lock too
  std::unique_lock lk(s->mu);
  if (auto it = s->callbacks.find(id); it != s->callbacks.end()) {
    removed = std::move(it->second);
    s->callbacks.erase(it);
    lk.unlock();
    return true;
  }
  if (s->running == id && s->running_on != std::this_thread::get_id()) {
    s->cv.wait(lk, [&] { return s->running != id; });
  }
  return false;
}

// --- Context ---

Context::Context() = default;

Context Context::WithCancel() const {
  return Context(makeChild(state_, std::nullopt));
}

Context Context::WithTimeout(Duration d) const {
  auto now = MonoClock::now();
  if (d >= MonoClock::time_point::max() - now) return WithCancel();  // would never come
  return WithDeadline(now + std::chrono::duration_cast<MonoClock::duration>(d));
}

Context Context::WithDeadline(MonoClock::time_point deadline) const {
  return Context(makeChild(state_, deadline));
}

void Context::Cancel() const {
  if (state_) end(state_, canceledErr());
}

bool Context::Done() const { return state_ && state_->done.load(std::memory_order_acquire); }

std::exception_ptr Context::Err() const {
  if (!Done()) return nullptr;
  return state_->err;
}

void Context::Check() const {
  if (Done()) std::rethrow_exception(state_->err);
}

std::optional<MonoClock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;  // fixed at creation
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = std::chrono::duration_cast<Duration>(*d - MonoClock::now());
  return left < Duration::zero() ? Duration::zero() : left;
}

void Context::Wait() const {
  if (!state_) {
    // The background never ends.
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lk(mu);
    for (;;) cv.wait(lk);
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done.load(std::memory_order_relaxed); });
}

bool Context::WaitFor(Duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->done.load(std::memory_order_relaxed); });
}

Registration Context::OnDone(std::function<void()> fn) const {
  if (!state_ || !fn) return {};
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done.load(std::memory_order_relaxed)) {
      std::uint64_t id = state_->next_callback++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

std::size_t Context::ChildCount() const {
  if (!state_) return 0;
  std::lock_guard lk(state_->mu);
  return state_->children.size();
}

// --- signals ---

namespace {
std::atomic<bool> signalsReleased{false};
}  // namespace

void ReleaseSignals() { signalsReleased.store(true); }

Context SignalContext(std::function<void(int)> on_signal) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Context root = Context::Background().WithCancel();
  std::thread([set, root, on_signal = std::move(on_signal)] {
    bool first = true;
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Later signals are dropped while shutdown is under way, until the
      // program releases them: then one ends the process as it would
      // without a handler.
      if (!first || signalsReleased.load()) {
        if (!signalsReleased.load()) continue;
        ::signal(sig, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, sig);
        pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
        ::raise(sig);
        continue;
      }
      first = false;
      if (on_signal) on_signal(sig);
      root.Cancel();
    }
  }).detach();
  return root;
}

}  // namespace korvanta::base
