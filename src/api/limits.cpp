#include "api/limits.h"

#include <algorithm>

namespace korvanta::api {

RateLimiter::RateLimiter(double rps, Clock clock, std::size_t maxBuckets)
    : rps_(rps), clock_(std::move(clock)), max_(std::max<std::size_t>(1, maxBuckets)) {
  if (!clock_) clock_ = [] { return base::MonoClock::now(); };
}

void RateLimiter::evictOne(base::MonoClock::time_point) {
  // The least recently used bucket has had the longest time to refill, so
  // it is the one most likely full again, and forgetting a full bucket
  // changes nothing.
  auto victim = std::prev(lru_.end());
  index_.erase(victim->key);
  lru_.erase(victim);
}

bool RateLimiter::Allow(std::string_view key) {
  std::lock_guard lock(mu_);
  if (rps_ <= 0) return true;
  const auto now = clock_();
  const double cap = 2 * rps_;
  auto found = index_.find(key);
  List::iterator it;
  if (found == index_.end()) {
    if (index_.size() >= max_) evictOne(now);
    lru_.push_front(Bucket{std::string(key), cap, now});
    it = lru_.begin();
    index_.emplace(it->key, it);
  } else {
    it = found->second;
    if (it != lru_.begin()) lru_.splice(lru_.begin(), lru_, it);
  }
  double secs = std::chrono::duration<double>(now - it->last).count();
  if (secs > 0) it->tokens = std::min(cap, it->tokens + secs * rps_);
  if (it->tokens > cap) it->tokens = cap;
  it->last = now;
  if (it->tokens < 1) return false;
  it->tokens -= 1;
  return true;
}

void RateLimiter::SetRPS(double rps) {
  std::lock_guard lock(mu_);
  rps_ = rps;
}

double RateLimiter::RPS() const {
  std::lock_guard lock(mu_);
  return rps_;
}

std::size_t RateLimiter::Buckets() const {
  std::lock_guard lock(mu_);
  return index_.size();
}

bool WorkLimit::TryAcquire() {
  std::lock_guard lock(mu_);
  if (active_ >= limit_) return false;
  ++active_;
  return true;
}

void WorkLimit::Release() {
  std::lock_guard lock(mu_);
  --active_;
}

void WorkLimit::SetLimit(int limit) {
  std::lock_guard lock(mu_);
  limit_ = limit;
}

int WorkLimit::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

}  // namespace korvanta::api
