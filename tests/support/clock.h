// A wall clock a test moves by hand; other threads may read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "base/time.h"

namespace korvanta::testing {

class ManualClock {
 public:
  explicit ManualClock(base::Time start) : ns_(start.UnixNano()) {}
  base::Time Now() const { return base::Time::FromUnixNano(ns_.load()); }
  void Set(base::Time t) { ns_.store(t.UnixNano()); }
  void Add(base::Duration d) { ns_.fetch_add(d.count()); }
  std::function<base::Time()> Func() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<std::int64_t> ns_;
};

}  // namespace korvanta::testing
