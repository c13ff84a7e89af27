// Batching of coroutine wake-ups, without Boost.Asio in the includer.
#pragma once

namespace korvanta::base {

// Gathers the coroutine wake-ups that Signal::Notify makes on this thread
// while the scope lasts, and hands them on at its end with one handler per
// event loop. A producer that wakes many waiters in a row (a picture for
// every viewer) then wakes each loop's thread once; handed on one by one, a
// thread that ran the first wake-up and went back to sleep is woken again
// for the next. Scopes nest; the outermost hands on.
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
};

}  // namespace korvanta::base
