#include "resource/budget.h"

#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

namespace korvanta::resource {

namespace {

[[noreturn]] void faultUnbalanced() noexcept {
  // One write, so the line is not torn by other threads' output.
  constexpr std::string_view line = "fatal: resource: unbalanced release\n";
  ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
  std::abort();
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Stats& s) {
  j = nlohmann::ordered_json{{"bytes", s.Bytes}, {"limit", s.Limit}, {"rejected", s.Rejected}};
}

Budget::Budget(std::int64_t limit) { SetLimit(limit); }

bool Budget::Acquire(std::int64_t n) noexcept {
  if (n < 0) return false;
  std::int64_t used = used_.load(std::memory_order_relaxed);
  for (;;) {
    // Both are non-negative, so the difference cannot overflow, and a grant
    // keeps used + n within the limit.
    if (limit_.load(std::memory_order_relaxed) - used < n) {
      rejected_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (used_.compare_exchange_weak(used, used + n, std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
}

void Budget::Release(std::int64_t n) noexcept {
  if (n < 0) faultUnbalanced();
  if (used_.fetch_sub(n, std::memory_order_acq_rel) < n) faultUnbalanced();
}

void Budget::SetLimit(std::int64_t n) noexcept {
  if (n > 0) limit_.store(n, std::memory_order_relaxed);
}

Stats Budget::Stats() const noexcept {
  return resource::Stats{.Bytes = used_.load(std::memory_order_relaxed),
                         .Limit = limit_.load(std::memory_order_relaxed),
                         .Rejected = rejected_.load(std::memory_order_relaxed)};
}

std::shared_ptr<Budget> New(std::int64_t limit) { return std::make_shared<Budget>(limit); }

}  // namespace korvanta::resource
