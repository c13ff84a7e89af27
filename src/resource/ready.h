// The wake-up signal of a queue: one pending wake-up stands for any number
// of posts, and closing it wakes every waiter for good. Threads wait here;
// coroutines wait through resource/ready_asio.h.
#pragma once

#include <atomic>
#include <memory>

#include "base/context.h"
#include "base/time.h"

namespace korvanta::base {
class Signal;
}

namespace korvanta::resource {

class ReadySignal {
 public:
  ReadySignal();
  ~ReadySignal();
  ReadySignal(const ReadySignal&) = delete;
  ReadySignal& operator=(const ReadySignal&) = delete;

  // Never waits for the consumer; a wake-up already pending is enough.
  void Post() noexcept;
  // Idempotent. Every waiter wakes, and every later wait returns at once.
  void Close() noexcept;
  bool Closed() const noexcept { return closed_.load(std::memory_order_acquire); }

  // True when a wake-up was pending or came, or the signal is closed (a
  // wait that returns true takes the pending wake-up); false when the
  // timeout passed first. Throws ctx.Err() when ctx ends first.
  bool WaitThread(const base::Context& ctx, base::Duration timeout = base::Duration::max());

  // For resource/ready_asio.h: the underlying signal, and the step every
  // wait ends with (woken is what the signal's wait answered).
  base::Signal& signal() noexcept { return *signal_; }
  bool Relay(bool woken) noexcept;

 private:
  std::unique_ptr<base::Signal> signal_;
  std::atomic<bool> closed_{false};
};

}  // namespace korvanta::resource
