#include "resource/ready.h"

#include "base/asio.h"
#include "resource/ready_asio.h"

namespace korvanta::resource {

ReadySignal::ReadySignal() : signal_(std::make_unique<base::Signal>()) {}

ReadySignal::~ReadySignal() = default;

void ReadySignal::Post() noexcept { signal_->Notify(); }

void ReadySignal::Close() noexcept {
  // The flag first: a waiter that missed it is woken by the notification,
  // and one that comes later sees it before it waits.
  if (!closed_.exchange(true, std::memory_order_acq_rel)) signal_->Notify();
}

// A waiter that saw the flag unset may start waiting just after the close's
// notification was taken by another waiter; so whoever wakes to a closed
// signal passes the notification on.
bool ReadySignal::Relay(bool woken) noexcept {
  if (!Closed()) return woken;
  signal_->Notify();
  return true;
}

bool ReadySignal::WaitThread(const base::Context& ctx, base::Duration timeout) {
  if (Closed()) return true;
  return Relay(signal_->WaitThread(ctx, timeout));
}

boost::asio::awaitable<bool> WaitReady(ReadySignal& ready, base::Context ctx,
                                       base::Duration timeout) {
  if (ready.Closed()) co_return true;
  bool woken = co_await ready.signal().Wait(ctx, timeout);
  co_return ready.Relay(woken);
}

}  // namespace korvanta::resource
