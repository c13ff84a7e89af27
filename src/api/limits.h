// Load limits of the API: the per-client token buckets and the bound on
// concurrent password checks.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/time.h"

namespace korvanta::api {

// Token buckets keyed by client; capacity twice the rate. The number of
// buckets is bounded: a new key beyond the bound drops the least recently
// used bucket, which is full again unless every bucket was used within the
// last two seconds, so a flood of addresses never resets busy clients.
class RateLimiter {
 public:
  using Clock = std::function<base::MonoClock::time_point()>;
  static constexpr std::size_t kMaxBuckets = 10000;

  explicit RateLimiter(double rps, Clock clock = {}, std::size_t maxBuckets = kMaxBuckets);

  // Takes a token of key's bucket; false when it holds less than one.
  bool Allow(std::string_view key);
  // Buckets keep their tokens; a lower capacity applies at their next refill.
  void SetRPS(double rps);
  double RPS() const;
  std::size_t Buckets() const;

 private:
  struct Bucket {
    std::string key;
    double tokens;
    base::MonoClock::time_point last;
  };
  using List = std::list<Bucket>;  // most recently used first

  void evictOne(base::MonoClock::time_point now);

  mutable std::mutex mu_;
  double rps_;
  Clock clock_;
  std::size_t max_;
  List lru_;
  std::unordered_map<std::string_view, List::iterator> index_;
};

// At most Limit() operations at once; the rest are refused, never queued.
class WorkLimit {
 public:
  explicit WorkLimit(int limit) : limit_(limit) {}
  bool TryAcquire();
  void Release();
  void SetLimit(int limit);
  int Active() const;

  // Holds one slot for its lifetime.
  class Slot {
   public:
    explicit Slot(WorkLimit* w) : w_(w) {}
    Slot(Slot&& o) noexcept : w_(o.w_) { o.w_ = nullptr; }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (w_ != nullptr) w_->Release();
    }

   private:
    WorkLimit* w_;
  };

 private:
  mutable std::mutex mu_;
  int active_ = 0;
  int limit_;
};

}  // namespace korvanta::api
