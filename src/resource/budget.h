// Budgets: process-wide limits on a quantity (bytes or slots) that many
// owners charge and release. Lock-free, so they may be charged under any
// other lock and from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace korvanta::resource {

// The figures of one budget. For slot budgets Bytes is the number of slots
// in use.
struct Stats {
  std::int64_t Bytes = 0;
  std::int64_t Limit = 0;
  std::uint64_t Rejected = 0;

  friend bool operator==(const Stats&, const Stats&) = default;
};

// {"bytes":…,"limit":…,"rejected":…}
void to_json(nlohmann::ordered_json& j, const Stats& s);

class Budget {
 public:
  // A limit of 0 or less leaves the budget at 0: every positive acquisition
  // is refused until SetLimit gives it room.
  explicit Budget(std::int64_t limit = 0);
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Reserves n when it fits under the limit. A refusal of n >= 0 is
  // counted; a negative n is refused without counting. An n of 0 succeeds
  // whenever the usage does not exceed the limit.
  bool Acquire(std::int64_t n) noexcept;
  // Gives back n reserved earlier. Taking the usage below zero (or a
  // negative n) is a programming error: the process ends with
  // "resource: unbalanced release".
  void Release(std::int64_t n) noexcept;
  // A positive n becomes the limit for later acquisitions; amounts already
  // held stay held. 0 or less changes nothing.
  void SetLimit(std::int64_t n) noexcept;
  // Each figure read atomically, not as one snapshot.
  resource::Stats Stats() const noexcept;

 private:
  std::atomic<std::int64_t> limit_{0};
  std::atomic<std::int64_t> used_{0};
  std::atomic<std::uint64_t> rejected_{0};
};

// A shared budget with that limit (as Budget's constructor).
std::shared_ptr<Budget> New(std::int64_t limit);

// For owners whose budget is optional: an absent budget grants everything
// and releases nothing.
inline bool Acquire(Budget* b, std::int64_t n) noexcept { return b == nullptr || b->Acquire(n); }
inline void Release(Budget* b, std::int64_t n) noexcept {
  if (b != nullptr) b->Release(n);
}

}  // namespace korvanta::resource
