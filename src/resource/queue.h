// A bounded first-in-first-out queue limited by item count and by bytes,
// optionally charged to a budget. Push never waits; PushWait retries until
// the item fits. Every operation holds the queue's lock only briefly and
// never while its caller waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "resource/budget.h"
#include "resource/ready.h"

namespace korvanta::resource {

// Pause between the tries of PushWait.
inline constexpr std::chrono::milliseconds kPushRetry{10};

template <class T>
class Queue {
 public:
  // capacity items (0 or less: every push is refused) and limit bytes; each
  // queued item's cost is charged to budget when one is given.
  Queue(int capacity, std::int64_t limit, std::shared_ptr<Budget> budget = nullptr)
      : capacity_(capacity > 0 ? capacity : 0),
        slots_(std::make_unique<Slot[]>(static_cast<std::size_t>(capacity_))),
        limit_(limit),
        budget_(std::move(budget)) {}
  ~Queue() { Close(); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Queues item at cost without waiting. False, changing nothing (item is
  // not moved from), when the queue is closed, the cost is negative, every
  // slot is taken, the bytes would pass the limit, or (checked last) the
  // budget refuses the cost, which then counts the refusal.
  template <class U>
  bool Push(U&& item, std::int64_t cost) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || cost < 0 || count_ == capacity_ || cost > limit_ - bytes_) return false;
      if (!Acquire(budget_.get(), cost)) return false;
      Slot& s = slots_[static_cast<std::size_t>((head_ + count_) % capacity_)];
      s.item.emplace(std::forward<U>(item));
      s.cost = cost;
      ++count_;
      bytes_ += cost;
    }
    ready_.Post();
    return true;
  }

  // Tries Push until it succeeds, pausing kPushRetry between tries. False
  // when ctx ends (checked before every try and during each pause) or, at
  // once, when the item can never fit: the queue is closed, the cost is
  // negative or above the byte limit, there are no slots at all, or the
  // budget's limit is below the cost. The calling thread sleeps between
  // tries; coroutines use resource/queue_asio.h.
  template <class U>
  bool PushWait(const base::Context& ctx, U&& item, std::int64_t cost) {
    for (;;) {
      if (ctx.Done()) return false;
      if (Push(std::forward<U>(item), cost)) return true;
      if (Hopeless(cost)) return false;
      if (ctx.WaitFor(kPushRetry)) return false;
    }
  }

  // True when no later push of this cost can succeed.
  bool Hopeless(std::int64_t cost) const {
    {
      std::lock_guard lk(mu_);
      if (closed_ || cost < 0 || cost > limit_ || capacity_ == 0) return true;
    }
    return budget_ != nullptr && budget_->Stats().Limit < cost;
  }

  // The oldest item, or nothing when the queue is empty. Never waits.
  std::optional<T> Pop() {
    std::optional<T> out;
    bool more;
    {
      std::lock_guard lk(mu_);
      if (count_ == 0) return out;
      Slot& s = slots_[static_cast<std::size_t>(head_)];
      out.emplace(std::move(*s.item));
      s.item.reset();  // the queue no longer refers to the item
      head_ = (head_ + 1) % capacity_;
      --count_;
      bytes_ -= s.cost;
      Release(budget_.get(), s.cost);
      more = count_ > 0;
    }
    // A consumer that takes one item per wake-up still drains the queue.
    if (more) ready_.Post();
    return out;
  }

  // Idempotent. Gives the budget back everything queued, drops the items
  // and closes the ready signal; later pushes are refused.
  void Close() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      Release(budget_.get(), bytes_);
      for (int i = 0; i < capacity_; ++i) slots_[static_cast<std::size_t>(i)].item.reset();
      head_ = 0;
      count_ = 0;
      bytes_ = 0;
    }
    ready_.Close();
  }

  int Len() const {
    std::lock_guard lk(mu_);
    return count_;
  }
  // Summed cost of the queued items.
  std::int64_t Bytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
  }
  int Capacity() const { return capacity_; }
  std::int64_t Limit() const { return limit_; }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Posted after every push and after pops that leave items; closed by
  // Close. A consumer waits on it (with its own stop context), then pops
  // until nothing is left or it has what it wants.
  ReadySignal& Ready() noexcept { return ready_; }

 private:
  struct Slot {
    std::optional<T> item;
    std::int64_t cost = 0;
  };

  mutable std::mutex mu_;
  const int capacity_;
  std::unique_ptr<Slot[]> slots_;
  int head_ = 0;
  int count_ = 0;
  std::int64_t bytes_ = 0;
  const std::int64_t limit_;
  const std::shared_ptr<Budget> budget_;
  ReadySignal ready_;
  bool closed_ = false;
};

}  // namespace korvanta::resource
