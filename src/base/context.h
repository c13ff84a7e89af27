// Cancellation with an optional deadline, passed to every blocking or
// awaiting operation. A Context is a cheap copyable handle; children end
// when their parent ends. Waiting from a coroutine: see base/asio.h.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/time.h"

namespace korvanta::base {

inline const Sentinel ErrCanceled{"context canceled"};
inline const Sentinel ErrDeadlineExceeded{"context deadline exceeded"};

namespace detail {
struct ContextState;
}

class Context;

// Removes a done-callback when destroyed or reset. Removal waits for the
// callback when it is running on another thread at that moment; from inside
// the callback itself it does not wait.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&&) noexcept;
  Registration& operator=(Registration&&) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  // Removes the callback; true when it had not run (and now never will).
  bool Reset();

 private:
  friend class Context;
  Registration(std::shared_ptr<detail::ContextState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
  std::shared_ptr<detail::ContextState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: never ends.
  Context();
  static Context Background() { return Context(); }

  // A child that ends with this one or when Cancel is called on it.
  Context WithCancel() const;
  // A child that also ends at the deadline (the earlier of its own and the
  // parent's), with ErrDeadlineExceeded.
  Context WithTimeout(Duration d) const;
  Context WithDeadline(MonoClock::time_point deadline) const;

  // Ends this context (and its children) with ErrCanceled. Idempotent.
  // Cancelling the background context does nothing.
  void Cancel() const;

  bool Done() const;
  // Null while running; then an Error that is ErrCanceled or
  // ErrDeadlineExceeded.
  std::exception_ptr Err() const;
  // Throws Err() when done.
  void Check() const;
  std::optional<MonoClock::time_point> Deadline() const;
  // Time left before the deadline (nullopt: no deadline).
  std::optional<Duration> Remaining() const;

  // Blocks the calling thread until done.
  void Wait() const;
  // Blocks until done or the time passes; true when done.
  bool WaitFor(Duration d) const;

  // Runs fn once, on the thread that ends the context (or at once, on this
  // thread, when already done). fn must not block for long.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Identity of the underlying state (tests).
  bool SameAs(const Context& o) const { return state_ == o.state_; }
  // Children registered and not yet ended (tests).
  std::size_t ChildCount() const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ContextState> state_;
};

// The root context of a program: ends on SIGINT or SIGTERM. Blocks both
// signals in the calling thread (call it first in main, before any thread
// starts, so every thread inherits the mask); one thread waits for them.
// on_signal runs on that thread before the context ends.
Context SignalContext(std::function<void(int)> on_signal = {});
// From now on a further SIGINT or SIGTERM ends the process at once with the
// signal's default action (the first one only ended the root context).
void ReleaseSignals();

}  // namespace korvanta::base
